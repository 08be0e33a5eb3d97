#!/usr/bin/env python3
"""How the error of examples/aquifer.py against Theis shrinks as its grid is refined.

Each level halves dx over the same square (the boundary ring stays where it was),
takes the square root of the growth factor for twice the steps, so that every second
step ends when a step of the level before did, and divides the tolerance by 10:
Gauss-Seidel converges more slowly on a finer grid, and its remaining error, many
times the last sweep's change, has to stay well below the halved discretisation
error.  All levels are compared with Theis at the same distances and times, those
of level 0, and the table gives the largest |relative error| of each.

Usage::

    python examples/aquifer_refinement.py             # three levels from 81 x 81
    python examples/aquifer_refinement.py --levels 2  # stops after level 1

The options of examples/aquifer.py set level 0.  The finest grid is the largest run,
so its memory is estimated, and checked against what is available, before any.
"""

from __future__ import annotations

import argparse
import os
import sys
import time as clock
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _aquifer_model import (add_model_arguments, add_sweep_arguments,  # noqa: E402
                            check_sweeps, default_report_steps, model_options, whole)
from aquifer import Comparison, StepLog, run  # noqa: E402

# An estimate, on the high side, of a run's peak memory per cell: the module's arrays
# (four slots of index and coefficient, x, b and C) and the example's Python lists of
# neighbours and heads, whose int and float objects take most of it.
BYTES_PER_CELL = 400


@dataclass(frozen=True)
class Level:
    level: int
    cells: int
    dx: float
    steps: int
    growth: float
    tol: float
    rows: tuple[Comparison, ...]
    sweeps: int          # all steps together
    unconverged: int     # steps that stopped at max_sweeps
    seconds: float

    def largest(self, distance: float | None = None) -> Comparison:
        """The comparison with the largest |relative error|, over all rows or at one
        distance."""
        return max((row for row in self.rows if distance is None or row.distance == distance),
                   key=lambda row: abs(row.rel_error))


def refined(level: int, cells: int, dx: float, steps: int, growth: float,
            tol: float) -> tuple[int, float, int, float, float]:
    """Cells, dx, steps, growth and tol of a level; level 0 is the run given."""
    f = 2 ** level
    return (cells - 1) * f + 1, dx / f, steps * f, growth ** (1.0 / f), tol / 10.0 ** level


def refinement_study(levels: int, cells: int = 81, dx: float = 10.0, steps: int = 48,
                     growth: float = 1.12, tol: float = 1.0e-7,
                     distances: Sequence[int] = (1, 2, 4, 8),
                     progress: Callable[[str], None] | None = None,
                     **physics: Any) -> list[Level]:
    """Run ``levels`` levels, comparing each with Theis at the same distances (in
    cells of level 0) and times (the default report steps of level 0); ``physics``
    goes to aquifer.run() as is."""
    report = default_report_steps(steps)
    out: list[Level] = []
    for level in range(levels):
        f = 2 ** level
        n, h, k, g, t = refined(level, cells, dx, steps, growth, tol)
        if progress is not None:
            progress(f"level {level}: {n} x {n} cells of {h:g} m, {k} steps "
                     f"growing by {g:.6g}, tol {t:g} ...")
        logs: list[StepLog] = []
        started = clock.perf_counter()
        rows = run(cells=n, dx=h, steps=k, growth=g, tol=t, distances=[d * f for d in distances],
                   report_steps=[s * f for s in report], log=logs.append, **physics)
        out.append(Level(level, n, h, k, g, t, tuple(rows), sum(e.sweeps for e in logs),
                         sum(not e.converged for e in logs), clock.perf_counter() - started))
        if progress is not None:
            progress(f"level {level}: done in {out[-1].seconds:.1f} s, {out[-1].sweeps} sweeps")
    return out


def print_refinement(levels: Sequence[Level]) -> None:
    """Per level the largest |relative error| over the compared times at each
    distance and over everything, and how many times smaller that is than on the
    level before."""
    distances = sorted({row.distance for row in levels[0].rows})
    times = sorted({row.time for row in levels[0].rows})
    print()
    print("Refinement: each level halves dx, takes the square root of the growth for twice")
    print("the steps and divides the tolerance by 10; largest |relative error| against Theis")
    print("at each distance over t = " + ", ".join(f"{t:.0f}" for t in times) + " s")
    print(f"{'level':>5} {'cells':>9} {'dx [m]':>7} {'steps':>5} {'growth':>8} {'tol':>7}"
          + "".join(f" {f'r = {r:g} m':>9}" for r in distances) + f" {'largest':>8} {'ratio':>6}")
    previous: float | None = None
    for lev in levels:
        worst = abs(lev.largest().rel_error)
        ratio = "" if previous is None else f"{previous / worst:.2f}"
        line = (f"{lev.level:>5} {f'{lev.cells}x{lev.cells}':>9} {lev.dx:>7g} {lev.steps:>5} "
                f"{lev.growth:>8.5f} {lev.tol:>7.0e}"
                + "".join(f" {abs(lev.largest(r).rel_error):>9.2%}" for r in distances)
                + f" {worst:>8.2%} {ratio:>6}")
        print(line.rstrip())
        previous = worst
    if any(lev.unconverged for lev in levels):
        print("warning: some steps stopped at --max-sweeps before the change fell below "
              "the tolerance", file=sys.stderr)


def available_memory() -> int | None:
    """Bytes of memory available to a new allocation, or None if unknown."""
    try:
        with open("/proc/meminfo") as fh:
            for line in fh:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return None


def size(nbytes: float) -> str:
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if nbytes < 1024.0 or unit == "GiB":
            return f"{nbytes:.0f} {unit}" if unit == "bytes" else f"{nbytes:.1f} {unit}"
        nbytes /= 1024.0
    raise AssertionError("unreachable")


def finest(args: argparse.Namespace) -> int:
    """Cells per side of the last level's grid."""
    return refined(args.levels - 1, args.cells, args.dx, args.steps, args.growth, args.tol)[0]


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    """The arguments, checked together before any level runs: every refusal is one
    line from the parser and exit status 2."""
    p = argparse.ArgumentParser(description="Refinement study of the pumping-well example "
                                "against Theis.",
                                formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--levels", type=whole(lambda v: v >= 1, "a whole number of levels >= 1"),
                   default=3, help="levels of refinement, each halving --dx")
    add_model_arguments(p, cells=81, end_time=1800.0, steps=48)
    add_sweep_arguments(p)
    args = p.parse_args(argv)
    side = finest(args)
    check_sweeps(p, args, side)
    need, free = BYTES_PER_CELL * side * side, available_memory()
    if free is not None and need > free:
        p.error(f"a grid of {side} x {side} cells needs about {size(need)} of memory, "
                f"more than the {size(free)} available")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    side, free = finest(args), available_memory()
    print(f"memory: about {size(BYTES_PER_CELL * side * side)} for {side} x {side} cells"
          + ("" if free is None else f" ({size(free)} available)"))
    try:
        study = refinement_study(args.levels, distances=sorted(set(args.distances)),
                                 progress=None if args.quiet else lambda line: print(line, flush=True),
                                 **model_options(args))
    except FloatingPointError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    print_refinement(study)
    return 0


if __name__ == "__main__":
    sys.exit(main())
