"""Benchmark rows of the qvt package, measured against references in the same run.

Each function returns rows of run.py's table; run.py calls them after its own rows.
Every ratio is a median over interleaved pairs, as in run.py.
"""

from __future__ import annotations

import copy
import gc
import os
import statistics
import sys
import threading
import time
from pathlib import Path

import numpy as np

import run as base

HERE = Path(__file__).resolve().parent


def _row(section, case, mod_values, ref_values, ratios, kind, target, unit, extra=None, fmt=base.fmt_ns):
    ratio = statistics.median(ratios)
    mv, rv = statistics.median(mod_values), statistics.median(ref_values)
    return base.Row(section, case, fmt(mv), fmt(rv), ratio, kind, target, base.verdict(ratio, kind, target),
                    mv, rv, unit, len(ratios), extra or {})


def _paired(contestants: dict, rounds: int, number: int = 1) -> dict:
    """Times each callable `number` times per round, rotating the order every round;
    returns the per-call times in ns, one list per contestant."""
    names = list(contestants)
    times = {name: [] for name in names}
    gc_was = gc.isenabled()
    gc.disable()
    try:
        for r in range(rounds):
            for name in names[r % len(names):] + names[: r % len(names)]:
                f = contestants[name]
                t0 = time.perf_counter()
                for _ in range(number):
                    f()
                times[name].append((time.perf_counter() - t0) / number * 1e9)
    finally:
        if gc_was:
            gc.enable()
    return times


def qvt_network(net: base.Network):
    import qvt

    q = qvt.Network(net.n, base.LINKS)
    q.indices = net.idx
    q.K = net.coef
    q.C = net.C
    q.x = net.x0
    return q


def bench_setup(m, side: int, rounds: int, setter_rounds: int) -> list:
    """Setting up a network from numpy arrays: against the element setters (one call
    per element) and against a plain numpy copy of the same bytes."""
    net = base.physical_network(side, side)
    arrays = (net.idx, net.coef, net.C, net.x0)
    setter_times = []
    for _ in range(setter_rounds):
        t0 = time.perf_counter()
        a_slots = base.load_module_network(m, net)
        for i, j, v in a_slots:
            m.set_A(i, j, v)
        setter_times.append((time.perf_counter() - t0) * 1e9)
        del a_slots
    times = _paired({"qvt": lambda: qvt_network(net), "copy": lambda: [a.copy() for a in arrays]}, rounds)
    label = f"set up {side}x{side} from numpy"
    setter = statistics.median(setter_times)
    return [
        _row("qvt setup", f"{label} vs element setters", times["qvt"], setter_times,
             [setter / t for t in times["qvt"]], "ref/mod", 100.0, "ns"),
        _row("qvt setup", f"{label} vs numpy copy", times["qvt"], times["copy"],
             [a / b for a, b in zip(times["qvt"], times["copy"])], "mod/ref", 2.0, "ns"),
    ]


def bench_assemble(floor, side: int, rounds: int) -> tuple[list, dict]:
    net = base.random_network(side, side)
    q = qvt_network(net)
    floor.floor_load_rows(net.coef, net.C, net.H0, net.flow, np.ascontiguousarray(net.idx), base.LINKS)
    dt, flow, H0 = net.deltaT, net.flow, net.H0
    q.assemble(dt, flow, H0)
    floor.floor_assemble(dt)
    A_bytes, b_bytes = floor.floor_rows()
    used = net.used.ravel()
    same = (np.frombuffer(A_bytes, np.float64)[used].tobytes() == q.A.ravel()[used].tobytes()
            and np.frombuffer(b_bytes, np.float64).tobytes() == q.b.tobytes())
    times = _paired({"qvt": lambda: q.assemble(dt, flow, H0), "C++": lambda: floor.floor_assemble(dt)}, rounds)
    row = _row("qvt assemble", f"assemble {side}x{side} ({net.n:.0e} cells) vs plain C++ loop".replace("e+0", "e"),
               times["qvt"], times["C++"], [a / b for a, b in zip(times["qvt"], times["C++"])], "mod/ref", 1.2,
               "ns", {"bitwise": same})
    return [row], {"assemble == plain C++ loop": same}


