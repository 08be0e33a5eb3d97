#!/usr/bin/env python3
"""Drawdown around a pumping well in a confined aquifer (the Theis problem).

A square, homogeneous, confined aquifer is cut into N x N square cells of
side ``dx``.  A well in the centre cell pumps at a constant rate ``Q`` from
time zero; the aquifer starts at rest (uniform head).  The model is stepped
implicitly through time with QVT_solverC and the computed drawdown is
compared with the analytical solution of Theis (1935):

    s(r, t) = Q / (4 pi T) * W(u),    u = r^2 S / (4 T t),

where W is the well function, i.e. the exponential integral E1.

Cell network
    Every cell is a storage node with capacity C = S * dx^2 (volume per metre
    of head).  It is linked to its four edge neighbours; the link coefficient
    (conductance) between two square cells is T * (face width) / (distance
    between centres) = T * dx / dx = T.

One time step (backward Euler), for every cell i with head h_i:

    C_i/dt * (h_i - h_i_old) = flow_i + sum_k T * (h_k - h_i)

``flow`` is a volume rate (m^3/s here); pumping is a withdrawal, so the well
cell gets flow = -Q.  QVT_solverC normalises each row and the system is then
solved by repeated in-place Gauss-Seidel sweeps until the largest head change
of a sweep falls below a tolerance.

Far boundary
    Theis assumes an infinite aquifer.  Here the outer ring of cells is either
    held at the initial head (very large capacity: ``--boundary fixed``) or
    closed (no links leave the grid: ``--boundary noflow``).  Both are fine as
    long as the cone of depression has not reached the edge noticeably by the
    last time step; make the grid larger for longer runs.

Accuracy
    Backward Euler is first order in time: the error is roughly proportional
    to (growth - 1) and shows mostly at larger distances.  In space the
    five-point scheme is second order away from the well; next to it the
    point sink spread over one cell makes the model about 2 % high at one
    cell's distance, less than 1 % at two.  Halving dx together with taking
    sqrt(growth) and twice the steps roughly halves the errors.

Units are SI (metres, seconds); any consistent set works.  The defaults
(T = 1e-3 m^2/s, S = 1e-4, Q = 5 L/s, 81 x 81 cells of 10 m, 30 minutes of
pumping in 48 steps growing by 12 % each) give errors below 3 %.

Usage::

    python examples/aquifer.py                      # defaults, a few seconds
    python examples/aquifer.py --cells 41 --steps 25
    python examples/aquifer.py --plot drawdown.png  # needs matplotlib
"""

from __future__ import annotations

import argparse
import importlib
import math
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import QVT_solverC as qvt

# Slots per cell: the four edge neighbours of a square cell.
NR_LINKS = 4
# Marker that ends a cell's list of neighbours when it has fewer than NR_LINKS.
END_OF_ROW = -1
# Capacity multiplier for the cells that hold the far boundary at its initial
# head: with D = C/dt this large the cell's storage term outweighs any inflow.
FIXED_HEAD_FACTOR = 1.0e12

EULER_GAMMA = 0.57721566490153286061


# --------------------------------------------------------------------------
# The analytical solution
# --------------------------------------------------------------------------
def exp1_series(x: float) -> float:
    """Exponential integral E1(x) for x > 0, accurate to about 1e-13 relative.

    Used when SciPy is not installed.  For x <= 1 the power series
        E1(x) = -gamma - ln(x) - sum_{k>=1} (-x)^k / (k * k!)
    converges fast with little cancellation; for larger x the continued
    fraction
        E1(x) = exp(-x) / (x + 1 - 1^2/(x + 3 - 2^2/(x + 5 - ...)))
    is evaluated with the modified Lentz algorithm.
    """
    if not x > 0.0:
        raise ValueError(f"E1 is only needed here for x > 0, got {x!r}")
    if x <= 1.0:
        total = 0.0
        power_over_factorial = 1.0  # (-x)^k / k!
        k = 1
        while True:
            power_over_factorial *= -x / k
            term = power_over_factorial / k
            total += term
            if abs(term) <= 1e-17 * abs(total):
                break
            k += 1
        return -EULER_GAMMA - math.log(x) - total

    tiny = 1e-300
    b = x + 1.0
    c = 1.0 / tiny
    d = 1.0 / b
    fraction = d
    for i in range(1, 10_000):
        a = -float(i * i)
        b += 2.0
        d = 1.0 / (a * d + b)
        c = b + a / c
        delta = c * d
        fraction *= delta
        if abs(delta - 1.0) < 1e-16:
            break
    return fraction * math.exp(-x)


def _find_scipy_exp1() -> Callable[[float], Any] | None:
    # SciPy is optional: its E1 is the reference when present, otherwise the
    # series above is used (the two agree to ~1e-13).
    try:
        special = importlib.import_module("scipy.special")
    except ImportError:
        return None
    func: Callable[[float], Any] = special.exp1
    return func


