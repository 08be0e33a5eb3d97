"""The cell connections of a DIS or DISV grid, numbered and measured as MODFLOW 6 does.

MF6 drops cells with IDOMAIN 0 from its system and numbers the others ("reduced"
nodes) in user order. Each row of its compressed connection table lists the cell
itself first, then its neighbours in ascending reduced number. A cell with IDOMAIN 0
cuts the vertical connection through it: MF6 only bridges IDOMAIN -1 cells, which
qvt refuses.

Everything is built from whole-grid arrays: the candidate neighbours of every cell
sit in fixed slots that are already in MF6's order, so the table is a mask of them.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional, Tuple, Union

import numpy as np

from ._data import Dis, Disv
from ._errors import InputError, UnsupportedError

__all__ = ["Connections", "connect"]


@dataclass
class Connections:
    """MF6's connection table over the active (reduced) nodes, 0-based.

    Per entry ``ii`` of row ``n`` (``ia[n] <= ii < ia[n + 1]``, ``m = ja[ii]``):
    ``cl1[ii]`` is the distance from the centre of ``n`` to the shared face and
    ``cl2[ii]`` that from ``m`` (so ``cl1[ii] == cl2[isym[ii]]``); ``hwva[ii]`` the
    face width (horizontal) or the plan area (vertical); ``ihc[ii]`` 0 vertical,
    1 horizontal. ``anglex[ii]`` is MF6's angle (radians) between the x axis and the
    outward normal of the LOWER-numbered cell of the pair, the same for both
    entries, as MF6 keeps it. The diagonal entries hold 0 in every per-entry array
    (``isym`` points to itself, ``ihc`` is -1 there).
    """

    nodes: int
    nodeuser: np.ndarray  # (nodes,) int64 reduced -> user
    nodereduced: np.ndarray  # (ncells,) int64 user -> reduced, -1 when dropped
    ia: np.ndarray  # (nodes + 1,) int64
    ja: np.ndarray  # (nja,) int64
    isym: np.ndarray  # (nja,) int64
    ihc: np.ndarray  # (nja,) int8
    cl1: np.ndarray  # (nja,) float64
    cl2: np.ndarray  # (nja,) float64
    hwva: np.ndarray  # (nja,) float64
    anglex: np.ndarray  # (nja,) float64
    area: np.ndarray  # (nodes,) float64
    top: np.ndarray  # (nodes,) float64
    bot: np.ndarray  # (nodes,) float64
    # True for DIS: the horizontal connections run exactly along x (anglex 0) or y
    # (anglex 3/2 pi), which MF6 takes from the rows and columns, not the angle.
    structured: bool = False

    @property
    def nja(self) -> int:
        return int(self.ja.size)

    @property
    def ncells(self) -> int:
        return int(self.nodereduced.size)

    def row_of_entry(self) -> np.ndarray:
        """(nja,) the row node of every entry."""
        return np.repeat(np.arange(self.nodes, dtype=np.int64), np.diff(self.ia))

    def diagonal(self) -> np.ndarray:
        """(nja,) True on each row's own entry."""
        d = np.zeros(self.nja, bool)
        d[self.ia[:-1]] = True
        return d


def connect(dis: Union[Dis, Disv]) -> Connections:
    if isinstance(dis, Dis):
        return _connect_dis(dis)
    if isinstance(dis, Disv):
        return _connect_disv(dis)
    raise TypeError("connect() takes a Dis or Disv, not %s" % type(dis).__name__)


def _active(idomain: np.ndarray, ncells: int, what: str) -> np.ndarray:
    idomain = np.asarray(idomain).reshape(-1)
    if idomain.size != ncells:
        raise ValueError("%s IDOMAIN holds %d values for %d cells" % (what, idomain.size, ncells))
    if np.any(idomain < 0):
        raise UnsupportedError("%s: IDOMAIN -1 (vertical pass-through cells) is not supported" % what)
    return idomain > 0


