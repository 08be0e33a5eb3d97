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

from ._budget import Budget, ZoneBudget
from ._core import CGResult, Network, SolveResult
from ._mesh import from_csr, from_links, grid

__all__ = ["Budget", "CGResult", "Network", "SolveResult", "ZoneBudget", "from_csr", "from_links", "grid"]
