"""Benchmark rows of the qvt package, each against a reference measured in the same
run: numpy copies, the element functions, plain C++ loops, spsolve, and one thread
against four."""

from __future__ import annotations

import copy
import importlib.util
import os
import statistics
import sys
import threading
from pathlib import Path

import numpy as np

from networks import (LINKS, Network, assemble_module, load_module_network, module_x,
                      physical_network, random_network, scipy_step)
from timing import calibrate, paired, row, timer

HERE = Path(__file__).resolve().parent


def qvt_network(net: Network):
    import qvt

    q = qvt.Network(net.n, LINKS)
    q.indices = net.idx
    q.K = net.coef
    q.C = net.C
    q.x = net.x0
    return q


def per_link(v: float) -> str:
    return f"{v:.3f} ns/link"


def bench_setup(m, side: int, rounds: int, setter_rounds: int) -> list:
    """Setting up a network from numpy arrays: against the element setters (one call
    per element) and against a plain numpy copy of the same bytes."""
    net = physical_network(side, side)
    arrays = (net.idx, net.coef, net.C, net.x0)

    def setters():
        for i, j, v in load_module_network(m, net):
            m.set_A(i, j, v)

    setter_times = paired({"setters": setters}, setter_rounds)["setters"]
    times = paired({"qvt": lambda: qvt_network(net), "copy": lambda: [a.copy() for a in arrays]}, rounds)
    label = f"set up {side}x{side} from numpy"
    setter = statistics.median(setter_times)
    return [
        row("qvt setup", f"{label} vs element setters", times["qvt"], setter_times, "ref/mod", 100.0,
            ratios=[setter / t for t in times["qvt"]]),
        row("qvt setup", f"{label} vs numpy copy", times["qvt"], times["copy"], "mod/ref", 2.0),
    ]


def bench_assemble(floor, side: int, rounds: int) -> tuple[list, dict]:
    net = random_network(side, side)
    q = qvt_network(net)
    floor.floor_load_rows(net.coef, net.C, net.H0, net.flow, np.ascontiguousarray(net.idx), LINKS)
    dt, flow, H0 = net.deltaT, net.flow, net.H0
    q.assemble(dt, flow, H0)
    floor.floor_assemble(dt)
    A_bytes, b_bytes = floor.floor_rows()
    used = net.used.ravel()
    same = (np.frombuffer(A_bytes, np.float64)[used].tobytes() == q.A.ravel()[used].tobytes()
            and np.frombuffer(b_bytes, np.float64).tobytes() == q.b.tobytes())
    times = paired({"qvt": lambda: q.assemble(dt, flow, H0), "C++": lambda: floor.floor_assemble(dt)}, rounds)
    label = f"assemble {side}x{side} ({net.n:.0e} cells) vs plain C++ loop".replace("e+0", "e")
    return ([row("qvt assemble", label, times["qvt"], times["C++"], "mod/ref", 1.2, extra={"bitwise": same})],
            {"assemble == plain C++ loop": same})


def bench_sweep(m, side: int, rounds: int, seconds: float) -> tuple[list, dict]:
    net = physical_network(side, side)
    assemble_module(m, net, load_module_network(m, net))
    q = qvt_network(net)
    q.assemble(net.deltaT, net.flow, net.H0)
    same = [m.GaussSeidel() for _ in range(3)] == [q.sweep() for _ in range(3)] and \
        module_x(m, net.n).tobytes() == q.x.tobytes()
    contestants = {"qvt": timer("f()", f=q.sweep), "module": timer("f()", f=m.GaussSeidel)}
    number = {k: calibrate(t, seconds) for k, t in contestants.items()}
    times = {k: [t / net.links for t in v] for k, v in paired(contestants, rounds, number).items()}
    return ([row("qvt sweep", f"sweep {side}x{side} per link vs GaussSeidel()", times["qvt"], times["module"],
                 "mod/ref", 1.05, "ns/link", fmt=per_link)],
            {f"sweep {side}x{side} == GaussSeidel": same})


def bench_relaxed_sweep(side: int, rounds: int, sweeps: int = 10) -> list:
    """A sweep with omega != 1 against a Gauss-Seidel sweep, both through solve() on
    the same network and start, so that the same per-solve work is in both."""
    net = physical_network(side, side)
    q = qvt_network(net)
    q.assemble(net.deltaT, net.flow, net.H0)
    start = q.x.copy()

    def solve(omega):
        def run():
            q.x = start
            q.solve(0.0, max_sweeps=sweeps, omega=omega)
        return run

    times = {k: [t / sweeps / net.links for t in v]
             for k, v in paired({"sor": solve(1.5), "gs": solve(1.0)}, rounds).items()}
    return [row("qvt sweep", f"sweep {side}x{side} with omega != 1 vs Gauss-Seidel sweep", times["sor"],
                times["gs"], "mod/ref", 1.15, "ns/link", fmt=per_link,
                extra={"omega": 1.5, "sweeps_per_sample": sweeps})]


def bench_step(m, side: int, rounds: int, tol: float = 1e-8) -> tuple[list, dict]:
    """The existing time step (assemble, then sweep to tol) through qvt, against the
    same step through the element functions and against spsolve."""
    net = physical_network(side, side)
    n = net.n
    a_slots = load_module_network(m, net)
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

    reset()
    same = np.array(element_step()).tobytes() == qvt_step().tobytes()
    times = paired({"qvt": qvt_step, "element": element_step,
                    "scipy": lambda: scipy_step(net.idx, net.coef, net.C, dt, net.H0, net.flow)},
                   rounds, reset=reset)
    label = f"time step {side}x{side} through qvt"
    return ([row("qvt time step", f"{label} vs spsolve", times["qvt"], times["scipy"], "ref/mod", 15.0, "ns/step"),
             row("qvt time step", f"{label} vs the element functions", times["qvt"], times["element"], "ref/mod",
                 3.0, "ns/step")],
            {"time step: qvt == element functions": same})


def usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def bench_threads(rounds: int, cells: int = 10**5, sweeps: int = 100) -> tuple[list, dict]:
    """Four independent networks solved in four threads, against one after another."""
    side = int(round(cells ** 0.5))
    nets = []
    for _ in range(4):
        net = physical_network(side, side)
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

    times = paired({"threads": threaded, "serial": serial}, rounds, reset=reset)
    cores = usable_cores()
    target = 3.0 if cores >= 4 else None
    case = f"4 networks of {side * side:.0e} cells in 4 threads vs serial".replace("e+0", "e")
    if target is None:
        case += f" (info: {cores} cores, target needs 4)"
    return ([row("qvt threads", case, times["threads"], times["serial"], "ref/mod", target, extra={"cores": cores})],
            {"cores usable": cores})


def bench_omega(omegas=(1.0, 1.2, 1.4, 1.5, 1.6, 1.7, 1.8, 1.85, 1.9, 1.95)) -> dict:
    """Sweeps to 1e-8 on the aquifer example's first step, at omega 1 and the best of
    a grid of trials."""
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
