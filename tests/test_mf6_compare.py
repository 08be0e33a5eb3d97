"""qvt.mf6 against MODFLOW 6 itself on small simulations (tests/mf6_cases.py), the
comparison's own power to see a difference, and the inputs qvt.mf6 refuses.

Each case is run by mf6 and by qvt.mf6.run on copies of one folder written by flopy;
heads, budgets, listing budgets, the grid file and OBS CSV files must agree within
the tolerances of tests/mf6_compare.py, and mf6's own answer must be a tight one.
"""

from __future__ import annotations

import re
import shutil
import struct
from pathlib import Path

import numpy as np
import pytest

import mf6_compare as mc

flopy = pytest.importorskip("flopy", reason=mc.FLOPY_MISSING)

import mf6_cases  # noqa: E402  (builds with flopy)

needs_mf6 = pytest.mark.skipif(mc.mf6_exe() is None, reason=mc.MF6_MISSING)

# Cases whose feature qvt.mf6 does not run yet: xfail, not strict, with the reason.
NOT_YET: dict = {}


def _param(name):
    marks = [pytest.mark.xfail(reason=NOT_YET[name], strict=False)] if name in NOT_YET else []
    return pytest.param(name, marks=marks, id=name)


@needs_mf6
@pytest.mark.parametrize("case", [_param(name) for name in mf6_cases.CASES])
def test_matches_mf6(case, tmp_path):
    src = mf6_cases.write(case, tmp_path / "src")
    reference, differences = mc.run_both(src, tmp_path)
    assert reference == [], "mf6's own answer is not a tight reference"
    assert differences == []


# --- the comparison sees what it is for ------------------------------------------


@pytest.fixture(scope="module")
def two_mf6_runs(tmp_path_factory):
    """mf6's outputs of the observation case, twice: they agree, and each fault
    below is put into the second copy."""
    if mc.mf6_exe() is None:
        pytest.skip(mc.MF6_MISSING)
    root = tmp_path_factory.mktemp("two")
    src = mf6_cases.write("observations", root / "src")
    files = mc.run_mf6(src, root / "a")
    mc.run_mf6(src, root / "b")
    return root, files


# A head file's record header: kstp, kper, pertim, totim, text, ncol, nrow, ilay.
HEAD_HEADER = 4 + 4 + 8 + 8 + 16 + 4 + 4 + 4
# A budget record's headers up to its data (imeth 1): kstp, kper, text, three
# dimensions; imeth, delt, pertim, totim.
BUDGET_HEADER = 4 + 4 + 16 + 12 + 4 + 24


def _nudge(path: Path, offset: int, change) -> None:
    data = bytearray(path.read_bytes())
    (value,) = struct.unpack_from("<d", data, offset)
    struct.pack_into("<d", data, offset, change(value))
    path.write_bytes(bytes(data))


def _nudge_csv(path: Path, row: int, column: int, change) -> None:
    lines = path.read_text().splitlines()
    parts = lines[row].split(",")
    parts[column] = repr(change(float(parts[column])))
    lines[row] = ",".join(parts)
    path.write_text("\n".join(lines) + "\n")


FAULTS = [
    # a head of the first saved step 3e-5 m off: past 1e-5 m
    ("head", lambda d: _nudge(d / "obs.hds", HEAD_HEADER + 8 * 7, lambda v: v + 3e-5), r"head difference"),
    # a cell turned dry
    ("dry cell", lambda d: _nudge(d / "obs.hds", HEAD_HEADER + 8 * 7, lambda v: -1e30), r"dry cells differ"),
    # the first budget record's second value off by a thousandth of the total inflow
    ("budget value", lambda d: _nudge(d / "obs.cbc", BUDGET_HEADER + 8, lambda v: v + 1e-3 * max(1.0, abs(v))),
     r"obs.cbc .*of the total inflow"),
    ("obs value", lambda d: _nudge_csv(d / "obs.head.csv", 3, 1, lambda v: v + 2e-5), r"obs.head.csv: max"),
    ("obs row", lambda d: (d / "obs.dd.csv").write_text(
        "\n".join((d / "obs.dd.csv").read_text().splitlines()[:-1]) + "\n"), r"rows from mf6"),
    ("listing", lambda d: (d / "obs.lst").write_text(
        re.sub(r"(CHD =\s+)(\d+\.\d{4})", lambda m: m.group(1) + f"{float(m.group(2)) + 0.01:.4f}",
               (d / "obs.lst").read_text(), count=1)), r"obs.lst cumulative .* CHD_IN"),
    ("missing file", lambda d: (d / "obs.dis.grb").unlink(), r"obs.dis.grb: qvt wrote no such file"),
]


@needs_mf6
def test_two_mf6_runs_agree(two_mf6_runs):
    root, files = two_mf6_runs
    assert {"obs.hds", "obs.cbc", "obs.lst", "obs.dis.grb", "obs.head.csv", "obs.dd.csv"} <= set(files)
    assert mc.mf6_converged(root / "a") == []
    assert mc.compare(root / "a", root / "b", files) == []