_SCIPY_EXP1 = _find_scipy_exp1()


def exp1(x: float) -> float:
    """Exponential integral E1(x) = W(x), the Theis well function."""
    if _SCIPY_EXP1 is not None:
        return float(_SCIPY_EXP1(x))
    return exp1_series(x)


def theis_drawdown(r: float, t: float, rate: float, transmissivity: float,
                   storativity: float) -> float:
    """Theis drawdown [m] at distance r [m] and time t [s] after pumping starts."""
    u = r * r * storativity / (4.0 * transmissivity * t)
    return rate / (4.0 * math.pi * transmissivity) * exp1(u)


# --------------------------------------------------------------------------
# The grid
# --------------------------------------------------------------------------
def cell_id(row: int, col: int, cells: int) -> int:
    """Row-major numbering: this is also the order of a Gauss-Seidel sweep."""
    return row * cells + col


def neighbours(cells: int) -> list[list[int]]:
    """Edge neighbours (west, east, south, north) of every cell of the grid."""
    links: list[list[int]] = []
    for row in range(cells):
        for col in range(cells):
            around = []
            if col > 0:
                around.append(cell_id(row, col - 1, cells))
            if col < cells - 1:
                around.append(cell_id(row, col + 1, cells))
            if row > 0:
                around.append(cell_id(row - 1, col, cells))
            if row < cells - 1:
                around.append(cell_id(row + 1, col, cells))
            links.append(around)
    return links


def time_steps(end_time: float, steps: int, growth: float) -> list[float]:
    """Step lengths growing geometrically, dt_n = dt_0 * growth^n, that add
    up to end_time.

    Drawdown changes fastest just after pumping starts and ever more slowly
    later (roughly with log t), so short steps are needed only at first.
    Halving the time-step error means using sqrt(growth) and twice the steps:
    every second step then ends at the same time as before.
    """
    if growth == 1.0:
        first = end_time / steps
    else:
        first = end_time * (growth - 1.0) / (growth ** steps - 1.0)
    return [first * growth ** n for n in range(steps)]


# --------------------------------------------------------------------------
# The simulation
# --------------------------------------------------------------------------
@dataclass(frozen=True)
class StepLog:
    """What one time step cost."""

    step: int
    time: float       # time at the end of the step [s]
    dt: float         # step length [s]
    sweeps: int       # Gauss-Seidel sweeps used
    change: float     # largest head change of the last sweep [m]
    converged: bool   # change fell below the tolerance within max_sweeps


@dataclass(frozen=True)
class Comparison:
    """Computed and analytical drawdown at one distance and time."""

    time: float        # [s]
    distance: float    # from the well [m]
    computed: float    # model drawdown [m]
    analytical: float  # Theis drawdown [m]

    @property
    def rel_error(self) -> float:
        return (self.computed - self.analytical) / self.analytical


def default_report_steps(steps: int, count: int = 4) -> list[int]:
    """Steps (1-based) at which to compare, spread over the second half of
    the run (about a decade of time with the default steps): late enough for
    the cone of depression to have reached the reported cells."""
    count = max(1, min(count, steps))
    first = steps // 2 + 1
    if count == 1:
        return [steps]
    return sorted({round(first + (steps - first) * k / (count - 1))
                   for k in range(count)})