def _layer_tops(top2d: np.ndarray, botm: np.ndarray, nlay: int, ncpl: int) -> np.ndarray:
    botm = np.asarray(botm, np.float64).reshape(nlay, ncpl)
    tops = np.empty((nlay, ncpl))
    tops[0] = np.asarray(top2d, np.float64).reshape(ncpl)
    tops[1:] = botm[:-1]
    return tops.reshape(-1)


def _table(nbs: List[Optional[np.ndarray]], revs: List[Union[int, np.ndarray]], active: np.ndarray):
    """The CSR table from fixed candidate slots, one slot at a time.

    nbs[s] (ncells,): the user number of each cell's neighbour in slot s, -1 for
    none; slot 0 is the cell itself (None). The slots of a row are in ascending
    neighbour order. revs[s]: the slot of the reverse entry in the neighbour's row,
    one for all or (ncells,).
    Returns nodereduced, nodeuser, ia, ja, isym and, per slot, the kept entries as
    (CSR positions, row user numbers, neighbour user numbers).
    """
    ncells = active.size
    nodeuser = np.flatnonzero(active).astype(np.int64)
    nodes = nodeuser.size
    nodereduced = np.full(ncells, -1, np.int64)
    nodereduced[nodeuser] = np.arange(nodes, dtype=np.int64)

    nslot = len(nbs)
    valid: List[np.ndarray] = [np.ones(nodes, bool)]
    nbr: List[np.ndarray] = [nodeuser]
    for s in range(1, nslot):
        slot = nbs[s]
        assert slot is not None  # only slot 0, the cell itself, has none
        nb = slot[nodeuser]
        ok = nb >= 0
        inside = nb[ok]
        ok[ok] = active[inside]
        valid.append(ok)
        nbr.append(nb)
    counts = np.ones(nodes, np.int64)
    for ok in valid[1:]:
        counts += ok
    ia = np.zeros(nodes + 1, np.int64)
    np.cumsum(counts, out=ia[1:])
    pos = np.empty((nslot, nodes), np.int64)
    pos[0] = ia[:-1]
    cur = ia[:-1] + 1
    for s in range(1, nslot):
        pos[s] = cur
        cur += valid[s]

    nja = int(ia[-1])
    ja = np.empty(nja, np.int64)
    isym = np.empty(nja, np.int64)
    ja[ia[:-1]] = np.arange(nodes, dtype=np.int64)
    isym[ia[:-1]] = ia[:-1]
    entries: List[Optional[Tuple[np.ndarray, np.ndarray, np.ndarray]]] = [None]
    for s in range(1, nslot):
        ok = valid[s]
        p = pos[s][ok]
        v = nbr[s][ok]
        m = nodereduced[v]
        ja[p] = m
        r = revs[s]
        if isinstance(r, np.ndarray):
            isym[p] = pos[r[nodeuser][ok], m]
        else:
            isym[p] = pos[r][m]
        entries.append((p, nodeuser[ok], v))
    return nodereduced, nodeuser, ia, ja, isym, entries


def _empty_measures(nja: int):
    return (np.full(nja, -1, np.int8), np.zeros(nja), np.zeros(nja), np.zeros(nja), np.zeros(nja))


