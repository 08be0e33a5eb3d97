#!/usr/bin/env python3
"""The pumping-well model of examples/aquifer.py on many MPI processes.

Each rank builds only its own block of rows of the N x N grid (a block
``qvt.Network``), assembles them with ``net.assemble`` and hands them to PETSc,
which solves the step across all ranks (``qvt.petsc``). The outer ring is held at
the initial head (``net.fixed``).

Usage::

    mpiexec -n 4 python examples/aquifer_mpi.py                 # 400 x 400, one step
    mpiexec -n 4 python examples/aquifer_mpi.py --steps 12 --end-time 1800
    mpiexec -n 2 python examples/aquifer_mpi.py -ksp_type bcgs -pc_type gamg -ksp_monitor

Options starting with a single dash go to PETSc. Prints the time each phase took
(the slowest rank's), the memory each rank holds, and the drawdown next to the well
against Theis with its relative error. Theis is the continuous solution; the default
run is one backward-Euler step of 60 s, whose time-discretisation error dominates
(15 % low at 10 m), and more, growing steps approach Theis. ``--save FILE.npz``
writes the whole head field and the per-rank measurements (rank 0 gathers them).
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path
from typing import Any, Sequence

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _aquifer_model import (add_model_arguments, check_model, positive,  # noqa: E402
                            theis_drawdown, time_steps)

from qvt import petsc  # noqa: E402


def build_block(cells: int, rank: int, size: int, dx: float = 10.0,
                transmissivity: float = 1.0e-3, storativity: float = 1.0e-4,
                initial_head: float = 10.0) -> Any:
    """Rank ``rank``'s rows of the aquifer grid: links of coefficient T, capacity
    S dx^2, the outer ring fixed, heads at the initial level."""
    net = petsc.grid_block((cells, cells), rank, size)
    rows = np.arange(net.first_cell, net.first_cell + net.n_cells) // cells
    cols = np.arange(net.first_cell, net.first_cell + net.n_cells) % cells
    # A link between two square cells: T times face width over centre distance.
    net.K = np.where(net.indices >= 0, transmissivity * dx / dx, 0.0)
    net.C[...] = storativity * dx * dx
    net.x[...] = initial_head
    net.fixed[...] = (rows == 0) | (rows == cells - 1) | (cols == 0) | (cols == cells - 1)
    return net


def well_cell(cells: int) -> int:
    return (cells // 2) * cells + cells // 2


def well_flow(net: Any, cells: int, rate: float) -> np.ndarray:
    """The block's flow: -rate at the well if the well is one of its rows."""
    flow = np.zeros(net.n_cells)
    local = well_cell(cells) - net.first_cell
    if 0 <= local < net.n_cells:
        flow[local] = -rate
    return flow


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        description="Pumping well on an N x N grid, solved across MPI ranks with "
                    "PETSc. Options with a single dash go to PETSc.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    add_model_arguments(p, cells=400, end_time=60.0, steps=1, odd=False)
    p.add_argument("--rtol", type=positive, default=1e-12,
                   help="KSP tolerance, relative to the step's initial residual")
    p.add_argument("--save", metavar="FILE.npz",
                   help="write the head field and per-rank measurements")
    return p


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    """The arguments, checked on every rank before any work, so that all ranks stop
    alike with one line from the parser and exit status 2."""
    p = build_parser()
    # PETSc reads its own options (single dash) from sys.argv.
    args, rest = p.parse_known_args(argv)
    unknown = [a for a in rest if a.startswith("--")]
    if unknown:
        p.error(f"unrecognised arguments: {' '.join(unknown)}")
    check_model(p, args)
    if args.save:
        folder = os.path.dirname(args.save) or "."
        if not os.path.isdir(folder):
            p.error(f"--save {args.save}: folder {folder!r} does not exist")
    return args


def comparison_note(steps: int, end_time: float, dx: float) -> list[str]:
    """What the table compares: the model's steps against the continuous solution."""
    what = "one backward-Euler step" if steps == 1 else f"{steps} backward-Euler steps"
    return [
        f"Theis is the continuous solution at t = {end_time:g} s; the model took {what}",
        "to get there. Backward Euler is first order in the step length, so with few",
        "steps the time-discretisation error dominates (one long step spreads the cone",
        "too far: too little drawdown near the well, too much far out). More steps,",
        "short at first and growing (--steps 12 --growth 1.12), approach Theis down to",
        f"the error of the {dx:g} m cells, largest at the front of the cone, where the",
        "drawdown is small.",
    ]