@needs_mf6
@pytest.mark.parametrize("fault, message", [(f, m) for _, f, m in FAULTS], ids=[n for n, _, _ in FAULTS])
def test_comparison_sees_a_fault(two_mf6_runs, tmp_path, fault, message):
    root, files = two_mf6_runs
    faulty = tmp_path / "b"
    shutil.copytree(root / "b", faulty)
    fault(faulty)
    problems = mc.compare(root / "a", faulty, files)
    assert problems, "the fault went unseen"
    assert any(re.search(message, p) for p in problems), problems


def test_printed_unit():
    # Four decimals, fixed from 0.1 up, exponent form for the small ones.
    assert mc.printed_unit(0.0) == 1e-4
    assert mc.printed_unit(185.5896) == 1e-4
    assert mc.printed_unit(-2.3556e-10) == pytest.approx(1e-14)


# --- refused inputs --------------------------------------------------------------


def _add_option(path: Path, *lines: str) -> None:
    text = path.read_text()
    start = re.search(r"(?im)^BEGIN\s+options.*$", text)
    assert start is not None, path
    path.write_text(text[:start.end()] + "\n" + "\n".join("  " + line for line in lines) + text[start.end():])


def _add_to_block(path: Path, block: str, line: str) -> None:
    text = path.read_text()
    end = re.search(rf"(?im)^END\s+{block}\b", text)
    assert end is not None, (path, block)
    path.write_text(text[:end.start()] + "  " + line + "\n" + text[end.start():])


def _well_column(path: Path, value: str) -> None:
    text = path.read_text()
    text = re.sub(r"(?m)^(\s+\d+ \d+ \d+ \S+)$", rf"\1 {value}", text)
    path.write_text(text)


def idomain_minus_one(d: Path) -> None:
    values = ["1"] * 35
    values[9] = "-1"  # row 2, column 3, whose recharge goes too: mf6 allows no boundary there
    _add_to_block(d / "conf.dis", "griddata", "idomain\n    INTERNAL\n      " + " ".join(values))
    rch = d / "conf.rch"
    rch.write_text(re.sub(r"(?m)^\s*1 2 3 .*\n", "", rch.read_text()))


def disu(d: Path) -> None:
    """The folder replaced by a three-node DISU simulation written by flopy."""
    for p in d.iterdir():
        p.unlink()
    sim, gwf = mf6_cases.simulation(d, "conf", [(1.0, 1, 1.0)])
    flopy.mf6.ModflowGwfdisu(gwf, nodes=3, nja=7, top=10.0, bot=0.0, area=100.0,
                             iac=[2, 3, 2], ja=[0, 1, 1, 0, 2, 2, 1], ihc=[1, 1, 1, 1, 1, 1, 1],
                             cl12=[0, 5, 0, 5, 5, 0, 5], hwva=[0, 10, 0, 10, 10, 0, 10])
    flopy.mf6.ModflowGwfic(gwf, strt=1.0)
    flopy.mf6.ModflowGwfnpf(gwf, k=1.0)
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=[[(0,), 1.0], [(2,), 0.0]])
    mf6_cases.output_control(gwf, "conf")
    sim.write_simulation(silent=True)


def rewet(d: Path) -> None:
    _add_option(d / "conf.npf", "REWET WETFCT 1.0 IWETIT 1 IHDWET 0")
    _add_to_block(d / "conf.npf", "griddata", "wetdry\n    CONSTANT 0.5")


def time_series(d: Path) -> None:
    _add_option(d / "conf.wel", "TS6 FILEIN conf.wel.ts")
    (d / "conf.wel.ts").write_text(
        "BEGIN attributes\n  NAME pump\n  METHOD stepwise\nEND attributes\n\n"
        "BEGIN timeseries\n  0.0 -40.0\n  1.0 -40.0\nEND timeseries\n")
    wel = d / "conf.wel"
    wel.write_text(wel.read_text().replace("-4.00000000E+01", "pump"))


def auxmultname(d: Path) -> None:
    _add_option(d / "conf.wel", "AUXILIARY mult", "AUXMULTNAME mult")
    _well_column(d / "conf.wel", "1.0")


def auxiliary(d: Path) -> None:
    _add_option(d / "conf.wel", "AUXILIARY conc")
    _well_column(d / "conf.wel", "0.5")


def two_models(d: Path) -> None:
    """A second model, conf2, a copy of the first with files of its own in the same solution."""
    for p in list(d.glob("conf.*")):
        (d / p.name.replace("conf.", "conf2.", 1)).write_text(p.read_text().replace("conf.", "conf2."))
    _add_to_block(d / "mfsim.nam", "models", "gwf6  conf2.nam  conf2")
    sim = d / "mfsim.nam"
    sim.write_text(re.sub(r"(?m)^(\s*ims6\s+conf\.ims\s+conf)\s*$", r"\1 conf2", sim.read_text()))


