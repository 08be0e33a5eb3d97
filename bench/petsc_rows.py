#!/usr/bin/env python3
"""PETSc rows, run where petsc4py and mpi4py are present (.ci/mpi.sh's environment).

    python bench/petsc_rows.py [--quick]
        The steady state (C = 0, outer ring fixed, unit links, a point source) on one
        MPI rank: PETSc CG + GAMG on the symmetric system S (setup + solve) is the
        reference; when qvt.Network has solve_cg, it is timed against it (target:
        at least 2x faster). Each answer's error against spsolve is printed beside it.

    mpiexec -n 2 python bench/petsc_rows.py --compare [--side 1000]
        qvt.petsc's solvers side by side, from dt = 1 to the steady state and from
        sigma(ln K) = 0 to 3 (log-normal cell values, harmonic means per link): the
        iterations and the seconds (matrix + setup + KSP, the slowest rank's) of one
        step, and of a step repeated at the same length.

Times are medians over the repeats, on one BLAS thread; ratios are taken in the run.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

import qvt  # noqa: E402
from qvt import petsc  # noqa: E402

RTOL = 1e-8
SOURCE = 1.0
METHODS = {
    # name: Solver options
    "default (CG on S, PC by step)": dict(),
    "CG + GAMG on S": dict(system="symmetric", ksp_type="cg", pc_type="gamg"),
    "CG + bjacobi/ILU(0) on S": dict(system="symmetric", ksp_type="cg", pc_type="bjacobi"),
    "GMRES + bjacobi/ILU(0) on I + A": dict(system="scaled", ksp_type="gmres", pc_type="bjacobi"),
}


def ring(side: int, first: int, count: int) -> np.ndarray:
    cells = np.arange(first, first + count)
    r, c = np.divmod(cells, side)
    return (r == 0) | (r == side - 1) | (c == 0) | (c == side - 1)


def point_flow(net, side: int) -> np.ndarray:
    flow = np.zeros(net.n_cells)
    centre = (side // 2) * side + side // 2 - net.first_cell
    if 0 <= centre < net.n_cells:
        flow[centre] = SOURCE
    return flow


def link_K(net, side: int, sigma: float, seed: int = 7) -> np.ndarray:
    """Harmonic means per link of log-normal cell values exp(sigma z), z ~ N(0, 1)
    drawn for the whole grid (the same on every rank)."""
    if sigma == 0.0:
        return np.where(net.indices >= 0, 1.0, 0.0)
    k = np.exp(sigma * np.random.default_rng(seed).standard_normal(side * side))
    mine = k[net.first_cell + np.arange(net.n_cells)][:, None]
    other = k[np.where(net.indices >= 0, net.indices, 0)]
    return np.where(net.indices >= 0, 2.0 * mine * other / (mine + other), 0.0)


def block(side: int, rank: int, size: int, sigma: float, dt: float | None):
    """This rank's rows of the case: dt None is the steady state (C = 0). The outer
    ring is fixed at 0 and x starts at 0, so rtol is relative to |rhs|."""
    net = petsc.grid_block((side, side), rank, size)
    net.K = link_K(net, side, sigma)
    net.C = 0.0 if dt is None else 1.0
    net.fixed = ring(side, net.first_cell, net.n_cells)
    flow = point_flow(net, side)
    return net, flow, (1.0 if dt is None else dt)


def whole(side: int, sigma: float, dt: float | None):
    net, flow, step = block(side, 0, 1, sigma, dt)
    net.assemble(step, flow)
    return net


def reference(net) -> np.ndarray:
    """A tight direct solve of the same system (whole network, one process)."""
    from scipy.sparse.linalg import spsolve

    M, b = net.to_scipy()
    return spsolve(M.tocsc(), b)


def petsc_step(net, comm, options: dict, max_it: int) -> tuple[float, object, object]:
    """Seconds (slowest rank) of a Solver made and used for one solve from x = 0."""
    net.x = 0.0
    comm.Barrier()
    t0 = time.perf_counter()
    solver = petsc.Solver(net, comm, rtol=RTOL, max_it=max_it, **options)
    result = solver.solve()
    seconds = comm.allreduce(time.perf_counter() - t0, op=_max())
    return seconds, result, solver


def _max():
    from mpi4py import MPI

    return MPI.MAX


def steady_row(side: int, repeats: int) -> int:
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    if comm.size != 1:
        print("the steady-state row runs on one MPI rank", file=sys.stderr)
        return 2
    net = whole(side, 0.0, None)
    want = reference(net)
    scale = np.abs(want).max()
    times, totals, errors = [], [], []
    for _ in range(repeats):
        seconds, result, solver = petsc_step(net, comm, METHODS["CG + GAMG on S"], 1000)
        # The reference is PETSc's own work, GAMG setup and CG, without making the
        # matrix from the network (numpy and MatCreate), which the solve_cg row
        # would not need.
        times.append(solver.seconds["ksp"])
        totals.append(seconds)
        solver.destroy()
        errors.append(np.abs(net.x - want).max() / scale)
    ref_t = statistics.median(times)
    print(f"steady state {side}x{side} (C = 0, ring fixed, unit links), rtol {RTOL:g}, one rank, "
          f"{repeats} repeats, one BLAS thread")
    print(f"  PETSc CG + GAMG on S, setup + solve: {ref_t:.3f} s ({statistics.median(totals):.3f} s with "
          f"making S), {result.iterations} iterations, max error / max |x| {max(errors):.1e}")
    if not hasattr(qvt.Network, "solve_cg"):
        print("  qvt solve_cg vs PETSc CG + GAMG: skipped (qvt.Network has no solve_cg in this build)")
        return 0
    cg_times, cg_errors = [], []
    for _ in range(repeats):
        fresh = whole(side, 0.0, None)  # a new hierarchy each time: setup + solve
        t0 = time.perf_counter()
        out = fresh.solve_cg(rtol=RTOL, preconditioner="amg")
        cg_times.append(time.perf_counter() - t0)
        cg_errors.append(np.abs(fresh.x - want).max() / scale)
    cg_t = statistics.median(cg_times)
    ratio = ref_t / cg_t
    print(f"  qvt solve_cg (amg), setup + solve: {cg_t:.3f} s, {out.iterations} iterations, "
          f"max error / max |x| {max(cg_errors):.1e}")
    print(f"  qvt solve_cg vs PETSc CG + GAMG: {ratio:.2f}x faster (target >= 2: "
          f"{'met' if ratio >= 2.0 else 'MISSED'})")
    return 0


def compare(side: int, max_it: int, sigmas, dts, methods) -> int:
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    if comm.rank == 0:
        print(f"{side}x{side}, {comm.size} rank(s), rtol {RTOL:g} (relative to the step's residual), "
              f"max {max_it} iterations; seconds are the slowest rank's")
        print(f"{'case':<24} {'method':<32} {'iterations':>10} {'1st step s':>10} "
              f"{'next step':>18} {'diff':>8}")
    for sigma in sigmas:
        for dt in dts:
            net, flow, step = block(side, comm.rank, comm.size, sigma, dt)
            net.assemble(step, flow)
            answers = {}
            for name in methods:
                options = METHODS[name]
                seconds, result, solver = petsc_step(net, comm, options, max_it)
                answers[name] = petsc.gather_x(net, comm)
                # The same step again from the same start: what each step of a run at
                # one step length costs once the first has been made. Only the
                # symmetric system keeps anything from one step to the next.
                next_text = "as 1st"
                if solver.system == "symmetric":
                    net.x = 0.0
                    comm.Barrier()
                    t0 = time.perf_counter()
                    again = solver.solve()
                    next_s = comm.allreduce(time.perf_counter() - t0, op=_max())
                    next_text = f"{next_s:.2f} s, {again.iterations} it"
                pc = solver.pc_type
                solver.destroy()
                if comm.rank == 0:
                    its = f"{result.iterations}" + ("" if result.converged else " (not conv.)")
                    label = name if options else f"default: cg + {pc}"
                    print(f"{'sigma ' + str(sigma) + ', ' + ('steady' if dt is None else f'dt {dt:g}'):<24} "
                          f"{label:<32} {its:>10} {seconds:>10.2f} {next_text:>18}", end="")
                    # Against the first method's answer.
                    a, b = next(iter(answers.values())), answers[name]
                    print(f" {np.abs(a - b).max() / max(np.abs(a).max(), 1e-300):>8.1e}")
                sys.stdout.flush()
    return 0


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="small grids and few repeats (well under a minute)")
    p.add_argument("--compare", action="store_true", help="the solvers of qvt.petsc side by side")
    p.add_argument("--side", type=int, help="grid side (default 1000, quick 200)")
    p.add_argument("--max-it", type=int, default=3000, help="iteration cap in --compare")
    p.add_argument("--sigmas", default="0,1,2,3")
    p.add_argument("--dts", default="1,100,1e4,steady")
    p.add_argument("--methods", default=",".join(str(k) for k in range(len(METHODS))),
                   help="numbers of the methods to compare: " +
                   "; ".join(f"{k} {name}" for k, name in enumerate(METHODS)))
    # Options with a single dash (-pc_gamg_threshold 0.05, ...) are PETSc's, which it
    # reads from sys.argv.
    args, rest = p.parse_known_args(argv)
    if any(a.startswith("--") for a in rest):
        p.error(f"unrecognised arguments: {' '.join(rest)}")
    side = args.side or (200 if args.quick else 1000)
    if args.compare:
        dts = [None if d == "steady" else float(d) for d in args.dts.split(",")]
        names = list(METHODS)
        methods = [names[int(k)] for k in args.methods.split(",")]
        return compare(side, args.max_it, [float(s) for s in args.sigmas.split(",")], dts, methods)
    return steady_row(side, 3 if args.quick else 5)


if __name__ == "__main__":
    sys.exit(main())
