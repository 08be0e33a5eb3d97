"""qvt: implicit time steps on networks of cells and links, with numpy arrays.

One `Network` per model, whole arrays in and out, and solves that release the GIL.
The row assembly and the Gauss-Seidel sweep are the same compiled kernels as the
element interface of `QVT_solverC`, so both give the same results to the last bit.

    import numpy as np
    import qvt

    net = qvt.grid((100, 100))             # 4-neighbour grid, rows ready
    net.K[net.indices >= 0] = 1.0          # conductance of every link
    net.C = 1.0                            # capacity of every cell
    net.x = 0.0
    flow = np.zeros(net.n_cells); flow[5050] = 1.0
    for step in range(10):
        net.assemble(dt=1.0, flow=flow)    # H0 defaults to the current x
        result = net.solve(tol=1e-10)
        assert result.converged
    # The source cell's value, and C * x summed: the 10.0 that flowed in.
    print(net.x[5050], net.x.sum())        # 0.4997... 9.99999...
"""

from __future__ import annotations

import numpy as np

from ._budget import Budget, ZoneBudget, budget as _budget
from ._core import Network, SolveResult
from ._mesh import from_csr, from_links, grid

__all__ = ["Budget", "Network", "SolveResult", "ZoneBudget", "from_csr", "from_links", "grid"]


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
Network.budget = _budget  # type: ignore[attr-defined]
Network.__module__ = "qvt"
SolveResult.__module__ = "qvt"
Budget.__module__ = ZoneBudget.__module__ = "qvt"
