#!/usr/bin/env python3
"""Drawdown around a pumping well in a confined aquifer (the Theis problem).

A square, homogeneous, confined aquifer is cut into N x N square cells of side dx.
A well in the centre cell pumps at a constant rate Q from time zero; the aquifer
starts at rest (uniform head).  The model is stepped implicitly through time and
the drawdown is compared with the analytical solution of Theis (1935),

    s(r, t) = Q / (4 pi T) * W(u),    u = r^2 S / (4 T t),

where W is the well function, the exponential integral E1.

The network: every cell stores C = S dx^2 (volume per metre of head) and is linked
to its four edge neighbours with the conductance T * face width / centre distance
= T.  One backward-Euler step, for every cell i:

    C_i/dt * (h_i - h_i_old) = flow_i + sum_k T * (h_k - h_i)

with flow = -Q at the well.  The step is solved by Gauss-Seidel sweeps until no
head changes by more than --tol (or, with --solver cg, by conjugate gradients with
multigrid).  Theis assumes an infinite aquifer: the outer ring of cells is held at
the initial head (--boundary fixed) or closed (--boundary noflow), and the grid is
large enough that the cone of depression barely reaches it.  Units are SI.

Usage::

    python examples/aquifer.py                      # QVT_solverC's eight functions
    python examples/aquifer.py --plot drawdown.png  # the figure (needs matplotlib)
    python examples/aquifer.py --api network        # the same model through qvt.Network
    python examples/aquifer.py --solver cg          # qvt.Network, CG with multigrid each step
    python examples/aquifer.py --steady             # the steady state, against Thiem

examples/aquifer_refinement.py shows how the error shrinks as the grid is refined.
"""

from __future__ import annotations

import argparse
import importlib
import math
import sys
import time as clock
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import QVT_solverC

from _aquifer_model import (FIXED_HEAD_FACTOR, add_model_arguments, add_sweep_arguments,
                            check_plot_file, check_sweeps, default_report_steps, distance_axis,
                            model_options, number, positive, ring, theis_drawdown, time_steps)

NR_LINKS = 4     # slots per cell: the four edge neighbours
END_OF_ROW = -1  # ends a row that has fewer neighbours than slots


def cell_id(row: int, col: int, cells: int) -> int:
    """Row-major numbering: this is also the order of a Gauss-Seidel sweep."""
    return row * cells + col


def neighbours(cells: int) -> list[list[int]]:
    """Edge neighbours of every cell in ascending order, as qvt.grid has them."""
    return [[cell_id(r + dr, c + dc, cells) for dr, dc in ((-1, 0), (0, -1), (0, 1), (1, 0))
             if 0 <= r + dr < cells and 0 <= c + dc < cells]
            for r in range(cells) for c in range(cells)]


@dataclass(frozen=True)
class StepLog:
    step: int
    time: float       # at the end of the step [s]
    dt: float         # [s]
    sweeps: int       # sweeps, or CG iterations
    change: float     # largest head change of the last sweep [m], or CG's residual
    converged: bool
    solver: str = "sweeps"


@dataclass(frozen=True)
class Comparison:
    time: float        # [s]
    distance: float    # from the well [m]
    computed: float    # model drawdown [m]
    analytical: float  # Theis drawdown [m]

    @property
    def rel_error(self) -> float:
        return (self.computed - self.analytical) / self.analytical


