#!/usr/bin/env python3
"""Benchmark suite for QVT_solverC.

Every number reported is a median of ratios against a reference measured in
the same run, back to back with the module, repetitions interleaved, because
the machines this runs on are shared and noisy. Absolute times are printed
for orientation only.

    python bench/run.py                 # full run
    python bench/run.py --quick         # smoke run
    python bench/run.py --json out.json # also write the results as JSON
    python bench/run.py --check         # exit 1 if a target is not met

See bench/README.md for what each row means.
"""

from __future__ import annotations

import argparse
import gc
import importlib.util
import json
import os
import platform
import statistics
import sys
import textwrap
import time
import timeit
from dataclasses import asdict, dataclass, field
from pathlib import Path

# The peers (pyamg, spsolve, splu) run on one BLAS thread, as the qvt solves do: on a
# shared machine their default threading made pyamg's setup many times slower.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

try:
    import numpy as np
except ImportError:  # reported by main() with the other comparison libraries
    np = None

HERE = Path(__file__).resolve().parent
# Columns of the printed table and checks: a terminal or a log read side by side.
WIDTH = 100

LINKS = 4  # five-point stencil: up to four neighbours per cell


# ---------------------------------------------------------------------------
# Pure-Python reference of the solver's eight functions.
#
# Same arithmetic in the same order as the extension, on Python floats
# (IEEE doubles, no fused multiply-add), so results can be compared bit for
# bit. Also serves as a stand-in (--stand-in) to exercise this harness when
# the extension is not built; its timings mean nothing.
# ---------------------------------------------------------------------------


class PyReference:
    __name__ = "PyReference (pure-Python stand-in)"
    __file__ = __file__

    def __init__(self) -> None:
        self.setArraysC(0, 0)

    def setArraysC(self, nr_Cells, nr_Links):
        self.nr_Cells, self.nr_Links = nr_Cells, nr_Links
        self.x = [0.0] * nr_Cells
        self.b = [0.0] * nr_Cells
        self.C = [0.0] * nr_Cells
        self.A = [0.0] * (nr_Cells * nr_Links)
        self.indices = [-1] * (nr_Cells * nr_Links)

    def set_x(self, index, value):
        self.x[index] = float(value)

    def get_x(self, index):
        return self.x[index]

    def set_C(self, index, value):
        self.C[index] = float(value)

    def set_indices(self, i, j, index):
        self.indices[i * self.nr_Links + j] = int(index)

    def set_A(self, i, j, value):
        self.A[i * self.nr_Links + j] = float(value)

    def _row(self, i):
        start = i * self.nr_Links
        for k in range(start, start + self.nr_Links):
            if self.indices[k] == -1:
                break
            yield k

    def arrangeMatrix(self, i, deltaT, H0, flow):
        A = self.A
        my_sum = 0.0
        for k in self._row(i):
            a = A[k]
            A[k] = a * (-1.0)
            my_sum = a + my_sum
        if deltaT == 0:
            raise ZeroDivisionError("deltaT is zero")
        D = self.C[i] / deltaT
        self.b[i] = H0 * D + flow
        my_sum = my_sum + D
        if my_sum == 0:
            raise ZeroDivisionError("sum of coefficients is zero")
        self.b[i] = self.b[i] / my_sum
        for k in self._row(i):
            A[k] = A[k] / my_sum

    def GaussSeidel(self):
        x, b, A, idx = self.x, self.b, self.A, self.indices
        norm = 0.0
        for i in range(self.nr_Cells):
            new_x = b[i]
            for k in self._row(i):
                new_x = new_x - (x[idx[k]] * A[k])
            dx = abs(new_x - x[i])
            if dx > norm:
                norm = dx
            x[i] = new_x
        return norm


# ---------------------------------------------------------------------------
# Networks
# ---------------------------------------------------------------------------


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


# ---------------------------------------------------------------------------
# Optional comparison: numba
# ---------------------------------------------------------------------------


def numba_sweep_or_none():
    try:
        import numba
    except Exception as exc:  # numba missing or broken on this Python
        return None, f"numba unavailable: {exc.__class__.__name__}: {exc}"

    @numba.njit(cache=False, fastmath=False)
    def sweep(x, b, A, idx, links):
        norm = 0.0
        for i in range(x.shape[0]):
            row = i * links
            new_x = b[i]
            for j in range(links):
                n = idx[row + j]
                if n == -1:
                    break
                new_x = new_x - (x[n] * A[row + j])
            dx = abs(new_x - x[i])
            if dx > norm:
                norm = dx
            x[i] = new_x
        return norm

    return sweep, f"numba {numba.__version__}"


