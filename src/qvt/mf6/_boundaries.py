"""The boundary packages' terms, as MODFLOW 6 forms them in the standard formulation.

Each package entry adds to its cell's equation ``hcof * h`` on the diagonal and
``rhs`` on the right, MF6's convention: the flow into the cell is
``q = hcof * h - rhs``. The terms are formed at the heads of the outer iteration
(the head-dependent ones switch on them), and the budget takes ``q`` with those
terms at the heads the iteration ends with, as MF6 does, so that the budget is
the one the solved equations hold.

Cell status follows MF6's IBOUND: 1 active, 0 dry (or no cell), -1 constant head.
"""

from __future__ import annotations

from typing import Optional, Tuple

import numpy as np

from ._data import Stress

HDRY = -1e30
HNOFLO = 1e30


def entry_nodes(stress: Optional[Stress], nodereduced: np.ndarray) -> np.ndarray:
    """The reduced node of each entry of a period's list, -1 where the cell is not in the model."""
    if stress is None or stress.cells.size == 0:
        return np.zeros(0, np.int64)
    return nodereduced[np.asarray(stress.cells, np.int64)].astype(np.int64)


def cell_below(ia: np.ndarray, ja: np.ndarray, ihc: np.ndarray) -> np.ndarray:
    """For each reduced node, the node its first vertical connection downwards reaches, or -1.

    This is the step MF6 takes to move recharge and evapotranspiration from a dry
    cell to the highest active cell beneath it.
    """
    nodes = ia.size - 1
    below = np.full(nodes, -1, np.int64)
    rows = np.repeat(np.arange(nodes, dtype=np.int64), np.diff(ia))
    sel = (ihc == 0) & (ja > rows)
    pos = np.nonzero(sel)[0]
    if pos.size:
        r = rows[pos]
        # the first such connection of each row, in the row's (ascending) order
        first = np.ones(pos.size, bool)
        first[1:] = r[1:] != r[:-1]
        below[r[first]] = ja[pos[first]]
    return below


def highest_active(nodes: np.ndarray, ibound: np.ndarray, below: np.ndarray) -> np.ndarray:
    """MF6's walk down a column from each dry node to the first one that is not dry.

    Where the column ends without such a cell, the walk stops at its lowest cell,
    which stays dry (and so takes nothing).
    """
    out = nodes.copy()
    todo = np.flatnonzero(out >= 0)
    while True:
        at = out[todo]
        todo = todo[ibound[at] == 0]
        if todo.size == 0:
            return out
        nxt = below[out[todo]]
        has = nxt >= 0
        todo = todo[has]
        out[todo] = nxt[has]


def linearise(
    ftype: str,
    stress: Stress,
    nodes: np.ndarray,
    head: np.ndarray,
    ibound: np.ndarray,
    area: np.ndarray,
) -> Tuple[np.ndarray, np.ndarray]:
    """``(hcof, rhs)`` of each entry at the heads ``head`` (reduced), as the package's ``cf`` forms them.

    ``nodes`` are the entries' reduced nodes where the terms apply (for RCH and
    EVT already moved down from dry cells). Entries in cells that are not
    active (dry, constant head, or not in the model) get zero terms.
    """
    n = nodes.size
    hcof = np.zeros(n)
    rhs = np.zeros(n)
    if n == 0:
        return hcof, rhs
    ok = nodes >= 0
    ok[ok] = ibound[nodes[ok]] > 0
    idx = np.nonzero(ok)[0]
    if idx.size == 0:
        return hcof, rhs
    nd = nodes[idx]
    h = head[nd]
    v = stress.values
    if ftype == "WEL":
        rhs[idx] = -v["q"][idx]
    elif ftype == "RCH":
        rhs[idx] = -v["recharge"][idx] * area[nd]
    elif ftype == "GHB":
        c = v["cond"][idx]
        hcof[idx] = -c
        rhs[idx] = -c * v["bhead"][idx]
    elif ftype == "RIV":
        c = v["cond"][idx]
        stage = v["stage"][idx]
        rbot = v["rbot"][idx]
        low = h <= rbot
        hcof[idx] = np.where(low, 0.0, -c)
        rhs[idx] = np.where(low, -c * (stage - rbot), -c * stage)
    elif ftype == "DRN":
        c = v["cond"][idx]
        elev = v["elev"][idx]
        on = h > elev
        hcof[idx] = np.where(on, -c, 0.0)
        rhs[idx] = np.where(on, -c * elev, 0.0)
    elif ftype == "EVT":
        c = v["rate"][idx] * area[nd]
        s = v["surface"][idx]
        x = v["depth"][idx]
        d = s - h
        above = h >= s
        within = (~above) & (d < x)
        with np.errstate(divide="ignore", invalid="ignore"):
            th = np.where(within, -c / np.where(within, x, 1.0), 0.0)
            tr = np.where(within, c - c * s / np.where(within, x, 1.0), 0.0)
        hcof[idx] = th
        rhs[idx] = np.where(above, c, tr)
    elif ftype == "CHD":
        pass
    else:  # the reader refuses any other package
        raise ValueError("no terms for package type " + ftype)
    return hcof, rhs