def transport_model(d: Path) -> None:
    # Only its entry matters: the refusal comes from the simulation name file, before
    # the transport model's own (here empty) name file would be read.
    (d / "conf.gwt.nam").write_text("BEGIN options\nEND options\n\nBEGIN packages\nEND packages\n")
    _add_to_block(d / "mfsim.nam", "models", "gwt6  conf.gwt.nam  trans")


def transport_model_alone(d: Path) -> None:
    """The one model a GWT6 model: qvt must refuse it by its type, not its number."""
    sim = d / "mfsim.nam"
    sim.write_text(re.sub(r"(?im)^(\s*)gwf6(\s+conf\.nam\s+conf)\s*$", r"\1gwt6\2", sim.read_text()))


def hfb(d: Path) -> None:
    (d / "conf.hfb").write_text("BEGIN options\nEND options\n\nBEGIN dimensions\n  MAXHFB 1\nEND dimensions\n\n"
                                "BEGIN period 1\n  1 2 2 1 2 3 1e-3\nEND period 1\n")
    _add_to_block(d / "conf.nam", "packages", "HFB6  conf.hfb  hfb")


REFUSED = [
    # edit, words the message must hold (package, file, option), case aside
    (idomain_minus_one, ("DIS", "conf.dis", "IDOMAIN")),
    (disu, ("DISU", "conf.disu")),
    (rewet, ("NPF", "conf.npf", "REWET")),
    (lambda d: _add_option(d / "conf.npf", "ALTERNATIVE_CELL_AVERAGING LOGARITHMIC"),
     ("NPF", "conf.npf", "ALTERNATIVE_CELL_AVERAGING")),
    (time_series, ("WEL", "conf.wel", "TS6")),
    (auxmultname, ("WEL", "conf.wel", "AUX")),
    (auxiliary, ("WEL", "conf.wel", "AUXILIARY")),
    (two_models, ("mfsim.nam", "model")),
    (transport_model, ("mfsim.nam", "model")),
    (transport_model_alone, ("mfsim.nam", "GWT")),
    (hfb, ("HFB", "conf.hfb")),
]
REFUSED_IDS = ["idomain -1", "disu", "rewet", "alternative cell averaging", "ts6", "auxmultname",
               "auxiliary", "two models", "gwt model beside", "gwt model alone", "hfb"]


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    return mf6_cases.write("confined_steady", tmp_path_factory.mktemp("refused") / "conf")


@pytest.mark.parametrize("edit, words", REFUSED, ids=REFUSED_IDS)
def test_refused_before_solving(written, tmp_path, edit, words):
    import qvt.mf6

    folder = tmp_path / "in"
    shutil.copytree(written, folder)
    edit(folder)
    out = tmp_path / "out"
    with pytest.raises(qvt.mf6.UnsupportedError) as caught:
        qvt.mf6.run(str(folder), output_dir=str(out), quiet=True)
    message = str(caught.value).lower()
    for word in words:
        assert word.lower() in message, (word, str(caught.value))
    assert isinstance(caught.value, ValueError)
    assert not (out / "conf.hds").exists() and not (out / "conf.cbc").exists()


# --- mf6 itself is a tight reference ----------------------------------------------


@needs_mf6
@pytest.mark.parametrize("case", ["confined_steady", "idomain_zero", "multilayer_k"])
def test_mf6_is_as_close_to_a_direct_solve_as_compared(case, tmp_path):
    # On linear steady cases the system qvt.mf6 assembles last is the whole problem:
    # a direct solve of it is the answer both programs approach, so mf6's heads must
    # sit well within the 1e-5 m the comparison allows, and so must qvt's.
    scipy_sparse = pytest.importorskip("scipy.sparse.linalg", reason="the direct solve needs scipy")
    import qvt.mf6

    src = mf6_cases.write(case, tmp_path / "src")
    files = mc.run_mf6(src, tmp_path / "mf6")
    shutil.copytree(src, tmp_path / "qvt-input")
    model = qvt.mf6.load(str(tmp_path / "qvt-input"))
    model.run(output_dir=str(tmp_path / "qvt"), quiet=True)
    S, rhs = model.network.to_scipy(symmetric=True)
    direct = scipy_sparse.spsolve(S.tocsc(), rhs)
    heads = [name for name in files if name.endswith(".hds")]
    assert heads, "the case saves no heads"
    hf = flopy.utils.HeadFile(str(tmp_path / "mf6" / heads[0]), precision="double")
    try:
        mf6_heads = hf.get_data().ravel()
    finally:
        hf.close()
    qvt_heads = np.asarray(model.heads).ravel()
    nodes = np.asarray(model.nodeuser)
    assert np.max(np.abs(mf6_heads[nodes] - direct)) < 1e-7
    assert np.max(np.abs(qvt_heads[nodes] - direct)) < 1e-7