def main(argv: Sequence[str] | None = None) -> None:
    args = parse_args(argv)
    from mpi4py import MPI

    comm = MPI.COMM_WORLD
    rank, size = comm.rank, comm.size
    timings = {"build": 0.0, "assemble": 0.0, "matrix": 0.0, "ksp": 0.0}

    comm.Barrier()
    t0 = time.perf_counter()
    net = build_block(args.cells, rank, size, args.dx, args.transmissivity,
                      args.storativity, args.initial_head)
    flow = well_flow(net, args.cells, args.rate)
    solver = petsc.Solver(net, comm, rtol=args.rtol)
    timings["build"] = time.perf_counter() - t0

    elapsed = 0.0
    for step, dt in enumerate(time_steps(args.end_time, args.steps, args.growth), 1):
        elapsed += dt
        t0 = time.perf_counter()
        net.assemble(dt, flow)
        timings["assemble"] += time.perf_counter() - t0
        result = solver.solve()
        if rank == 0 and not args.quiet:
            print(f"step {step:3d}  t = {elapsed:9.2f} s  dt = {dt:8.3f} s  "
                  f"{result.iterations:4d} iterations  {result.reason}", flush=True)
        if not result.converged:
            if rank == 0:
                print(f"step {step} did not converge: {result.reason}", file=sys.stderr)
            comm.Abort(1)

    timings.update(solver.seconds)
    measured = {
        "cells": net.n_cells,
        "network_bytes": petsc.network_bytes(net),
        "matrix_bytes": solver.matrix_bytes(),
        "peak_rss_bytes": petsc.peak_rss_bytes(),
        **timings,
    }
    per_rank = comm.gather(measured, root=0)
    # Drawdown east of the well, from whichever rank holds each cell.
    distances = [d for d in (1, 2, 4, 8) if d < args.cells // 2 - 1]
    wanted = [well_cell(args.cells) + d for d in distances]
    mine = {c: args.initial_head - float(net.x[c - net.first_cell]) for c in wanted
            if net.first_cell <= c < net.first_cell + net.n_cells}
    found: dict[int, float] = {}
    for part in comm.gather(mine, root=0) or []:
        found.update(part)
    x = petsc.gather_x(net, comm) if args.save else None
    method = f"{solver.ksp_type}/{solver.pc_type}"
    solver.destroy()

    if rank != 0:
        return
    assert per_rank is not None
    print()
    print(f"{args.cells} x {args.cells} cells on {size} rank(s), "
          f"{args.steps} step(s); PETSc KSP {method}")
    print(f"{'rank':>4} {'cells':>8} {'network MB':>11} {'matrix MB':>10} "
          f"{'peak RSS MB':>12}")
    for r, m in enumerate(per_rank):
        print(f"{r:4d} {m['cells']:8d} {m['network_bytes'] / 1e6:11.2f} "
              f"{m['matrix_bytes'] / 1e6:10.2f} {m['peak_rss_bytes'] / 1e6:12.1f}")
    slowest = {k: max(m[k] for m in per_rank) for k in timings}
    print("time [s], slowest rank:  " + "  ".join(
        f"{k} {v:.3f}" for k, v in slowest.items()))
    print(f"{'r [m]':>8} {'model [m]':>11} {'Theis [m]':>11} {'rel. error':>11}")
    for d, c in zip(distances, wanted):
        r = d * args.dx
        theis = theis_drawdown(r, elapsed, args.rate, args.transmissivity,
                               args.storativity)
        print(f"{r:8.1f} {found[c]:11.5f} {theis:11.5f} {(found[c] - theis) / theis:+11.2%}")
    for line in comparison_note(args.steps, elapsed, args.dx):
        print(line)
    if args.save:
        arrays: dict[str, Any] = {k: np.array([m[k] for m in per_rank]) for k in measured}
        arrays.update(x=x, ranks=size)
        np.savez(args.save, **arrays)


if __name__ == "__main__":
    main()
