"""Benchmark rows of QVT_solverC's eight functions: the cost per call against a no-op
of the same calling convention, the sweep per link against a plain C++ loop, pyamg
and numba, and a whole time step against scipy's spsolve; with the bitwise checks of
the module against the pure-Python reference, the C++ loop and numba.

``m`` is the module, or the pure-Python reference with --stand-in; ``floor`` is the
reference extension built from noop/.
"""

from __future__ import annotations

import time

import numpy as np

from element_reference import Reference
from networks import (LINKS, assemble_module, assemble_numpy, bitwise, csr_unit_diagonal,
                      load_module_network, module_x, physical_network, random_network,
                      scipy_step)
from timing import calibrate, paired, row, timer


def numba_sweep_or_none():
    try:
        import numba
    except Exception as exc:  # numba missing or broken on this Python
        return None, f"numba unavailable: {exc.__class__.__name__}: {exc}"

    @numba.njit(cache=False, fastmath=False)
    def sweep(x, b, A, idx, links):
        norm = 0.0
        for i in range(x.shape[0]):
            start = i * links
            new_x = b[i]
            for j in range(links):
                n = idx[start + j]
                if n == -1:
                    break
                new_x = new_x - (x[n] * A[start + j])
            dx = abs(new_x - x[i])
            if dx > norm:
                norm = dx
            x[i] = new_x
        return norm

    return sweep, f"numba {numba.__version__}"


def bench_calls(m, floor, rounds: int, seconds: float) -> list:
    def one_cell():
        # A valid one-cell network: its row holds only the end marker.
        m.setArraysC(1, 1)
        m.set_C(0, 1.0)
        m.set_x(0, 1.0)
        m.set_indices(0, 0, -1)
        m.set_A(0, 0, 1.0)
        m.arrangeMatrix(0, 1.0, 1.0, 0.0)

    def star():
        # Cell 0 linked to cells 1..4. With coefficient 1, C=1, deltaT=1,
        # assembly maps each coefficient a -> -a/(4a+1): 1 -> -0.2 -> 1,
        # an involution, so repeated calls without set_A stay finite (no
        # drift into inf, NaN or denormals) and every call does full work.
        m.setArraysC(5, LINKS)
        for i in range(5):
            m.set_C(i, 1.0)
            m.set_x(i, 1.0)
        for j in range(LINKS):
            m.set_indices(0, j, j + 1)
            m.set_A(0, j, 1.0)
            m.set_indices(j + 1, 0, 0)
            m.set_indices(j + 1, 1, -1)
            m.set_A(j + 1, 0, 1.0)

    # case, setup, module call, noop call, noop name, target
    cases = [
        ("set_x(0, 1.5)", one_cell, ("f(0, 1.5)", m.set_x), ("f(0, 1.5)", "noop_vk2"), 1.10),
        ("get_x(0)", one_cell, ("f(0)", m.get_x), ("f(0)", "noop_o"), 1.10),
        ("set_C(0, 1.0)", one_cell, ("f(0, 1.0)", m.set_C), ("f(0, 1.0)", "noop_vk2"), 1.10),
        ("set_indices(0, 0, -1)", one_cell, ("f(0, 0, -1)", m.set_indices),
         ("f(0, 0, -1)", "noop_vk3"), 1.10),
        ("set_A(0, 0, 1.0)", one_cell, ("f(0, 0, 1.0)", m.set_A), ("f(0, 0, 1.0)", "noop_vk3"), 1.10),
        ("GaussSeidel() 1 cell", one_cell, ("f()", m.GaussSeidel), ("f()", "noop_noargs"), 1.10),
        ("arrangeMatrix(0, 1.0, 1.0, 0.0) 4 links", star, ("f(0, 1.0, 1.0, 0.0)", m.arrangeMatrix),
         ("f(0, 1.0, 1.0, 0.0)", "noop_vk4"), 1.20),
        ("setArraysC(1, 1)", one_cell, ("f(1, 1)", m.setArraysC), ("f(1, 1)", "noop_vk2"), 3.00),
    ]
    prepared = []
    for name, setup, (ms, mf), (ns, noop), target in cases:
        setup()
        timers = {"module": timer(ms, f=mf), "noop": timer(ns, f=getattr(floor, noop))}
        prepared.append((name, setup, timers, calibrate(timers["noop"], seconds), noop, target))

    samples: dict = {name: {"module": [], "noop": []} for name, *_ in prepared}
    # Round after round over all cases, rather than case after case, so that a slow
    # stretch of the machine falls on every case alike.
    for r in range(rounds):
        for name, setup, timers, number, _, _ in prepared:
            setup()
            for side, values in paired(timers, 1, number, first_round=r).items():
                samples[name][side] += values

    return [row("per call", name, samples[name]["module"], samples[name]["noop"], "mod/ref", target,
                "ns/call", ref_name=noop, extra={"calls_per_sample": number})
            for name, _, _, number, noop, target in prepared]


