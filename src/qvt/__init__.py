"""qvt: implicit time steps on networks of cells and links, with numpy arrays.

One `Network` per model, whole arrays in and out, and solves that release the GIL.
The row assembly and the Gauss-Seidel sweep are the same compiled kernels as the
element interface of `QVT_solverC`, so both give the same results to the last bit.

    import qvt
    net = qvt.grid((100, 100))             # 4-neighbour grid, rows ready
    net.K[net.indices >= 0] = 1.0          # conductance of every link
    net.C = 1.0                            # capacity of every cell
    net.x = 0.0
    flow = np.zeros(net.n_cells); flow[5050] = 1.0
    for step in range(10):
        net.assemble(dt=1.0, flow=flow)    # H0 defaults to the current x
        result = net.solve(tol=1e-10)
"""

from __future__ import annotations

import numpy as np

from ._core import CGResult, Network, SolveResult

__all__ = ["CGResult", "Network", "SolveResult", "grid"]


def grid(shape) -> Network:
    """Makes a Network for a regular grid of the given shape (1, 2 or 3 sides).

    Cells are numbered in C order (the last axis fastest). Each cell's slots name its
    edge neighbours (2, 4 or 6 slots for 1, 2 or 3 dimensions) in ascending cell
    order, with -1 after the last link of a cell on the edge. K, C and x are zero.
    """
    try:
        shape = tuple(int(s) for s in shape)
    except TypeError:
        shape = (int(shape),)
    if not 1 <= len(shape) <= 3:
        raise ValueError(f"grid shape must have 1, 2 or 3 sides, got {shape}")
    if any(s < 1 for s in shape):
        raise ValueError(f"grid sides must be at least 1, got {shape}")
    n = int(np.prod(shape, dtype=np.int64))
    ids = np.arange(n, dtype=np.int64).reshape(shape)
    # Neighbours below on each axis, then above, ordered so that the flat numbers ascend.
    candidates = []
    for axis in range(len(shape)):
        lower = np.full(shape, -1, dtype=np.int64)
        src = [slice(None)] * len(shape)
        dst = [slice(None)] * len(shape)
        dst[axis], src[axis] = slice(1, None), slice(None, -1)
        lower[tuple(dst)] = ids[tuple(src)]
        upper = np.full(shape, -1, dtype=np.int64)
        dst[axis], src[axis] = slice(None, -1), slice(1, None)
        upper[tuple(dst)] = ids[tuple(src)]
        candidates += [lower, upper]
    cand = np.stack([c.reshape(n) for c in candidates], axis=1)
    # Sort each row ascending with -1 last: valid neighbours first, in cell order.
    key = np.where(cand < 0, np.iinfo(np.int64).max, cand)
    cand = np.take_along_axis(cand, np.argsort(key, axis=1, kind="stable"), axis=1)
    net = Network(n, 2 * len(shape))
    net.indices = cand.astype(np.int32)
    return net


def _csr(self: Network):
    """The assembled system I + A of this network's rows in CSR form.

    Returns (indptr, columns, values) as int64, int64 and float64 arrays. Columns are
    global cell numbers, so a block network gives its rows of the global matrix; the
    diagonal 1.0 is at column first_cell + i, and a link of a cell to itself adds to
    it. Rows of fixed cells are the identity. Built with numpy from the views.
    """
    n, L = self.n_cells, self.n_links
    indices = np.asarray(self.indices, dtype=np.int64)
    A = np.array(self.A, dtype=np.float64)
    used = np.cumprod(indices != -1, axis=1).astype(bool) if L else np.zeros((n, 0), bool)
    bad = used & ((indices < 0) | (indices >= self.n_global))
    if bad.any():
        i, j = (int(k) for k in np.argwhere(bad)[0])
        raise IndexError(f"indices[{i}, {j}] = {indices[i, j]} of cell {i} is neither -1 nor a cell "
                         f"0 .. {self.n_global - 1}")
    used &= ~np.asarray(self.fixed)[:, None]
    # Each row as the diagonal followed by its slots, sorted by column within the row
    # (a stable sort of L + 1 entries a row, not of the whole matrix); unused slots
    # sort last and are dropped.
    unused = np.iinfo(np.int64).max
    cols = np.empty((n, L + 1), dtype=np.int64)
    vals = np.empty((n, L + 1), dtype=np.float64)
    cols[:, 0] = np.arange(n, dtype=np.int64) + self.first_cell
    vals[:, 0] = 1.0
    cols[:, 1:] = np.where(used, indices, unused)
    vals[:, 1:] = np.where(used, A, 0.0)
    order = np.argsort(cols, axis=1, kind="stable")
    cols = np.take_along_axis(cols, order, axis=1)
    vals = np.take_along_axis(vals, order, axis=1)
    keep = cols != unused
    rows = np.broadcast_to(np.arange(n, dtype=np.int64)[:, None], cols.shape)[keep]
    cols, vals = cols[keep], vals[keep]
    # Merge entries of the same row and column (self links, repeated neighbours),
    # which now sit next to each other.
    start = np.ones(rows.size, dtype=bool)
    start[1:] = (rows[1:] != rows[:-1]) | (cols[1:] != cols[:-1])
    if not start.all():
        first = np.nonzero(start)[0]
        vals = np.add.reduceat(vals, first)
        rows, cols = rows[first], cols[first]
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=n), out=indptr[1:])
    return indptr, cols, vals


def _to_scipy(self: Network):
    """The assembled system as (M, b): M = I + A as a scipy.sparse.csr_matrix of shape
    (n_cells, n_global), b a copy of the right-hand sides. Any SciPy or PyAMG solver can
    then take the same system. Imports scipy, which qvt needs nowhere else."""
    from scipy.sparse import csr_matrix

    indptr, cols, vals = _csr(self)
    M = csr_matrix((vals, cols, indptr), shape=(self.n_cells, self.n_global))
    return M, np.array(self.b)


def _repr(self: Network) -> str:
    block = "" if self.first_cell == 0 and self.n_global == self.n_cells else \
        f", first_cell={self.first_cell}, n_global={self.n_global}"
    return f"qvt.Network(n_cells={self.n_cells}, n_links={self.n_links}{block})"


Network.csr = _csr  # type: ignore[attr-defined]
Network.to_scipy = _to_scipy  # type: ignore[attr-defined]
Network.__repr__ = _repr  # type: ignore[assignment]
Network.__module__ = "qvt"
SolveResult.__module__ = "qvt"
CGResult.__module__ = "qvt"