def run(cells: int = 81,
        dx: float = 10.0,
        transmissivity: float = 1.0e-3,
        storativity: float = 1.0e-4,
        rate: float = 5.0e-3,
        initial_head: float = 10.0,
        end_time: float = 1800.0,
        steps: int = 48,
        growth: float = 1.12,
        tol: float = 1.0e-7,
        max_sweeps: int = 20_000,
        boundary: str = "fixed",
        distances: Sequence[int] = (1, 2, 4, 8),
        report_steps: Sequence[int] | None = None,
        log: Callable[[StepLog], None] | None = None) -> list[Comparison]:
    """Simulate pumping from the centre cell and compare with Theis.

    ``distances`` are in cells along the grid row through the well (east of
    it); ``report_steps`` are 1-based step numbers (default: four steps in the
    second half of the run).  ``log`` is called after every step.  Returns one
    row per (report step, distance).
    """
    if cells < 3 or cells % 2 == 0:
        raise ValueError("cells must be odd and >= 3 so that a centre cell exists")
    if boundary not in ("fixed", "noflow"):
        raise ValueError("boundary must be 'fixed' or 'noflow'")
    centre = cells // 2
    for d in distances:
        if not 1 <= d <= centre - 1:
            raise ValueError(f"distance {d} cells is outside 1..{centre - 1}")
    if report_steps is None:
        report_steps = default_report_steps(steps)
    wanted = set(report_steps)

    nr_cells = cells * cells
    well = cell_id(centre, centre, cells)
    links = neighbours(cells)

    # --- once per network: sizes, capacities, initial heads, topology -----
    qvt.setArraysC(nr_cells, NR_LINKS)
    capacity = storativity * dx * dx
    for row in range(cells):
        for col in range(cells):
            i = cell_id(row, col, cells)
            on_edge = row in (0, cells - 1) or col in (0, cells - 1)
            if boundary == "fixed" and on_edge:
                qvt.set_C(i, capacity * FIXED_HEAD_FACTOR)
            else:
                qvt.set_C(i, capacity)
            qvt.set_x(i, initial_head)
    for i, around in enumerate(links):
        for j, n in enumerate(around):
            qvt.set_indices(i, j, n)
        if len(around) < NR_LINKS:
            qvt.set_indices(i, len(around), END_OF_ROW)

    # Conductance of a link between two square cells: T times the width of
    # the shared face over the distance between the centres.
    conductance = transmissivity * dx / dx

    results: list[Comparison] = []
    time = 0.0
    for step, dt in enumerate(time_steps(end_time, steps, growth), start=1):
        time += dt
        # Heads at the start of the step: the "old" level of the storage term.
        old = [qvt.get_x(i) for i in range(nr_cells)]

        # arrangeMatrix normalises the link coefficients in place, so the raw
        # conductances have to be written again before every assembly.
        for i, around in enumerate(links):
            for j in range(len(around)):
                qvt.set_A(i, j, conductance)
        for i in range(nr_cells):
            flow = -rate if i == well else 0.0
            qvt.arrangeMatrix(i, dt, old[i], flow)

        # Sweep until a sweep changes no head by more than tol.  Gauss-Seidel
        # starts from the previous step's heads, a good first guess.  When
        # convergence is slow (long steps, fine grids) the remaining error can
        # be many times the last change, so keep tol well below the accuracy
        # wanted.
        sweeps = 0
        while True:
            change = qvt.GaussSeidel()
            sweeps += 1
            if change < tol or sweeps >= max_sweeps:
                break
        if log is not None:
            log(StepLog(step, time, dt, sweeps, change, change < tol))

        # The well cell itself is left out: its head stands for a whole
        # dx-by-dx block and matches Theis only at an equivalent radius of
        # about 0.2 dx (Peaceman), not at r = 0 where Theis is infinite.
        if step in wanted:
            for d in distances:
                head = qvt.get_x(cell_id(centre, centre + d, cells))
                r = d * dx
                results.append(Comparison(
                    time=time,
                    distance=r,
                    computed=initial_head - head,
                    analytical=theis_drawdown(r, time, rate, transmissivity,
                                              storativity)))
    return results


# --------------------------------------------------------------------------
# Output
# --------------------------------------------------------------------------
def print_step(entry: StepLog) -> None:
    note = "" if entry.converged else "  NOT CONVERGED (raise --max-sweeps)"
    print(f"step {entry.step:3d}  t = {entry.time:10.2f} s  "
          f"dt = {entry.dt:9.3f} s  sweeps = {entry.sweeps:5d}  "
          f"max change = {entry.change:.2e} m{note}")


def print_table(rows: Sequence[Comparison], distances: Sequence[float]) -> None:
    print()
    print("Drawdown along the row through the well, model vs Theis")
    print(f"{'time [s]':>10} {'r [m]':>8} {'model [m]':>11} {'Theis [m]':>11}"
          f" {'rel. error':>11}")
    keep = set(distances)
    for row in rows:
        if row.distance in keep:
            print(f"{row.time:10.2f} {row.distance:8.1f} {row.computed:11.5f} "
                  f"{row.analytical:11.5f} {row.rel_error:+11.2%}")
    shown = [row for row in rows if row.distance in keep]
    if shown:
        worst = max(shown, key=lambda row: abs(row.rel_error))
        print(f"largest |relative error|: {abs(worst.rel_error):.2%} "
              f"(r = {worst.distance:.1f} m, t = {worst.time:.2f} s)")