def check_small(m, floor, nb_sweep, sweeps: int = 6) -> dict:
    """Module, plain C++ loop, pure Python and numba after the same sweeps."""
    from pyamg.relaxation.relaxation import gauss_seidel

    net = random_network(23, 17)
    n = net.n

    a_slots = load_module_network(m, net)
    assemble_module(m, net, a_slots)
    mod_norms = [m.GaussSeidel() for _ in range(sweeps)]
    xm = module_x(m, n)

    ref = Reference()
    a_slots = load_module_network(ref, net)
    assemble_module(ref, net, a_slots)
    ref_norms = [ref.GaussSeidel() for _ in range(sweeps)]
    xr = np.array(ref.x)

    A, b = assemble_numpy(net)
    floor.floor_load(net.x0, b, A, net.idx.ravel(), LINKS)
    floor_norms = [floor.floor_sweep() for _ in range(sweeps)]
    xf = np.frombuffer(floor.floor_x(), dtype=np.float64)

    out = {
        "grid": f"{net.nx}x{net.ny} random coefficients, {sweeps} sweeps",
        "module == pure Python": bitwise(xm, xr) and mod_norms == ref_norms,
        "module == C++ loop": bitwise(xm, xf) and mod_norms == floor_norms,
    }
    if nb_sweep is not None:
        xn = net.x0.copy()
        idx = net.idx.ravel().copy()
        nb_norms = [nb_sweep(xn, b, A, idx, LINKS) for _ in range(sweeps)]
        out["module == numba"] = bitwise(xm, xn) and mod_norms == nb_norms

    xp = net.x0.copy()
    M = csr_unit_diagonal(net, A)
    for _ in range(sweeps):
        gauss_seidel(M, xp, b, iterations=1, sweep="forward")
    # pyamg sums the off-diagonal products first and subtracts once, the
    # module subtracts product by product, so only rounding-level agreement
    # is expected.
    out["module == pyamg"] = bitwise(xm, xp)
    out["pyamg max |diff|"] = float(np.max(np.abs(xm - xp)))
    out["pyamg max rel diff"] = float(np.max(np.abs(xm - xp) / np.maximum(np.abs(xm), 1e-300)))
    return out


