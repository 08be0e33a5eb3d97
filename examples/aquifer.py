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
    point sink spread over one cell makes the model 1 to 1.5 % high at one
    cell's distance, under 1 % at two.  Halving dx together with taking
    sqrt(growth) and twice the steps roughly halves the errors;
    ``--refinement`` runs that study and prints its table.

Units are SI (metres, seconds); any consistent set works.  The defaults
(T = 1e-3 m^2/s, S = 1e-4, Q = 5 L/s, 81 x 81 cells of 10 m, 30 minutes of
pumping in 48 steps growing by 12 % each) give errors below 3 %.

Usage::

    python examples/aquifer.py                      # defaults, about a second
    python examples/aquifer.py --cells 41 --steps 25
    python examples/aquifer.py --plot drawdown.png  # needs matplotlib
    python examples/aquifer.py --refinement         # the refinement study
    python examples/aquifer.py --api network        # through qvt.Network, timed
    python examples/aquifer.py --solver cg          # qvt.Network, CG with multigrid each step
    python examples/aquifer.py --steady             # the steady state, against Thiem
"""

from __future__ import annotations

import argparse
import importlib
import math
import os
import sys
import time as clock
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import QVT_solverC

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
    """Edge neighbours of every cell of the grid, in ascending cell order
    (south, west, east, north), the order qvt.grid gives them too."""
    links: list[list[int]] = []
    for row in range(cells):
        for col in range(cells):
            around = []
            if row > 0:
                around.append(cell_id(row - 1, col, cells))
            if col > 0:
                around.append(cell_id(row, col - 1, cells))
            if col < cells - 1:
                around.append(cell_id(row, col + 1, cells))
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
    solver: str = "sweeps"  # "cg": sweeps counts CG iterations, change is the residual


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


class ElementModel:
    """The aquifer through QVT_solverC's eight functions, one call per value."""

    def __init__(self, cells: int, capacity: float, conductance: float,
                 initial_head: float, boundary: str, well: int, rate: float):
        self.cells, self.well, self.rate = cells, well, rate
        self.conductance = conductance
        self.links = neighbours(cells)
        nr_cells = cells * cells
        m = QVT_solverC
        # --- once per network: sizes, capacities, initial heads, topology ---
        m.setArraysC(nr_cells, NR_LINKS)
        for row in range(cells):
            for col in range(cells):
                i = cell_id(row, col, cells)
                on_edge = row in (0, cells - 1) or col in (0, cells - 1)
                if boundary == "fixed" and on_edge:
                    m.set_C(i, capacity * FIXED_HEAD_FACTOR)
                else:
                    m.set_C(i, capacity)
                m.set_x(i, initial_head)
        for i, around in enumerate(self.links):
            for j, n in enumerate(around):
                m.set_indices(i, j, n)
            if len(around) < NR_LINKS:
                m.set_indices(i, len(around), END_OF_ROW)
        # Heads at the start of a step: the "old" level of the storage term.
        self.old = [initial_head] * nr_cells

    def step(self, dt: float, tol: float, max_sweeps: int) -> tuple[int, float]:
        m = QVT_solverC
        # arrangeMatrix normalises the link coefficients in place, so the raw
        # conductances have to be written again before every assembly.
        for i, around in enumerate(self.links):
            for j in range(len(around)):
                m.set_A(i, j, self.conductance)
        for i in range(len(self.old)):
            flow = -self.rate if i == self.well else 0.0
            m.arrangeMatrix(i, dt, self.old[i], flow)

        # Sweep until a sweep changes no head by more than tol.  Gauss-Seidel
        # starts from the previous step's heads, a good first guess.  When
        # convergence is slow (long steps, fine grids) the remaining error can
        # be many times the last change, so keep tol well below the accuracy
        # wanted.
        sweeps = 0
        while True:
            change = m.GaussSeidel()
            sweeps += 1
            if change < tol or sweeps >= max_sweeps:
                break
        self.old = [m.get_x(i) for i in range(len(self.old))]
        return sweeps, change

    def heads(self) -> Sequence[float]:
        return self.old


