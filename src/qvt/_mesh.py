"""Networks from meshes and fields: a link list, a CSR of neighbours, or a regular grid
with conductivities. The rows of a link list are written by two compiled passes over
it (qvt._core._from_links); what they refuse is named here with numpy."""

from __future__ import annotations

import operator

import numpy as np

from ._core import Network, _from_links, _require_room  # type: ignore[import-not-found]  # compiled, stubbed in __init__.pyi

_INT32_MAX = int(np.iinfo(np.int32).max)
_TOO_MANY = "a network holds at most 2147483647 cells (indices are int32)"


def _cell_count(n_cells) -> int:
    try:
        n = operator.index(n_cells)
    except TypeError:
        raise TypeError(f"n_cells must be a whole number, got {type(n_cells).__name__}") from None
    if n < 0:
        raise ValueError(f"n_cells must not be negative, got {n}")
    if n > _INT32_MAX:
        raise ValueError(f"{_TOO_MANY}, got n_cells={n}")
    return n


def _integers(name: str, value) -> np.ndarray:
    arr = np.asarray(value)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be a 1-D array of cell numbers, got shape {arr.shape}")
    if arr.size and arr.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integers, got dtype {arr.dtype}")
    if arr.dtype.kind == "u" and arr.size and arr.max() > np.iinfo(np.int64).max:
        raise ValueError(f"{name}: cell numbers beyond the int64 range")
    return np.ascontiguousarray(arr, dtype=np.int64)


def _coefficients(name: str, value, m: int) -> np.ndarray:
    arr = np.asarray(value)
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"{name} must be real numbers, got dtype {arr.dtype}")
    if arr.shape not in ((), (m,)):
        raise ValueError(f"{name} must be a number or one value per link ({m}), got shape {arr.shape}")
    return np.ascontiguousarray(np.broadcast_to(arr, (m,)), dtype=np.float64)


def _bad_coefficient(K: np.ndarray) -> np.ndarray:
    # NaN fails K >= 0; infinity fails K < inf.
    return ~((K >= 0.0) & (K < np.inf))


def _first_repeat(n: int, lo: np.ndarray, hi: np.ndarray, usable: np.ndarray):
    """(position, position of its first occurrence) of the first link that repeats an
    earlier one, among the usable links; None if none does."""
    where = np.flatnonzero(usable)
    key = lo[where] * n + hi[where]
    order = np.argsort(key, kind="stable")
    ordered = key[order]
    repeat = np.zeros(ordered.size, dtype=bool)
    repeat[1:] = ordered[1:] == ordered[:-1]
    if not repeat.any():
        return None
    # Each entry's run starts at the last entry that is not a repeat; stable sorting
    # keeps a run in list order, so its start is the first occurrence.
    start = np.maximum.accumulate(np.where(repeat, 0, np.arange(ordered.size)))
    k = np.flatnonzero(repeat)
    later = where[order[k]]
    best = int(np.argmin(later))
    # One index at a time: nested fancy indexing costs a type checker minutes.
    first = int(order[int(start[int(k[best])])])
    return int(later[best]), int(where[first])


def _refuse_link(n: int, i: np.ndarray, j: np.ndarray, K: np.ndarray) -> None:
    """Raises the ValueError for the first refused link in list order, if any."""
    outside = (i < 0) | (i >= n) | (j < 0) | (j >= n)
    self_link = (i == j) & ~outside
    bad_K = _bad_coefficient(K)
    usable = ~(outside | self_link)
    repeat = _first_repeat(n, np.minimum(i, j), np.maximum(i, j), usable)
    found = []
    if outside.any():
        p = int(np.argmax(outside))
        cell = int(i[p]) if not 0 <= i[p] < n else int(j[p])
        found.append((p, f"names cell {cell}, outside 0 .. {n - 1}"))
    if self_link.any():
        found.append((int(np.argmax(self_link)), "joins a cell to itself"))
    if bad_K.any():
        p = int(np.argmax(bad_K))
        found.append((p, f"has K = {float(K[p])!r}: K must be finite and >= 0"))
    if repeat is not None:
        found.append((repeat[0], f"repeats link {repeat[1]}"))
    if found:
        p, why = min(found)
        raise ValueError(f"link {p} (cells {int(i[p])} and {int(j[p])}) {why}")