def rates(
    nodes: np.ndarray, hcof: np.ndarray, rhs: np.ndarray, head: np.ndarray, ibound: np.ndarray
) -> np.ndarray:
    """Each entry's flow into its cell, ``hcof * h - rhs``; zero where the cell is not active."""
    q = np.zeros(nodes.size)
    ok = nodes >= 0
    ok[ok] = ibound[nodes[ok]] > 0
    idx = np.nonzero(ok)[0]
    q[idx] = hcof[idx] * head[nodes[idx]] - rhs[idx]
    return q


def split(q: np.ndarray) -> Tuple[float, float]:
    """MF6's accumulation of a term's rates: negative ones out, the others in."""
    q = np.asarray(q, float)
    neg = q < 0.0
    return float(q[~neg].sum()), 0.0 - float(q[neg].sum())


def row_entries(nodes: np.ndarray, ia: np.ndarray) -> np.ndarray:
    """The connection entries (off the diagonal) of the rows of ``nodes``, row after row."""
    if nodes.size == 0:
        return np.zeros(0, np.int64)
    starts = ia[nodes] + 1
    counts = ia[nodes + 1] - starts
    return np.repeat(starts - np.cumsum(np.r_[0, counts[:-1]]), counts) + np.arange(counts.sum())


def chd_rates(
    nodes: np.ndarray, flowja: np.ndarray, ia: np.ndarray, ja: np.ndarray, ibound: np.ndarray
) -> Tuple[np.ndarray, float, float]:
    """The constant-head flows as MF6 forms them from the face flows.

    Each entry's rate is what its cell sends to all its neighbours (``-sum`` of
    the flows into it); its inflow and outflow are summed connection by
    connection, over the connections to active cells only, so that flow between
    two constant-head cells is in neither.
    """
    rate = np.zeros(nodes.size)
    rin = 0.0
    rout = 0.0
    if nodes.size == 0:
        return rate, rin, rout
    ok = np.nonzero(nodes >= 0)[0]
    nd = nodes[ok]
    starts = ia[nd] + 1
    ends = ia[nd + 1]
    counts = ends - starts
    owner = np.repeat(np.arange(nd.size), counts)
    pos = np.repeat(starts - np.cumsum(np.r_[0, counts[:-1]]), counts) + np.arange(counts.sum())
    q = flowja[pos]
    sums = np.zeros(nd.size)
    sums += np.bincount(owner, q, minlength=sums.size)
    rate[ok] = -sums
    act = ibound[ja[pos]] > 0
    qa = q[act]
    rin = 0.0 - float(qa[qa < 0.0].sum())
    rout = float(qa[qa >= 0.0].sum())
    return rate, rin, rout


def check(ftype: str, stress: Optional[Stress], nodes: np.ndarray, bot: np.ndarray, icelltype: np.ndarray) -> Optional[str]:
    """The first of MF6's checks of a period's list that fails, as a message; None when all pass.

    As MF6's: a negative conductance; in convertible cells, a boundary head,
    drain elevation, river bottom or stage below the cell bottom; a river stage
    below its bottom.
    """
    if stress is None or nodes.size == 0:
        return None
    ok = nodes >= 0
    idx = np.nonzero(ok)[0]
    nd = nodes[idx]
    v = stress.values
    conv = icelltype[nd] != 0
    bt = bot[nd]

    def first(bad: np.ndarray, what: str, col: str, ref: np.ndarray, refname: str) -> Optional[str]:
        if bad.any():
            j = int(np.nonzero(bad)[0][0])
            return "%s boundary %d: %s (%g) is less than %s (%g)" % (
                ftype, int(idx[j]) + 1, what, float(v[col][idx][j]), refname, float(ref[j]))
        return None

    msgs = []
    if "cond" in v:
        c = v["cond"][idx]
        msgs.append(first(c < 0.0, "conductance", "cond", np.zeros(c.size), "zero"))
    if ftype == "GHB":
        msgs.append(first(conv & (v["bhead"][idx] < bt), "head", "bhead", bt, "the cell bottom"))
    elif ftype == "DRN":
        msgs.append(first(conv & (v["elev"][idx] < bt), "drain elevation", "elev", bt, "the cell bottom"))
    elif ftype == "RIV":
        rb = v["rbot"][idx]
        msgs.append(first(conv & (rb < bt), "river bottom", "rbot", bt, "the cell bottom"))
        msgs.append(first(v["stage"][idx] < rb, "river stage", "stage", rb, "the river bottom"))
        msgs.append(first(conv & (v["stage"][idx] < bt), "river stage", "stage", bt, "the cell bottom"))
    for m in msgs:
        if m is not None:
            return m
    return None