class ElementModel:
    """The aquifer through QVT_solverC's eight functions, one call per value."""

    def __init__(self, cells: int, dx: float, transmissivity: float, storativity: float,
                 rate: float, initial_head: float, boundary: str) -> None:
        m = QVT_solverC
        self.links, self.conductance = neighbours(cells), transmissivity * dx / dx
        self.well, self.rate = cell_id(cells // 2, cells // 2, cells), rate
        m.setArraysC(cells * cells, NR_LINKS)
        for i, around in enumerate(self.links):
            held = boundary == "fixed" and len(around) < NR_LINKS
            m.set_C(i, storativity * dx * dx * (FIXED_HEAD_FACTOR if held else 1.0))
            m.set_x(i, initial_head)
            for j, n in enumerate(around):
                m.set_indices(i, j, n)
            if len(around) < NR_LINKS:
                m.set_indices(i, len(around), END_OF_ROW)
        self.old = [initial_head] * (cells * cells)  # the heads the step starts from

    def step(self, dt: float, tol: float, max_sweeps: int) -> tuple[int, float, bool]:
        m = QVT_solverC
        # arrangeMatrix normalises the coefficients in place: write them anew each step.
        for i, around in enumerate(self.links):
            for j in range(len(around)):
                m.set_A(i, j, self.conductance)
        for i, h in enumerate(self.old):
            m.arrangeMatrix(i, dt, h, -self.rate if i == self.well else 0.0)
        sweeps = 0
        while True:  # from the last step's heads, a good first guess
            change = m.GaussSeidel()
            sweeps += 1
            if change < tol or sweeps >= max_sweeps:
                break
        self.old = [m.get_x(i) for i in range(len(self.old))]
        return sweeps, change, change < tol

    def heads(self) -> Sequence[float]:
        return self.old


def network_model(cells: int = 81, dx: float = 10.0, transmissivity: float = 1.0e-3,
                  storativity: float = 1.0e-4, rate: float = 5.0e-3,
                  initial_head: float = 10.0, boundary: str = "fixed") -> tuple[Any, Any]:
    """The same aquifer as a qvt.Network and its flow, from whole arrays.  The ring is
    held by the element model's large capacity, so that the two give the same bits;
    ``net.fixed`` would hold it exactly."""
    import numpy as np
    import qvt

    net = qvt.grid((cells, cells))
    net.K[net.indices >= 0] = transmissivity * dx / dx
    held = ring(cells) if boundary == "fixed" else np.zeros(cells * cells, bool)
    net.C = storativity * dx * dx * np.where(held, FIXED_HEAD_FACTOR, 1.0)
    net.x = initial_head
    flow = np.zeros(net.n_cells)
    flow[cell_id(cells // 2, cells // 2, cells)] = -rate
    return net, flow


class NetworkModel:
    """The aquifer through qvt: one assemble and one solve per step."""

    def __init__(self, omega: float, solver: str, rtol: float, **physics: Any) -> None:
        import numpy as np

        self.net, self.flow = network_model(**physics)
        if solver == "cg" and physics["boundary"] == "fixed":
            # CG's residual is relative to the right-hand side, which the ring's huge
            # capacity would dominate: the ring is held exactly instead.
            self.net.fixed = ring(physics["cells"])
        self.omega, self.solver, self.rtol = omega, solver, rtol
        self.nextafter = np.nextafter

    def step(self, dt: float, tol: float, max_sweeps: int) -> tuple[int, float, bool]:
        self.net.assemble(dt, self.flow)  # H0 defaults to x, where the last step ended
        if self.solver == "cg":
            cg = self.net.solve_cg(rtol=self.rtol, maxiter=max_sweeps)
            if cg.reason == "non-finite":
                raise FloatingPointError(f"the solve turned non-finite after {cg.iterations} iterations")
            return cg.iterations, cg.residual, cg.converged
        # solve() stops at change <= tol, the element loop at change < tol.
        result = self.net.solve(float(self.nextafter(tol, 0.0)), max_sweeps, self.omega)
        return result.sweeps, result.change, result.change < tol

    def heads(self) -> Sequence[float]:
        return self.net.x


@dataclass(frozen=True)
class Simulation:
    rows: list[Comparison]
    heads: list[float]        # at the end of the run
    seconds_per_step: float   # wall time of the stepping
    budget: Any = None        # of the last step (None without qvt)


def simulate(cells: int = 81, dx: float = 10.0, transmissivity: float = 1.0e-3,
             storativity: float = 1.0e-4, rate: float = 5.0e-3, initial_head: float = 10.0,
             end_time: float = 1800.0, steps: int = 48, growth: float = 1.12,
             tol: float = 1.0e-7, max_sweeps: int = 20_000, boundary: str = "fixed",
             distances: Sequence[int] = (1, 2, 4, 8), report_steps: Sequence[int] | None = None,
             log: Callable[[StepLog], None] | None = None, api: str = "element",
             omega: float = 1.0, solver: str = "sweeps", rtol: float = 1e-10) -> Simulation:
    """Pump from the centre cell and compare with Theis at ``distances`` (cells east
    of the well) after ``report_steps`` (1-based; default four in the second half).
    ``api`` is "element" (QVT_solverC) or "network" (qvt, where ``omega`` weights the
    sweeps and ``solver="cg"`` solves each step by CG to ``rtol`` instead)."""
    physics = dict(cells=cells, dx=dx, transmissivity=transmissivity, storativity=storativity,
                   rate=rate, initial_head=initial_head, boundary=boundary)
    model = (NetworkModel(omega, solver, rtol, **physics) if api == "network" else
             ElementModel(cells, dx, transmissivity, storativity, rate, initial_head, boundary))
    wanted = set(default_report_steps(steps) if report_steps is None else report_steps)
    centre = cells // 2
    rows: list[Comparison] = []
    time = stepping = 0.0
    for step, dt in enumerate(time_steps(end_time, steps, growth), start=1):
        time += dt
        before = [float(h) for h in model.heads()] if step == steps else []
        started = clock.perf_counter()
        try:
            sweeps, change, converged = model.step(dt, tol, max_sweeps)
        except FloatingPointError as exc:
            raise FloatingPointError(f"step {step} (t = {time:g} s): {exc}") from None
        stepping += clock.perf_counter() - started
        # A NaN change never counts as larger, so a sweep of NaN heads reports 0.0 and
        # the loop stops as if converged: only the heads themselves tell.
        heads = model.heads()
        bad = next((i for i, h in enumerate(heads) if not math.isfinite(h)), None)
        if bad is not None:
            raise FloatingPointError(f"step {step} (t = {time:g} s): the head of cell {bad} is "
                                     f"{heads[bad]}: the values overflowed or one was not finite")
        if log is not None:
            log(StepLog(step, time, dt, sweeps, change, converged, solver))
        # Not the well cell: its head stands for a whole dx-by-dx block, which matches
        # Theis at about 0.2 dx (Peaceman), not at r = 0 where Theis is infinite.
        if step in wanted:
            for d in distances:
                rows.append(Comparison(time, d * dx,
                                       initial_head - float(heads[cell_id(centre, centre + d, cells)]),
                                       theis_drawdown(d * dx, time, rate, transmissivity, storativity)))
    after = [float(h) for h in model.heads()]
    last = (budget(model.net, boundary) if isinstance(model, NetworkModel)
            else last_step_budget(physics, dt, before, after))
    return Simulation(rows, after, stepping / steps, last)


def run(*args: Any, **kwargs: Any) -> list[Comparison]:
    """simulate(), returning only the comparison rows."""
    return simulate(*args, **kwargs).rows


def budget(net: Any, boundary: str) -> Any:
    """The last step's water budget.  Where large capacities hold the ring, its release
    from storage is what the boundary supplies: the ring is zone 1, the aquifer inside
    it zone 0."""
    if net.fixed.any() or boundary != "fixed":
        return net.budget()
    return net.budget(zones=ring(int(round(net.n_cells ** 0.5)), "int32"))


def last_step_budget(physics: dict[str, Any], dt: float, before: Sequence[float],
                     after: Sequence[float]) -> Any:
    """The budget of an element run's last step, assembled again on the network of the
    same system (None without qvt)."""
    try:
        import numpy as np
        net, flow = network_model(**physics)
    except ImportError:
        return None
    net.x = np.asarray(after)
    net.assemble(dt, flow, H0=np.asarray(before))
    return budget(net, physics["boundary"])


@dataclass(frozen=True)
class Steady:
    rows: list[tuple[float, float, float]]  # (r [m], drawdown [m], Thiem [m]) east of the well
    iterations: int
    residual: float           # 2-norm of rhs - S x [m^3/s]
    initial_residual: float
    converged: bool


def steady_state(cells: int = 81, dx: float = 10.0, transmissivity: float = 1.0e-3,
                 rate: float = 5.0e-3, initial_head: float = 10.0,
                 distances: Sequence[int] = (1, 2, 4, 8), rtol: float = 1e-10) -> Steady:
    """The well pumped for ever: no storage, the ring held exactly (``net.fixed``), one
    solve by CG with multigrid.  Thiem's s(r) = Q/(2 pi T) ln(R/r) is for a circular
    boundary of radius R; the boundary here is a square, so R is matched to the model
    at the first distance and the others test the logarithm."""
    net, flow = network_model(cells=cells, dx=dx, transmissivity=transmissivity, rate=rate,
                              initial_head=initial_head, boundary="noflow")
    net.fixed = ring(cells)
    net.C = 0.0
    net.assemble(1.0, flow)  # without storage the step length drops out
    result = net.solve_cg(rtol=rtol)
    centre = cells // 2
    drawdown = [initial_head - float(net.x[cell_id(centre, centre + d, cells)]) for d in distances]
    slope = rate / (2.0 * math.pi * transmissivity)
    R = distances[0] * dx * math.exp(drawdown[0] / slope)
    rows = [(d * dx, s, slope * math.log(R / (d * dx))) for d, s in zip(distances, drawdown)]
    return Steady(rows, result.iterations, result.residual, result.initial_residual,
                  result.converged)


def print_steady(result: Steady) -> None:
    print(f"steady state by CG with multigrid: {result.iterations} iterations, residual "
          f"{result.residual:.2e} m^3/s (from {result.initial_residual:.2e}), "
          f"{'converged' if result.converged else 'NOT CONVERGED'}")
    print()
    print("Steady drawdown along the row through the well, model vs Thiem "
          "(R matched at the first distance)")
    print(f"{'r [m]':>8} {'model [m]':>11} {'Thiem [m]':>11} {'error':>8}")
    for r, s, thiem in result.rows:
        print(f"{r:8.1f} {s:11.5f} {thiem:11.5f} {(s - thiem) / thiem:8.2%}")


def print_step(entry: StepLog) -> None:
    work = (f"CG iterations = {entry.sweeps:3d}  residual = {entry.change:.2e} m^3/s"
            if entry.solver == "cg" else
            f"sweeps = {entry.sweeps:5d}  max change = {entry.change:.2e} m")
    print(f"step {entry.step:3d}  t = {entry.time:10.2f} s  dt = {entry.dt:9.3f} s  {work}"
          + ("" if entry.converged else "  NOT CONVERGED (raise --max-sweeps)"))


def print_table(rows: Sequence[Comparison], distances: Sequence[float]) -> None:
    shown = [row for row in rows if row.distance in set(distances)]
    print()
    print("Drawdown along the row through the well, model vs Theis")
    print(f"{'time [s]':>10} {'r [m]':>8} {'model [m]':>11} {'Theis [m]':>11} {'rel. error':>11}")
    for row in shown:
        print(f"{row.time:10.2f} {row.distance:8.1f} {row.computed:11.5f} "
              f"{row.analytical:11.5f} {row.rel_error:+11.2%}")
    if shown:
        worst = max(shown, key=lambda row: abs(row.rel_error))
        print(f"largest |relative error|: {abs(worst.rel_error):.2%} "
              f"(r = {worst.distance:.1f} m, t = {worst.time:.2f} s)")


def print_budget(budget: Any) -> None:
    """In m^3/s.  Where the ring is held by large capacities, the aquifer's (zone 0),
    whose inflow from zone 1 is what the ring supplies; where it is held by
    ``net.fixed``, the fixed-heads term is."""
    if budget is None:
        return
    print()
    if hasattr(budget, "zones"):
        print("Water budget of the last step [m^3/s], the aquifer (zone 0) inside "
              "the held ring (zone 1):")
        budget = budget[0]
    else:
        print("Water budget of the last step [m^3/s]:")
    print(budget)


# Beyond the table's distances the figure draws drawdown down to this fraction of the
# largest (one cell from the well at the last time), about what a reader can tell from
# zero; farther out the boundary starts to show.
VISIBLE = 0.05


def plot(rows: Sequence[Comparison], filename: str, transmissivity: float,
         storativity: float, rate: float, *, dx: float | None = None,
         cells: int | None = None, boundary: str | None = None,
         reach: float | None = None) -> bool:
    """Drawdown against log distance, model and Theis, one colour per reported time,
    above the relative error.  Every time is drawn out to ``reach`` (the table's
    farthest distance), and beyond that while its drawdown is at least VISIBLE of
    the largest.  False (with a message) without matplotlib."""
    try:
        importlib.import_module("matplotlib").use("Agg")  # a file; no display needed
    except ImportError:
        print("--plot needs matplotlib (pip install matplotlib); no figure written", file=sys.stderr)
        return False
    plt = importlib.import_module("matplotlib.pyplot")

    sign = 1.0 if rate > 0.0 else -1.0  # an injection's rise is drawn as a drawdown is
    times = sorted({row.time for row in rows})
    r_min = min(row.distance for row in rows)
    threshold = VISIBLE * sign * min((row for row in rows if row.time == times[-1]),
                                     key=lambda row: row.distance).analytical
    within = r_min if reach is None else reach
    drawn = [row for row in rows if row.distance <= within or sign * row.analytical >= threshold]
    r_max = max(row.distance for row in drawn)

    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(7.0, 7.0),
                                      gridspec_kw={"height_ratios": [3, 2]})
    for k, t in enumerate(times):
        shown = sorted((row for row in drawn if row.time == t), key=lambda row: row.distance)
        dense = [r_min * (shown[-1].distance / r_min) ** (n / 200) for n in range(201)]
        colour = f"C{k % 10}"
        top.plot(dense, [sign * theis_drawdown(r, t, rate, transmissivity, storativity)
                         for r in dense], "-", color=colour, linewidth=1.2, label=f"t = {t:.0f} s")
        top.plot([row.distance for row in shown], [sign * row.computed for row in shown], "o",
                 color=colour, markersize=3.5, markerfacecolor="none")
        bottom.plot([row.distance for row in shown], [100.0 * row.rel_error for row in shown],
                    "o-", color=colour, markersize=3, linewidth=0.8)
    top.plot([], [], "o", color="0.3", markersize=3.5, markerfacecolor="none",
             label="model (cell centres)")
    top.plot([], [], "-", color="0.3", linewidth=1.2, label="Theis (1935)")
    notes = [f"{cells} x {cells} cells of {dx:g} m"] if dx is not None and cells is not None else []
    if boundary is not None:
        notes.append({"fixed": "outer ring held at the initial head",
                      "noflow": "outer ring closed (no flow)"}[boundary])
    title = (f"{'Pumping' if sign > 0.0 else 'Injection'} well in a confined aquifer: model vs "
             f"Theis\nT = {transmissivity:g} m²/s,  S = {storativity:g},  Q = {rate:g} m³/s")
    top.set_title(title + ("\n" + ", ".join(notes) if notes else ""), fontsize=10)
    top.set_ylabel("drawdown s [m]" if sign > 0.0 else "head rise -s [m]")
    top.set_ylim(bottom=0.0)
    top.legend(fontsize=8, loc="upper right")
    top.set_xscale("log")
    bottom.axhline(0.0, color="0.5", linewidth=0.8)
    bottom.set_ylabel("relative error [%]\n(model - Theis) / Theis")
    distance_axis(bottom, r_min / 1.15, r_max * 1.15)
    for ax in (top, bottom):
        ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(filename, dpi=120)
    plt.close(fig)
    print(f"figure written to {filename}")
    return True


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    """The arguments, checked together before any work starts: every refusal is one
    line from the parser and exit status 2."""
    p = argparse.ArgumentParser(description="Transient drawdown around a pumping well "
                                "(Theis problem) solved with QVT_solverC.",
                                formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    add_model_arguments(p, cells=81, end_time=1800.0, steps=48)
    add_sweep_arguments(p)
    p.add_argument("--plot", metavar="FILE.png",
                   help="draw drawdown and error against distance (needs matplotlib)")
    p.add_argument("--api", choices=("element", "network"), default="element",
                   help="element: QVT_solverC's functions; network: a qvt.Network")
    p.add_argument("--omega", type=number(lambda v: 0.0 < v < 2.0, "a number in (0, 2)"),
                   default=1.0, help="over-relaxation weight of the sweeps (--api network)")
    p.add_argument("--solver", choices=("sweeps", "cg"), default="sweeps",
                   help="sweeps: Gauss-Seidel to --tol; cg: conjugate gradients with "
                        "multigrid to --rtol (through qvt.Network)")
    p.add_argument("--rtol", type=positive, default=1e-10,
                   help="relative residual at which CG stops (--solver cg, --steady)")
    p.add_argument("--steady", action="store_true",
                   help="solve the steady state once (no storage, outer ring fixed) by CG "
                        "with multigrid and compare it with Thiem")
    args = p.parse_args(argv)
    if args.solver == "cg" or args.steady:
        if args.omega != 1.0:
            p.error("--omega weights the sweeps; CG has none")
        args.api = "network"
    if args.steady and (args.plot or args.boundary != "fixed"):
        p.error("--steady holds the outer ring fixed and prints a table; leave out --plot and --boundary")
    if args.omega != 1.0 and args.api != "network":
        p.error("--omega needs --api network: QVT_solverC sweeps without over-relaxation")
    if args.api == "network":
        try:
            importlib.import_module("qvt")
        except ImportError as exc:
            p.error(f"{'--steady' if args.steady else '--solver cg' if args.solver == 'cg' else '--api network'}"
                    f" needs the qvt package ({exc}): pip install .")
    check_sweeps(p, args, args.cells)
    problem = check_plot_file(args.plot) if args.plot else None
    if problem is not None:
        p.error(problem)
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    distances = sorted(set(args.distances))
    if args.steady:
        print_steady(steady_state(args.cells, args.dx, args.transmissivity, args.rate,
                                  args.initial_head, distances, args.rtol))
        return 0
    unconverged: list[int] = []

    def log(entry: StepLog) -> None:
        if not entry.converged:
            unconverged.append(entry.step)
        if not args.quiet:
            print_step(entry)

    try:
        result = simulate(**model_options(args), log=log, api=args.api, omega=args.omega,
                          solver=args.solver, rtol=args.rtol,
                          # the figure compares every cell along the row, the table its distances
                          distances=range(1, args.cells // 2) if args.plot else distances)
    except FloatingPointError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    if unconverged:
        print(f"warning: {len(unconverged)} step(s) stopped at --max-sweeps {args.max_sweeps} "
              f"before the change fell below --tol (first: step {unconverged[0]})", file=sys.stderr)
    print_table(result.rows, [d * args.dx for d in distances])
    print_budget(result.budget)
    print()
    print(f"wall time per step: {result.seconds_per_step * 1e3:.2f} ms ("
          + ("qvt.Network" if args.api == "network" else "QVT_solverC element functions") + ")")
    if args.plot:
        plot(result.rows, args.plot, args.transmissivity, args.storativity, args.rate,
             dx=args.dx, cells=args.cells, boundary=args.boundary, reach=max(distances) * args.dx)
    return 0


if __name__ == "__main__":
    sys.exit(main())