def plot(rows: Sequence[Comparison], filename: str, transmissivity: float,
         storativity: float, rate: float) -> bool:
    """Drawdown against distance, one curve per reported time.  Returns False
    (with a message) if matplotlib is not installed."""
    try:
        matplotlib = importlib.import_module("matplotlib")
    except ImportError:
        print("--plot needs matplotlib (pip install matplotlib); no figure "
              "written", file=sys.stderr)
        return False
    matplotlib.use("Agg")  # write a file; no display needed
    plt = importlib.import_module("matplotlib.pyplot")

    fig, ax = plt.subplots(figsize=(7.0, 4.5))
    times = sorted({row.time for row in rows})
    r_max = max(row.distance for row in rows)
    r_min = min(row.distance for row in rows)
    for k, t in enumerate(times):
        colour = f"C{k % 10}"
        points = sorted((row.distance, row.computed) for row in rows
                        if row.time == t)
        ax.plot([p[0] for p in points], [p[1] for p in points], "o",
                color=colour, markersize=4,
                label=f"model, t = {t:.0f} s")
        dense = [r_min + (r_max - r_min) * n / 200 for n in range(201)]
        ax.plot(dense, [theis_drawdown(r, t, rate, transmissivity, storativity)
                        for r in dense], "-", color=colour, linewidth=1)
    ax.plot([], [], "-", color="grey", label="Theis (lines)")
    ax.set_xlabel("distance from the well [m]")
    ax.set_ylabel("drawdown [m]")
    ax.set_title("Pumping well in a confined aquifer: model vs Theis")
    ax.invert_yaxis()  # drawdown is a lowering of the water level
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(filename, dpi=120)
    plt.close(fig)
    print(f"figure written to {filename}")
    return True


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        description="Transient drawdown around a pumping well (Theis problem) "
                    "solved with QVT_solverC.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--cells", type=int, default=81,
                   help="cells per side of the square grid (odd)")
    p.add_argument("--dx", type=float, default=10.0, help="cell size [m]")
    p.add_argument("--transmissivity", "-T", type=float, default=1.0e-3,
                   help="transmissivity T [m^2/s]")
    p.add_argument("--storativity", "-S", type=float, default=1.0e-4,
                   help="storativity S [-]")
    p.add_argument("--rate", "-Q", type=float, default=5.0e-3,
                   help="pumping rate Q [m^3/s]")
    p.add_argument("--initial-head", type=float, default=10.0,
                   help="initial (undisturbed) head [m]")
    p.add_argument("--end-time", type=float, default=1800.0,
                   help="pumping time simulated [s]")
    p.add_argument("--steps", type=int, default=48, help="number of time steps")
    p.add_argument("--growth", type=float, default=1.12,
                   help="factor by which each step is longer than the last")
    p.add_argument("--tol", type=float, default=1.0e-7,
                   help="stop sweeping when no head changes by more [m]")
    p.add_argument("--max-sweeps", type=int, default=20_000,
                   help="give up a step after this many sweeps")
    p.add_argument("--boundary", choices=("fixed", "noflow"), default="fixed",
                   help="far boundary: held at the initial head, or closed")
    p.add_argument("--distances", type=int, nargs="+", default=[1, 2, 4, 8],
                   help="distances from the well, in cells, for the table")
    p.add_argument("--quiet", action="store_true",
                   help="no progress line per step")
    p.add_argument("--plot", metavar="FILE.png",
                   help="draw drawdown vs distance (needs matplotlib)")
    args = p.parse_args(argv)
    if args.cells < 5 or args.cells % 2 == 0:
        p.error("--cells must be odd and at least 5")
    if args.steps < 1 or args.end_time <= 0 or args.growth < 1.0:
        p.error("need --steps >= 1, --end-time > 0 and --growth >= 1")
    if args.tol <= 0 or args.max_sweeps < 1:
        p.error("need --tol > 0 and --max-sweeps >= 1")
    if args.dx <= 0 or args.transmissivity <= 0 or args.storativity <= 0:
        p.error("--dx, --transmissivity and --storativity must be positive")
    half = args.cells // 2
    if any(not 1 <= d <= half - 1 for d in args.distances):
        p.error(f"--distances must lie in 1..{half - 1} for {args.cells} cells")
    return args


def main(argv: Sequence[str] | None = None) -> None:
    args = parse_args(argv)
    # For the figure every cell along the row is compared, not just the table's.
    distances = sorted(set(args.distances))
    if args.plot:
        distances = list(range(1, args.cells // 2))

    unconverged: list[int] = []

    def log(entry: StepLog) -> None:
        if not entry.converged:
            unconverged.append(entry.step)
        if not args.quiet:
            print_step(entry)

    rows = run(cells=args.cells, dx=args.dx,
               transmissivity=args.transmissivity,
               storativity=args.storativity, rate=args.rate,
               initial_head=args.initial_head, end_time=args.end_time,
               steps=args.steps, growth=args.growth, tol=args.tol,
               max_sweeps=args.max_sweeps, boundary=args.boundary,
               distances=distances, log=log)
    if unconverged:
        print(f"warning: {len(unconverged)} step(s) stopped at --max-sweeps "
              f"{args.max_sweeps} before the change fell below --tol "
              f"(first: step {unconverged[0]})", file=sys.stderr)
    print_table(rows, [d * args.dx for d in args.distances])
    if args.plot:
        plot(rows, args.plot, args.transmissivity, args.storativity, args.rate)


if __name__ == "__main__":
    main()