def bench_sweeps(m, floor, nb_sweep, side: int, rounds: int, seconds: float):
    from pyamg import amg_core
    from pyamg.relaxation.relaxation import gauss_seidel

    net = physical_network(side, side)
    n, links = net.n, net.links
    t0 = time.perf_counter()
    a_slots = load_module_network(m, net)
    assemble_module(m, net, a_slots)
    setup_s = time.perf_counter() - t0
    del a_slots

    A, b = assemble_numpy(net)
    idx = np.ascontiguousarray(net.idx.ravel())
    floor.floor_load(net.x0, b, A, idx, LINKS)
    M = csr_unit_diagonal(net, A)
    xp = net.x0.copy()
    xk = net.x0.copy()
    xn = net.x0.copy()

    # Same start, same sweeps: the module and the C++ loop must agree bitwise
    # at this size too.
    k = 3
    mod_norms = [m.GaussSeidel() for _ in range(k)]
    floor_norms = [floor.floor_sweep() for _ in range(k)]
    same = bitwise(module_x(m, n), np.frombuffer(floor.floor_x(), dtype=np.float64)) and mod_norms == floor_norms

    contestants = {
        "module": timer("f()", f=m.GaussSeidel),
        "C++ loop": timer("f()", f=floor.floor_sweep),
        "pyamg gauss_seidel": timer("f(M, x, b, iterations=1, sweep='forward')", f=gauss_seidel, M=M, x=xp, b=b),
        "pyamg kernel": timer("f(p, j, d, x, b, 0, n, 1)", f=amg_core.gauss_seidel, p=M.indptr, j=M.indices,
                              d=M.data, x=xk, b=b, n=n),
    }
    if nb_sweep is not None:
        nb_sweep(xn, b, A, idx, LINKS)  # compile outside the timing
        contestants["numba"] = timer("f(x, b, A, i, L)", f=nb_sweep, x=xn, b=b, A=A, i=idx, L=LINKS)

    number = {name: calibrate(t, seconds) for name, t in contestants.items()}
    per_link = {name: [t / links for t in times]
                for name, times in paired(contestants, rounds, number).items()}
    label = f"sweep {side}x{side} ({n:.0e} cells)".replace("e+0", "e")
    rows = [row("sweep", f"{label} vs {ref_name}", per_link["module"], per_link[ref_name], kind, target,
                "ns/link", fmt=lambda v: f"{v:.3f} ns/link", extra={"links": links, "sweeps_per_sample": number})
            for ref_name, kind, target in [("C++ loop", "mod/ref", 1.05), ("pyamg gauss_seidel", "ref/mod", 1.70),
                                           ("pyamg kernel", "ref/mod", None), ("numba", "mod/ref", None)]
            if ref_name in per_link]
    info = {"grid": label, "links": links, "module setup s": round(setup_s, 2), "module == C++ loop": same}
    return rows, info


def bench_step(m, side: int, rounds: int, tol: float = 1e-8):
    net = physical_network(side, side)
    n = net.n
    a_slots = load_module_network(m, net)
    cells = list(zip(range(n), net.H0.tolist(), net.flow.tolist()))
    x0 = net.x0.tolist()
    dt = net.deltaT
    set_x = m.set_x
    sweep_counts: set = set()

    def module_step():
        set_A, arrange, gs, get_x = m.set_A, m.arrangeMatrix, m.GaussSeidel, m.get_x
        for i, j, v in a_slots:
            set_A(i, j, v)
        for i, h, f in cells:
            arrange(i, dt, h, f)
        sweeps = 1
        while gs() >= tol:
            sweeps += 1
        sweep_counts.add(sweeps)
        return [get_x(i) for i in range(n)], sweeps

    def reset():
        for i, v in enumerate(x0):
            set_x(i, v)

    def scipy_run():
        return scipy_step(net.idx, net.coef, net.C, dt, net.H0, net.flow)

    reset()
    x_mod, sweeps = module_step()
    diff = float(np.max(np.abs(np.array(x_mod) - scipy_run())))
    sweep_counts.clear()

    times = paired({"module": module_step, "scipy": scipy_run}, rounds, reset=reset)
    step_row = row("time step", f"time step {side}x{side}, {sweeps} sweeps vs spsolve", times["module"],
                   times["scipy"], "ref/mod", 5.0, "ns/step", ref_name="spsolve",
                   extra={"sweeps": sweeps, "tol": tol, "max |module - spsolve|": diff})
    info = {"sweeps": sweeps, "sweep counts seen": sorted(sweep_counts), "tol": tol,
            "max |module - spsolve|": diff}
    return step_row, info
