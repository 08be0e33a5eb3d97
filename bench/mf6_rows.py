#!/usr/bin/env python3
"""MODFLOW 6 rows: the whole run of ``mf6`` against the whole run of
``python -m qvt.mf6`` on copies of the same simulation folder, reading and writing
included, with the same IMS closure criteria; beside each time, the largest head
difference between the two runs over every saved step.

    python bench/mf6_rows.py             # these rows alone (mf6 and flopy needed)
    python bench/mf6_rows.py --quick     # small grids, a smoke run
    python bench/run.py                  # the whole benchmark, these rows at its end

The cases: one confined layer of 1000 x 1000 cells at steady state (CHD ring, wells,
recharge) and the same over 10 daily steps; one unconfined NEWTON layer of 300 x 300
with a river along the west edge, a drain along the east edge, a well and recharge;
three convertible layers of 200 x 200 going dry under pumping (standard formulation).
mf6 runs each case once (a minute or more on the large ones); qvt's time is the
median of --rounds runs. A last row gives qvt.mf6.load's reading time of the
1000 x 1000 folder as a fraction of qvt's whole run of it.
"""

from __future__ import annotations

import argparse
import importlib.util
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np

from timing import Row, fmt_s, row

SECTION = "qvt.mf6 vs mf6"
# The closure both programs are held to, the same IMS file: tight enough that mf6's
# heads are those of a direct solve to well within the 1e-5 m the rows compare at.
DVCLOSE = 1e-9
RCLOSE = 1e-9
# qvt.mf6 aims at ten times mf6's speed on the large grids.
TARGET = 10.0
# Reading the input may take at most this share of qvt's whole run.
READ_SHARE = 0.2


def unavailable() -> Optional[str]:
    """Why these rows cannot run here, or None when they can."""
    if shutil.which("mf6") is None:
        return "mf6 is not on PATH"
    if importlib.util.find_spec("flopy") is None:
        return 'flopy is missing (pip install ".[mf6]")'
    try:
        import qvt.mf6
    except ImportError as exc:
        return f"qvt.mf6 does not import ({exc})"
    if not hasattr(qvt.mf6, "run"):
        return "qvt.mf6 has no run()"
    return None


def _simulation(ws: Path, name: str, periods, *, newton: bool = False):
    import flopy

    sim = flopy.mf6.MFSimulation(sim_name=name, sim_ws=str(ws), exe_name="mf6")
    flopy.mf6.ModflowTdis(sim, time_units="DAYS", nper=len(periods), perioddata=periods)
    flopy.mf6.ModflowIms(sim, complexity="MODERATE" if newton else "SIMPLE",
                         linear_acceleration="BICGSTAB" if newton else "CG",
                         outer_dvclose=DVCLOSE, outer_maximum=100, inner_dvclose=DVCLOSE,
                         rcloserecord=RCLOSE, inner_maximum=2000)
    gwf = flopy.mf6.ModflowGwf(sim, modelname=name, save_flows=True,
                               **({"newtonoptions": "NEWTON"} if newton else {}))
    return sim, gwf


def _oc(gwf, name: str) -> None:
    import flopy

    flopy.mf6.ModflowGwfoc(gwf, head_filerecord=f"{name}.hds", budget_filerecord=f"{name}.cbc",
                           saverecord=[("HEAD", "ALL"), ("BUDGET", "LAST")], printrecord=[("BUDGET", "LAST")])


