"""The five-point grid networks the benchmark rows time, and the ways of loading them
into QVT_solverC and into the references: the element calls, numpy's assembly in
the module's order, pyamg's CSR form and scipy's sparse step."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

LINKS = 4  # five-point stencil: up to four neighbours per cell


@dataclass
class Network:
    """A five-point grid network and one time step's inputs, as numpy arrays."""

    nx: int
    ny: int
    idx: np.ndarray  # (n, LINKS) int32, used slots first, -1 after
    coef: np.ndarray  # (n, LINKS) raw link coefficients, 0 in unused slots
    C: np.ndarray
    x0: np.ndarray
    H0: np.ndarray
    flow: np.ndarray
    deltaT: float

    @property
    def n(self) -> int:
        return self.nx * self.ny

    @property
    def used(self) -> np.ndarray:
        return self.idx != -1

    @property
    def links(self) -> int:
        return int(self.used.sum())


def grid_indices(nx: int, ny: int) -> np.ndarray:
    """Neighbour slots of a row-major nx*ny grid: west, east, south, north,
    with the existing ones packed to the front and -1 after them."""
    r, c = np.divmod(np.arange(nx * ny), nx)
    cand = np.stack(
        [
            np.where(c > 0, r * nx + c - 1, -1),
            np.where(c < nx - 1, r * nx + c + 1, -1),
            np.where(r > 0, (r - 1) * nx + c, -1),
            np.where(r < ny - 1, (r + 1) * nx + c, -1),
        ],
        axis=1,
    )
    order = np.argsort(cand == -1, axis=1, kind="stable")
    return np.take_along_axis(cand, order, axis=1).astype(np.int32)


def physical_network(nx: int, ny: int) -> Network:
    """Storage C=1 per cell, conductance 1 per link, deltaT=1: a diffusion
    step with no-flow edges, a pumping well at the centre and uniform
    recharge, starting from a gently sloping head."""
    idx = grid_indices(nx, ny)
    n = nx * ny
    coef = np.where(idx != -1, 1.0, 0.0)
    r, c = np.divmod(np.arange(n), nx)
    H0 = 10.0 + 0.01 * c + 0.005 * r
    flow = np.full(n, 1e-3)
    flow[(ny // 2) * nx + nx // 2] = -5.0
    return Network(nx, ny, idx, coef, np.ones(n), H0.copy(), H0, flow, 1.0)


def random_network(nx: int, ny: int, seed: int = 1) -> Network:
    """Irregular values, so that a bitwise comparison exercises every rounding."""
    rng = np.random.default_rng(seed)
    idx = grid_indices(nx, ny)
    n = nx * ny
    coef = np.where(idx != -1, rng.uniform(0.1, 2.0, idx.shape), 0.0)
    return Network(
        nx, ny, idx, coef,
        C=rng.uniform(0.5, 2.0, n),
        x0=rng.uniform(-1.0, 1.0, n),
        H0=rng.uniform(-1.0, 1.0, n),
        flow=rng.uniform(-0.3, 0.3, n),
        deltaT=0.7,
    )


def slot_lists(net: Network):
    """Python lists driving the module: (i, j, index) for set_indices,
    including each short row's -1 marker, and (i, j, value) for set_A."""
    used = net.used
    rows, cols = np.nonzero(used)
    count = used.sum(axis=1)
    short = np.nonzero(count < LINKS)[0]
    ind = list(zip(rows.tolist(), cols.tolist(), net.idx[rows, cols].tolist()))
    ind += list(zip(short.tolist(), count[short].tolist(), [-1] * len(short)))
    a = list(zip(rows.tolist(), cols.tolist(), net.coef[rows, cols].tolist()))
    return ind, a


def load_module_network(m, net: Network):
    """Size the network and set C, x and the neighbour slots."""
    m.setArraysC(net.n, LINKS)
    set_C, set_x, set_indices = m.set_C, m.set_x, m.set_indices
    for i, (c, x) in enumerate(zip(net.C.tolist(), net.x0.tolist())):
        set_C(i, c)
        set_x(i, x)
    ind, a = slot_lists(net)
    for i, j, k in ind:
        set_indices(i, j, k)
    return a


def assemble_module(m, net: Network, a_slots) -> None:
    set_A, arrange = m.set_A, m.arrangeMatrix
    for i, j, v in a_slots:
        set_A(i, j, v)
    dt = net.deltaT
    for i, (h, f) in enumerate(zip(net.H0.tolist(), net.flow.tolist())):
        arrange(i, dt, h, f)


def module_x(m, n: int) -> np.ndarray:
    get_x = m.get_x
    return np.array([get_x(i) for i in range(n)])


def assemble_numpy(net: Network):
    """The assembled system (flat A, b) with the module's operation order,
    so it matches the module bit for bit: mySum accumulates the raw
    coefficients slot by slot, then D = C/deltaT is added."""
    used = net.used
    s = np.zeros(net.n)
    for j in range(LINKS):
        s = np.where(used[:, j], net.coef[:, j] + s, s)
    D = net.C / net.deltaT
    b = net.H0 * D + net.flow
    s = s + D
    b = b / s
    A = np.where(used, (net.coef * -1.0) / s[:, None], 0.0)
    return np.ascontiguousarray(A.ravel()), b


def csr_unit_diagonal(net: Network, A_flat: np.ndarray):
    """The assembled system in CSR: 1.0 on the diagonal, A[k] at (i, n).
    Off-diagonals keep slot order so pyamg sums them in the module's order."""
    import scipy.sparse as sp

    n = net.n
    used = net.used
    A = A_flat.reshape(n, LINKS)
    count = used.sum(axis=1)
    indptr = np.zeros(n + 1, dtype=np.int32)
    indptr[1:] = np.cumsum(count + 1)
    cols = np.concatenate([net.idx, np.arange(n, dtype=np.int32)[:, None]], axis=1)
    vals = np.concatenate([A, np.ones((n, 1))], axis=1)
    keep = np.concatenate([used, np.ones((n, 1), dtype=bool)], axis=1)
    return sp.csr_array((vals[keep], cols[keep], indptr), shape=(n, n))


def bitwise(a: np.ndarray, b: np.ndarray) -> bool:
    return a.shape == b.shape and np.array_equal(a.view(np.int64), b.view(np.int64))


def scipy_step(idx, coef, C, deltaT, H0, flow):
    """The same implicit step as one sparse solve, matrix built with numpy:
    (sum of link coefficients + C/deltaT) on the diagonal, -coefficient at
    (i, neighbour), right-hand side H0*C/deltaT + flow."""
    import scipy.sparse as sp
    from scipy.sparse.linalg import spsolve

    n = idx.shape[0]
    used = idx != -1
    rows = np.broadcast_to(np.arange(n)[:, None], idx.shape)[used]
    D = C / deltaT
    diag = np.where(used, coef, 0.0).sum(axis=1) + D
    ar = np.arange(n)
    M = sp.csr_array(
        (np.concatenate([-coef[used], diag]), (np.concatenate([rows, ar]), np.concatenate([idx[used], ar]))),
        shape=(n, n),
    )
    return spsolve(M, H0 * D + flow)
