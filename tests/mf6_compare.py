"""mf6 and qvt.mf6 on copies of one simulation folder, and what their outputs differ
by, read back with flopy's own readers.

    mf6_files = run_mf6(folder, work / "mf6")        # the output files mf6 wrote
    run_qvt(folder, work / "qvt-in", work / "qvt")  # qvt.mf6.run(..., output_dir=...)
    problems = compare(work / "mf6", work / "qvt", mf6_files)

compare() returns one line per difference past the tolerances (an empty list when
the runs agree): heads of every saved step within HEAD_TOL with the same dry and
inactive cells; every budget record (same headers, same cells) within BUDGET_TOL
of the step's total inflow; the listing file's budget tables, as flopy's
Mf6ListBudget reads them, within BUDGET_TOL of the total inflow plus the table's
printed resolution; the binary grid file's arrays; the OBS CSV files within
HEAD_TOL.
"""

from __future__ import annotations

import math
import shutil
import subprocess
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

HEAD_TOL = 1e-5
BUDGET_TOL = 1e-6
# Heads at or past these are MF6's HNOFLO (inactive) and HDRY (dry) markers.
INACTIVE = 1e29
DRY = -1e29

MF6_MISSING = ("mf6 is not on PATH (put MODFLOW 6's bin folder on it, "
               "e.g. export PATH=/work/shared/peers/mf6/bin:$PATH)")
FLOPY_MISSING = 'flopy is missing: pip install ".[mf6]"'


def mf6_exe() -> Optional[str]:
    return shutil.which("mf6")


def _files(folder: Path) -> Dict[str, float]:
    return {str(p.relative_to(folder)): p.stat().st_mtime_ns for p in folder.rglob("*") if p.is_file()}


