#!/usr/bin/env python3
"""A MODFLOW 6 model built with flopy and run by qvt.mf6 (and by mf6, when on PATH).

An unconfined valley aquifer of two convertible layers on a square grid: a river
along the west edge, drains in the low ground to the east, recharge everywhere and
two wells in the lower layer. The first stress period is the steady state without
pumping; in the second the wells pump for --days days, and the thin upper layer
goes dry around them (MF6's standard formulation: a dry cell leaves the system).

    python examples/mf6_model.py                         # build, run with qvt
    python examples/mf6_model.py --figure heads.png      # and draw heads and a hydrograph
    python examples/mf6_model.py --cells 101 --steps 20  # a larger grid, more steps

The simulation folder is written into --workspace (a temporary folder by default).
qvt reads it and writes MF6's own output files into WORKSPACE/qvt; mf6, when found
on PATH, runs in a copy at WORKSPACE/mf6, and the largest head difference between
the two is printed. Needs flopy (pip install ".[mf6]"); the figure needs matplotlib.
"""

from __future__ import annotations

import argparse
import importlib
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

NAME = "valley"
TOP, MIDDLE, BOTTOM = 30.0, 19.5, 0.0  # layer 1 from TOP to MIDDLE, layer 2 down to BOTTOM
HDRY = -1e29  # heads at or below this are MF6's dry marker