def _connect_dis(dis: Dis) -> Connections:
    nlay, nrow, ncol = int(dis.nlay), int(dis.nrow), int(dis.ncol)
    ncpl = nrow * ncol
    ncells = nlay * ncpl
    active = _active(dis.idomain, ncells, "DIS")
    delr = np.asarray(dis.delr, np.float64).reshape(ncol)
    delc = np.asarray(dis.delc, np.float64).reshape(nrow)

    # Slots in MF6's order: self, up, back (row - 1), left, right, front (row + 1), down.
    # Reduced numbering keeps user order, so this order is ascending.
    user = np.arange(ncells, dtype=np.int64).reshape(nlay, nrow, ncol)

    def shifted(axis: int, step: int) -> np.ndarray:
        nb = np.full((nlay, nrow, ncol), -1, np.int64)
        src = [slice(None)] * 3
        dst = [slice(None)] * 3
        if step < 0:
            dst[axis], src[axis] = slice(1, None), slice(None, -1)
        else:
            dst[axis], src[axis] = slice(None, -1), slice(1, None)
        nb[tuple(dst)] = user[tuple(src)]
        return nb.reshape(-1)

    nbs = [None, shifted(0, -1), shifted(1, -1), shifted(2, -1), shifted(2, 1), shifted(1, 1), shifted(0, 1)]
    revs: List[Union[int, np.ndarray]] = [0, 6, 5, 4, 3, 2, 1]
    nodereduced, nodeuser, ia, ja, isym, entries = _table(nbs, revs, active)

    top_u = _layer_tops(dis.top, dis.botm, nlay, ncpl)
    bot_u = np.asarray(dis.botm, np.float64).reshape(ncells)
    half_thick = 0.5 * (top_u - bot_u)
    plan = np.multiply.outer(delc, delr).reshape(-1)
    plan_cell = np.tile(plan, nlay)
    half_delr = np.tile(0.5 * delr, nrow * nlay)
    delc_cell = np.tile(np.repeat(delc, ncol), nlay)
    half_delc = 0.5 * delc_cell
    delr_cell = np.tile(delr, nrow * nlay)

    ihc, cl1, cl2, hwva, anglex = _empty_measures(ja.size)
    directions = (
        ((1, 6), 0, half_thick, plan_cell, 0.0),
        ((3, 4), 1, half_delr, delc_cell, 0.0),
        ((2, 5), 1, half_delc, delr_cell, 3.0 / 2.0 * np.pi),
    )
    for slots, horizontal, half, width, angle in directions:
        for s in slots:
            p, u, v = entries[s]
            ihc[p] = horizontal
            cl1[p] = half[u]
            cl2[p] = half[v]
            hwva[p] = width[u]
            anglex[p] = angle

    return Connections(
        nodes=int(nodeuser.size),
        nodeuser=nodeuser,
        nodereduced=nodereduced,
        ia=ia,
        ja=ja,
        isym=isym,
        ihc=ihc,
        cl1=cl1,
        cl2=cl2,
        hwva=hwva,
        anglex=anglex,
        area=plan_cell[nodeuser],
        top=top_u[nodeuser],
        bot=bot_u[nodeuser],
        structured=True,
    )


def _closed_vertex_lists(dis: Disv, ncpl: int) -> Tuple[np.ndarray, np.ndarray]:
    """(ncpl, L) vertex numbers, -1 padded, each list closed by its first vertex as MF6
    closes it (unless CELL2D already repeats it); and the (ncpl,) closed lengths."""
    lists = dis.cell_vertices
    if len(lists) != ncpl:
        raise ValueError("DISV: %d vertex lists for %d cells" % (len(lists), ncpl))
    lens = np.fromiter(map(len, lists), np.int64, count=ncpl)
    if np.any(lens < 3):
        raise ValueError("DISV: a cell with fewer than 3 vertices")
    flat = np.concatenate([np.asarray(v, np.int64).reshape(-1) for v in lists])
    starts = np.zeros(ncpl, np.int64)
    np.cumsum(lens[:-1], out=starts[1:])
    first = flat[starts]
    close = flat[starts + lens - 1] != first
    closed = lens + close
    width = int(closed.max())
    verts = np.full((ncpl, width), -1, np.int64)
    rows = np.repeat(np.arange(ncpl, dtype=np.int64), lens)
    cols = np.arange(flat.size, dtype=np.int64) - np.repeat(starts, lens)
    verts[rows, cols] = flat
    verts[np.flatnonzero(close), lens[close]] = first[close]
    return verts, closed


