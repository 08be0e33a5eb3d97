"""The pumping-well model that the aquifer examples share: the Theis solution it is
compared with, its step lengths, and its command-line options with their checks.

aquifer.py runs it, aquifer_refinement.py refines it, aquifer_mpi.py spreads it over
MPI ranks and ensemble.py makes its transmissivity random; each adds its own options
to the ones defined here.
"""

from __future__ import annotations

import argparse
import importlib
import math
import os
import sys
from collections.abc import Callable
from typing import Any

# Capacity multiplier for the cells that hold the far boundary at its initial head
# where the element interface has no fixed cells: with D = C/dt this large the cell's
# storage term outweighs any inflow.
FIXED_HEAD_FACTOR = 1.0e12
# The module's limit on link slots (cells times slots per cell).
MAX_SLOTS = 2**31 - 1
EULER_GAMMA = 0.57721566490153286061


# --------------------------------------------------------------------------
# The analytical solution
# --------------------------------------------------------------------------
def exp1_series(x: float) -> float:
    """Exponential integral E1(x) for x > 0, accurate to about 1e-13 relative.

    Used when SciPy is not installed.  For x <= 1 the power series
        E1(x) = -gamma - ln(x) - sum_{k>=1} (-x)^k / (k * k!)
    converges fast with little cancellation; for larger x the continued fraction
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
    # SciPy is optional: its E1 is the reference when present.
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
# Time and space
# --------------------------------------------------------------------------
def time_steps(end_time: float, steps: int, growth: float) -> list[float]:
    """Step lengths growing geometrically, dt_n = dt_0 * growth^n, that add up to
    end_time.

    Drawdown changes fastest just after pumping starts and ever more slowly later
    (roughly with log t), so short steps are needed only at first.  Halving the
    time-step error means using sqrt(growth) and twice the steps: every second step
    then ends at the same time as before.
    """
    if growth == 1.0:
        first = end_time / steps
    else:
        first = end_time * (growth - 1.0) / (growth ** steps - 1.0)
    return [first * growth ** n for n in range(steps)]


def default_report_steps(steps: int, count: int = 4) -> list[int]:
    """Steps (1-based) at which to compare, spread over the second half of the run
    (about a decade of time with the default steps): late enough for the cone of
    depression to have reached the reported cells."""
    count = max(1, min(count, steps))
    first = steps // 2 + 1
    if count == 1:
        return [steps]
    return sorted({round(first + (steps - first) * k / (count - 1)) for k in range(count)})


def distance_ticks(low: float, high: float) -> list[float]:
    """1-2-5 ticks between low and high, so that a log axis spanning little more
    than a decade still reads in plain numbers."""
    ticks = []
    decade = 10.0 ** math.floor(math.log10(low))
    while decade <= high:
        ticks += [m * decade for m in (1.0, 2.0, 5.0) if low <= m * decade <= high]
        decade *= 10.0
    return ticks


def distance_axis(ax: Any, low: float, high: float) -> None:
    """The x axis of the examples' figures: distance from the well, logarithmic."""
    ticker = importlib.import_module("matplotlib.ticker")
    ax.set_xscale("log")
    ax.set_xlim(low, high)
    ax.set_xticks(distance_ticks(low, high))
    ax.xaxis.set_major_formatter(ticker.FormatStrFormatter("%g"))
    ax.xaxis.set_minor_formatter(ticker.NullFormatter())
    ax.set_xlabel("distance from the well r [m]")


def ring(cells: int, dtype: Any = bool) -> Any:
    """The outer ring of a grid of cells x cells, flat: 1 (True) on it, 0 inside."""
    import numpy as np

    mask = np.zeros((cells, cells), dtype=dtype)
    mask[[0, -1], :] = mask[:, [0, -1]] = 1
    return mask.ravel()