# ---------------------------------------------------------------------------
# Measurement helpers
# ---------------------------------------------------------------------------


@dataclass
class Row:
    section: str
    case: str
    module: str
    reference: str
    ratio: float
    kind: str  # "mod/ref": lower is better; "ref/mod": higher is better
    target: float | None
    met: bool | None
    module_value: float
    reference_value: float
    unit: str
    samples: int
    extra: dict = field(default_factory=dict)


def verdict(ratio: float, kind: str, target: float | None):
    """Whether a ratio meets its target; None for a row without one."""
    if target is None:
        return None
    return ratio <= target if kind == "mod/ref" else ratio >= target


def missed(rows: list[Row]) -> list[Row]:
    """The rows with a target that the measured ratio does not meet."""
    return [r for r in rows if verdict(r.ratio, r.kind, r.target) is False]


def timer(stmt: str, **names) -> timeit.Timer:
    """A timeit loop of the bare call with every name bound to a local, so
    the loop adds as little as Python allows and the same for both sides."""
    # Prefixed globals: timeit's own loop locals are _it, _i, _t0 and _timer.
    setup = "; ".join(f"{k} = bound_{k}" for k in names) or "pass"
    return timeit.Timer(stmt, setup=setup, globals={f"bound_{k}": v for k, v in names.items()})


def calibrate(t: timeit.Timer, seconds: float) -> int:
    number = 1
    while True:
        elapsed = t.timeit(number)
        if elapsed >= seconds / 4 or number >= 1 << 26:
            break
        number *= 4
    return max(1, int(number * seconds / max(elapsed, 1e-9)))


def fmt_ns(v: float) -> str:
    return f"{v:.1f} ns" if v < 1e3 else f"{v / 1e3:.1f} us" if v < 1e6 else f"{v / 1e6:.2f} ms"


# ---------------------------------------------------------------------------
# 1. Per-call cost against the no-op of the same convention
# ---------------------------------------------------------------------------