def bench_sweep(m, side: int, rounds: int, seconds: float) -> tuple[list, dict]:
    net = base.physical_network(side, side)
    a_slots = base.load_module_network(m, net)
    base.assemble_module(m, net, a_slots)
    q = qvt_network(net)
    q.assemble(net.deltaT, net.flow, net.H0)
    same = [m.GaussSeidel() for _ in range(3)] == [q.sweep() for _ in range(3)] and \
        base.module_x(m, net.n).tobytes() == q.x.tobytes()
    contestants = {"qvt": base.timer("f()", f=q.sweep), "module": base.timer("f()", f=m.GaussSeidel)}
    number = {k: base.calibrate(t, seconds) for k, t in contestants.items()}
    per_link = {k: [] for k in contestants}
    for r in range(rounds):
        for k in (("qvt", "module") if r % 2 == 0 else ("module", "qvt")):
            per_link[k].append(contestants[k].timeit(number[k]) / number[k] / net.links * 1e9)
    row = _row("qvt sweep", f"sweep {side}x{side} per link vs GaussSeidel()", per_link["qvt"], per_link["module"],
               [a / b for a, b in zip(per_link["qvt"], per_link["module"])], "mod/ref", 1.05, "ns/link",
               fmt=lambda v: f"{v:.3f} ns/link")
    return [row], {f"sweep {side}x{side} == GaussSeidel": same}


def bench_relaxed_sweep(side: int, rounds: int, sweeps: int = 10) -> list:
    """A sweep with omega != 1 against a Gauss-Seidel sweep, both through solve() on
    the same network and start, so that the same per-solve work is in both."""
    net = base.physical_network(side, side)
    q = qvt_network(net)
    q.assemble(net.deltaT, net.flow, net.H0)
    start = q.x.copy()

    def solve(omega):
        def run():
            q.x = start
            q.solve(0.0, max_sweeps=sweeps, omega=omega)
        return run

    times = _paired({"sor": solve(1.5), "gs": solve(1.0)}, rounds)
    per_link = {k: [t / sweeps / net.links for t in v] for k, v in times.items()}
    return [_row("qvt sweep", f"sweep {side}x{side} with omega != 1 vs Gauss-Seidel sweep", per_link["sor"],
                 per_link["gs"], [a / b for a, b in zip(per_link["sor"], per_link["gs"])], "mod/ref", 1.15,
                 "ns/link", {"omega": 1.5, "sweeps_per_sample": sweeps}, fmt=lambda v: f"{v:.3f} ns/link")]

def bench_step(m, side: int, rounds: int, tol: float = 1e-8) -> tuple[list, dict]:
    """The existing time step (assemble, then sweep to tol) through qvt, against the
    same step through the element functions and against spsolve."""
    net = base.physical_network(side, side)
    n = net.n
    a_slots = base.load_module_network(m, net)
    cells = list(zip(range(n), net.H0.tolist(), net.flow.tolist()))
    x0 = net.x0.tolist()
    dt = net.deltaT
    q = qvt_network(net)

    def element_step():
        set_A, arrange, gs, get_x = m.set_A, m.arrangeMatrix, m.GaussSeidel, m.get_x
        for i, j, v in a_slots:
            set_A(i, j, v)
        for i, h, f in cells:
            arrange(i, dt, h, f)
        while gs() >= tol:
            pass
        return [get_x(i) for i in range(n)]

    def qvt_step():
        q.assemble(dt, net.flow, net.H0)
        q.solve(tol)
        return q.x.copy()

    def reset():
        for i, v in enumerate(x0):
            m.set_x(i, v)
        q.x = net.x0

    def scipy_step():
        return base.scipy_step(net.idx, net.coef, net.C, dt, net.H0, net.flow)

    reset()
    x_e = np.array(element_step())
    x_q = qvt_step()
    same = x_e.tobytes() == x_q.tobytes()
    times = {"qvt": [], "element": [], "scipy": []}
    for r in range(rounds):
        reset()
        order = ["qvt", "element", "scipy"]
        order = order[r % 3:] + order[: r % 3]
        for name in order:
            f = {"qvt": qvt_step, "element": element_step, "scipy": scipy_step}[name]
            t0 = time.perf_counter()
            f()
            times[name].append((time.perf_counter() - t0) * 1e9)
    label = f"time step {side}x{side} through qvt"
    rows = [
        _row("qvt time step", f"{label} vs spsolve", times["qvt"], times["scipy"],
             [b / a for a, b in zip(times["qvt"], times["scipy"])], "ref/mod", 15.0, "ns/step"),
        _row("qvt time step", f"{label} vs the element functions", times["qvt"], times["element"],
             [b / a for a, b in zip(times["qvt"], times["element"])], "ref/mod", 3.0, "ns/step"),
    ]
    return rows, {"time step: qvt == element functions": same}


def usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def bench_threads(rounds: int, cells: int = 10**5, sweeps: int = 100) -> tuple[list, dict]:
    """Four independent networks solved in four threads, against one after another."""
    import qvt

    side = int(round(cells ** 0.5))
    nets = []
    for k in range(4):
        net = base.physical_network(side, side)
        q = qvt_network(net)
        q.assemble(net.deltaT, net.flow, net.H0)
        nets.append(q)
    start = [q.x.copy() for q in nets]

    def reset():
        for q, x in zip(nets, start):
            q.x = x

    def serial():
        for q in nets:
            q.solve(0.0, max_sweeps=sweeps)

    def threaded():
        threads = [threading.Thread(target=q.solve, args=(0.0, sweeps)) for q in nets]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    times = {"threads": [], "serial": []}
    for r in range(rounds):
        for name in (("threads", "serial") if r % 2 == 0 else ("serial", "threads")):
            reset()
            t0 = time.perf_counter()
            (threaded if name == "threads" else serial)()
            times[name].append((time.perf_counter() - t0) * 1e9)
    cores = usable_cores()
    target = 3.0 if cores >= 4 else None
    row = _row("qvt threads", f"4 networks of {side * side:.0e} cells in 4 threads vs serial".replace("e+0", "e"),
               times["threads"], times["serial"], [b / a for a, b in zip(times["threads"], times["serial"])],
               "ref/mod", target, "ns", {"cores": cores})
    if target is None:
        row.case += f" (info: {cores} cores, target needs 4)"
    del qvt
    return [row], {"cores usable": cores}


def bench_omega(omegas=(1.0, 1.2, 1.4, 1.5, 1.6, 1.7, 1.8, 1.85, 1.9, 1.95)) -> dict:
    """Sweeps to 1e-8 on the aquifer example's first step, at omega 1 and the best of
    a grid of trials."""
    import importlib.util

    examples = HERE.parent / "examples"
    found = importlib.util.spec_from_file_location("_qvt_aquifer", examples / "aquifer.py")
    aquifer = importlib.util.module_from_spec(found)
    sys.modules[found.name] = aquifer  # dataclasses look their module up while it runs
    sys.path.insert(0, str(examples))  # for the model it shares with the other examples
    try:
        found.loader.exec_module(aquifer)
    finally:
        sys.path.remove(str(examples))
        del sys.modules[found.name]
    net, flow = aquifer.network_model()
    dt = aquifer.time_steps(1800.0, 48, 1.12)[0]
    counts = {}
    for omega in omegas:
        trial = copy.deepcopy(net)
        trial.assemble(dt, flow)
        result = trial.solve(1e-8, max_sweeps=100_000, omega=omega)
        counts[omega] = result.sweeps if result.converged else None
    best = min((c, o) for o, c in counts.items() if c is not None)
    return {"sweeps at omega 1.0": counts[1.0], "best omega": best[1], "sweeps at best omega": best[0],
            "trials": counts}