def confined(ws: Path, side: int, steps: int = 0) -> None:
    """One confined layer, CHD on the outer ring, four wells, recharge; steady, or
    transient over steps daily steps."""
    import flopy

    name = "conf"
    periods = [(1.0, 1, 1.0)] if steps == 0 else [(float(steps), steps, 1.0)]
    sim, gwf = _simulation(ws, name, periods)
    flopy.mf6.ModflowGwfdis(gwf, nlay=1, nrow=side, ncol=side, delr=10.0, delc=10.0, top=0.0, botm=-50.0)
    flopy.mf6.ModflowGwfic(gwf, strt=0.0)
    k = np.exp(np.random.default_rng(5).normal(np.log(5.0), 0.5, (side, side)))
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=0, k=k, save_flows=True)
    if steps:
        flopy.mf6.ModflowGwfsto(gwf, iconvert=0, ss=1e-5, transient={0: True}, save_flows=True)
    ring = [(0, i, j) for i in range(side) for j in range(side) if i in (0, side - 1) or j in (0, side - 1)]
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=[[c, 0.0] for c in ring])
    wells = [(0, side // 3, side // 3), (0, side // 3, 2 * side // 3), (0, 2 * side // 3, side // 3),
             (0, 2 * side // 3, 2 * side // 3)]
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data=[[c, -500.0] for c in wells])
    flopy.mf6.ModflowGwfrcha(gwf, recharge=2e-4)
    _oc(gwf, name)
    sim.write_simulation(silent=True)


def newton_valley(ws: Path, side: int) -> None:
    """One unconfined NEWTON layer: river west, drain east, a well, recharge."""
    import flopy

    name = "nwt"
    sim, gwf = _simulation(ws, name, [(1.0, 1, 1.0)], newton=True)
    flopy.mf6.ModflowGwfdis(gwf, nlay=1, nrow=side, ncol=side, delr=10.0, delc=10.0, top=20.0, botm=0.0)
    flopy.mf6.ModflowGwfic(gwf, strt=15.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=1, k=5.0, save_flows=True)
    flopy.mf6.ModflowGwfriv(gwf, stress_period_data=[[(0, i, 0), 15.0, 500.0, 12.0] for i in range(side)])
    flopy.mf6.ModflowGwfdrn(gwf, stress_period_data=[[(0, i, side - 1), 13.0, 200.0] for i in range(side)])
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data=[[(0, side // 2, side // 2), -800.0]])
    flopy.mf6.ModflowGwfrcha(gwf, recharge=5e-4)
    _oc(gwf, name)
    sim.write_simulation(silent=True)


def drying(ws: Path, side: int) -> None:
    """Three convertible layers, steady and then pumped from the bottom one for 5
    steps until the top layer dries around the well."""
    import flopy

    name = "dry"
    sim, gwf = _simulation(ws, name, [(1.0, 1, 1.0), (50.0, 5, 1.0)])
    flopy.mf6.ModflowGwfdis(gwf, nlay=3, nrow=side, ncol=side, delr=20.0, delc=20.0, top=10.0,
                            botm=[7.0, 3.0, -10.0])
    flopy.mf6.ModflowGwfic(gwf, strt=8.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=1, k=[5.0, 1.0, 10.0], k33=[0.5, 0.1, 1.0], save_flows=True)
    flopy.mf6.ModflowGwfsto(gwf, iconvert=1, ss=1e-5, sy=0.1, steady_state={0: True}, transient={1: True},
                            save_flows=True)
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=[[(k, i, 0), 8.0] for k in range(3) for i in range(side)])
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data={1: [[(2, side // 2, side // 2), -1500.0]]})
    _oc(gwf, name)
    sim.write_simulation(silent=True)


def _wall(cmd: List[str], cwd: Optional[Path] = None, timeout: float = 3600.0) -> float:
    started = time.perf_counter()
    result = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=timeout)
    elapsed = time.perf_counter() - started
    if result.returncode != 0 or (cmd[0].endswith("mf6") and "Normal termination" not in result.stdout):
        raise RuntimeError(f"{' '.join(cmd)} failed (exit {result.returncode}):\n"
                           f"{result.stdout[-2000:]}\n{result.stderr[-2000:]}")
    return elapsed


def _heads(path: Path) -> List[np.ndarray]:
    import flopy

    hf = flopy.utils.HeadFile(str(path), precision="double")
    try:
        return [np.array(hf.get_data(totim=t)) for t in hf.get_times()]
    finally:
        hf.close()


def max_head_difference(a: Path, b: Path) -> Tuple[float, int]:
    """The largest |head difference| over cells wet and active in both, over every
    saved step, and the number of cells dry or inactive in one only."""
    worst, mismatched = 0.0, 0
    ha, hb = _heads(a), _heads(b)
    if len(ha) != len(hb):
        return float("inf"), -1
    for x, y in zip(ha, hb):
        off_x, off_y = np.abs(x) >= 1e29, np.abs(y) >= 1e29
        mismatched += int(np.sum(off_x != off_y))
        both = ~off_x & ~off_y
        if both.any():
            worst = max(worst, float(np.max(np.abs(x[both] - y[both]))))
    return worst, mismatched


def bench_case(work: Path, label: str, build: Callable[[Path], None], name: str, rounds: int,
               target: Optional[float]) -> Tuple[Optional[Row], dict]:
    """One row: mf6 once, qvt rounds times, on copies of one written folder. No row
    (and the reason in the checks) for a folder qvt.mf6 refuses, before mf6 runs."""
    import qvt.mf6

    src = work / "src"
    src.mkdir(parents=True)
    started = time.perf_counter()
    build(src)
    write_s = time.perf_counter() - started
    try:
        qvt.mf6.load(str(src))
    except qvt.mf6.UnsupportedError as exc:
        return None, {"skipped": str(exc)}
    shutil.copytree(src, work / "mf6")
    mf6_s = _wall([shutil.which("mf6") or "mf6"], cwd=work / "mf6")
    shutil.copytree(src, work / "qvt-input")
    qvt_times = []
    out = work / "qvt"
    for _ in range(rounds):
        shutil.rmtree(out, ignore_errors=True)
        qvt_times.append(_wall([sys.executable, "-m", "qvt.mf6", str(work / "qvt-input"),
                                "--output-dir", str(out), "--quiet"]))
    dh, mismatched = max_head_difference(work / "mf6" / f"{name}.hds", out / f"{name}.hds")
    case = f"{label}: whole run, mf6 vs python -m qvt.mf6 (max |head qvt - mf6| {dh:.1e} m"
    case += ")" if mismatched == 0 else f", {mismatched} cells dry in one run only)"
    info = {"mf6 s": round(mf6_s, 3), "qvt s": [round(t, 3) for t in qvt_times], "max |dh| m": dh,
            "cells dry in one only": mismatched, "flopy write s": round(write_s, 2)}
    r = row(SECTION, case, qvt_times, [mf6_s], "ref/mod", target, unit="s", fmt=fmt_s, ref_name="mf6",
            ratios=[mf6_s / t for t in qvt_times], extra=info)
    return r, info


def bench_reading(folder: Path, whole_s: List[float], rounds: int, label: str,
                  target: Optional[float]) -> Tuple[Row, dict]:
    """The time to read the folder's input files (qvt.mf6's reader, in a fresh
    interpreter, timed inside it) against qvt's whole run of the same folder."""
    code = ("import sys, time\nfrom qvt.mf6._read import read_simulation\nt = time.perf_counter()\n"
            "read_simulation(sys.argv[1])\nprint(time.perf_counter() - t)\n")
    reads = []
    for _ in range(rounds):
        result = subprocess.run([sys.executable, "-c", code, str(folder)], capture_output=True, text=True,
                                timeout=3600)
        if result.returncode != 0:
            raise RuntimeError(f"reading the input failed:\n{result.stderr[-2000:]}")
        reads.append(float(result.stdout.split()[-1]))
    whole = statistics.median(whole_s)
    r = row(SECTION, f"{label}: reading the input, as a fraction of qvt's whole run",
            reads, whole_s, "mod/ref", target, unit="s", fmt=fmt_s, ref_name="whole run",
            ratios=[x / whole for x in reads])
    return r, {"read s": [round(x, 3) for x in reads]}


SIZES = {False: dict(confined=1000, newton=300, drying=200, rounds=3),
         True: dict(confined=100, newton=40, drying=30, rounds=1)}


def rows(quick: bool = False, sizes: Optional[Dict[str, int]] = None,
         work: Optional[Path] = None) -> Tuple[List[Row], dict]:
    """Every row and the checks; sizes overrides the grid sides and rounds of
    SIZES[quick]."""
    size = dict(SIZES[quick])
    size.update(sizes or {})
    n, rounds = size["confined"], size["rounds"]
    out: List[Row] = []
    checks: dict = {}
    reading: Optional[Row] = None
    with tempfile.TemporaryDirectory(prefix="qvt-mf6-bench-") as scratch:
        root = Path(work or scratch)
        cases = [
            (f"confined steady {n}x{n} (DIS, CHD ring, WEL, RCH)", lambda ws: confined(ws, n), "conf",
             TARGET if not quick else None, "steady"),
            (f"confined transient {n}x{n}, 10 daily steps", lambda ws: confined(ws, n, steps=10), "conf",
             TARGET if not quick else None, "transient"),
            (f"unconfined NEWTON {size['newton']}x{size['newton']}, river, drain, well, RCH",
             lambda ws: newton_valley(ws, size["newton"]), "nwt", TARGET if not quick else None, "newton"),
            (f"convertible {size['drying']}x{size['drying']}x3 going dry under pumping",
             lambda ws: drying(ws, size["drying"]), "dry", TARGET if not quick else None, "drying"),
        ]
        for label, build, name, target, key in cases:
            print(f"      mf6: {label} ...", file=sys.stderr, flush=True)
            r, info = bench_case(root / key, label, build, name, rounds, target)
            checks[label] = info
            if r is None:
                print(f"      mf6: skipped, qvt.mf6 refuses it: {info['skipped']}", file=sys.stderr, flush=True)
                continue
            out.append(r)
            if key == "steady":
                print("      mf6: reading time ...", file=sys.stderr, flush=True)
                read_row, read_info = bench_reading(root / key / "qvt-input", list(r.extra["qvt s"]), rounds,
                                                    f"confined steady {n}x{n}", None if quick else READ_SHARE)
                checks[label].update(read_info)
                reading = read_row
        if reading is not None:
            out.append(reading)
    return out, checks


def check_line(checks: dict) -> List[str]:
    """One line per case for run.py's checks."""
    return [f"{label}: skipped, qvt.mf6 refuses it ({c['skipped']})" if "skipped" in c else
            f"{label}: mf6 {c['mf6 s']} s, qvt {c['qvt s']} s, max |dh| {c['max |dh| m']:.1e} m, "
            f"cells dry in one only {c['cells dry in one only']}" for label, c in checks.items()]


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="small grids, one qvt round")
    p.add_argument("--rounds", type=int, help="qvt runs per case (default 3, quick 1)")
    p.add_argument("--keep", metavar="DIR", help="build and run in DIR and keep it (default: a temporary folder)")
    args = p.parse_args(argv)
    reason = unavailable()
    if reason:
        print(f"the MODFLOW 6 rows cannot run: {reason}", file=sys.stderr)
        return 2
    if args.rounds is not None and args.rounds < 1:
        p.error(f"argument --rounds: expected a whole number >= 1, got {args.rounds}")
    if args.keep:
        Path(args.keep).mkdir(parents=True, exist_ok=False)
    started = time.perf_counter()
    found, checks = rows(args.quick, {} if args.rounds is None else {"rounds": args.rounds},
                         Path(args.keep) if args.keep else None)
    from run import print_table

    print_table(found)
    for line in check_line(checks):
        print("  " + line)
    print(f"(wall time {time.perf_counter() - started:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
