"""Benchmark rows of Network.solve_cg (conjugate gradients with the multigrid
preconditioner), against pyamg, spsolve and splu on the same symmetric system in the
same run. run.py calls bench_all() after the qvt rows.

Every time is setup plus solve unless a row says otherwise, a median over rounds
that rotate the order of the contestants; every answer's error (max |x - x_ref|)
against a tight spsolve reference is printed beside its time. The peers run with one
BLAS thread (run.py sets OPENBLAS_NUM_THREADS=1 before numpy loads).
"""

from __future__ import annotations

import gc
import json
import os
import pickle
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from timing import Row, fmt_s, rotated, verdict
from timing import row as paired_row

HERE = Path(__file__).resolve().parent

RTOL = 1e-8
# Time steps: the residual is relative to the right-hand side, which the storage term
# C/dt H0 dominates at short steps; 1e-8 then leaves errors of 1e-6 where the sweeps
# and the direct solves reach 1e-11. Both CG solvers get a tighter bound there (1e-12
# lies below what the residual of heads near 10 can resolve on 300x300).
STEP_RTOL = 1e-10


def row(section, case, mod, ref, ratio, kind, target, extra=None, fmt=fmt_s, unit="s", samples=1):
    """A row of values already reduced to one per side, and their ratio."""
    return Row(section, case, fmt(mod), fmt(ref), ratio, kind, target, verdict(ratio, kind, target),
               mod, ref, unit, samples, extra or {})


def symmetric_system(net):
    """(S, rhs) of the free cells of a qvt network, built with numpy from its views:
    the matrix solve_cg solves, with identity rows at the fixed cells."""
    import scipy.sparse as sp

    n = net.n_cells
    idx = np.asarray(net.indices, dtype=np.int64)
    K, fixed, d = np.asarray(net.K), np.asarray(net.fixed), np.asarray(net.diagonal)
    b, x = np.asarray(net.b), np.asarray(net.x)
    used = np.cumprod(idx != -1, axis=1).astype(bool) & ~fixed[:, None]
    rows = np.broadcast_to(np.arange(n)[:, None], idx.shape)[used]
    cols, k = idx[used], K[used]
    to_fixed = fixed[cols]
    rhs = np.where(fixed, x, d * b)
    np.add.at(rhs, rows[to_fixed], k[to_fixed] * x[cols[to_fixed]])
    keep = ~to_fixed
    S = sp.csr_matrix((-k[keep], (rows[keep], cols[keep])), shape=(n, n)) + sp.diags(np.where(fixed, 1.0, d))
    return S.tocsr(), rhs