def bench_calls(m, floor, rounds: int, seconds: float) -> list[Row]:
    def one_cell():
        # A valid one-cell network: its row holds only the end marker.
        m.setArraysC(1, 1)
        m.set_C(0, 1.0)
        m.set_x(0, 1.0)
        m.set_indices(0, 0, -1)
        m.set_A(0, 0, 1.0)
        m.arrangeMatrix(0, 1.0, 1.0, 0.0)

    def star():
        # Cell 0 linked to cells 1..4. With coefficient 1, C=1, deltaT=1,
        # assembly maps each coefficient a -> -a/(4a+1): 1 -> -0.2 -> 1,
        # an involution, so repeated calls without set_A stay finite (no
        # drift into inf, NaN or denormals) and every call does full work.
        m.setArraysC(5, LINKS)
        for i in range(5):
            m.set_C(i, 1.0)
            m.set_x(i, 1.0)
        for j in range(LINKS):
            m.set_indices(0, j, j + 1)
            m.set_A(0, j, 1.0)
            m.set_indices(j + 1, 0, 0)
            m.set_indices(j + 1, 1, -1)
            m.set_A(j + 1, 0, 1.0)

    # case, setup, module call, noop call, target
    cases = [
        ("set_x(0, 1.5)", one_cell, ("f(0, 1.5)", m.set_x), ("f(0, 1.5)", floor.noop_vk2), 1.10),
        ("get_x(0)", one_cell, ("f(0)", m.get_x), ("f(0)", floor.noop_o), 1.10),
        ("set_C(0, 1.0)", one_cell, ("f(0, 1.0)", m.set_C), ("f(0, 1.0)", floor.noop_vk2), 1.10),
        ("set_indices(0, 0, -1)", one_cell, ("f(0, 0, -1)", m.set_indices),
         ("f(0, 0, -1)", floor.noop_vk3), 1.10),
        ("set_A(0, 0, 1.0)", one_cell, ("f(0, 0, 1.0)", m.set_A), ("f(0, 0, 1.0)", floor.noop_vk3), 1.10),
        ("GaussSeidel() 1 cell", one_cell, ("f()", m.GaussSeidel), ("f()", floor.noop_noargs), 1.10),
        ("arrangeMatrix(0, 1.0, 1.0, 0.0) 4 links", star, ("f(0, 1.0, 1.0, 0.0)", m.arrangeMatrix),
         ("f(0, 1.0, 1.0, 0.0)", floor.noop_vk4), 1.20),
        ("setArraysC(1, 1)", one_cell, ("f(1, 1)", m.setArraysC), ("f(1, 1)", floor.noop_vk2), 3.00),
    ]
    conv = {
        floor.noop_vk2: "noop_vk2", floor.noop_vk3: "noop_vk3", floor.noop_vk4: "noop_vk4",
        floor.noop_o: "noop_o", floor.noop_noargs: "noop_noargs",
    }

    prepared = []
    for name, setup, (ms, mf), (ns, nf), target in cases:
        setup()
        tm, tn = timer(ms, f=mf), timer(ns, f=nf)
        number = calibrate(tn, seconds)
        prepared.append((name, setup, tm, tn, number, conv[nf], target))

    samples = {name: ([], [], []) for name, *_ in prepared}
    for r in range(rounds):
        for name, setup, tm, tn, number, _, _ in prepared:
            setup()
            # Alternate which side goes first so drift does not favour one.
            if r % 2 == 0:
                a = tm.timeit(number)
                b = tn.timeit(number)
            else:
                b = tn.timeit(number)
                a = tm.timeit(number)
            mod_s, ref_s, ratio_s = samples[name]
            mod_s.append(a / number * 1e9)
            ref_s.append(b / number * 1e9)
            ratio_s.append(a / b)

    rows = []
    for name, _, _, _, number, ref_name, target in prepared:
        mod_s, ref_s, ratio_s = samples[name]
        ratio = statistics.median(ratio_s)
        mv, rv = statistics.median(mod_s), statistics.median(ref_s)
        rows.append(Row("per call", name, fmt_ns(mv), f"{ref_name} {fmt_ns(rv)}", ratio, "mod/ref", target,
                        verdict(ratio, "mod/ref", target), mv, rv, "ns/call", len(ratio_s),
                        {"calls_per_sample": number}))
    return rows


# ---------------------------------------------------------------------------
# 2. Sweeps on five-point grids
# ---------------------------------------------------------------------------


def bitwise(a: np.ndarray, b: np.ndarray) -> bool:
    return a.shape == b.shape and np.array_equal(a.view(np.int64), b.view(np.int64))


def check_small(m, floor, nb_sweep, sweeps: int = 6) -> dict:
    """Module, plain C++ loop, pure Python and numba after the same sweeps."""
    from pyamg.relaxation.relaxation import gauss_seidel

    net = random_network(23, 17)
    n = net.n

    a_slots = load_module_network(m, net)
    assemble_module(m, net, a_slots)
    mod_norms = [m.GaussSeidel() for _ in range(sweeps)]
    xm = module_x(m, n)

    ref = PyReference()
    a_slots = load_module_network(ref, net)
    assemble_module(ref, net, a_slots)
    ref_norms = [ref.GaussSeidel() for _ in range(sweeps)]
    xr = np.array(ref.x)

    A, b = assemble_numpy(net)
    floor.floor_load(net.x0, b, A, net.idx.ravel(), LINKS)
    floor_norms = [floor.floor_sweep() for _ in range(sweeps)]
    xf = np.frombuffer(floor.floor_x(), dtype=np.float64)

    out = {
        "grid": f"{net.nx}x{net.ny} random coefficients, {sweeps} sweeps",
        "module == pure Python": bitwise(xm, xr) and mod_norms == ref_norms,
        "module == C++ loop": bitwise(xm, xf) and mod_norms == floor_norms,
    }
    if nb_sweep is not None:
        xn = net.x0.copy()
        idx = net.idx.ravel().copy()
        nb_norms = [nb_sweep(xn, b, A, idx, LINKS) for _ in range(sweeps)]
        out["module == numba"] = bitwise(xm, xn) and mod_norms == nb_norms

    xp = net.x0.copy()
    M = csr_unit_diagonal(net, A)
    for _ in range(sweeps):
        gauss_seidel(M, xp, b, iterations=1, sweep="forward")
    # pyamg sums the off-diagonal products first and subtracts once, the
    # module subtracts product by product, so only rounding-level agreement
    # is expected.
    out["module == pyamg"] = bitwise(xm, xp)
    out["pyamg max |diff|"] = float(np.max(np.abs(xm - xp)))
    out["pyamg max rel diff"] = float(np.max(np.abs(xm - xp) / np.maximum(np.abs(xm), 1e-300)))
    return out