def _plan_area(verts: np.ndarray, closed: np.ndarray, xy: np.ndarray) -> np.ndarray:
    """The shoelace area of each closed list, summed in MF6's order (the terms
    relative to the first vertex, one pass adding, one subtracting)."""
    ncpl, width = verts.shape
    v = np.where(verts >= 0, verts, 0)
    x = xy[v, 0]
    y = xy[v, 1]
    after = np.arange(1, width + 1)[None, :]
    nxt = np.where(after < closed[:, None], after, 0)
    xn = np.take_along_axis(x, nxt, 1)
    yn = np.take_along_axis(y, nxt, 1)
    x1 = x[:, 0]
    y1 = y[:, 0]
    area = np.zeros(ncpl)
    for t in range(width):
        area = np.where(t < closed, area + (x[:, t] - x1) * (yn[:, t] - y1), area)
    for t in range(width):
        area = np.where(t < closed, area - (xn[:, t] - x1) * (y[:, t] - y1), area)
    return -1.0 * area * 0.5


def _shared_edges(verts: np.ndarray, closed: np.ndarray, nvert: int):
    """The pairs of cells (c1 < c2) with an edge that c1 runs a -> b and c2 runs b -> a,
    with the first such edge along c1's list, as MF6 picks it.
    Returns c1, c2, a, b."""
    ncpl, width = verts.shape
    slot = np.arange(width - 1)
    has = slot[None, :] < (closed - 1)[:, None]
    ec, ep = np.nonzero(has)
    ea = verts[ec, ep]
    eb = verts[ec, ep + 1]
    key = ea * nvert + eb
    order = np.argsort(key, kind="stable")
    skey = key[order]
    rkey = eb * nvert + ea
    at = np.searchsorted(skey, rkey)
    at = np.minimum(at, skey.size - 1)
    found = skey[at] == rkey
    partner = np.where(found, ec[order[at]], -1)
    keep = found & (partner != ec) & (ec < partner)
    c1, c2, pos, a, b = ec[keep], partner[keep], ep[keep], ea[keep], eb[keep]
    # ec runs in cell order and ep ascending within a cell, so the first of each
    # (c1, c2) after a stable sort on the pair is the one along c1's list.
    o = np.lexsort((pos, c2, c1))
    c1, c2, a, b = c1[o], c2[o], a[o], b[o]
    first = np.ones(c1.size, bool)
    first[1:] = (c1[1:] != c1[:-1]) | (c2[1:] != c2[:-1])
    return c1[first], c2[first], a[first], b[first]