def from_links(n_cells, i, j, K) -> Network:
    """Makes a Network of n_cells cells from an undirected link list.

    Link p joins cells i[p] and j[p] with coefficient K[p] (K may be one number for
    every link). Each link is entered once and fills both directions. n_links is the
    largest number of links of a cell; within a row the neighbours are in ascending
    order, with -1 after the last. C and x are zero.

    Raises ValueError naming the first refused link in list order (its position and
    its two cells): a cell outside 0 .. n_cells - 1, a link of a cell to itself, a
    link that repeats an earlier one (in either direction), or a K that is negative
    or not finite. Two compiled passes over the list build the rows, with no sort of
    the whole list: one counts each cell's links, one inserts every link into both its
    rows at its place. A network that qvt.Network could not make, even with the fewest
    slots the list allows (2 * len(i) / n_cells), is refused with qvt.Network's
    ValueError or MemoryError before those passes.
    """
    n = _cell_count(n_cells)
    i = _integers("i", i)
    j = _integers("j", j)
    if i.size != j.size:
        raise ValueError(f"i and j must have one entry per link, got {i.size} and {j.size}")
    K = _coefficients("K", K, i.size)
    net = _from_links(n, i, j, K)
    if not isinstance(net, Network):
        _refuse_link(n, i, j, K)
        if isinstance(net, tuple):  # no repeat made a row that long: it is the list's own
            return Network(n, net[1])
        raise AssertionError(f"link {net} was refused unnamed")  # pragma: no cover
    return net