def bench_sweeps(m, floor, nb_sweep, side: int, rounds: int, seconds: float):
    from pyamg import amg_core
    from pyamg.relaxation.relaxation import gauss_seidel

    net = physical_network(side, side)
    n, links = net.n, net.links
    t0 = time.perf_counter()
    a_slots = load_module_network(m, net)
    assemble_module(m, net, a_slots)
    setup_s = time.perf_counter() - t0
    del a_slots

    A, b = assemble_numpy(net)
    idx = np.ascontiguousarray(net.idx.ravel())
    floor.floor_load(net.x0, b, A, idx, LINKS)
    M = csr_unit_diagonal(net, A)
    xp = net.x0.copy()
    xk = net.x0.copy()
    xn = net.x0.copy()

    # Same start, same sweeps: the module and the C++ loop must agree bitwise
    # at this size too.
    k = 3
    mod_norms = [m.GaussSeidel() for _ in range(k)]
    floor_norms = [floor.floor_sweep() for _ in range(k)]
    same = bitwise(module_x(m, n), np.frombuffer(floor.floor_x(), dtype=np.float64)) and mod_norms == floor_norms

    contestants = {
        "module": timer("f()", f=m.GaussSeidel),
        "C++ loop": timer("f()", f=floor.floor_sweep),
        "pyamg gauss_seidel": timer("f(M, x, b, iterations=1, sweep='forward')", f=gauss_seidel, M=M, x=xp, b=b),
        "pyamg kernel": timer("f(p, j, d, x, b, 0, n, 1)", f=amg_core.gauss_seidel, p=M.indptr, j=M.indices,
                              d=M.data, x=xk, b=b, n=n),
    }
    if nb_sweep is not None:
        nb_sweep(xn, b, A, idx, LINKS)  # compile outside the timing
        contestants["numba"] = timer("f(x, b, A, i, L)", f=nb_sweep, x=xn, b=b, A=A, i=idx, L=LINKS)

    number = {name: calibrate(t, seconds) for name, t in contestants.items()}
    per_link = {name: [] for name in contestants}
    names = list(contestants)
    for r in range(rounds):
        # Rotate the order each round so no contestant always runs first.
        order = names[r % len(names):] + names[: r % len(names)]
        for name in order:
            t = contestants[name].timeit(number[name])
            per_link[name].append(t / number[name] / links * 1e9)

    mod = per_link["module"]
    label = f"sweep {side}x{side} ({n:.0e} cells)".replace("e+0", "e")
    rows = []
    comparisons = [
        ("C++ loop", "mod/ref", 1.05),
        ("pyamg gauss_seidel", "ref/mod", 1.70),
        ("pyamg kernel", "ref/mod", None),
        ("numba", "mod/ref", None),
    ]
    for ref_name, kind, target in comparisons:
        if ref_name not in per_link:
            continue
        ref = per_link[ref_name]
        pairs = [a / b if kind == "mod/ref" else b / a for a, b in zip(mod, ref)]
        ratio = statistics.median(pairs)
        mv, rv = statistics.median(mod), statistics.median(ref)
        rows.append(Row("sweep", f"{label} vs {ref_name}", f"{mv:.3f} ns/link", f"{rv:.3f} ns/link", ratio, kind,
                        target, verdict(ratio, kind, target), mv, rv, "ns/link", len(pairs),
                        {"links": links, "sweeps_per_sample": number}))
    info = {"grid": label, "links": links, "module setup s": round(setup_s, 2), "module == C++ loop": same}
    return rows, info


# ---------------------------------------------------------------------------
# 3. One implicit time step against scipy spsolve
# ---------------------------------------------------------------------------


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