def run_mf6(folder: Path, run_dir: Path, timeout: float = 600.0) -> List[str]:
    """mf6 in a copy of folder at run_dir; the output files it wrote (or rewrote),
    relative to run_dir. Raises RuntimeError when mf6 fails or does not finish normally."""
    exe = mf6_exe()
    if exe is None:
        raise RuntimeError(MF6_MISSING)
    shutil.copytree(folder, run_dir)
    before = _files(run_dir)
    result = subprocess.run([exe], cwd=run_dir, capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0 or "Normal termination" not in result.stdout:
        raise RuntimeError(f"mf6 failed in {run_dir} (exit {result.returncode}):\n{result.stdout[-3000:]}")
    after = _files(run_dir)
    return sorted(name for name, stamp in after.items() if before.get(name) != stamp)


def run_qvt(folder: Path, input_dir: Path, output_dir: Path, **options):
    """qvt.mf6.run on a copy of folder at input_dir, writing into output_dir."""
    import qvt.mf6

    shutil.copytree(folder, input_dir)
    output_dir.mkdir(parents=True, exist_ok=True)
    return qvt.mf6.run(str(input_dir), output_dir=str(output_dir), quiet=True, **options)


def mf6_converged(run_dir: Path) -> List[str]:
    """Why mf6's own answer in run_dir is not a tight reference (empty when it is):
    every step converged and every printed budget closes to within 1e-4 percent."""
    problems = []
    text = (run_dir / "mfsim.lst").read_text(errors="replace")
    if "Normal termination of simulation" not in text:
        problems.append("mfsim.lst: no normal termination")
    for marker in ("FAILED TO MEET SOLVER CONVERGENCE", "failed convergence"):
        if marker.lower() in text.lower():
            problems.append(f"mfsim.lst: {marker}")
    import flopy

    for listing in model_listings(run_dir, [p.name for p in run_dir.iterdir()]):
        rates = flopy.utils.Mf6ListBudget(str(run_dir / listing)).get_incremental()
        if rates is None:
            continue
        worst = float(np.max(np.abs(rates["PERCENT_DISCREPANCY"]))) if len(rates) else 0.0
        if worst > 1e-4:
            problems.append(f"{listing}: percent discrepancy {worst:g}")
    return problems


def model_listings(folder: Path, names: Sequence[str]) -> List[str]:
    return [n for n in names if n.endswith(".lst") and Path(n).name != "mfsim.lst"]


def _kind(name: str) -> str:
    suffix = Path(name).suffix.lower()
    return {".hds": "head", ".hed": "head", ".cbc": "budget", ".bud": "budget", ".grb": "grid",
            ".lst": "listing", ".csv": "obs"}.get(suffix, "other")


def compare(mf6_dir: Path, qvt_dir: Path, files: Sequence[str]) -> List[str]:
    """Every difference between mf6's output files in mf6_dir (named in files) and
    qvt's of the same names in qvt_dir, past the tolerances."""
    problems: List[str] = []
    # mfsim.lst is mf6's log of the run, not an output a reader of the results needs.
    files = [f for f in files if Path(f).name != "mfsim.lst"]
    missing = [f for f in files if not (qvt_dir / f).is_file()]
    problems += [f"{f}: qvt wrote no such file" for f in missing]
    present = [f for f in files if f not in missing]
    totals = {}
    for f in present:
        if _kind(f) == "budget":
            totals.update(total_inflows(mf6_dir / f))
    for f in present:
        kind = _kind(f)
        if kind == "head":
            problems += compare_heads(mf6_dir / f, qvt_dir / f)
        elif kind == "budget":
            problems += compare_budgets(mf6_dir / f, qvt_dir / f)
        elif kind == "grid":
            problems += compare_grids(mf6_dir / f, qvt_dir / f)
        elif kind == "listing":
            problems += compare_listings(mf6_dir / f, qvt_dir / f)
        elif kind == "obs":
            problems += compare_obs(mf6_dir / f, qvt_dir / f)
    return problems


# --- heads -----------------------------------------------------------------------


def _head_records(path: Path):
    import flopy

    hf = flopy.utils.HeadFile(str(path), precision="double")
    try:
        out = []
        for kstpkper, totim in zip(hf.get_kstpkper(), hf.get_times()):
            out.append(((int(kstpkper[0]), int(kstpkper[1])), float(totim),
                        np.array(hf.get_data(kstpkper=kstpkper), dtype=float)))
        return out
    finally:
        hf.close()


def compare_heads(mine: Path, theirs: Path) -> List[str]:
    name = mine.name
    try:
        ref, got = _head_records(mine), _head_records(theirs)
    except Exception as exc:  # a file flopy cannot read is the finding
        return [f"{name}: flopy cannot read qvt's head file: {exc!r}"]
    steps_ref = [(k, t) for k, t, _ in ref]
    steps_got = [(k, t) for k, t, _ in got]
    if [k for k, _ in steps_ref] != [k for k, _ in steps_got]:
        return [f"{name}: saved steps differ: mf6 {[k for k, _ in steps_ref]} qvt {[k for k, _ in steps_got]}"]
    problems = []
    for (k, t, a), (_, u, b) in zip(ref, got):
        where = f"{name} (kstp, kper) = {k}"
        if not math.isclose(t, u, rel_tol=1e-12, abs_tol=1e-12):
            problems.append(f"{where}: totim mf6 {t} qvt {u}")
        if a.shape != b.shape:
            problems.append(f"{where}: shape mf6 {a.shape} qvt {b.shape}")
            continue
        for label, mask_a, mask_b in (("dry", a <= DRY, b <= DRY), ("inactive", a >= INACTIVE, b >= INACTIVE)):
            if not np.array_equal(mask_a, mask_b):
                problems.append(f"{where}: {label} cells differ: mf6 only {np.argwhere(mask_a & ~mask_b).tolist()}"
                                f", qvt only {np.argwhere(mask_b & ~mask_a).tolist()}")
        wet = (a > DRY) & (a < INACTIVE) & (b > DRY) & (b < INACTIVE)
        if wet.any():
            diff = np.abs(a[wet] - b[wet])
            if not np.all(diff <= HEAD_TOL):  # also catches NaN
                worst = int(np.nanargmax(np.where(np.isnan(diff), np.inf, diff)))
                cell = np.argwhere(wet)[worst].tolist()
                problems.append(f"{where}: max |head difference| {np.max(diff):.3g} m at {cell} "
                                f"(mf6 {float(a[wet][worst])!r}, qvt {float(b[wet][worst])!r})")
    return problems


def max_head_difference(mine: Path, theirs: Path) -> float:
    """The largest |difference| between two head files over the cells wet in both."""
    worst = 0.0
    for (_, _, a), (_, _, b) in zip(_head_records(mine), _head_records(theirs)):
        wet = (a > DRY) & (a < INACTIVE) & (b > DRY) & (b < INACTIVE)
        if wet.any():
            worst = max(worst, float(np.max(np.abs(a[wet] - b[wet]))))
    return worst


# --- budgets ---------------------------------------------------------------------


def _budget_records(path: Path):
    """Each record of a budget file: its header as a dict and its data."""
    import flopy

    cbf = flopy.utils.CellBudgetFile(str(path), precision="double")
    try:
        out = []
        for idx, header in enumerate(cbf.recordarray):
            names = header.dtype.names
            h = {n: (header[n].decode().strip() if isinstance(header[n], bytes) else header[n]) for n in names}
            out.append((h, np.array(cbf.get_data(idx=idx)[0])))
        return out
    finally:
        cbf.close()


def total_inflows(path: Path) -> Dict[Tuple[int, int], float]:
    """The total inflow of each step in a budget file: every positive flow of every
    record but the cell-to-cell ones."""
    totals: Dict[Tuple[int, int], float] = {}
    for h, data in _budget_records(path):
        key = (int(h["kstp"]), int(h["kper"]))
        q = _values(data)
        if h["text"] in ("FLOW-JA-FACE", "DATA-SPDIS", "DATA-SAT"):
            q = np.zeros(0)
        totals[key] = totals.get(key, 0.0) + float(np.sum(q[q > 0]))
    return totals


def _values(data) -> np.ndarray:
    if getattr(data, "dtype", None) is not None and data.dtype.names is not None:
        return np.asarray(data["q"], dtype=float)
    return np.asarray(data, dtype=float).ravel()


def compare_budgets(mine: Path, theirs: Path) -> List[str]:
    name = mine.name
    try:
        ref, got = _budget_records(mine), _budget_records(theirs)
    except Exception as exc:
        return [f"{name}: flopy cannot read qvt's budget file: {exc!r}"]
    totals = total_inflows(mine)

    def key(h):
        return int(h["kstp"]), int(h["kper"]), h["text"], h.get("paknam2", "")

    ref_keys, got_keys = [key(h) for h, _ in ref], [key(h) for h, _ in got]
    problems = []
    if set(ref_keys) != set(got_keys):
        problems.append(f"{name}: records differ: mf6 only {sorted(set(ref_keys) - set(got_keys))}, "
                        f"qvt only {sorted(set(got_keys) - set(ref_keys))}")
    elif ref_keys != got_keys:
        first = (ref_keys[0][0], ref_keys[0][1])
        step = [k[2:] for k in ref_keys if k[:2] == first], [k[2:] for k in got_keys if k[:2] == first]
        problems.append(f"{name}: records in another order; step {first}: mf6 {step[0]} qvt {step[1]}")
    found = {k: (h, d) for k, (h, d) in zip(got_keys, got)}
    for k, (h, a) in zip(ref_keys, ref):
        if k not in found:
            continue
        hq, b = found[k]
        where = f"{name} {k}"
        for field in ("imeth", "ncol", "nrow", "nlay", "modelnam", "paknam", "modelnam2", "paknam2"):
            if field in h and h[field] != hq.get(field):
                problems.append(f"{where}: header {field} mf6 {h[field]!r} qvt {hq.get(field)!r}")
        for field in ("delt", "pertim", "totim"):
            if field in h and not math.isclose(float(h[field]), float(hq[field]), rel_tol=1e-12, abs_tol=1e-12):
                problems.append(f"{where}: header {field} mf6 {h[field]} qvt {hq[field]}")
        listed = getattr(a, "dtype", None) is not None and a.dtype.names is not None
        if listed:
            for column in ("node", "node2"):
                if (b.dtype.names is None or column not in b.dtype.names
                        or not np.array_equal(np.asarray(a[column]), np.asarray(b[column]))):
                    problems.append(f"{where}: the {column} column differs")
                    break
            else:
                extra = [c for c in a.dtype.names if c not in ("node", "node2", "q")]
                for c in extra:
                    if c not in b.dtype.names or not np.allclose(a[c], b[c], rtol=1e-12, atol=1e-12):
                        problems.append(f"{where}: auxiliary column {c} differs")
        qa, qb = _values(a), _values(b)
        if qa.shape != qb.shape:
            problems.append(f"{where}: {qa.size} values from mf6, {qb.size} from qvt")
            continue
        scale = totals.get((k[0], k[1]), 0.0) or 1.0
        diff = np.abs(qa - qb)
        if qa.size and not np.all(diff <= BUDGET_TOL * scale):
            worst = int(np.nanargmax(np.where(np.isnan(diff), np.inf, diff)))
            problems.append(f"{where}: max |difference| {diff[worst]:.3g} = {diff[worst] / scale:.2g} of the "
                            f"total inflow {scale:.6g} at entry {worst} "
                            f"(mf6 {float(qa[worst])!r}, qvt {float(qb[worst])!r})")
    return problems


def printed_unit(value: float) -> float:
    """The unit in the last place of value as MF6's budget table prints it: four
    decimals, fixed from 0.1 up to 1e11 and in exponent form outside."""
    v = abs(value)
    if not math.isfinite(v):
        return math.nan
    if v == 0.0 or 0.1 <= v < 9.99999e10:
        return 1e-4
    return 10.0 ** (math.floor(math.log10(v)) - 4)


def compare_listings(mine: Path, theirs: Path) -> List[str]:
    import flopy

    name = mine.name
    problems = []
    ref = flopy.utils.Mf6ListBudget(str(mine))
    try:
        got = flopy.utils.Mf6ListBudget(str(theirs))
        got_names = got.get_record_names()
    except Exception as exc:
        return [f"{name}: flopy cannot read qvt's listing budgets: {exc!r}"]
    ref_names = ref.get_record_names()
    if set(ref_names) != set(got_names):
        return [f"{name}: budget entries differ: mf6 {list(ref_names)} qvt {list(got_names)}"]
    if list(ref_names) != list(got_names):
        # MF6 lists the packages in its own order of package types, not the name file's.
        problems.append(f"{name}: budget entries in another order: mf6 {list(ref_names)} qvt {list(got_names)}")
    for label, a, b in (("rates", ref.get_incremental(), got.get_incremental()),
                        ("cumulative", ref.get_cumulative(), got.get_cumulative())):
        a, b = np.atleast_1d(a), np.atleast_1d(b)
        if a.shape != b.shape:
            problems.append(f"{name} {label}: {a.size} tables from mf6, {b.size} from qvt")
            continue
        for ra, rb in zip(a, b):
            step = (int(ra["time_step"]), int(ra["stress_period"]))
            if (int(rb["time_step"]), int(rb["stress_period"])) != step:
                problems.append(f"{name} {label}: table of {step} from mf6 against "
                                f"{(int(rb['time_step']), int(rb['stress_period']))} from qvt")
                continue
            scale = max(float(ra["TOTAL_IN"]), float(ra["TOTAL_OUT"]))
            for column in a.dtype.names:
                if column in ("time_step", "stress_period", "PERCENT_DISCREPANCY"):
                    continue
                if column in ("totim", "tslen") and label == "cumulative":
                    continue  # flopy leaves these unset in the cumulative table
                x, y = float(ra[column]), float(rb[column])
                if column in ("totim", "tslen"):
                    allowed = 1e-9 * max(1.0, abs(x))
                else:
                    allowed = BUDGET_TOL * scale + printed_unit(x) * 1.000001
                if not abs(x - y) <= allowed:
                    problems.append(f"{name} {label} {step} {column}: mf6 {x!r} qvt {y!r}")
    return problems


# --- the binary grid file --------------------------------------------------------


def compare_grids(mine: Path, theirs: Path) -> List[str]:
    from flopy.mf6.utils import MfGrdFile

    name = mine.name
    a = MfGrdFile(str(mine), verbose=False)
    try:
        b = MfGrdFile(str(theirs), verbose=False)
    except Exception as exc:
        return [f"{name}: flopy cannot read qvt's grid file: {exc!r}"]
    problems = []
    if a.grid_type != b.grid_type:
        problems.append(f"{name}: grid type mf6 {a.grid_type} qvt {b.grid_type}")
    da, db = a._datadict, b._datadict
    if sorted(da) != sorted(db):
        problems.append(f"{name}: entries mf6 {sorted(da)} qvt {sorted(db)}")
    for k in da:
        if k not in db:
            continue
        x, y = np.asarray(da[k]), np.asarray(db[k])
        if x.shape != y.shape or not np.allclose(x, y, rtol=1e-12, atol=1e-12):
            problems.append(f"{name}: {k} differs")
    return problems


# --- observations ----------------------------------------------------------------


def compare_obs(mine: Path, theirs: Path) -> List[str]:
    name = mine.name
    ref_text, got_text = mine.read_text().splitlines(), theirs.read_text().splitlines()
    if not got_text or ref_text[0].strip() != got_text[0].strip():
        return [f"{name}: header mf6 {ref_text[:1]} qvt {got_text[:1]}"]
    if len(ref_text) != len(got_text):
        return [f"{name}: {len(ref_text) - 1} rows from mf6, {len(got_text) - 1} from qvt"]
    a = np.array([[float(v) for v in line.split(",")] for line in ref_text[1:]])
    b = np.array([[float(v) for v in line.split(",")] for line in got_text[1:]])
    problems = []
    if a.shape != b.shape:
        return [f"{name}: shape mf6 {a.shape} qvt {b.shape}"]
    if a.size == 0:
        return problems
    if not np.allclose(a[:, 0], b[:, 0], rtol=1e-9, atol=1e-9):
        problems.append(f"{name}: times differ: mf6 {a[:, 0].tolist()} qvt {b[:, 0].tolist()}")
    diff = np.abs(a[:, 1:] - b[:, 1:])
    if diff.size and not np.all(diff <= HEAD_TOL):
        problems.append(f"{name}: max |difference| {np.nanmax(diff):.3g} in column "
                        f"{ref_text[0].split(',')[1 + int(np.nanargmax(diff.max(axis=0)))]}")
    return problems


def run_both(folder: Path, work: Path, **qvt_options) -> Tuple[List[str], List[str]]:
    """mf6 and qvt on copies of folder under work: (mf6's reference problems, the differences)."""
    files = run_mf6(folder, work / "mf6")
    run_qvt(folder, work / "qvt-input", work / "qvt", **qvt_options)
    return mf6_converged(work / "mf6"), compare(work / "mf6", work / "qvt", files)


if __name__ == "__main__":  # python tests/mf6_compare.py FOLDER: a side-by-side run
    import sys
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        ref_problems, diffs = run_both(Path(sys.argv[1]), Path(tmp))
        for line in ref_problems + diffs:
            print(line)
        print("agree" if not diffs else f"{len(diffs)} differences")