# --------------------------------------------------------------------------
# Options
# --------------------------------------------------------------------------
def number(test: Callable[[float], bool], wanted: str) -> Callable[[str], float]:
    """An argparse type: a finite float that passes test."""
    def convert(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected {wanted}, got {text!r}") from None
        if not (math.isfinite(value) and test(value)):
            raise argparse.ArgumentTypeError(f"expected {wanted}, got {text!r}")
        return value
    return convert


def whole(test: Callable[[int], bool], wanted: str) -> Callable[[str], int]:
    """An argparse type: an int that passes test."""
    def convert(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected {wanted}, got {text!r}") from None
        if not test(value):
            raise argparse.ArgumentTypeError(f"expected {wanted}, got {text!r}")
        return value
    return convert


positive = number(lambda v: v > 0.0, "a finite number > 0")
finite = number(lambda v: True, "a finite number")
at_least_one = number(lambda v: v >= 1.0, "a finite number >= 1")
# A negative rate is an injection well; zero would leave nothing to compare.
nonzero = number(lambda v: v != 0.0, "a finite number other than 0")
count = whole(lambda v: v >= 1, "a whole number >= 1")
# A centre cell for the well, and a ring with cells inside it.
odd_cells = whole(lambda v: v >= 5 and v % 2 == 1, "an odd whole number >= 5")
some_cells = whole(lambda v: v >= 5, "a whole number >= 5")


def add_model_arguments(p: argparse.ArgumentParser, *, cells: int, end_time: float,
                        steps: int, odd: bool = True) -> None:
    """The grid, the aquifer, the well and the time steps."""
    p.add_argument("--cells", type=odd_cells if odd else some_cells, default=cells,
                   help="cells per side of the square grid" + (" (odd)" if odd else ""))
    p.add_argument("--dx", type=positive, default=10.0, help="cell size [m]")
    p.add_argument("--transmissivity", "-T", type=positive, default=1.0e-3,
                   help="transmissivity T [m^2/s]")
    p.add_argument("--storativity", "-S", type=positive, default=1.0e-4,
                   help="storativity S [-]")
    p.add_argument("--rate", "-Q", type=nonzero, default=5.0e-3,
                   help="pumping rate Q [m^3/s], a withdrawal (negative: an injection)")
    p.add_argument("--initial-head", type=finite, default=10.0,
                   help="initial (undisturbed) head [m]")
    p.add_argument("--end-time", type=positive, default=end_time,
                   help="pumping time simulated [s]")
    p.add_argument("--steps", type=count, default=steps, help="number of time steps")
    p.add_argument("--growth", type=at_least_one, default=1.12,
                   help="factor by which each step is longer than the last")
    p.add_argument("--quiet", action="store_true", help="no progress lines")


def add_sweep_arguments(p: argparse.ArgumentParser) -> None:
    """How the sweeps stop, the far boundary and the distances compared."""
    p.add_argument("--tol", type=positive, default=1.0e-7,
                   help="stop sweeping when no head changes by more [m]")
    p.add_argument("--max-sweeps", type=count, default=20_000,
                   help="give up a step after this many sweeps")
    p.add_argument("--boundary", choices=("fixed", "noflow"), default="fixed",
                   help="far boundary: held at the initial head, or closed")
    p.add_argument("--distances", type=count, nargs="+", default=[1, 2, 4, 8],
                   help="distances from the well, in cells, for the table")


def model_options(args: argparse.Namespace) -> dict[str, Any]:
    """The options add_model_arguments and add_sweep_arguments define, as the keywords
    of aquifer.simulate."""
    names = ["cells", "dx", "transmissivity", "storativity", "rate", "initial_head",
             "end_time", "steps", "growth", "tol", "max_sweeps", "boundary"]
    return {name: getattr(args, name) for name in names}


def check_growth(p: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    if args.steps * math.log(args.growth) > 700.0:
        p.error(f"--growth {args.growth:g} over --steps {args.steps} grows the steps "
                "beyond floating point: use a smaller --growth or fewer --steps")


def check_model(p: argparse.ArgumentParser, args: argparse.Namespace,
                factor: float = 1.0) -> None:
    """Values fine alone that do not go together: C/dt must be a number for the
    first (shortest) step, with capacities up to factor times S*dx^2."""
    check_growth(p, args)
    capacity = args.storativity * args.dx * args.dx
    if not (capacity > 0.0 and math.isfinite(capacity * factor)):
        p.error(f"--storativity {args.storativity:g} and --dx {args.dx:g} make the cell "
                f"capacity S*dx^2 = {capacity:g} m^2, outside floating point range")
    first = time_steps(args.end_time, args.steps, args.growth)[0]
    if not (first > 0.0 and math.isfinite(capacity * factor / first)):
        p.error(f"--end-time {args.end_time:g}, --steps {args.steps} and --growth "
                f"{args.growth:g} make the first step {first:.3g} s long: too short to "
                "divide the cell capacity by")


def check_sweeps(p: argparse.ArgumentParser, args: argparse.Namespace, side: int) -> None:
    """The sweep options against the model, on grids of up to side cells a side."""
    half = args.cells // 2
    if any(not 1 <= d <= half - 1 for d in args.distances):
        p.error(f"--distances must lie in 1..{half - 1} for {args.cells} cells")
    check_model(p, args, FIXED_HEAD_FACTOR)
    # A sweep cannot resolve changes much below the rounding of the heads: such a
    # tolerance is never met and every step runs --max-sweeps sweeps.  The deepest
    # head is about the Theis drawdown at 0.2 dx, the well cell's equivalent radius.
    try:
        deepest = theis_drawdown(0.2 * args.dx, args.end_time, args.rate,
                                 args.transmissivity, args.storativity)
    except (ValueError, OverflowError, ZeroDivisionError):
        deepest = math.inf
    if not math.isfinite(deepest):
        p.error("--rate, --transmissivity, --storativity and --dx make the drawdown at "
                "the well overflow (Theis: Q/(4 pi T) W(u))")
    scale = abs(args.initial_head) + abs(deepest)
    floor = 8.0 * sys.float_info.epsilon * scale
    if args.tol < floor:
        p.error(f"--tol {args.tol:g} is below what a sweep can resolve for heads up to "
                f"{scale:.3g} m: use --tol {floor:.1e} or more")
    if side * side * 4 > MAX_SLOTS:
        p.error(f"a grid of {side} x {side} cells has more than {MAX_SLOTS} link slots, "
                "the most QVT_solverC holds")


def check_plot_file(filename: str) -> str | None:
    """Why the figure could not be written to filename, or None.  Checked before the
    run, so that a typo costs no simulation."""
    folder = os.path.dirname(filename) or "."
    if os.path.isdir(filename):
        return f"--plot {filename}: that is a folder; give a file name"
    if not os.path.isdir(folder):
        return f"--plot {filename}: folder {folder!r} does not exist"
    if not os.access(folder, os.W_OK):
        return f"--plot {filename}: folder {folder!r} is not writable"
    try:
        importlib.import_module("matplotlib")
    except ImportError:
        return ("--plot needs matplotlib, which is not installed: "
                "pip install matplotlib (or pip install \".[plot]\")")
    base = importlib.import_module("matplotlib.backend_bases")
    formats = sorted(base.FigureCanvasBase.get_supported_filetypes())
    if os.path.splitext(filename)[1][1:].lower() not in formats:
        return (f"--plot {filename}: the name must end in one of "
                + ", ".join("." + f for f in formats) + " (the formats matplotlib writes)")
    return None