def bench_step(m, side: int, rounds: int, tol: float = 1e-8):
    net = physical_network(side, side)
    n = net.n
    a_slots = load_module_network(m, net)
    cells = list(zip(range(n), net.H0.tolist(), net.flow.tolist()))
    x0 = net.x0.tolist()
    dt = net.deltaT
    set_x = m.set_x

    def module_step():
        set_A, arrange, gs, get_x = m.set_A, m.arrangeMatrix, m.GaussSeidel, m.get_x
        for i, j, v in a_slots:
            set_A(i, j, v)
        for i, h, f in cells:
            arrange(i, dt, h, f)
        sweeps = 1
        while gs() >= tol:
            sweeps += 1
        return [get_x(i) for i in range(n)], sweeps

    def reset():
        for i, v in enumerate(x0):
            set_x(i, v)

    def scipy_run():
        return scipy_step(net.idx, net.coef, net.C, dt, net.H0, net.flow)

    reset()
    x_mod, sweeps = module_step()
    x_sp = scipy_run()
    diff = float(np.max(np.abs(np.array(x_mod) - x_sp)))

    mod_t, sp_t, ratios, sweep_counts = [], [], [], set()
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for r in range(rounds):
            reset()
            pair = {}
            for side_name in (("module", "scipy") if r % 2 == 0 else ("scipy", "module")):
                t0 = time.perf_counter()
                if side_name == "module":
                    _, s = module_step()
                    sweep_counts.add(s)
                else:
                    scipy_run()
                pair[side_name] = time.perf_counter() - t0
            mod_t.append(pair["module"] * 1e9)
            sp_t.append(pair["scipy"] * 1e9)
            ratios.append(pair["scipy"] / pair["module"])
    finally:
        if gc_was:
            gc.enable()

    ratio = statistics.median(ratios)
    mv, rv = statistics.median(mod_t), statistics.median(sp_t)
    row = Row("time step", f"time step {side}x{side}, {sweeps} sweeps vs spsolve", fmt_ns(mv), f"spsolve {fmt_ns(rv)}",
              ratio, "ref/mod", 5.0, verdict(ratio, "ref/mod", 5.0), mv, rv, "ns/step", len(ratios),
              {"sweeps": sweeps, "tol": tol, "max |module - spsolve|": diff})
    info = {"sweeps": sweeps, "sweep counts seen": sorted(sweep_counts), "tol": tol,
            "max |module - spsolve|": diff}
    return row, info


# ---------------------------------------------------------------------------
# Driver
# ---------------------------------------------------------------------------


def load_floor():
    found = importlib.util.spec_from_file_location("_qvt_bench_build", HERE / "noop" / "build.py")
    build = importlib.util.module_from_spec(found)
    found.loader.exec_module(build)
    return build.load(verbose=True)


def print_table(rows: list[Row]) -> None:
    """The rows in WIDTH columns: a case too long for its column goes on lines of
    its own, wrapped, with the numbers on the line after."""
    def ratio_cell(r: Row) -> str:
        return f"{r.ratio:.3f}x"

    def target_cell(r: Row) -> str:
        if r.target is None:
            return f"{r.kind} (info)"
        return f"{r.kind} {'<=' if r.kind == 'mod/ref' else '>='} {r.target:.2f}"

    def met_cell(r: Row) -> str:
        return "-" if r.met is None else "met" if r.met else "NOT MET"

    head = ("module", "reference", "ratio", "target", "met")
    body = [(r.module, r.reference, ratio_cell(r), target_cell(r), met_cell(r)) for r in rows]
    widths = [max(len(str(c)) for c in col) for col in zip(head, *body)]
    case_width = max(len("case"), WIDTH - sum(widths) - 2 * len(widths))

    def line(case: str, cells) -> str:
        return "  ".join([case.ljust(case_width)]
                         + [str(c).rjust(w) if k == 2 else str(c).ljust(w)
                            for k, (c, w) in enumerate(zip(cells, widths))]).rstrip()

    rule = "  ".join("-" * w for w in (case_width, *widths))
    print("ratio: the median of the per-sample ratios")
    print(rule)
    print(line("case", head))
    print(rule)
    section = None
    for r, cells in zip(rows, body):
        if section is not None and r.section != section:
            print()
        section = r.section
        if len(r.case) <= case_width:
            print(line(r.case, cells))
            continue
        for text in textwrap.wrap(r.case, WIDTH, subsequent_indent="    ", break_on_hyphens=False):
            print(text)
        print(line("", cells))
    print(rule)