def network_model(cells: int = 81, dx: float = 10.0,
                  transmissivity: float = 1.0e-3, storativity: float = 1.0e-4,
                  rate: float = 5.0e-3, initial_head: float = 10.0,
                  boundary: str = "fixed") -> tuple[Any, Any]:
    """The aquifer as a qvt.Network and its flow per cell, built with whole
    arrays.  The boundary ring is held by the same large capacity as in the
    element model, so that both give the same bits; ``net.fixed`` would hold
    it exactly instead."""
    import numpy as np
    import qvt

    net = qvt.grid((cells, cells))
    net.K[net.indices >= 0] = transmissivity * dx / dx
    capacity = np.full((cells, cells), storativity * dx * dx)
    if boundary == "fixed":
        capacity[[0, -1], :] *= FIXED_HEAD_FACTOR
        capacity[1:-1, [0, -1]] *= FIXED_HEAD_FACTOR
    net.C = capacity.ravel()
    net.x = initial_head
    flow = np.zeros(net.n_cells)
    flow[cell_id(cells // 2, cells // 2, cells)] = -rate
    return net, flow


class NetworkModel:
    """The aquifer through qvt: whole arrays, one call per step, solved by
    sweeps or (``solver="cg"``) by conjugate gradients with multigrid."""

    def __init__(self, omega: float, solver: str = "sweeps", rtol: float = 1e-10, **model: Any):
        import numpy as np

        self.net, self.flow = network_model(**model)
        if solver == "cg" and model.get("boundary", "fixed") == "fixed":
            # CG stops on the residual relative to the right-hand side, which the
            # ring's huge capacity would dominate: the ring is held exactly instead.
            cells = model.get("cells", 81)
            ring = np.zeros((cells, cells), dtype=bool)
            ring[[0, -1], :] = ring[:, [0, -1]] = True
            self.net.fixed = ring.ravel()
        self.omega = omega
        self.solver, self.rtol = solver, rtol
        self.cells, self.boundary = model.get("cells", 81), model.get("boundary", "fixed")
        self.converged = True
        self.nextafter = np.nextafter

    def step(self, dt: float, tol: float, max_sweeps: int) -> tuple[int, float]:
        # H0 defaults to x, the heads the previous step ended with; K is only
        # read, so it is set once for the whole run.
        self.net.assemble(dt, self.flow)
        if self.solver == "cg":
            # The steps grow, so every step recomputes the multigrid values;
            # the aggregates are built once, in the first step.
            cg = self.net.solve_cg(rtol=self.rtol, maxiter=max_sweeps)
            if cg.reason == "non-finite":
                raise FloatingPointError(f"the solve turned non-finite after {cg.iterations} iterations")
            self.converged = cg.converged
            return cg.iterations, cg.residual
        # solve() stops at change <= tol, the element loop at change < tol.
        result = self.net.solve(float(self.nextafter(tol, 0.0)), max_sweeps, self.omega)
        return result.sweeps, result.change

    def heads(self) -> Sequence[float]:
        return self.net.x

    def budget(self) -> Any:
        """The last step's budget on the network just solved: with the ring held by
        ``net.fixed`` (CG) its supply is the fixed-heads term, with the ring held by
        large capacities (sweeps) the inflow from zone 1."""
        if self.net.fixed.any() or self.boundary != "fixed":
            return self.net.budget()
        return self.net.budget(zones=ring_zones(self.cells))


@dataclass(frozen=True)
class Simulation:
    """What one run produced."""

    rows: list[Comparison]
    heads: list[float]        # at the end of the run
    seconds_per_step: float   # wall time of the stepping, per step
    budget: Any = None        # qvt budget of the last step (None without qvt)


def simulate(cells: int = 81,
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
             log: Callable[[StepLog], None] | None = None,
             api: str = "element",
             omega: float = 1.0,
             solver: str = "sweeps",
             rtol: float = 1e-10) -> Simulation:
    """Simulate pumping from the centre cell and compare with Theis.

    ``distances`` are in cells along the grid row through the well (east of
    it); ``report_steps`` are 1-based step numbers (default: four steps in the
    second half of the run).  ``log`` is called after every step.  ``api``
    is "element" (QVT_solverC) or "network" (qvt, where ``omega`` other than
    1 over-relaxes the sweeps); ``solver="cg"`` (network only) solves each
    step by CG with multigrid to the relative residual ``rtol`` instead.
    """
    if cells < 3 or cells % 2 == 0:
        raise ValueError("cells must be odd and >= 3 so that a centre cell exists")
    if boundary not in ("fixed", "noflow"):
        raise ValueError("boundary must be 'fixed' or 'noflow'")
    if api not in ("element", "network"):
        raise ValueError("api must be 'element' or 'network'")
    if api == "element" and omega != 1.0:
        raise ValueError("over-relaxation needs api='network'")
    if solver not in ("sweeps", "cg"):
        raise ValueError("solver must be 'sweeps' or 'cg'")
    if solver == "cg" and api != "network":
        raise ValueError("solver='cg' needs api='network'")
    centre = cells // 2
    for d in distances:
        if not 1 <= d <= centre - 1:
            raise ValueError(f"distance {d} cells is outside 1..{centre - 1}")
    if report_steps is None:
        report_steps = default_report_steps(steps)
    wanted = set(report_steps)

    well = cell_id(centre, centre, cells)
    physics = dict(cells=cells, dx=dx, transmissivity=transmissivity,
                   storativity=storativity, rate=rate,
                   initial_head=initial_head, boundary=boundary)
    model: ElementModel | NetworkModel
    if api == "network":
        model = NetworkModel(omega, solver, rtol, **physics)
    else:
        # Conductance of a link between two square cells: T times the width
        # of the shared face over the distance between the centres.
        model = ElementModel(cells, storativity * dx * dx, transmissivity * dx / dx,
                             initial_head, boundary, well, rate)

    results: list[Comparison] = []
    time = 0.0
    stepping = 0.0
    before: list[float] = []
    for step, dt in enumerate(time_steps(end_time, steps, growth), start=1):
        time += dt
        if step == steps:
            before = [float(h) for h in model.heads()]
        started = clock.perf_counter()
        try:
            sweeps, change = model.step(dt, tol, max_sweeps)
        except FloatingPointError as exc:
            raise FloatingPointError(f"step {step} (t = {time:g} s): {exc}") from None
        stepping += clock.perf_counter() - started

        # A NaN head makes its own change NaN, which never counts as larger,
        # so the sweep reports 0.0 for it and the loop above stops as if it
        # had converged; an overflow to inf ends the same way a sweep later.
        # Only the heads themselves tell.
        old = model.heads()
        if not all(map(math.isfinite, old)):
            bad = next(i for i, h in enumerate(old) if not math.isfinite(h))
            raise FloatingPointError(
                f"step {step} (t = {time:g} s): the head of cell {bad} is "
                f"{old[bad]}: the values overflowed or one was not finite")
        if log is not None:
            if solver == "cg" and isinstance(model, NetworkModel):
                log(StepLog(step, time, dt, sweeps, change, model.converged, "cg"))
            else:
                log(StepLog(step, time, dt, sweeps, change, change < tol))

        # The well cell itself is left out: its head stands for a whole
        # dx-by-dx block and matches Theis only at an equivalent radius of
        # about 0.2 dx (Peaceman), not at r = 0 where Theis is infinite.
        if step in wanted:
            for d in distances:
                head = float(old[cell_id(centre, centre + d, cells)])
                r = d * dx
                results.append(Comparison(
                    time=time,
                    distance=r,
                    computed=initial_head - head,
                    analytical=theis_drawdown(r, time, rate, transmissivity,
                                              storativity)))
    heads = [float(h) for h in model.heads()]
    if isinstance(model, NetworkModel):
        budget = model.budget()
    else:
        budget = last_step_budget(physics, dt, before, heads)
    return Simulation(results, heads, stepping / steps, budget)


def ring_zones(cells: int) -> Any:
    """Zone 1 for the outer ring of cells, zone 0 for the aquifer inside it."""
    import numpy as np

    ring = np.zeros((cells, cells), dtype=np.int32)
    ring[[0, -1], :] = ring[:, [0, -1]] = 1
    return ring.ravel()


def last_step_budget(physics: dict[str, Any], dt: float, before: Sequence[float],
                     after: Sequence[float]) -> Any:
    """The water budget of an element run's step from its start and end heads,
    through qvt (None where qvt is not installed).  The step is assembled again on
    the network of the same system, the ring held by large capacities, so the
    ring's release from storage is what the boundary supplies: the ring is zone 1,
    the aquifer inside it zone 0."""
    try:
        import numpy as np
    except ImportError:
        return None
    net, flow = network_model(**physics)
    net.x = np.asarray(after)
    net.assemble(dt, flow, H0=np.asarray(before))
    if physics["boundary"] != "fixed":
        return net.budget()
    return net.budget(zones=ring_zones(physics["cells"]))


@dataclass(frozen=True)
class Steady:
    """The steady state around the well and what its solve did."""

    rows: list[tuple[float, float, float]]  # (r [m], drawdown [m], Thiem [m]) east of the well
    iterations: int
    residual: float           # 2-norm of rhs - S x [m^3/s]
    initial_residual: float
    converged: bool
    heads: list[float]


def steady_state(cells: int = 81, dx: float = 10.0, transmissivity: float = 1.0e-3,
                 rate: float = 5.0e-3, initial_head: float = 10.0,
                 distances: Sequence[int] = (1, 2, 4, 8), rtol: float = 1e-10) -> Steady:
    """The well pumped for ever: no storage (C = 0) and the outer ring of cells held
    at the initial head exactly (``net.fixed``), one solve by CG with multigrid.

    Thiem's solution for a circular boundary of radius R is s(r) = Q/(2 pi T)
    ln(R/r); the boundary here is a square, so R is taken as the one that matches
    the model at the first distance, and the other distances test the logarithm.
    """
    import numpy as np

    net, flow = network_model(cells=cells, dx=dx, transmissivity=transmissivity, rate=rate,
                              initial_head=initial_head, boundary="noflow")
    ring = np.zeros((cells, cells), dtype=bool)
    ring[[0, -1], :] = ring[:, [0, -1]] = True
    net.fixed = ring.ravel()
    net.C = 0.0
    net.assemble(1.0, flow)  # any dt: without storage the step length drops out
    result = net.solve_cg(rtol=rtol)
    centre = cells // 2
    drawdown = [initial_head - float(net.x[cell_id(centre, centre + d, cells)]) for d in distances]
    slope = rate / (2.0 * math.pi * transmissivity)
    R = distances[0] * dx * math.exp(drawdown[0] / slope)
    rows = [(d * dx, s, slope * math.log(R / (d * dx))) for d, s in zip(distances, drawdown)]
    return Steady(rows, result.iterations, result.residual, result.initial_residual, result.converged,
                  [float(h) for h in net.x])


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


def run(*args: Any, **kwargs: Any) -> list[Comparison]:
    """simulate(), returning only the comparison rows."""
    return simulate(*args, **kwargs).rows


# --------------------------------------------------------------------------
# The refinement study
# --------------------------------------------------------------------------
@dataclass(frozen=True)
class Level:
    """One run of the refinement study."""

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
        """The comparison with the largest |relative error|, over all rows
        or at one distance."""
        rows = [row for row in self.rows
                if distance is None or row.distance == distance]
        return max(rows, key=lambda row: abs(row.rel_error))


def refined(level: int, cells: int, dx: float, steps: int, growth: float,
            tol: float) -> tuple[int, float, int, float, float]:
    """Cells, dx, steps, growth and tol of a refinement level; level 0 is
    the run given.

    Each level halves dx over the same square (the boundary ring stays
    where it was), takes sqrt(growth) for twice the steps, so that every
    second step ends when a step of the level before did, and divides tol
    by 10: Gauss-Seidel converges more slowly on the finer grid, and its
    remaining error has to stay well below the halved discretisation error.
    """
    f = 2 ** level
    return ((cells - 1) * f + 1, dx / f, steps * f, growth ** (1.0 / f),
            tol / 10.0 ** level)


def refinement_study(levels: int, cells: int = 81, dx: float = 10.0,
                     steps: int = 48, growth: float = 1.12, tol: float = 1.0e-7,
                     distances: Sequence[int] = (1, 2, 4, 8),
                     progress: Callable[[str], None] | None = None,
                     **physics: Any) -> list[Level]:
    """Run ``levels`` levels of refinement, comparing each with Theis at the
    same distances (given in cells of level 0) and the same times (the
    default report steps of level 0).  ``physics`` goes to run() as is."""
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
        rows = run(cells=n, dx=h, steps=k, growth=g, tol=t,
                   distances=[d * f for d in distances],
                   report_steps=[s * f for s in report], log=logs.append,
                   **physics)
        out.append(Level(level, n, h, k, g, t, tuple(rows),
                         sum(e.sweeps for e in logs),
                         sum(not e.converged for e in logs),
                         clock.perf_counter() - started))
        if progress is not None:
            progress(f"level {level}: done in {out[-1].seconds:.1f} s, "
                     f"{out[-1].sweeps} sweeps")
    return out


# --------------------------------------------------------------------------
# Output
# --------------------------------------------------------------------------
def print_step(entry: StepLog) -> None:
    note = "" if entry.converged else "  NOT CONVERGED (raise --max-sweeps)"
    if entry.solver == "cg":
        print(f"step {entry.step:3d}  t = {entry.time:10.2f} s  "
              f"dt = {entry.dt:9.3f} s  CG iterations = {entry.sweeps:3d}  "
              f"residual = {entry.change:.2e} m^3/s{note}")
        return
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


def print_budget(budget: Any) -> None:
    """The last step's water budget in m^3/s; for a ring held by large capacities,
    the aquifer's (zone 0), whose inflow from zone 1 is what the ring supplies; for
    a ring held by ``net.fixed``, the fixed-heads term is."""
    if budget is None:
        return
    print()
    if hasattr(budget, "zones"):
        print("Water budget of the last step [m^3/s], the aquifer (zone 0) inside "
              "the held ring (zone 1):")
        print(budget[0])
    else:
        print("Water budget of the last step [m^3/s]:")
        print(budget)


def print_refinement(levels: Sequence[Level]) -> None:
    """The study as a table: per level the largest |relative error| over
    the compared times at each distance, over everything, and how many
    times smaller that is than on the level before."""
    first = levels[0]
    distances = sorted({row.distance for row in first.rows})
    times = sorted({row.time for row in first.rows})
    print()
    print("Refinement: each level halves dx, takes the square root of the "
          "growth for twice")
    print("the steps and divides the tolerance by 10; largest |relative "
          "error| against Theis")
    print(f"at each distance over t = "
          + ", ".join(f"{t:.0f}" for t in times) + " s")
    head = (f"{'level':>5} {'cells':>9} {'dx [m]':>7} {'steps':>5} "
            f"{'growth':>8} {'tol':>7}"
            + "".join(f" {f'r = {r:g} m':>9}" for r in distances)
            + f" {'largest':>8} {'ratio':>6}")
    print(head)
    previous: float | None = None
    for lev in levels:
        worst = abs(lev.largest().rel_error)
        ratio = "" if previous is None else f"{previous / worst:.2f}"
        line = (f"{lev.level:>5} {f'{lev.cells}x{lev.cells}':>9} {lev.dx:>7g} "
                f"{lev.steps:>5} {lev.growth:>8.5f} {lev.tol:>7.0e}"
                + "".join(f" {abs(lev.largest(r).rel_error):>9.2%}"
                          for r in distances)
                + f" {worst:>8.2%} {ratio:>6}")
        print(line.rstrip())
        previous = worst
    if any(lev.unconverged for lev in levels):
        print("warning: some steps stopped at --max-sweeps before the change "
              "fell below the tolerance", file=sys.stderr)


# Beyond the table's distances the figure shows drawdown down to this
# fraction of the largest one (at one cell from the well at the last time),
# about what a reader can tell from zero on its axis.  Farther out the
# relative error of ever smaller numbers says little, and the boundary ring
# starts to show.  Within the table's distances every point is drawn, so that
# the largest error the table prints is in the figure too.
VISIBLE = 0.05


def _distance_ticks(low: float, high: float) -> list[float]:
    """1-2-5 ticks between low and high, so that a log axis spanning
    little more than a decade still reads in plain numbers."""
    ticks = []
    decade = 10.0 ** math.floor(math.log10(low))
    while decade <= high:
        ticks += [m * decade for m in (1.0, 2.0, 5.0) if low <= m * decade <= high]
        decade *= 10.0
    return ticks


def plot(rows: Sequence[Comparison], filename: str, transmissivity: float,
         storativity: float, rate: float, *, dx: float | None = None,
         cells: int | None = None, boundary: str | None = None,
         reach: float | None = None) -> bool:
    """Distance-drawdown plot (drawdown against log distance) of model and
    Theis, one colour per reported time, above the relative error against
    distance.  Every time is drawn out to ``reach`` (the farthest distance of
    the table printed beside it), and beyond that as far as its drawdown is at
    least VISIBLE of the largest.  Returns False (with a message) if matplotlib
    is not installed."""
    try:
        matplotlib = importlib.import_module("matplotlib")
    except ImportError:
        print("--plot needs matplotlib (pip install matplotlib); no figure "
              "written", file=sys.stderr)
        return False
    matplotlib.use("Agg")  # write a file; no display needed
    plt = importlib.import_module("matplotlib.pyplot")
    line2d = importlib.import_module("matplotlib.lines").Line2D

    # An injection well (negative rate) raises the heads: its rise is drawn the way
    # a pumping well's drawdown is.
    sign = 1.0 if rate > 0.0 else -1.0
    times = sorted({row.time for row in rows})
    r_min = min(row.distance for row in rows)
    last = [row for row in rows if row.time == times[-1]]
    nearest = min(last, key=lambda row: row.distance)
    threshold = VISIBLE * sign * nearest.analytical
    within = r_min if reach is None else reach

    def drawn(row: Comparison) -> bool:
        return row.distance <= within or sign * row.analytical >= threshold

    r_max = max(row.distance for row in rows if drawn(row))

    fig, (top, bottom) = plt.subplots(
        2, 1, sharex=True, figsize=(7.0, 7.0),
        gridspec_kw={"height_ratios": [3, 2]})
    handles = []
    for k, t in enumerate(times):
        colour = f"C{k % 10}"
        shown = sorted((row for row in rows if row.time == t and drawn(row)),
                       key=lambda row: row.distance)
        if not shown:
            continue
        far = shown[-1].distance
        dense = [r_min * (far / r_min) ** (n / 200) for n in range(201)]
        top.plot(dense, [sign * theis_drawdown(r, t, rate, transmissivity,
                                               storativity) for r in dense],
                 "-", color=colour, linewidth=1.2)
        top.plot([row.distance for row in shown],
                 [sign * row.computed for row in shown], "o", color=colour,
                 markersize=3.5, markerfacecolor="none")
        bottom.plot([row.distance for row in shown],
                    [100.0 * row.rel_error for row in shown], "o-",
                    color=colour, markersize=3, linewidth=0.8)
        handles.append(line2d([], [], color=colour, linewidth=1.2,
                              label=f"t = {t:.0f} s"))
    handles.append(line2d([], [], color="0.3", marker="o", linestyle="none",
                          markersize=3.5, markerfacecolor="none",
                          label="model (cell centres)"))
    handles.append(line2d([], [], color="0.3", linewidth=1.2,
                          label="Theis (1935)"))

    top.set_xscale("log")
    top.set_ylabel("drawdown s [m]" if sign > 0.0 else "head rise -s [m]")
    top.set_ylim(bottom=0.0)
    top.grid(True, which="both", alpha=0.3)
    top.legend(handles=handles, fontsize=8, loc="upper right")
    grid_note = []
    if dx is not None and cells is not None:
        grid_note.append(f"{cells} x {cells} cells of {dx:g} m")
    if boundary is not None:
        grid_note.append({"fixed": "outer ring held at the initial head",
                          "noflow": "outer ring closed (no flow)"}[boundary])
    well = "Pumping" if sign > 0.0 else "Injection"
    title = (f"{well} well in a confined aquifer: model vs Theis\n"
             f"T = {transmissivity:g} m²/s,  S = {storativity:g},  Q = {rate:g} m³/s")
    if grid_note:
        title += "\n" + ", ".join(grid_note)
    top.set_title(title, fontsize=10)

    bottom.axhline(0.0, color="0.5", linewidth=0.8)
    bottom.set_xscale("log")
    bottom.set_xlabel("distance from the well r [m]")
    bottom.set_ylabel("relative error [%]\n(model - Theis) / Theis")
    bottom.grid(True, which="both", alpha=0.3)
    bottom.set_xlim(r_min / 1.15, r_max * 1.15)
    bottom.set_xticks(_distance_ticks(r_min / 1.15, r_max * 1.15))
    bottom.xaxis.set_major_formatter(
        importlib.import_module("matplotlib.ticker").FormatStrFormatter("%g"))
    bottom.xaxis.set_minor_formatter(
        importlib.import_module("matplotlib.ticker").NullFormatter())

    fig.tight_layout()
    fig.savefig(filename, dpi=120)
    plt.close(fig)
    print(f"figure written to {filename}")
    return True


# --------------------------------------------------------------------------
# The command line
# --------------------------------------------------------------------------
# Peak memory of a run grows by about 390 bytes per cell on 64-bit CPython
# 3.8 to 3.13 (measured with ru_maxrss on grids of 200 to 800 cells a side):
# the module's arrays and the example's neighbour and head lists.
BYTES_PER_CELL = 400
# The module's limit on link slots (cells times slots per cell).
MAX_SLOTS = 2**31 - 1


def _number(test: Callable[[float], bool], wanted: str) -> Callable[[str], float]:
    def convert(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"expected {wanted}, got {text!r}") from None
        if not (math.isfinite(value) and test(value)):
            raise argparse.ArgumentTypeError(f"expected {wanted}, got {text!r}")
        return value
    return convert


def _whole(test: Callable[[int], bool], wanted: str) -> Callable[[str], int]:
    def convert(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"expected {wanted}, got {text!r}") from None
        if not test(value):
            raise argparse.ArgumentTypeError(f"expected {wanted}, got {text!r}")
        return value
    return convert


positive = _number(lambda v: v > 0.0, "a finite number > 0")
finite = _number(lambda v: True, "a finite number")
at_least_one = _number(lambda v: v >= 1.0, "a finite number >= 1")
# A negative rate is an injection well; zero would leave nothing to compare.
nonzero = _number(lambda v: v != 0.0, "a finite number other than 0")
count = _whole(lambda v: v >= 1, "a whole number >= 1")
odd_cells = _whole(lambda v: v >= 5 and v % 2 == 1, "an odd whole number >= 5")
levels = _whole(lambda v: v >= 1, "a whole number of levels >= 1")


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


def check_plot_file(filename: str) -> str | None:
    """Why the figure could not be written to filename, or None.  Checked
    before the run, so that a typo costs no simulation."""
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
                + ", ".join("." + f for f in formats)
                + " (the formats matplotlib writes)")
    return None


def memory_needed(args: argparse.Namespace) -> tuple[int, int]:
    """Cells per side of the largest grid run and the bytes it needs."""
    side = refined(max(args.refinement or 1, 1) - 1, args.cells, args.dx,
                   args.steps, args.growth, args.tol)[0]
    return side, BYTES_PER_CELL * side * side


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        description="Transient drawdown around a pumping well (Theis problem) "
                    "solved with QVT_solverC.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--cells", type=odd_cells, default=81,
                   help="cells per side of the square grid (odd)")
    p.add_argument("--dx", type=positive, default=10.0, help="cell size [m]")
    p.add_argument("--transmissivity", "-T", type=positive, default=1.0e-3,
                   help="transmissivity T [m^2/s]")
    p.add_argument("--storativity", "-S", type=positive, default=1.0e-4,
                   help="storativity S [-]")
    p.add_argument("--rate", "-Q", type=nonzero, default=5.0e-3,
                   help="pumping rate Q [m^3/s], a withdrawal (negative: an "
                        "injection)")
    p.add_argument("--initial-head", type=finite, default=10.0,
                   help="initial (undisturbed) head [m]")
    p.add_argument("--end-time", type=positive, default=1800.0,
                   help="pumping time simulated [s]")
    p.add_argument("--steps", type=count, default=48, help="number of time steps")
    p.add_argument("--growth", type=at_least_one, default=1.12,
                   help="factor by which each step is longer than the last")
    p.add_argument("--tol", type=positive, default=1.0e-7,
                   help="stop sweeping when no head changes by more [m]")
    p.add_argument("--max-sweeps", type=count, default=20_000,
                   help="give up a step after this many sweeps")
    p.add_argument("--boundary", choices=("fixed", "noflow"), default="fixed",
                   help="far boundary: held at the initial head, or closed")
    p.add_argument("--distances", type=count, nargs="+", default=[1, 2, 4, 8],
                   help="distances from the well, in cells, for the table")
    p.add_argument("--quiet", action="store_true",
                   help="no progress line per step")
    p.add_argument("--plot", metavar="FILE.png",
                   help="draw drawdown and error against distance (needs "
                        "matplotlib)")
    p.add_argument("--api", choices=("element", "network"), default="element",
                   help="element: QVT_solverC's functions; network: a "
                        "qvt.Network, compared with an element run")
    p.add_argument("--omega", type=_number(lambda v: 0.0 < v < 2.0, "a number in (0, 2)"),
                   default=1.0,
                   help="over-relaxation weight of the sweeps (--api network)")
    p.add_argument("--solver", choices=("sweeps", "cg"), default="sweeps",
                   help="sweeps: Gauss-Seidel to --tol; cg: conjugate gradients with "
                        "multigrid to --rtol (runs through qvt.Network, as --api network)")
    p.add_argument("--rtol", type=positive, default=1e-10,
                   help="relative residual at which CG stops (--solver cg, --steady)")
    p.add_argument("--steady", action="store_true",
                   help="solve the steady state once (no storage, outer ring fixed) by "
                        "CG with multigrid and compare it with Thiem")
    p.add_argument("--refinement", type=levels, nargs="?", const=3,
                   metavar="LEVELS",
                   help="run the refinement study over LEVELS levels (3 if "
                        "not given), each halving --dx, and print its table")
    return p


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    """The arguments, checked together before any work starts: every
    refusal is one line from the parser and exit status 2."""
    p = build_parser()
    args = p.parse_args(argv)
    half = args.cells // 2
    if any(not 1 <= d <= half - 1 for d in args.distances):
        p.error(f"--distances must lie in 1..{half - 1} for {args.cells} cells")
    if args.solver == "cg" or args.steady:
        if args.omega != 1.0:
            p.error("--omega weights the sweeps; CG has none")
        if args.refinement is not None:
            p.error("--refinement runs through QVT_solverC's sweeps; leave out --solver cg and --steady")
        args.api = "network"
    if args.steady and (args.plot or args.boundary != "fixed"):
        p.error("--steady holds the outer ring fixed and prints a table; leave out --plot and --boundary")
    if args.omega != 1.0 and args.api != "network":
        p.error("--omega needs --api network: QVT_solverC sweeps without "
                "over-relaxation")
    if args.api == "network":
        try:
            importlib.import_module("qvt")
        except ImportError as exc:
            what = "--api network" if args.solver == "sweeps" and not args.steady else \
                "--steady" if args.steady else "--solver cg"
            p.error(f"{what} needs the qvt package ({exc}): pip install .")
        if args.refinement is not None:
            p.error("--refinement runs through QVT_solverC; leave out --api")
    if args.refinement is not None and args.plot:
        p.error("--refinement prints a table and draws no figure; "
                "leave out --plot")

    # The step lengths: growth ** steps must stay finite, and C/dt must be a
    # number for the first (shortest) step, also on the boundary ring.
    if args.steps * math.log(args.growth) > 700.0:
        p.error(f"--growth {args.growth:g} over --steps {args.steps} grows "
                "the steps beyond floating point: use a smaller --growth or "
                "fewer --steps")
    capacity = args.storativity * args.dx * args.dx
    if not (capacity > 0.0 and math.isfinite(capacity * FIXED_HEAD_FACTOR)):
        p.error(f"--storativity {args.storativity:g} and --dx {args.dx:g} "
                f"make the cell capacity S*dx^2 = {capacity:g} m^2, outside "
                "floating point range")
    first = time_steps(args.end_time, args.steps, args.growth)[0]
    if not (first > 0.0 and math.isfinite(capacity * FIXED_HEAD_FACTOR / first)):
        p.error(f"--end-time {args.end_time:g}, --steps {args.steps} and "
                f"--growth {args.growth:g} make the first step {first:.3g} s "
                "long: too short to divide the cell capacity by")

    # A sweep cannot resolve changes much below the rounding of the heads:
    # such a tolerance is never met and every step runs --max-sweeps sweeps.
    # The deepest head is about the Theis drawdown at 0.2 dx, the well
    # cell's equivalent radius.
    try:
        deepest = theis_drawdown(0.2 * args.dx, args.end_time, args.rate,
                                 args.transmissivity, args.storativity)
    except (ValueError, OverflowError, ZeroDivisionError):
        deepest = math.inf
    if not math.isfinite(deepest):
        p.error("--rate, --transmissivity, --storativity and --dx make the "
                "drawdown at the well overflow (Theis: Q/(4 pi T) W(u))")
    scale = abs(args.initial_head) + abs(deepest)
    floor = 8.0 * sys.float_info.epsilon * scale
    if args.tol < floor:
        p.error(f"--tol {args.tol:g} is below what a sweep can resolve for "
                f"heads up to {scale:.3g} m: use --tol {floor:.1e} or more")

    side, need = memory_needed(args)
    if side * side * NR_LINKS > MAX_SLOTS:
        p.error(f"a grid of {side} x {side} cells has more than {MAX_SLOTS} "
                "link slots, the most QVT_solverC holds")
    free = available_memory()
    if free is not None and need > free:
        p.error(f"a grid of {side} x {side} cells needs about {size(need)} of "
                f"memory, more than the {size(free)} available")
    if args.plot:
        problem = check_plot_file(args.plot)
        if problem is not None:
            p.error(problem)
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    side, need = memory_needed(args)
    free = available_memory()
    print(f"memory: about {size(need)} for {side} x {side} cells"
          + ("" if free is None else f" ({size(free)} available)"))

    if args.refinement is not None:
        def progress(line: str) -> None:
            if not args.quiet:
                print(line, flush=True)
        try:
            study = refinement_study(
                args.refinement, cells=args.cells, dx=args.dx,
                steps=args.steps, growth=args.growth, tol=args.tol,
                distances=sorted(set(args.distances)), progress=progress,
                transmissivity=args.transmissivity,
                storativity=args.storativity, rate=args.rate,
                initial_head=args.initial_head, end_time=args.end_time,
                max_sweeps=args.max_sweeps, boundary=args.boundary)
        except FloatingPointError as exc:
            print(f"error: {exc}", file=sys.stderr)
            return 1
        print_refinement(study)
        return 0

    if args.steady:
        print_steady(steady_state(cells=args.cells, dx=args.dx, transmissivity=args.transmissivity,
                                  rate=args.rate, initial_head=args.initial_head,
                                  distances=sorted(set(args.distances)), rtol=args.rtol))
        return 0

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

    model = dict(cells=args.cells, dx=args.dx,
                 transmissivity=args.transmissivity,
                 storativity=args.storativity, rate=args.rate,
                 initial_head=args.initial_head, end_time=args.end_time,
                 steps=args.steps, growth=args.growth, tol=args.tol,
                 max_sweeps=args.max_sweeps, boundary=args.boundary,
                 distances=distances)
    try:
        result = simulate(**model, log=log, api=args.api, omega=args.omega,
                          solver=args.solver, rtol=args.rtol)
        # The network run is measured against the same model through the
        # element functions.
        element = simulate(**model) if args.api == "network" else None
    except FloatingPointError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    rows = result.rows
    if unconverged:
        print(f"warning: {len(unconverged)} step(s) stopped at --max-sweeps "
              f"{args.max_sweeps} before the change fell below --tol "
              f"(first: step {unconverged[0]})", file=sys.stderr)
    print_table(rows, [d * args.dx for d in args.distances])
    print_budget(result.budget)
    print()
    if element is None:
        print(f"wall time per step: {result.seconds_per_step * 1e3:.2f} ms "
              "(QVT_solverC element functions)")
    else:
        print(f"wall time per step: qvt.Network {result.seconds_per_step * 1e3:.2f} ms, "
              f"QVT_solverC element functions {element.seconds_per_step * 1e3:.2f} ms "
              f"({element.seconds_per_step / result.seconds_per_step:.1f}x)")
        if args.solver == "cg":
            apart = max(abs(a - b) for a, b in zip(element.heads, result.heads))
            print(f"heads within {apart:.1e} m of the element run "
                  "(CG stops at --rtol, the sweeps at --tol)")
        elif args.omega == 1.0:
            same = element.heads == result.heads
            print(f"heads bit-identical to the element run: {'yes' if same else 'NO'}")
        else:
            apart = max(abs(a - b) for a, b in zip(element.heads, result.heads))
            print(f"heads within {apart:.1e} m of the element run "
                  f"(omega {args.omega:g} over-relaxes; both stop at --tol)")
    if args.plot:
        plot(rows, args.plot, args.transmissivity, args.storativity, args.rate,
             dx=args.dx, cells=args.cells, boundary=args.boundary,
             reach=max(args.distances) * args.dx)
    return 0


if __name__ == "__main__":
    sys.exit(main())
