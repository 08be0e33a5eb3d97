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

from ._core import Network, SolveResult

__all__ = ["Network", "SolveResult", "grid"]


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