def check_lines(checks: dict) -> list[str]:
    yes = {True: "yes", False: "NO"}
    out = []
    for name, c in checks.items():
        if name.startswith("bitwise"):
            items = [f"{k}: {yes[v]}" for k, v in c.items() if k.startswith("module ==") and "pyamg" not in k]
            pyamg = ("bitwise" if c["module == pyamg"] else
                     f"rounding only (max |diff| {c['pyamg max |diff|']:.1e}, max rel {c['pyamg max rel diff']:.1e})")
            out.append(f"bitwise, {c['grid']}: " + "; ".join(items) + f"; pyamg: {pyamg}")
        elif name in ("qvt", "multigrid"):
            out.append(f"{name}: " + "; ".join(f"{k}: {yes.get(v, v) if isinstance(v, bool) else v}"
                                            for k, v in c.items()))
        elif name.startswith("sweep"):
            out.append(f"{name}: {c['links']} links; module == C++ loop after 3 sweeps: "
                       f"{yes[c['module == C++ loop']]}; module network set up from Python in {c['module setup s']} s")
        else:
            counts = c["sweep counts seen"]
            same = "same count every repetition" if counts == [c["sweeps"]] else f"counts seen {counts}"
            out.append(f"{name}: {c['sweeps']} sweeps to change < {c['tol']:g} ({same}); "
                       f"max |module - spsolve| = {c['max |module - spsolve|']:.1e}")
    return out


def versions() -> dict:
    out = {"python": sys.version.split()[0], "platform": platform.platform(), "cpus": os.cpu_count()}
    for name in ("numpy", "scipy", "pyamg", "numba"):
        try:
            out[name] = __import__(name).__version__
        except Exception:
            out[name] = None
    out["OPENBLAS_CORETYPE"] = os.environ.get("OPENBLAS_CORETYPE")
    return out


def grid_sides(text: str) -> list[int]:
    try:
        sides = [int(part) for part in text.split(",")]
    except ValueError:
        sides = []
    if not sides or min(sides) < 2:
        raise argparse.ArgumentTypeError(
            f"expected comma-separated grid sides of at least 2 cells, like 100,1000; got {text!r}")
    return sides


def sample_count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of samples >= 1, got {text!r}")
    return value


def parse_args(argv=None) -> argparse.Namespace:
    """The options, all checked before anything is built or measured."""
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="fast smoke run (fewer samples, small grid only)")
    p.add_argument("--repeat", type=sample_count, metavar="N",
                   help="interleaved paired samples per case (default 101, quick 11)")
    p.add_argument("--grids", type=grid_sides,
                   help="comma-separated grid sides for the sweep rows (default 100,1000; quick 100)")
    p.add_argument("--json", metavar="FILE", help="also write the results as JSON")
    p.add_argument("--stand-in", action="store_true",
                   help="time the pure-Python stand-in instead of QVT_solverC (harness check only)")
    p.add_argument("--check", action="store_true",
                   help="exit with status 1 if any row with a target misses it (for scripts)")
    args = p.parse_args(argv)
    if args.json:
        folder = os.path.dirname(args.json) or "."
        if os.path.isdir(args.json):
            p.error(f"--json {args.json}: that is a folder; give a file name")
        if not os.path.isdir(folder):
            p.error(f"--json {args.json}: folder {folder!r} does not exist")
        if not os.access(folder, os.W_OK):
            p.error(f"--json {args.json}: folder {folder!r} is not writable")
    return args


@dataclass
class Results:
    rows: list[Row]
    checks: dict
    meta: dict
    elapsed: float


