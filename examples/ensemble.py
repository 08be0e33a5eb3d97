#!/usr/bin/env python3
"""An ensemble of pumping-well models on dask.distributed.

Each realisation is the aquifer of examples/aquifer.py with a heterogeneous
transmissivity: a log-normal value per cell, ln T ~ Normal(ln T_G, sigma^2) drawn
from the realisation's seed, and per link the harmonic mean of its two cells'
values (the conductance of two half-cells in series; the same number both ways, so
the link is symmetric). The outer ring of cells is held at the initial head
(``net.fixed``). One realisation is one task: it builds its ``qvt.Network``, steps
it through time (``assemble`` and ``solve`` per step) and returns the drawdown east
of the well at the report distances and times.

The ensemble's mean and 5-95 % band are set against the Theis curve of the mean
field: in two dimensions the effective transmissivity of a stationary log-normal
field is its geometric mean T_G (Matheron 1967), so that is the T used for Theis.

A realisation depends only on its seed (and the model settings), so the cluster's
results equal, bit for bit, running the same seeds one after another in one process
with the same numpy and qvt builds on the same kind of processor.

Usage::

    python examples/ensemble.py                       # LocalCluster, 4 workers
    python examples/ensemble.py --workers 8 --realisations 400
    python examples/ensemble.py --scheduler tcp://10.0.0.5:8786
    python examples/ensemble.py --plot band.png       # needs matplotlib
    python examples/ensemble.py --timing              # realisations/s, 1, 2, 4 workers
    python examples/ensemble.py --timing --workers 8  # ... 1, 2, 4, 8 workers

Needs ``pip install ".[ensemble]"`` (dask and distributed).
"""

from __future__ import annotations

import argparse
import importlib
import sys
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any, Callable, Sequence

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import _aquifer_model  # noqa: E402
from _aquifer_model import (at_least_one, check_growth, check_plot_file, count,  # noqa: E402
                            default_report_steps, distance_axis, nonzero, number, odd_cells,
                            positive, ring, theis_drawdown, time_steps, whole)

import qvt  # noqa: E402


@dataclass(frozen=True)
class Model:
    """Everything a realisation depends on besides its seed."""

    cells: int = 81
    dx: float = 10.0
    geometric_mean_T: float = 1.0e-3   # T_G [m^2/s]
    sigma_lnT: float = 0.5             # standard deviation of ln T
    storativity: float = 1.0e-4
    rate: float = 5.0e-3
    initial_head: float = 10.0
    end_time: float = 1800.0
    steps: int = 48
    growth: float = 1.12
    tol: float = 1.0e-8
    max_sweeps: int = 20_000
    distances: tuple = (1, 2, 3, 4, 6, 8, 12, 16)   # cells east of the well
    report_steps: tuple = field(default=())         # 1-based; () = four late steps

    def reports(self) -> list[int]:
        return list(self.report_steps) or default_report_steps(self.steps)

    def report_times(self) -> list[float]:
        ends = np.cumsum(time_steps(self.end_time, self.steps, self.growth))
        return [float(ends[s - 1]) for s in self.reports()]


def transmissivity_field(model: Model, seed: int) -> np.ndarray:
    """Log-normal transmissivity per cell, from the seed alone."""
    rng = np.random.default_rng(seed)
    z = rng.standard_normal(model.cells * model.cells)
    return model.geometric_mean_T * np.exp(model.sigma_lnT * z)


def build(model: Model, seed: int) -> Any:
    """The realisation's network at the start of pumping."""
    n = model.cells
    # Per link the harmonic mean of the two cells' T (two half-cells in series) times
    # the face width dx over the centre distance dx; C = S dx^2.
    net = qvt.grid((n, n), spacing=model.dx, conductivity=transmissivity_field(model, seed),
                   storage=model.storativity)
    net.x[...] = model.initial_head
    net.fixed[...] = ring(n)
    return net


