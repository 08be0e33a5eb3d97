"""Benchmark rows of networks from link lists and of the budget, each against a
reference in the same run: numpy's own sorts of the same links, a Python loop that
fills the same network slot by slot, and a Gauss-Seidel sweep of the same network.

run.py calls rows(quick) after the qvt rows; quick mode measures small networks with
few samples (tests/test_bench.py runs it).
"""

from __future__ import annotations

import statistics

import numpy as np

from timing import paired, row


def grid_links(side: int):
    """The links of a side x side grid as a mesh tool lists them: the rows' links,
    then the columns'."""
    ids = np.arange(side * side, dtype=np.int64).reshape(side, side)
    i = np.concatenate([ids[:, :-1].ravel(), ids[:-1, :].ravel()])
    j = np.concatenate([ids[:, 1:].ravel(), ids[1:, :].ravel()])
    return i, j


def bench_from_links(side: int, rounds: int, loop_rounds: int) -> tuple[list, dict]:
    import qvt

    n = side * side
    i, j = grid_links(side)
    K = np.random.default_rng(0).uniform(0.5, 2.0, i.size)
    rows = []
    checks = {}
    shuffle = np.random.default_rng(1).permutation(i.size)
    for label, a, b, k in (("as listed", i, j, K), ("shuffled", j[shuffle], i[shuffle], K[shuffle])):
        key_lo, key_hi = np.minimum(a, b) * n + np.maximum(a, b), np.maximum(a, b) * n + np.minimum(a, b)
        times = paired({"qvt": lambda: qvt.from_links(n, a, b, k),
                        "argsort": lambda: (np.argsort(key_lo), np.argsort(key_hi))}, rounds)
        rows.append(row("qvt mesh", f"from_links {side}x{side} grid ({i.size} links, {label}) vs numpy argsort "
                        "of the links twice", times["qvt"], times["argsort"], "mod/ref", 3.0))
    net = qvt.from_links(n, i, j, K)
    checks["from_links == qvt.grid rows"] = bool(np.array_equal(net.indices, qvt.grid((side, side)).indices))

    # The same network through the views, slot by slot, from neighbour lists made
    # beforehand (their making is not timed).
    lists = [[] for _ in range(n)]
    for a, b, k in zip(i.tolist(), j.tolist(), K.tolist()):
        lists[a].append((b, k))
        lists[b].append((a, k))
    for around in lists:
        around.sort()
    links = max(map(len, lists))

    def by_hand():
        q = qvt.Network(n, links)
        indices, coefficients = q.indices, q.K
        for c, around in enumerate(lists):
            for s, (b, k) in enumerate(around):
                indices[c, s] = b
                coefficients[c, s] = k
        return q

    slow = by_hand()
    checks["from_links == slot by slot"] = bool(np.array_equal(slow.indices, net.indices)
                                                and np.array_equal(slow.K, net.K))
    times = paired({"qvt": lambda: qvt.from_links(n, i, j, K), "loop": by_hand}, loop_rounds)
    rows.append(row("qvt mesh", f"from_links {side}x{side} grid vs a Python loop over cells, slot by slot",
                    times["qvt"], times["loop"], "ref/mod", 50.0))
    # Links already in key order (np.unique of a mesh's edges lists them so) need no sort.
    keyed = np.lexsort((j, i))
    si, sj, sk = i[keyed], j[keyed], K[keyed]
    sorted_times = paired({"qvt": lambda: qvt.from_links(n, si, sj, sk)}, rounds)["qvt"]
    rows.append(row("qvt mesh", f"from_links {side}x{side} grid, links in key order, vs the same loop (info)",
                    sorted_times, times["loop"], "ref/mod", None,
                    ratios=[statistics.median(times["loop"]) / x for x in sorted_times]))
    return rows, checks


def bench_budget(side: int, rounds: int, zones_per_side: int = 10) -> tuple[list, dict]:
    import qvt

    n = side * side
    rng = np.random.default_rng(2)
    net = qvt.grid((side, side), conductivity=rng.lognormal(0.0, 0.5, n), storage=1e-4)
    net.x = rng.random(n)
    ring = np.zeros((side, side), bool)
    ring[[0, -1], :] = ring[:, [0, -1]] = True
    net.fixed = ring.ravel()
    net.assemble(10.0, rng.normal(0.0, 1e-3, n))
    r, c = np.divmod(np.arange(n), side)
    block = side // zones_per_side
    zones = (r // block) * zones_per_side + c // block
    count = len(np.unique(zones))
    times = paired({"budget": lambda: net.budget(zones), "sweep": net.sweep}, rounds)
    median_s = statistics.median(times["budget"]) / 1e9
    rows = [row("qvt budget", f"budget({count} zones) on {n:.0e} cells vs one sweep".replace("e+0", "e"),
                times["budget"], times["sweep"], "mod/ref", 3.0,
                extra={"seconds": median_s, "within 0.1 s": median_s <= 0.1})]
    times = paired({"budget": net.budget, "link_flows": net.link_flows, "sweep": net.sweep}, rounds)
    for name in ("budget", "link_flows"):
        rows.append(row("qvt budget", f"{name}() on {n:.0e} cells vs one sweep (info)".replace("e+0", "e"),
                        times[name], times["sweep"], "mod/ref", None))
    zb = net.budget(zones)
    checks = {"budget zones": count, "budget seconds": median_s,
              "exchange antisymmetric": bool(np.array_equal(zb.exchange, -zb.exchange.T))}
    return rows, checks


def rows(quick: bool) -> tuple[list, dict]:
    """Every row of this file: 1000 x 1000 networks, or 200 x 200 in quick mode."""
    side = 200 if quick else 1000
    found: dict = {}
    out = []
    for part in (bench_from_links(side, 5 if quick else 15, 1 if quick else 3),
                 bench_budget(side, 5 if quick else 31)):
        out += part[0]
        found.update(part[1])
    return out, found