def measure(args: argparse.Namespace) -> Results | int:
    """Every row and check, or an exit status when something needed is missing."""
    repeat = args.repeat or (11 if args.quick else 101)
    grids = args.grids or ([100] if args.quick else [100, 1000])
    call_s = 0.001 if args.quick else 0.002  # seconds per per-call sample
    sweep_s = 0.004 if args.quick else 0.01  # seconds per sweep sample

    missing = [name for name in ("numpy", "scipy", "pyamg") if importlib.util.find_spec(name) is None]
    if missing:
        print(f"missing comparison libraries: {', '.join(missing)} (pip install {' '.join(missing)})",
              file=sys.stderr)
        return 2

    if args.stand_in:
        m = PyReference()
    else:
        try:
            import QVT_solverC as m
        except ImportError as exc:
            print(f"cannot import QVT_solverC ({exc}); install it with `pip install .` "
                  "or pass --stand-in to check the harness", file=sys.stderr)
            return 2

    floor = load_floor()
    nb_sweep, nb_note = numba_sweep_or_none()
    meta = versions()
    meta.update({"module": getattr(m, "__file__", None), "reference extension": floor.__build_command__,
                 "repeat": repeat, "grids": grids, "quick": args.quick, "numba status": nb_note})
    print(f"QVT_solverC benchmark: {meta['module']}")
    print(textwrap.fill(f"python {meta['python']} | numpy {meta['numpy']} | scipy {meta['scipy']} | "
                        f"pyamg {meta['pyamg']} | {nb_note} | {meta['cpus']} cpus | {repeat} interleaved "
                        "samples per case", WIDTH, subsequent_indent="    "))

    started = time.perf_counter()
    rows: list[Row] = []
    checks: dict = {}

    print("[1/3] per-call cost ...", file=sys.stderr, flush=True)
    rows += bench_calls(m, floor, repeat, call_s)

    print("[2/3] sweeps ...", file=sys.stderr, flush=True)
    checks["bitwise (small grid)"] = check_small(m, floor, nb_sweep)
    for side in grids:
        sweep_rows, info = bench_sweeps(m, floor, nb_sweep, side, repeat, sweep_s)
        rows += sweep_rows
        checks[info.pop("grid")] = info

    print("[3/3] time step ...", file=sys.stderr, flush=True)
    step_row, step_info = bench_step(m, 100, repeat)
    rows.append(step_row)
    checks["time step 100x100"] = step_info

    if not args.stand_in and importlib.util.find_spec("qvt") is not None:
        import qvt_rows

        print("[4/4] qvt ...", file=sys.stderr, flush=True)
        side = 300 if args.quick else 1000
        found: dict = {}
        rows += qvt_rows.bench_setup(m, side, repeat, setter_rounds=1)
        rows += qvt_rows.bench_relaxed_sweep(side, max(41, repeat // 2))
        for part in (qvt_rows.bench_assemble(floor, side, repeat),
                     *(qvt_rows.bench_sweep(m, g, repeat, sweep_s) for g in grids),
                     qvt_rows.bench_step(m, 100, repeat),
                     qvt_rows.bench_threads(max(5, repeat // 10), cells=3 * 10**4 if args.quick else 10**5)):
            rows += part[0]
            found.update(part[1])
        found.update(qvt_rows.bench_omega())
        import mesh_rows

        print("      meshes and budgets ...", file=sys.stderr, flush=True)
        mesh, found["mesh"] = mesh_rows.rows(args.quick)
        rows += mesh
        checks["qvt"] = found

        import multigrid_rows

        print("[5/5] multigrid ...", file=sys.stderr, flush=True)
        mg_rows, checks["multigrid"] = multigrid_rows.bench_all(args.quick)
        rows += mg_rows
    return Results(rows, checks, meta, time.perf_counter() - started)


def main(argv=None) -> int:
    args = parse_args(argv)
    results = measure(args)
    if isinstance(results, int):
        return results
    rows = results.rows

    print()
    print_table(rows)
    print()
    print("checks:")
    for line in check_lines(results.checks):
        print(textwrap.fill(line, WIDTH, initial_indent="  ", subsequent_indent="      ",
                            break_on_hyphens=False))
    met = [r.met for r in rows if r.met is not None]
    print(f"\ntargets met: {sum(met)}/{len(met)}   (wall time {results.elapsed:.0f} s)")

    if args.json:
        with open(args.json, "w") as fh:
            json.dump({"meta": results.meta, "rows": [asdict(r) for r in rows], "checks": results.checks,
                       "elapsed_s": results.elapsed}, fh, indent=2, default=str)

    failed = missed(rows)
    if args.check and failed:
        for r in failed:
            print(f"target missed: {r.case}: {r.ratio:.3f}x, wanted {r.kind} "
                  f"{'<=' if r.kind == 'mod/ref' else '>='} {r.target:.2f}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