def realisation(model: Model, seed: int) -> np.ndarray:
    """Drawdown [m], shape (report times, distances), of the realisation `seed`."""
    n = model.cells
    centre = n // 2
    if not all(1 <= d < centre for d in model.distances):
        raise ValueError(f"distances must lie in 1..{centre - 1} cells")
    net = build(model, seed)
    well = centre * n + centre
    flow = np.zeros(n * n)
    flow[well] = -model.rate
    wanted = {s: k for k, s in enumerate(model.reports())}
    probes = well + np.asarray(model.distances)
    out = np.empty((len(wanted), len(model.distances)))
    for step, dt in enumerate(time_steps(model.end_time, model.steps, model.growth), 1):
        net.assemble(dt, flow)
        result = net.solve(model.tol, max_sweeps=model.max_sweeps)
        if not result.converged:
            raise RuntimeError(f"seed {seed}: step {step} stopped after "
                               f"{result.sweeps} sweeps, change {result.change:.3g}")
        if step in wanted:
            out[wanted[step]] = model.initial_head - net.x[probes]
    return out


# --------------------------------------------------------------------------
# Running the ensemble
# --------------------------------------------------------------------------
def run_serial(model: Model, seeds: Sequence[int]) -> np.ndarray:
    """The same realisations one after another in this process."""
    return np.stack([realisation(model, s) for s in seeds])


_EXAMPLE_FILES = [_aquifer_model.__file__] + ([] if __name__ == "__main__" else [__file__])


def _upload_examples(client: Any) -> None:
    # Workers have the installed packages, not the files beside this one: send them
    # so that tasks can name the functions by module. Run as a script, this file's
    # own functions travel by value with the tasks (dask does that for __main__).
    # Not loaded on upload: a LocalCluster's scheduler runs in this process and
    # would reload these very modules from its scratch copies, which go when the
    # cluster closes, and the next cluster's upload would find no file. Workers
    # have their scratch folder on sys.path and import the copy when a task names it.
    # Older distributed releases load an upload in the scheduler all the same, which
    # points _aquifer_model.__file__ at that scratch copy: send the files as found at
    # import.
    for path in _EXAMPLE_FILES:
        client.upload_file(path, load=False)


def run_on_cluster(client: Any, model: Model, seeds: Sequence[int],
                   progress: Callable[[int, int], None] | None = None) -> np.ndarray:
    """One task per seed on the client's cluster; results in the order of seeds.
    Imported rather than run, this file must be imported under its own name
    (``ensemble``) so that the workers find it."""
    from distributed import as_completed

    _upload_examples(client)
    futures = client.map(realisation, [model] * len(seeds), list(seeds), pure=False)
    where = {f.key: k for k, f in enumerate(futures)}
    results: list[Any] = [None] * len(seeds)
    done = 0
    for future, value in as_completed(futures, with_results=True):
        results[where[future.key]] = value
        done += 1
        if progress is not None:
            progress(done, len(seeds))
    return np.stack(results)


def local_cluster(workers: int) -> Any:
    """Worker processes of one thread each, on the loopback address only."""
    from distributed import LocalCluster

    # The HTTP servers too: with no address given, older releases put the
    # scheduler's on 0.0.0.0:8787 even without a dashboard.
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                        host="127.0.0.1", dashboard_address="127.0.0.1:0",
                        worker_dashboard_address="127.0.0.1:0")