def steady_network(shape, K=None):
    """C = 0, the outer ring of cells fixed at 0, a unit source in the middle: the
    steady state of a confined aquifer with a well."""
    import qvt

    net = qvt.grid(shape)
    if K is None:
        net.K[net.indices >= 0] = 1.0
    else:
        net.K = K
    ring = np.zeros(shape, bool)
    for axis in range(len(shape)):
        sl = [slice(None)] * len(shape)
        sl[axis] = 0
        ring[tuple(sl)] = True
        sl[axis] = -1
        ring[tuple(sl)] = True
    net.fixed = ring.ravel()
    net.x = 0.0
    flow = np.zeros(net.n_cells)
    flow[np.ravel_multi_index(tuple(s // 2 for s in shape), shape)] = 1.0
    net.assemble(1.0, flow)
    return net


def lognormal_links(shape, sigma, seed=5):
    """K of every link the harmonic mean of its two cells' log-normal conductivities."""
    import qvt

    rng = np.random.default_rng(seed)
    k = np.exp(sigma * rng.standard_normal(int(np.prod(shape))))
    idx = qvt.grid(shape).indices
    other = k[np.where(idx >= 0, idx, 0)]
    return np.where(idx >= 0, 2.0 * k[:, None] * other / (k[:, None] + other), 0.0)


def fresh(net):
    """A copy without the kept hierarchy, so that a timed solve pays its setup."""
    return pickle.loads(pickle.dumps(net))


def qvt_cg(net, keep=False, **kw):
    """Setup + solve on a copy; the copy (with its hierarchy) is returned only when
    asked for: a caller that keeps it through the next round would time that round
    beside the last one's memory, where pyamg's solver is gone when it returns."""
    q = fresh(net)
    t0 = time.perf_counter()
    result = q.solve_cg(rtol=RTOL, **kw)
    elapsed = time.perf_counter() - t0
    return elapsed, np.array(q.x), result.iterations, (q if keep else None)


def pyamg_cg(S, rhs):
    import pyamg

    t0 = time.perf_counter()
    ml = pyamg.smoothed_aggregation_solver(S)
    residuals: list = []
    x = ml.solve(rhs, tol=RTOL, accel="cg", maxiter=500, residuals=residuals)
    return time.perf_counter() - t0, x, len(residuals) - 1


def spsolve_timed(S, rhs):
    from scipy.sparse.linalg import spsolve

    t0 = time.perf_counter()
    x = spsolve(S.tocsc(), rhs)
    return time.perf_counter() - t0, x


def err(x, ref):
    return float(np.max(np.abs(x - ref)))


def bench_steady(side: int, rounds: int) -> tuple[list, dict]:
    net = steady_network((side, side))
    S, rhs = symmetric_system(net)
    ref = spsolve_timed(S, rhs)[1]
    times = {"qvt": [], "pyamg": [], "spsolve": []}
    errors, iters = {}, {}
    gc.collect()
    for r in range(rounds):
        for name in rotated(list(times), r):
            if name == "qvt":
                q = None  # the last round's copy and hierarchy go before this one is timed
                t, x, iters["qvt"], q = qvt_cg(net, keep=True)
            elif name == "pyamg":
                t, x, iters["pyamg"] = pyamg_cg(S, rhs)
            else:
                t, x = spsolve_timed(S, rhs)
            times[name].append(t)
            errors[name] = err(x, ref)
    info = q.multigrid_info()
    med = {k: statistics.median(v) for k, v in times.items()}
    label = f"steady {side}x{side}, rtol 1e-8, setup + solve"
    e = f"err qvt {errors['qvt']:.1e}"
    first = {k: fmt_s(v[0]) for k, v in times.items()}
    rows = [
        row("multigrid steady", f"{label} vs pyamg SA + CG ({e}, pyamg {errors['pyamg']:.1e}; "
            f"{iters['qvt']} vs {iters['pyamg']} iterations; first round {first['qvt']} vs {first['pyamg']})",
            med["qvt"], med["pyamg"],
            med["pyamg"] / med["qvt"], "ref/mod", 5.0, {"errors": errors, "iterations": iters}, samples=rounds),
        row("multigrid steady", f"{label} vs spsolve ({e})", med["qvt"], med["spsolve"],
            med["spsolve"] / med["qvt"], "ref/mod", 10.0, samples=rounds),
        row("multigrid steady", f"iterations at {side}x{side} (of at most 25)", iters["qvt"], 25,
            iters["qvt"] / 25, "mod/ref", 1.0, fmt=str, unit="iterations"),
    ]
    network_bytes = net.n_cells * (4 * 8 + 1) + net.n_cells * net.n_links * (2 * 8 + 4)
    # The levels alone: the solves' work vectors, which the hierarchy keeps too, are
    # the solver's vectors whatever its preconditioner (their bytes in the case name).
    level_bytes = info["bytes"] - info["vector_bytes"]
    rows.append(row("multigrid memory", f"hierarchy levels' bytes vs the network's own at {side}x{side} "
                    f"(operator complexity {info['operator_complexity']:.3f}, {len(info['levels'])} levels; "
                    f"the solves' vectors {info['vector_bytes'] / 2**20:.1f} MiB more)",
                    level_bytes, network_bytes, level_bytes / network_bytes, "mod/ref", 1.0,
                    fmt=lambda v: f"{v / 2**20:.1f} MiB", unit="bytes"))
    return rows, {f"steady {side}x{side} levels": info["levels"],
                  f"steady {side}x{side} setup s": round(info["setup_seconds"], 3)}


def bench_first_solve(side: int, rounds: int) -> tuple[list, dict]:
    """solve_cg of the steady case, setup included, as the first solve of a fresh
    process, against a later one in the same process on a new network of the same
    size (which pays its own setup and first touch of its memory too).  Each round is
    a process of its own (first_solve.py); the ratio is the median of the rounds'."""
    rounds_seen = []
    for _ in range(rounds):
        done = subprocess.run([sys.executable, str(HERE / "first_solve.py"), str(side)],
                              capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            raise RuntimeError(f"first_solve.py {side} failed:\n{done.stderr}")
        rounds_seen.append(json.loads(done.stdout))
    first = [r["first"] for r in rounds_seen]
    later = [r["later"] for r in rounds_seen]
    iterations = rounds_seen[-1]["iterations"]
    case = (f"steady {side}x{side}, setup + solve: the first solve_cg of a fresh process vs a later "
            f"one on a new network ({iterations[0]} vs {iterations[1]} iterations)")
    return ([paired_row("multigrid first solve", case, first, later, "mod/ref", 1.25, "s", fmt=fmt_s)],
            {f"first solve {side}x{side} s": [round(v, 4) for v in first],
             f"later solve {side}x{side} s": [round(v, 4) for v in later]})


def bench_scaling(sides, rounds: int) -> tuple[list, dict]:
    # The sizes take turns within each round: run one after another, each size would
    # be timed at another moment of a machine whose speed drifts by minutes, and that
    # drift would read as a difference between the sizes.
    # A round first that is not timed: the first touch of the memory of the larger
    # sizes is the system's cost (the first-solve row measures it), and this row is
    # about how the method's cost grows.
    nets = {side: steady_network((side, side)) for side in sides}
    ts: dict = {side: [] for side in sides}
    iterations = {}
    for side in sides:
        qvt_cg(nets[side])
    for r in range(rounds):
        for side in rotated(list(sides), r):
            t, _, iterations[side], _ = qvt_cg(nets[side])
            ts[side].append(t)
    per_cell = {side: statistics.median(ts[side]) / nets[side].n_cells for side in sides}
    found = {"iterations by side": iterations,
             "ns per cell by side": {s: round(v * 1e9) for s, v in per_cell.items()}}
    rows = []
    for name, values, fmt in (("iterations", iterations, lambda v: f"{v:.1f}"),
                              ("time per cell", per_cell, lambda v: f"{v * 1e9:.0f} ns")):
        mean = statistics.mean(values.values())
        worst = max(values.values(), key=lambda v: abs(v / mean - 1.0))
        spread = ", ".join(f"{s}: {fmt(v)}" for s, v in values.items())
        rows.append(row("multigrid scaling", f"steady-state {name} across {'/'.join(map(str, sides))}: worst vs "
                        f"mean ({spread})", worst, mean, 1.0 + abs(worst / mean - 1.0), "mod/ref", 1.3, fmt=fmt,
                        unit=name))
    return rows, found


def step_network(side, dt):
    """Unit links and capacities, no-flow edges, a well and recharge, started from a
    gently sloping head."""
    import qvt

    net = qvt.grid((side, side))
    net.K[net.indices >= 0] = 1.0
    net.C = 1.0
    r, c = np.divmod(np.arange(net.n_cells), side)
    net.x = 10.0 + 0.01 * c + 0.005 * r
    flow = np.full(net.n_cells, 1e-3)
    flow[(side // 2) * side + side // 2] = -5.0
    return net, flow


# What the README recommends per step length: sweeps where they converge in tens,
# CG with multigrid from there on.
RECOMMENDED = {1.0: "sweeps", 100.0: "cg", 1e4: "cg"}


def bench_steps(side: int, dt: float, steps: int, spsolve_steps: int, rounds: int = 3) -> tuple[list, dict]:
    import pyamg
    from scipy.sparse.linalg import splu, spsolve

    net0, flow = step_network(side, dt)

    def run_qvt(method):
        q = fresh(net0)
        t0 = time.perf_counter()
        counts = []
        for _ in range(steps):
            q.assemble(dt, flow)
            if method == "cg":
                counts.append(q.solve_cg(rtol=STEP_RTOL).iterations)
            else:
                counts.append(q.solve(1e-12, max_sweeps=200_000).sweeps)
        return (time.perf_counter() - t0) / steps, np.array(q.x), counts

    # The matrix is the same every step; only the right-hand side moves with x.
    q = fresh(net0)
    q.assemble(dt, flow)
    S = symmetric_system(q)[0]

    C = np.asarray(net0.C)

    def rhs_of(x):  # diagonal * b of the step: no fixed cells here
        return C / dt * x + flow

    def run_peer(name, nsteps):
        x = np.array(net0.x)
        t0 = time.perf_counter()
        if name == "splu":
            lu = splu(S.tocsc())
        elif name == "pyamg":
            ml = pyamg.smoothed_aggregation_solver(S)
        counts = []
        for _ in range(nsteps):
            rhs = rhs_of(x)  # the same numpy assembly for every peer, timed with it
            if name == "spsolve":
                x = spsolve(S.tocsc(), rhs)
            elif name == "splu":
                x = lu.solve(rhs)
            else:
                res: list = []
                x = ml.solve(rhs, x0=x, tol=STEP_RTOL, accel="cg", maxiter=500, residuals=res)
                counts.append(len(res) - 1)
        return (time.perf_counter() - t0) / nsteps, x, counts

    # The tight reference: a direct solve every step, SuperLU as in spsolve, factorised
    # once here (untimed), since spsolve factorises again at every step.
    reference = splu(S.tocsc())
    x = np.array(net0.x)
    ref_path = []
    for _ in range(steps):
        x = reference.solve(rhs_of(x))
        ref_path.append(x)
    ref = ref_path[-1]
    del reference

    # spsolve once (it is far slower than the others and never the best peer); the
    # others `rounds` times in turn, each at the median of its rounds' time per step, as
    # the steady rows take theirs: a pass on 300x300 is short enough for the machine's
    # slower moments to decide a close pair.
    results = {"spsolve": run_peer("spsolve", spsolve_steps)}
    runs = {"splu": lambda: run_peer("splu", steps), "pyamg": lambda: run_peer("pyamg", steps),
            "cg": lambda: run_qvt("cg")}
    # Sweeps beyond their range (thousands per step) would take longer than every
    # other row together; where they are not the method recommended they are shown
    # for their count, once.
    if RECOMMENDED[dt] == "sweeps":
        runs["sweeps"] = lambda: run_qvt("sweeps")
    elif side <= 300 and dt <= 100.0:
        results["sweeps"] = run_qvt("sweeps")
    once = " and ".join("the sweeps'" if k == "sweeps" else f"{k}'s" for k in results)
    samples: dict = {k: [] for k in runs}
    for r in range(rounds):
        for name in rotated(list(runs), r):
            samples[name].append(runs[name]())
    for name, got in samples.items():
        per_step = statistics.median(g[0] for g in got)
        results[name] = (per_step, got[-1][1], got[-1][2])
    errors = {k: err(v[1], ref_path[spsolve_steps - 1] if k == "spsolve" else ref) for k, v in results.items()}
    best_peer = min(("spsolve", "splu", "pyamg"), key=lambda k: results[k][0])
    pick = RECOMMENDED[dt]
    mine = results[pick][0]
    detail = "; ".join(
        f"{k} {fmt_s(v[0])}/step err {errors[k]:.0e}" + (f" ({statistics.median(v[2]):.0f} it)" if v[2] else "")
        for k, v in results.items())
    case = (f"{side}x{side} dt={dt:g}, {steps} steps, CG rtol {STEP_RTOL:g}: qvt {pick} vs best peer {best_peer} "
            f"[{detail}]"
            + (f" (spsolve timed on {spsolve_steps} steps)" if spsolve_steps < steps else "")
            + (f"; medians of {rounds} rounds but {once}" if rounds > 1 else ""))
    return ([row("multigrid time steps", case, mine, results[best_peer][0], results[best_peer][0] / mine,
                 "ref/mod", 1.0, {"per step s": {k: v[0] for k, v in results.items()}, "errors": errors})],
            {f"steps {side} dt={dt:g} per step s": {k: round(v[0], 4) for k, v in results.items()}})


def bench_lognormal(side: int, sigmas) -> tuple[list, dict]:
    homogeneous = qvt_cg(steady_network((side, side)))[2]
    rows, found = [], {f"lognormal {side}: homogeneous iterations": homogeneous}
    for sigma in sigmas:
        net = steady_network((side, side), lognormal_links((side, side), sigma))
        S, rhs = symmetric_system(net)
        ref = spsolve_timed(S, rhs)[1]
        t, x, it, q = qvt_cg(net, keep=True)
        tp, xp, itp = pyamg_cg(S, rhs)
        converged = q.solve_cg(rtol=RTOL).iterations == 0  # already there: recomputed residual meets the bound
        rows.append(row("multigrid log-normal K",
                        f"sigma(ln K)={sigma:g} {side}x{side}: iterations vs 2x homogeneous ({homogeneous}); "
                        f"converged {converged}; pyamg {itp} it; time {fmt_s(t)} vs pyamg {fmt_s(tp)}; "
                        f"err {err(x, ref):.0e} vs pyamg {err(xp, ref):.0e}",
                        it, 2 * homogeneous, it / (2 * homogeneous), "mod/ref", 1.0, fmt=str, unit="iterations"))
        found[f"lognormal sigma {sigma:g}"] = {"qvt it": it, "pyamg it": itp, "qvt s": round(t, 3),
                                               "pyamg s": round(tp, 3)}
    return rows, found


def bench_3d(side: int, rounds: int) -> tuple[list, dict]:
    net = steady_network((side, side, side))
    S, rhs = symmetric_system(net)
    ref = spsolve_timed(S, rhs)[1] if side <= 60 else None
    times = {"qvt": [], "pyamg": []}
    for r in range(rounds):
        for name in rotated(list(times), r):
            if name == "qvt":
                t, x, it, _ = qvt_cg(net)
                xq = x
            else:
                t, xp, itp = pyamg_cg(S, rhs)
            times[name].append(t)
    if ref is None:  # spsolve's fill-in on a 3-D grid this size is out of reach: a tight CG instead
        tight = fresh(net)
        tight.solve_cg(rtol=1e-13, maxiter=1000)
        ref = np.array(tight.x)
    med = {k: statistics.median(v) for k, v in times.items()}
    # The first round pays for the process's first touch of its memory, which a
    # virtual machine can make the larger part of the time: shown beside the median.
    return ([row("multigrid 3-D", f"steady {side}^3, 6 links, setup + solve vs pyamg ({it} vs {itp} it; "
                 f"err {err(xq, ref):.0e} vs {err(xp, ref):.0e}; first round {fmt_s(times['qvt'][0])} vs "
                 f"{fmt_s(times['pyamg'][0])})", med["qvt"], med["pyamg"],
                 med["pyamg"] / med["qvt"], "ref/mod", 5.0, samples=rounds)], {})


def bench_all(quick: bool) -> tuple[list, dict]:
    rows, found = [], {"OPENBLAS_NUM_THREADS": os.environ.get("OPENBLAS_NUM_THREADS")}
    if quick:
        parts = [lambda: bench_steady(150, 1), lambda: bench_first_solve(150, 3),
                 lambda: bench_scaling([32, 64, 128], 1),
                 lambda: bench_steps(60, 100.0, 3, 3, 1), lambda: bench_lognormal(60, [2.0]), lambda: bench_3d(12, 1)]
    else:
        parts = [lambda: bench_steady(1000, 3), lambda: bench_first_solve(1000, 5),
                 lambda: bench_scaling([256, 512, 1024, 2048], 3)]
        # Five rounds where a pass is short and the pairs are close; a pass on 1000x1000
        # is long and not close, so once.
        for side, spsolve_steps, rounds in ((300, 20, 5), (1000, 2, 1)):
            for dt in (1.0, 100.0, 1e4):
                parts.append(lambda side=side, dt=dt, k=spsolve_steps, n=rounds: bench_steps(side, dt, 20, k, n))
        parts += [lambda: bench_lognormal(500, [1.0, 2.0, 3.0]), lambda: bench_3d(100, 5)]
    for k, part in enumerate(parts, 1):
        print(f"  multigrid rows {k}/{len(parts)} ...", file=sys.stderr, flush=True)
        part_rows, part_found = part()
        rows += part_rows
        found.update(part_found)
    return rows, found