def _connect_disv(dis: Disv) -> Connections:
    nlay, ncpl = int(dis.nlay), int(dis.ncpl)
    ncells = nlay * ncpl
    active = _active(dis.idomain, ncells, "DISV")
    xy = np.asarray(dis.vertices, np.float64).reshape(-1, 2)
    centres = np.asarray(dis.centres, np.float64).reshape(ncpl, 2)
    verts, closed = _closed_vertex_lists(dis, ncpl)
    if verts.max() >= xy.shape[0] or np.any(verts[verts != -1] < 0):
        raise ValueError("DISV: a CELL2D vertex number outside the VERTICES list")
    area2d = _plan_area(verts, closed, xy)
    bad = np.flatnonzero(area2d <= 0.0)
    if bad.size:
        # MF6 stops here too: a zero or negative area means the vertices are not
        # listed clockwise, or do not make a polygon.
        raise InputError(
            "DISV: CELL2D cell %d has an area of %g; cell vertices must be listed clockwise"
            % (int(bad[0]) + 1, float(area2d[bad[0]]))
        )

    c1, c2, a, b = _shared_edges(verts, closed, xy.shape[0])
    x1, y1 = xy[a, 0], xy[a, 1]
    x2, y2 = xy[b, 0], xy[b, 1]
    width = np.sqrt((x1 - x2) ** 2 + (y1 - y2) ** 2)

    def normal_distance(c):
        x0, y0 = centres[c, 0], centres[c, 1]
        return np.abs((x2 - x1) * (y1 - y0) - (x1 - x0) * (y2 - y1)) / width

    pcl1 = normal_distance(c1)
    pcl2 = normal_distance(c2)
    pang = np.arctan2(x2 - x1, -(y2 - y1))
    pang = np.where(pang < 0.0, 2.0 * np.pi + pang, pang)

    # Each cell's plan neighbours in ascending order, and where each entry's
    # reverse sits in the neighbour's list.
    npair = c1.size
    src = np.concatenate([c1, c2])
    dst = np.concatenate([c2, c1])
    pid = np.concatenate([np.arange(npair), np.arange(npair)])
    o = np.lexsort((dst, src))
    src, dst, pid = src[o], dst[o], pid[o]
    deg = np.bincount(src, minlength=ncpl)
    start = np.zeros(ncpl, np.int64)
    np.cumsum(deg[:-1], out=start[1:])
    within = np.arange(src.size, dtype=np.int64) - start[src]
    key = src * ncpl + dst
    back = np.searchsorted(key, dst * ncpl + src)
    maxnb = int(deg.max()) if src.size else 0
    nb2 = np.full((ncpl, maxnb), -1, np.int64)
    rev2 = np.zeros((ncpl, maxnb), np.int64)
    pair2 = np.zeros((ncpl, maxnb), np.int64)
    nb2[src, within] = dst
    rev2[src, within] = within[back]
    pair2[src, within] = pid

    # Slots: self, up, the plan neighbours in the same layer, down.
    nslot = maxnb + 3
    user = np.arange(ncells, dtype=np.int64).reshape(nlay, ncpl)
    up = np.full((nlay, ncpl), -1, np.int64)
    up[1:] = user[:-1]
    down = np.full((nlay, ncpl), -1, np.int64)
    down[:-1] = user[1:]
    base = (np.arange(nlay, dtype=np.int64) * ncpl)[:, None]
    nbs: List[Optional[np.ndarray]] = [None, up.reshape(-1)]
    revs: List[Union[int, np.ndarray]] = [0, nslot - 1]
    for t in range(maxnb):
        col = nb2[:, t]
        nbs.append(np.where(col >= 0, base + col, -1).reshape(-1))
        revs.append(np.tile(2 + rev2[:, t], nlay))
    nbs.append(down.reshape(-1))
    revs.append(1)
    nodereduced, nodeuser, ia, ja, isym, entries = _table(nbs, revs, active)

    top_u = _layer_tops(dis.top, dis.botm, nlay, ncpl)
    bot_u = np.asarray(dis.botm, np.float64).reshape(ncells)
    half_thick = 0.5 * (top_u - bot_u)
    jcell = np.tile(np.arange(ncpl, dtype=np.int64), nlay)
    plan_cell = np.abs(area2d)[jcell]

    ihc, cl1, cl2, hwva, anglex = _empty_measures(ja.size)
    for s in (1, nslot - 1):
        p, u, v = entries[s]
        ihc[p] = 0
        cl1[p] = half_thick[u]
        cl2[p] = half_thick[v]
        hwva[p] = plan_cell[u]
    for t in range(maxnb):
        p, u, v = entries[2 + t]
        ju = jcell[u]
        pr = pair2[ju, t]
        lower = ju < jcell[v]
        ihc[p] = 1
        cl1[p] = np.where(lower, pcl1[pr], pcl2[pr])
        cl2[p] = np.where(lower, pcl2[pr], pcl1[pr])
        hwva[p] = width[pr]
        anglex[p] = pang[pr]

    return Connections(
        nodes=int(nodeuser.size),
        nodeuser=nodeuser,
        nodereduced=nodereduced,
        ia=ia,
        ja=ja,
        isym=isym,
        ihc=ihc,
        cl1=cl1,
        cl2=cl2,
        hwva=hwva,
        anglex=anglex,
        area=area2d[jcell[nodeuser]],
        top=top_u[nodeuser],
        bot=bot_u[nodeuser],
    )