def from_csr(indptr, indices, K) -> Network:
    """Makes a Network from the neighbours of each cell in CSR form, the way mesh tools
    store connectivity: cell r's neighbours are indices[indptr[r]:indptr[r + 1]] with
    coefficients K[indptr[r]:indptr[r + 1]] (K may be one number for every entry).

    Every link appears in both of its rows, with the same K. Raises ValueError naming
    the entry or the pair of cells where it does not, and for a neighbour outside
    0 .. n_cells - 1, a cell listed as its own neighbour or twice in one row, and a K
    that is negative or not finite. The rows come out as from_links makes them. A
    network that qvt.Network could not make, even with a row's mean number of entries
    as its n_links, is refused with qvt.Network's error before the rows are read.
    """
    indptr = np.asarray(indptr)
    cols = np.asarray(indices)
    if indptr.ndim == 1 and indptr.size > 1 and indptr.dtype.kind in "iu":
        # Before any copy of the rows or any work over them: a valid CSR has a row of
        # at least the mean length, so a network of that many slots must be possible.
        n = _cell_count(indptr.size - 1)
        _require_room(n, -(-cols.size // n))
    indptr = _integers("indptr", indptr)
    cols = _integers("indices", cols)
    if indptr.size < 1 or indptr[0] != 0 or indptr[-1] != cols.size or (np.diff(indptr) < 0).any():
        raise ValueError(f"indptr must rise from 0 to len(indices) = {cols.size}, one entry per cell plus one")
    n = _cell_count(indptr.size - 1)
    K = _coefficients("K", K, cols.size)
    rows = np.repeat(np.arange(n, dtype=np.int64), np.diff(indptr))
    bad = (cols < 0) | (cols >= n)
    if bad.any():
        k = int(np.argmax(bad))
        raise ValueError(f"indices[{k}] = {int(cols[k])} of cell {int(rows[k])} is outside 0 .. {n - 1}")
    bad = cols == rows
    if bad.any():
        k = int(np.argmax(bad))
        raise ValueError(f"cell {int(rows[k])} lists itself as a neighbour (indices[{k}])")
    bad = _bad_coefficient(K)
    if bad.any():
        k = int(np.argmax(bad))
        raise ValueError(f"K[{k}] = {float(K[k])!r} of the link from cell {int(rows[k])} to cell {int(cols[k])}: "
                         "K must be finite and >= 0")
    # Each entry (r, c) meets its mirror (c, r) at the same place once the entries are
    # sorted by (r, c) on one side and by (c, r) on the other.
    forward = np.argsort(rows * n + cols, kind="stable")
    mirror = np.argsort(cols * n + rows, kind="stable")
    ka = (rows * n + cols)[forward]
    kb = (cols * n + rows)[mirror]
    twice = ka[1:] == ka[:-1]
    if twice.any():
        k = int(np.argmax(twice))
        first, second = sorted((int(forward[k]), int(forward[k + 1])))
        raise ValueError(f"cell {int(rows[first])} lists neighbour {int(cols[first])} twice "
                         f"(indices[{first}] and indices[{second}])")
    differ = ka != kb
    if differ.any():
        k = int(np.argmax(differ))
        if ka[k] < kb[k]:
            r, c = divmod(int(ka[k]), n)
        else:
            c, r = divmod(int(kb[k]), n)
        raise ValueError(f"cell {r} lists neighbour {c}, but cell {c} does not list cell {r}")
    differ = K[forward] != K[mirror]
    if differ.any():
        k = int(np.argmax(differ))
        e, f = int(forward[k]), int(mirror[k])
        raise ValueError(f"the link of cells {int(rows[e])} and {int(cols[e])} is not symmetric: "
                         f"K[{e}] = {float(K[e])!r} from {int(rows[e])} to {int(cols[e])}, "
                         f"K[{f}] = {float(K[f])!r} back")
    upper = rows < cols
    return from_links(n, rows[upper], cols[upper], K[upper])


def _positive(name: str, value, count: int) -> tuple:
    arr = np.asarray(value, dtype=np.float64) if np.asarray(value).dtype.kind in "biuf" else None
    if arr is None:
        raise TypeError(f"{name} must be a number or {count} numbers")
    if arr.shape == ():
        arr = np.full(count, float(arr))
    if arr.shape != (count,):
        raise ValueError(f"{name} must be a number or one per axis ({count}), got shape {arr.shape}")
    if not ((arr > 0.0) & (arr < np.inf)).all():
        raise ValueError(f"{name} must be finite and > 0, got {arr.tolist()}")
    return tuple(float(v) for v in arr)


def _field(name: str, value, shape: tuple) -> np.ndarray:
    n = int(np.prod(shape, dtype=np.int64))
    arr = np.asarray(value)
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"{name} must be real numbers, got dtype {arr.dtype}")
    scalar = arr.shape == ()
    if scalar:
        arr = np.broadcast_to(arr, shape)
    elif arr.shape == (n,):
        arr = arr.reshape(shape)
    elif arr.shape != shape:
        raise ValueError(f"{name} must be a number or one value per cell, shape {shape} or ({n},), "
                         f"got shape {arr.shape}")
    arr = np.asarray(arr, dtype=np.float64)
    bad = ~((arr >= 0.0) & (arr < np.inf))
    if bad.any():
        cell = int(np.argmax(bad.reshape(n)))
        got = float(arr.reshape(n)[cell])
        if scalar:
            raise ValueError(f"{name} must be finite and >= 0, got {got!r}")
        where = f"cell {cell}"
        if len(shape) > 1:
            where += f" (index {tuple(int(c) for c in np.unravel_index(cell, shape))})"
        raise ValueError(f"{name} must be finite and >= 0, got {got!r} at {where}")
    return arr


def _harmonic(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    # 2ab / (a + b); of two equal values that value itself, so that of two zeros is 0.
    same = a == b
    return np.where(same, a, 2.0 * a * b / np.where(same, 1.0, a + b))


def _grid_shape(shape) -> tuple:
    """The sides of a grid: an integer, or a sequence of them, each of any integer type.
    A float or a string would otherwise pass int() and give a grid nobody asked for."""
    wanted = f"shape must be an integer or a tuple of integers, got {type(shape).__name__}"
    if isinstance(shape, (str, bytes, bytearray)):
        raise TypeError(wanted)
    try:
        return (operator.index(shape),)
    except TypeError:
        pass
    try:
        sides = tuple(shape)
    except TypeError:
        raise TypeError(wanted) from None
    for s in sides:
        try:
            operator.index(s)
        except TypeError:
            raise TypeError(f"shape must hold integers, got {type(s).__name__} in {shape!r}") from None
    return tuple(operator.index(s) for s in sides)


def grid(shape, spacing=1.0, conductivity=None, thickness=1.0, storage=None) -> Network:
    """Makes a Network for a regular grid of the given shape (1, 2 or 3 sides).

    shape is an integer or a tuple of integers, of any integer type (numpy's too);
    TypeError for anything else (a float side, a string, None).

    Cells are numbered in C order (the last axis fastest). Each cell's slots name its
    edge neighbours (2, 4 or 6 slots for 1, 2 or 3 dimensions) in ascending cell
    order, with -1 after the last link of a cell on the edge. Without conductivity
    and storage, K, C and x are zero.

    spacing is the cell size, one number or one per axis. With conductivity (one
    number, or one per cell in C order or of the grid's shape), each link of cells i
    and j along axis a gets

        K = 2 k_i k_j / (k_i + k_j) * face_a / spacing_a

    the harmonic mean of the two conductivities (the two half-cells in series; 0 if
    both are 0) times the face area over the distance between the centres. The face
    area is the product of the other axes' spacings; in 2-D times thickness, and in
    1-D it is thickness (a strip of unit width). With storage S (one number or one per
    cell), C = S * cell volume in 3-D (S a specific storage) and S * cell area in 1-D
    and 2-D (S a storativity; the area of a 1-D cell is its length times unit width).

    A conductivity or storage that is negative or not finite is a ValueError naming
    the first such cell (its number in C order and its index) and its value.

    The network is made before any array of the grid's size: one that cannot be had
    is refused with qvt.Network's error (MemoryError giving the bytes) at once.
    """
    shape = _grid_shape(shape)
    if not 1 <= len(shape) <= 3:
        raise ValueError(f"grid shape must have 1, 2 or 3 sides, got {shape}")
    if any(s < 1 for s in shape):
        raise ValueError(f"grid sides must be at least 1, got {shape}")
    size = 1
    for s in shape:
        size *= s
    if size > _INT32_MAX:
        raise ValueError(f"{_TOO_MANY}, got n_cells={size}")
    d = len(shape)
    spacing = _positive("spacing", spacing, d)
    thickness = _positive("thickness", thickness, 1)[0]
    n = size
    # Made before the fields and the neighbour tables, each of which is as large as
    # the grid: a network that cannot be made is refused before they are.
    net = Network(n, 2 * d)
    k = None if conductivity is None else _field("conductivity", conductivity, shape)
    S = None if storage is None else _field("storage", storage, shape)
    ids = np.arange(n, dtype=np.int64).reshape(shape)
    # Neighbours below on each axis, then above, ordered so that the flat numbers ascend.
    candidates = []
    coefficients = []
    for axis in range(d):
        src = [slice(None)] * d
        dst = [slice(None)] * d
        face = thickness if d < 3 else 1.0
        for other in range(d):
            if other != axis:
                face *= spacing[other]
        ratio = face / spacing[axis]
        for dst[axis], src[axis] in ((slice(1, None), slice(None, -1)), (slice(None, -1), slice(1, None))):
            near = np.full(shape, -1, dtype=np.int64)
            near[tuple(dst)] = ids[tuple(src)]
            candidates.append(near)
            if k is not None:
                K = np.zeros(shape)
                K[tuple(dst)] = _harmonic(k[tuple(dst)], k[tuple(src)]) * ratio
                coefficients.append(K)
    cand = np.stack([c.reshape(n) for c in candidates], axis=1)
    # Sort each row ascending with -1 last: valid neighbours first, in cell order.
    key = np.where(cand < 0, np.iinfo(np.int64).max, cand)
    order = np.argsort(key, axis=1, kind="stable")
    cand = np.take_along_axis(cand, order, axis=1)
    net.indices = cand.astype(np.int32)
    if k is not None:
        net.K = np.take_along_axis(np.stack([c.reshape(n) for c in coefficients], axis=1), order, axis=1)
    if S is not None:
        area = 1.0
        for s in spacing:
            area *= s
        net.C = (S * area).reshape(n)
    return net