# --------------------------------------------------------------------------
# Output
# --------------------------------------------------------------------------
def summary(drawdown: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Mean, 5 % and 95 % quantiles over the realisations (axis 0)."""
    low, high = np.percentile(drawdown, [5.0, 95.0], axis=0)
    return drawdown.mean(axis=0), low, high


def theis(model: Model, r: float, t: float) -> float:
    return theis_drawdown(r, t, model.rate, model.geometric_mean_T, model.storativity)


def print_table(model: Model, drawdown: np.ndarray) -> None:
    mean, low, high = summary(drawdown)
    print()
    print(f"Drawdown over {drawdown.shape[0]} realisations, sigma(ln T) = "
          f"{model.sigma_lnT}; Theis with T = T_G = {model.geometric_mean_T:g} m^2/s")
    print(f"{'time [s]':>10} {'r [m]':>7} {'mean [m]':>10} {'5 % [m]':>10} "
          f"{'95 % [m]':>10} {'Theis [m]':>10}")
    for k, t in enumerate(model.report_times()):
        for j, d in enumerate(model.distances):
            r = d * model.dx
            print(f"{t:10.1f} {r:7.1f} {mean[k, j]:10.5f} {low[k, j]:10.5f} "
                  f"{high[k, j]:10.5f} {theis(model, r, t):10.5f}")


def plot(model: Model, drawdown: np.ndarray, filename: str) -> bool:
    """The ensemble's mean and 5-95 % band against log distance, one colour per
    report time, over the Theis lines of T_G: the axes of examples/aquifer.py's
    figure. Returns False (with a message) if matplotlib is not installed."""
    try:
        matplotlib = importlib.import_module("matplotlib")
    except ImportError:
        print("--plot needs matplotlib (pip install matplotlib); no figure written",
              file=sys.stderr)
        return False
    matplotlib.use("Agg")
    plt = importlib.import_module("matplotlib.pyplot")

    # An injection well raises the heads: its rise is drawn the way a pumping
    # well's drawdown is, as in the aquifer figure.
    sign = 1.0 if model.rate > 0.0 else -1.0
    mean, low, high = (sign * a for a in summary(drawdown))
    r = np.asarray(model.distances, dtype=float) * model.dx
    dense = r[0] * (r[-1] / r[0]) ** np.linspace(0.0, 1.0, 201)
    fig, ax = plt.subplots(figsize=(7.0, 5.0))
    for k, t in enumerate(model.report_times()):
        colour = f"C{k % 10}"
        ax.fill_between(r, low[k], high[k], color=colour, alpha=0.2, linewidth=0)
        ax.plot(dense, [sign * theis(model, x, t) for x in dense], "-", color=colour,
                linewidth=1.2)
        ax.plot(r, mean[k], "o", color=colour, markersize=4,
                label=f"ensemble mean, t = {t:.0f} s")
    ax.fill_between([], [], [], color="grey", alpha=0.2, label="5-95 % band")
    ax.plot([], [], "-", color="grey", label="Theis (1935), T = T_G")
    distance_axis(ax, r[0] / 1.15, r[-1] * 1.15)
    ax.set_ylim(bottom=0.0)
    ax.set_ylabel("drawdown s [m]" if sign > 0.0 else "head rise -s [m]")
    well = "Pumping" if sign > 0.0 else "Injection"
    ax.set_title(f"{well} well, {drawdown.shape[0]} realisations of a log-normal T, "
                 f"σ(ln T) = {model.sigma_lnT:g}\n"
                 f"T_G = {model.geometric_mean_T:g} m²/s,  S = {model.storativity:g},  "
                 f"Q = {model.rate:g} m³/s\n{model.cells} x {model.cells} cells of "
                 f"{model.dx:g} m, outer ring held at the initial head", fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="upper right")
    fig.tight_layout()
    fig.savefig(filename, dpi=120)
    plt.close(fig)
    print(f"figure written to {filename}")
    return True


class Progress:
    """A line at most every `every` seconds, and one at the end."""

    def __init__(self, every: float = 1.0) -> None:
        self.start = time.perf_counter()
        self.every = every
        self.last = -every

    def __call__(self, done: int, total: int) -> None:
        now = time.perf_counter() - self.start
        if done == total or now - self.last >= self.every:
            self.last = now
            print(f"{done:6d}/{total} realisations done  {now:7.1f} s", flush=True)


def doublings(most: int) -> list[int]:
    """1, 2, 4, ... below ``most``, then ``most``: the doublings a timing compares."""
    counts = [1]
    while counts[-1] * 2 < most:
        counts.append(counts[-1] * 2)
    return counts + [most] if most > 1 else counts


def timing(model: Model, seeds: Sequence[int], worker_counts: Sequence[int]) -> None:
    """Realisations per second for each worker count, cluster start-up excluded."""
    from distributed import Client

    print(f"{'workers':>7} {'realisations/s':>15} {'seconds':>8}")
    for workers in worker_counts:
        with local_cluster(workers) as cluster, Client(cluster) as client:
            # Warm up every worker (imports, first network) before the clock starts.
            run_on_cluster(client, model, list(seeds[:workers]))
            t0 = time.perf_counter()
            run_on_cluster(client, model, seeds)
            elapsed = time.perf_counter() - t0
        print(f"{workers:7d} {len(seeds) / elapsed:15.2f} {elapsed:8.2f}", flush=True)


non_negative = number(lambda v: v >= 0.0, "a finite number >= 0")
seed_number = whole(lambda v: v >= 0, "a whole number >= 0")


def build_parser() -> argparse.ArgumentParser:
    d = Model()
    p = argparse.ArgumentParser(
        description="Ensemble of pumping-well models with log-normal "
                    "transmissivity, on dask.distributed.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--realisations", "-n", type=count, default=100,
                   help="number of realisations, one task each")
    p.add_argument("--seed", type=seed_number, default=0,
                   help="seed of the first realisation; the others follow on")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="an existing dask.distributed scheduler; default: a "
                        "LocalCluster on 127.0.0.1")
    p.add_argument("--workers", type=count, default=4,
                   help="LocalCluster worker processes (one thread each); with "
                        "--timing the most workers timed")
    p.add_argument("--serial", action="store_true",
                   help="no cluster: run the realisations one after another here")
    p.add_argument("--cells", type=odd_cells, default=d.cells,
                   help="cells per side of the square grid (odd)")
    p.add_argument("--dx", type=positive, default=d.dx, help="cell size [m]")
    p.add_argument("--transmissivity", "-T", type=positive, default=d.geometric_mean_T,
                   help="geometric mean T_G of the transmissivity [m^2/s]")
    p.add_argument("--sigma", type=non_negative, default=d.sigma_lnT,
                   help="standard deviation of ln T (0: a homogeneous aquifer)")
    p.add_argument("--storativity", "-S", type=positive, default=d.storativity,
                   help="storativity S [-]")
    p.add_argument("--rate", "-Q", type=nonzero, default=d.rate,
                   help="pumping rate Q [m^3/s], a withdrawal (negative: an injection)")
    p.add_argument("--end-time", type=positive, default=d.end_time,
                   help="pumping time simulated [s]")
    p.add_argument("--steps", type=count, default=d.steps, help="number of time steps")
    p.add_argument("--growth", type=at_least_one, default=d.growth,
                   help="factor by which each step is longer than the last")
    p.add_argument("--tol", type=positive, default=d.tol,
                   help="stop sweeping when no head changes by more [m]")
    p.add_argument("--distances", type=count, nargs="+", default=list(d.distances),
                   help="distances east of the well, in cells")
    p.add_argument("--plot", metavar="FILE.png",
                   help="draw the band against Theis (needs matplotlib)")
    p.add_argument("--timing", action="store_true",
                   help="only measure realisations/s on LocalClusters of 1, 2, 4, "
                        "... up to --workers workers")
    return p


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    """The arguments, checked together before any realisation runs: every refusal
    is one line from the parser and exit status 2."""
    p = build_parser()
    args = p.parse_args(argv)
    if any(not 1 <= x < args.cells // 2 for x in args.distances):
        p.error(f"--distances must lie in 1..{args.cells // 2 - 1} for {args.cells} cells")
    check_growth(p, args)
    if args.timing:
        given = [name for name, on in (("--scheduler", args.scheduler),
                                       ("--serial", args.serial),
                                       ("--plot", args.plot)) if on]
        if given:
            p.error(f"--timing measures LocalClusters and prints only rates; "
                    f"leave out {' and '.join(given)}")
    elif args.scheduler and args.serial:
        p.error("--serial runs without a cluster; leave out --scheduler")
    if args.plot:
        # Checked before the run, so that a typo or a missing matplotlib costs no
        # realisation.
        problem = check_plot_file(args.plot)
        if problem is not None:
            p.error(problem)
    return args


def main(argv: Sequence[str] | None = None) -> None:
    args = parse_args(argv)
    model = Model(cells=args.cells, dx=args.dx, geometric_mean_T=args.transmissivity,
                  sigma_lnT=args.sigma, storativity=args.storativity, rate=args.rate,
                  end_time=args.end_time, steps=args.steps, growth=args.growth,
                  tol=args.tol, distances=tuple(sorted(set(args.distances))))
    seeds = list(range(args.seed, args.seed + args.realisations))
    if args.timing:
        timing(model, seeds, doublings(args.workers))
        return

    print("model:", ", ".join(f"{k}={v}" for k, v in asdict(model).items()))
    if args.serial:
        progress = Progress()
        drawdown = np.stack([realisation(model, s) for s in seeds])
        progress(len(seeds), len(seeds))
    else:
        from distributed import Client

        if args.scheduler:
            with Client(args.scheduler) as client:
                print(f"scheduler {args.scheduler}: "
                      f"{len(client.scheduler_info()['workers'])} workers")
                drawdown = run_on_cluster(client, model, seeds, Progress())
        else:
            with local_cluster(args.workers) as cluster, Client(cluster) as client:
                print(f"LocalCluster on 127.0.0.1: {args.workers} worker processes")
                drawdown = run_on_cluster(client, model, seeds, Progress())
    print_table(model, drawdown)
    if args.plot:
        plot(model, drawdown, args.plot)


if __name__ == "__main__":
    main()