def wells(cells: int) -> List[Tuple[int, int]]:
    """The two wells' (row, column), in the middle of the grid's width."""
    return [(cells // 2, cells // 2), (cells // 3, (2 * cells) // 3)]


def drain_columns(cells: int) -> range:
    """The columns of the drained low ground along the east edge."""
    return range(cells - max(2, cells // 10), cells)


def observation_cell(cells: int) -> Tuple[int, int, int]:
    """The observation well's (layer, row, column): the lower layer, two cells from
    the first well."""
    r, c = wells(cells)[0]
    return 1, r, min(cells - 1, c + 2)


def build(folder: Path, cells: int = 41, days: float = 60.0, steps: int = 8, rate: float = 2500.0):
    """The simulation, written into folder; returns flopy's MFSimulation."""
    import flopy

    size = 2000.0  # m, each side
    delr = size / cells
    sim = flopy.mf6.MFSimulation(sim_name=NAME, sim_ws=str(folder), exe_name="mf6")
    flopy.mf6.ModflowTdis(sim, time_units="DAYS", nper=2, perioddata=[(1.0, 1, 1.0), (days, steps, 1.2)])
    flopy.mf6.ModflowIms(sim, outer_dvclose=1e-8, outer_maximum=200, inner_dvclose=1e-9,
                         rcloserecord=1e-8, inner_maximum=500)
    gwf = flopy.mf6.ModflowGwf(sim, modelname=NAME, save_flows=True)
    # The ground falls gently to the east.
    x = (np.arange(cells) + 0.5) / cells
    top = np.tile(TOP - 4.0 * x, (cells, 1))
    flopy.mf6.ModflowGwfdis(gwf, nlay=2, nrow=cells, ncol=cells, delr=delr, delc=delr, top=top,
                            botm=[np.full((cells, cells), MIDDLE), np.full((cells, cells), BOTTOM)])
    flopy.mf6.ModflowGwfic(gwf, strt=22.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=1, k=[20.0, 8.0], k33=[2.0, 0.8], save_flows=True)
    flopy.mf6.ModflowGwfsto(gwf, iconvert=1, ss=1e-5, sy=[0.2, 0.1], steady_state={0: True},
                            transient={1: True}, save_flows=True)
    cond = 400.0 * delr / 50.0
    flopy.mf6.ModflowGwfriv(gwf, stress_period_data=[[(0, i, 0), 21.0, cond, 20.0] for i in range(cells)],
                            save_flows=True)
    east = drain_columns(cells)
    flopy.mf6.ModflowGwfdrn(gwf, stress_period_data=[[(0, i, j), 20.5, 0.5 * cond] for i in range(cells)
                                                     for j in east], save_flows=True)
    flopy.mf6.ModflowGwfrcha(gwf, recharge=5e-4, save_flows=True)
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data={1: [[(1, r, c), -rate] for r, c in wells(cells)]},
                            save_flows=True)
    flopy.mf6.ModflowUtlobs(gwf, digits=12, continuous={
        f"{NAME}.obs.csv": [("well", "HEAD", observation_cell(cells)), ("well_dd", "DRAWDOWN",
                                                                         observation_cell(cells))]})
    flopy.mf6.ModflowGwfoc(gwf, head_filerecord=f"{NAME}.hds", budget_filerecord=f"{NAME}.cbc",
                           saverecord=[("HEAD", "ALL"), ("BUDGET", "LAST")],
                           printrecord=[("BUDGET", "LAST")])
    sim.write_simulation(silent=True)
    return sim


def read_heads(path: Path) -> List[Tuple[float, np.ndarray]]:
    import flopy

    hf = flopy.utils.HeadFile(str(path), precision="double")
    try:
        return [(float(t), np.array(hf.get_data(totim=t))) for t in hf.get_times()]
    finally:
        hf.close()


def read_obs(path: Path) -> Dict[str, np.ndarray]:
    lines = path.read_text().splitlines()
    names = lines[0].split(",")
    values = np.array([[float(v) for v in line.split(",")] for line in lines[1:]])
    return {name.lower(): values[:, k] for k, name in enumerate(names)}


def run_mf6(folder: Path, where: Path) -> Optional[float]:
    """mf6 on a copy of folder at where; its wall time, or None without mf6 on PATH."""
    exe = shutil.which("mf6")
    if exe is None:
        return None
    shutil.copytree(folder, where)
    started = time.perf_counter()
    result = subprocess.run([exe], cwd=where, capture_output=True, text=True)
    elapsed = time.perf_counter() - started
    if result.returncode != 0 or "Normal termination" not in result.stdout:
        raise RuntimeError(f"mf6 failed in {where}:\n{result.stdout[-2000:]}")
    return elapsed


def max_difference(a: List[Tuple[float, np.ndarray]], b: List[Tuple[float, np.ndarray]]) -> Tuple[float, int]:
    """The largest |head difference| over the cells wet in both, and the number of
    cells dry in one and not in the other, over every saved step."""
    worst, mismatched = 0.0, 0
    for (_, x), (_, y) in zip(a, b):
        dry_x, dry_y = x <= HDRY, y <= HDRY
        mismatched += int(np.sum(dry_x != dry_y))
        wet = ~dry_x & ~dry_y
        if wet.any():
            worst = max(worst, float(np.max(np.abs(x[wet] - y[wet]))))
    return worst, mismatched


def plot(figure: str, cells: int, heads: List[Tuple[float, np.ndarray]], obs: Dict[str, np.ndarray],
         mf6_obs: Optional[Dict[str, np.ndarray]]) -> bool:
    """The last step's heads of both layers with dry cells marked, and the hydrograph
    at the observation well of qvt and, when given, of mf6. False without matplotlib."""
    try:
        importlib.import_module("matplotlib").use("Agg")  # a file; no display needed
    except ImportError:
        print("--figure needs matplotlib (pip install matplotlib); no figure written", file=sys.stderr)
        return False
    plt = importlib.import_module("matplotlib.pyplot")
    totim, head = heads[-1]
    fig, axes = plt.subplots(1, 3, figsize=(15, 4.6), constrained_layout=True)
    wet = head[head > HDRY]
    levels = np.linspace(float(wet.min()), float(wet.max()), 15) if wet.size else None
    for layer, ax in enumerate(axes[:2]):
        h = np.ma.masked_less_equal(head[layer], HDRY)
        image = ax.imshow(h, cmap="viridis", vmin=None if levels is None else levels[0],
                          vmax=None if levels is None else levels[-1])
        if levels is not None and h.count() > 3:
            ax.contour(h, levels=levels, colors="white", linewidths=0.6)
        dry_r, dry_c = np.nonzero(head[layer] <= HDRY)
        ax.scatter(dry_c, dry_r, marker="s", s=max(4, 2000 // cells), color="tab:red",
                   label=f"dry ({dry_r.size})")
        wr, wc = zip(*wells(cells))
        ax.scatter(wc, wr, marker="v", color="black", label="wells")
        k, r, c = observation_cell(cells)
        ax.scatter([c], [r], marker="o", facecolor="none", edgecolor="orange", label="observation")
        ax.axvline(-0.5, color="tab:blue", linewidth=4, label="river")
        if layer == 0:
            ax.axvspan(drain_columns(cells).start - 0.5, cells - 0.5, facecolor="none", hatch="//",
                       edgecolor="tab:cyan", linewidth=0, label="drains")
        ax.set_title(f"layer {layer + 1}, t = {totim:g} d")
        ax.legend(loc="lower left", fontsize=7)
        fig.colorbar(image, ax=ax, shrink=0.8, label="head (m)")
    ax = axes[2]
    ax.plot(obs["time"], obs["well"], "-", color="tab:green", label="qvt")
    if mf6_obs is not None:
        ax.plot(mf6_obs["time"], mf6_obs["well"], "o", mfc="none", color="black", label="mf6")
    ax.set_xlabel("time (d)")
    ax.set_ylabel("head (m)")
    ax.set_title("observation well, layer 2")
    ax.legend()
    fig.savefig(figure, dpi=90)
    plt.close(fig)
    return True


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number >= 1, got {text!r}")
    return value


def positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not (value > 0 and value < float("inf")):
        raise argparse.ArgumentTypeError(f"expected a finite number > 0, got {text!r}")
    return value


def parse_args(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cells", type=positive_int, default=41, help="cells along each side (default 41)")
    p.add_argument("--days", type=positive_float, default=60.0, help="length of the pumping period")
    p.add_argument("--steps", type=positive_int, default=8, help="time steps of the pumping period")
    p.add_argument("--rate", type=positive_float, default=2500.0, help="each well's rate (m^3/d)")
    p.add_argument("--workspace", help="folder for the simulation and the outputs (default: temporary)")
    p.add_argument("--figure", metavar="PNG", help="draw heads and the hydrograph into this file")
    args = p.parse_args(argv)
    if args.cells < 7:
        p.error(f"argument --cells: expected at least 7, got {args.cells}")
    return args


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parse_args(argv)
    try:
        importlib.import_module("flopy")
    except ImportError:
        print('this example needs flopy: pip install ".[mf6]"', file=sys.stderr)
        return 2
    import qvt.mf6

    with tempfile.TemporaryDirectory() as scratch:
        root = Path(args.workspace or scratch)
        model = root / "model"
        for sub in ("model", "qvt", "mf6"):
            shutil.rmtree(root / sub, ignore_errors=True)
        model.mkdir(parents=True)
        build(model, args.cells, args.days, args.steps, args.rate)
        print(f"{args.cells} x {args.cells} x 2 cells, {args.steps + 1} steps, written to {model}")

        started = time.perf_counter()
        qvt.mf6.run(str(model), output_dir=str(root / "qvt"), quiet=True)
        qvt_s = time.perf_counter() - started
        heads = read_heads(root / "qvt" / f"{NAME}.hds")
        obs = read_obs(root / "qvt" / f"{NAME}.obs.csv")
        last = heads[-1][1]
        print(f"qvt: {qvt_s:.2f} s; dry cells at the end: {int(np.sum(last <= HDRY))}; "
              f"observation well head {obs['well'][-1]:.4f} m, drawdown {obs['well_dd'][-1]:.4f} m")

        mf6_obs = None
        mf6_s = run_mf6(model, root / "mf6")
        if mf6_s is None:
            print("mf6 is not on PATH: no comparison")
        else:
            worst, mismatched = max_difference(heads, read_heads(root / "mf6" / f"{NAME}.hds"))
            mf6_obs = read_obs(root / "mf6" / f"{NAME}.obs.csv")
            print(f"mf6: {mf6_s:.2f} s; max |head difference| qvt - mf6: {worst:.2e} m over "
                  f"{len(heads)} saved steps; cells dry in one run only: {mismatched}")
        if args.figure and plot(args.figure, args.cells, heads, obs, mf6_obs):
            print(f"figure written to {args.figure}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
