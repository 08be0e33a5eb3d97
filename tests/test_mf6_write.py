"""qvt.mf6's output writers against mf6's own files.

Small flopy models are run with mf6; what mf6 wrote is read back with flopy and
written again by qvt's writers, which must give the same bytes (head file,
budget file, binary grid, observation CSV) and the same budget tables.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import time
from pathlib import Path
from typing import Dict, List, Tuple

import numpy as np
import pytest

from qvt.mf6._data import Dis, Disv
from qvt.mf6._write import (
    BudgetFile,
    HeadFile,
    ListingFile,
    ObsCsv,
    fortran_e,
    fortran_f,
    fortran_g,
    fortran_g0,
    write_grb,
)

MF6 = shutil.which("mf6")
need_mf6 = pytest.mark.skipif(MF6 is None, reason="mf6 is not on PATH")


# --------------------------------------------------------------------------
# Fortran edit descriptors, on values mf6 printed
# --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fmt, value, text",
    [
        # budget table numbers
        (("f", 17, 4), 31.741612, "          31.7416"),
        (("f", 17, 4), 0.0, "           0.0000"),
        (("e1", 17, 4, None), -3.4834e-11, "      -3.4834E-11"),
        (("e1", 17, 4, None), 5.23834e-2, "       5.2383E-02"),
        (("e1", 17, 4, 3), 1.5e-120, "      1.5000E-120"),
        (("f", 15, 2), -2.0e-12, "          -0.00"),
        # observation times and the grb's origin
        (("g", 20, 13, None, 0), 1.0, "  1.000000000000    "),
        (("g", 20, 13, None, 0), 11.0, "  11.00000000000    "),
        (("g", 20, 13, None, 0), 3.1052631578947367, "  3.105263157895    "),
        (("g", 20, 13, None, 0), 2.0e14, " 0.2000000000000E+15"),
        (("g", 24, 15, None, 1), 100.5, "    100.500000000000    "),
        (("g", 24, 15, None, 1), -3.25, "   -3.25000000000000    "),
        (("g", 25, 15, 3, 1), 0.0, "    0.00000000000000     "),
        (("g", 25, 15, 3, 1), 0.05, "   5.000000000000000E-002"),
        # time summary
        (("g1", 12, 5), 86400.0, "  86400.    "),
        (("g1", 12, 5), 1440.0, "  1440.0    "),
        (("g1", 12, 5), 2.737850787132e-3, " 2.73785E-03"),
    ],
)
def test_fortran_edit_descriptors(fmt, value, text):
    kind = fmt[0]
    if kind == "f":
        got = fortran_f(value, fmt[1], fmt[2])
    elif kind == "e1":
        got = fortran_e(value, fmt[1], fmt[2], fmt[3], 1)
    elif kind == "g1":
        got = fortran_g(value, fmt[1], fmt[2], None, 1)
    else:
        got = fortran_g(value, fmt[1], fmt[2], fmt[3], fmt[4])
    assert got == text


@pytest.mark.parametrize(
    "value, text",
    [
        (5.6404082111842291, "5.6404082111842291"),
        (-0.76739944722115627, "-0.76739944722115627"),
        (123.0, "123.00000000000000"),
        (0.0, "0.0000000000000000"),
        (0.0047806899194151597, "0.47806899194151597E-2"),
        (-0.0062652674061478564, "-0.62652674061478564E-2"),
    ],
)
def test_g0(value, text):
    assert fortran_g0(value) == text


# --------------------------------------------------------------------------
# The models
# --------------------------------------------------------------------------


def _dis_model(ws: Path, reduced: bool = True):
    flopy = pytest.importorskip("flopy", reason="flopy builds the comparison models")
    sim = flopy.mf6.MFSimulation(sim_name="sim", sim_ws=str(ws), exe_name=MF6, verbosity_level=0)
    flopy.mf6.ModflowTdis(sim, nper=2, perioddata=[(1.0, 1, 1.0), (10.0, 3, 1.5)], time_units="DAYS")
    flopy.mf6.ModflowIms(sim, outer_dvclose=1e-9, inner_dvclose=1e-10, rcloserecord=1e-10)
    gwf = flopy.mf6.ModflowGwf(sim, modelname="gwf1", save_flows=True)
    nlay, nrow, ncol = 2, 4, 5
    idom = np.ones((nlay, nrow, ncol), int)
    if reduced:
        idom[1, 3, 4] = 0
        idom[0, 0, 4] = 0
    delr = np.linspace(10.0, 20.0, ncol)
    flopy.mf6.ModflowGwfdis(
        gwf, nlay=nlay, nrow=nrow, ncol=ncol, delr=delr, delc=12.5, top=10.0, botm=[0.0, -10.0],
        idomain=idom, xorigin=100.5, yorigin=-3.25, angrot=12.0,
    )
    strt = np.full((nlay, nrow, ncol), 5.0)
    strt[0, 0, 0] = 6.0  # no drawdown at the CHD cell
    strt[0, 2, 2] = 5.375  # a small one here
    flopy.mf6.ModflowGwfic(gwf, strt=strt)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=[1, 0], k=[5.0, 1.0], k33=0.5, save_flows=True)
    flopy.mf6.ModflowGwfsto(
        gwf, ss=1e-4, sy=0.1, iconvert=0, steady_state={0: True}, transient={1: True}, save_flows=True
    )
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data={0: [((0, 0, 0), 6.0), ((1, 0, 0), 6.0)]}, save_flows=True)
    flopy.mf6.ModflowGwfwel(
        gwf, stress_period_data={0: [((1, 2, 3), -3.0)], 1: [((1, 2, 3), -5.0), ((0, 3, 2), 1.0)]}, save_flows=True
    )
    cells = [((0, i, j), 1e-3) for i in range(nrow) for j in range(ncol) if idom[0, i, j]]
    flopy.mf6.ModflowGwfrch(gwf, stress_period_data={0: cells}, save_flows=True)
    flopy.mf6.ModflowGwfghb(gwf, stress_period_data={0: [((0, 3, 4), 4.0, 10.0)]}, save_flows=True)
    flopy.mf6.ModflowGwfriv(gwf, stress_period_data={0: [((0, 1, 2), 5.5, 20.0, 4.0)]}, save_flows=True)
    flopy.mf6.ModflowGwfdrn(gwf, stress_period_data={0: [((0, 2, 1), 4.5, 15.0)]}, save_flows=True)
    flopy.mf6.ModflowGwfevt(gwf, stress_period_data={0: [((0, 1, 1), 9.0, 2e-3, 8.0)]}, save_flows=True)
    flopy.mf6.ModflowGwfoc(
        gwf, head_filerecord="gwf1.hds", budget_filerecord="gwf1.cbc",
        saverecord=[("HEAD", "ALL"), ("BUDGET", "ALL")], printrecord=[("BUDGET", "ALL")],
    )
    flopy.mf6.ModflowUtlobs(
        gwf,
        continuous={
            "gwf1.obs.csv": [
                ("h1", "HEAD", (0, 1, 1)), ("h2", "HEAD", (1, 2, 3)),
                ("dd", "DRAWDOWN", (0, 0, 1)), ("dd2", "DRAWDOWN", (1, 2, 3)),
                ("dz", "DRAWDOWN", (0, 0, 0)), ("ds", "DRAWDOWN", (0, 2, 2)),
            ],
            "gwf1.obs2.csv": [("hh", "HEAD", (0, 2, 2))],
        },
    )
    dis = Dis(
        nlay=nlay, nrow=nrow, ncol=ncol, delr=delr, delc=np.full(nrow, 12.5), top=np.full(nrow * ncol, 10.0),
        botm=np.repeat([0.0, -10.0], nrow * ncol), idomain=idom.reshape(-1).astype(np.int32),
        xorigin=100.5, yorigin=-3.25, angrot=12.0,
    )
    icelltype = np.repeat([1, 0], nrow * ncol).astype(np.int32)
    return sim, "gwf1", dis, icelltype, "DAYS"


def _disv_model(ws: Path):
    flopy = pytest.importorskip("flopy", reason="flopy builds the comparison models")
    sim = flopy.mf6.MFSimulation(sim_name="sim", sim_ws=str(ws), exe_name=MF6, verbosity_level=0)
    flopy.mf6.ModflowTdis(sim, nper=1, perioddata=[(1.0, 2, 1.0)])
    flopy.mf6.ModflowIms(sim, outer_dvclose=1e-9, inner_dvclose=1e-10, rcloserecord=1e-10)
    gwf = flopy.mf6.ModflowGwf(sim, modelname="mv", save_flows=True)
    nx, ny = 3, 2
    verts = [(j * (nx + 1) + i, float(i * 10), float((ny - j) * 10)) for j in range(ny + 1) for i in range(nx + 1)]
    cells = []
    rings = []
    for j in range(ny):
        for i in range(nx):
            v0 = j * (nx + 1) + i
            ring = [v0, v0 + 1, v0 + nx + 2, v0 + nx + 1]
            # the last cell is given closed, as CELL2D allows
            if i == nx - 1 and j == ny - 1:
                ring = ring + [v0]
            rings.append(ring)
            cells.append((len(cells), i * 10 + 5.0, (ny - j) * 10 - 5.0, len(ring), *ring))
    ncpl = nx * ny
    idom = np.array([[1] * 6, [1, 1, 0, 1, 1, 1]])
    flopy.mf6.ModflowGwfdisv(
        gwf, nlay=2, ncpl=ncpl, nvert=len(verts), top=10.0, botm=[0.0, -5.0], vertices=verts, cell2d=cells,
        idomain=idom,
    )
    strt = np.full((2, ncpl), 5.0)
    strt[0, 0] = 7.0
    flopy.mf6.ModflowGwfic(gwf, strt=strt)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=[1, 0], k=2.0, save_flows=True)
    flopy.mf6.ModflowGwfsto(gwf, ss=1e-5, sy=0.2, iconvert=[1, 0], transient={0: True}, save_flows=True)
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data={0: [((0, 0), 7.0)]}, save_flows=True)
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data={0: [((1, 5), -2.0)]}, save_flows=True)
    flopy.mf6.ModflowGwfoc(
        gwf, head_filerecord="mv.hds", budget_filerecord="mv.cbc",
        saverecord=[("HEAD", "ALL"), ("BUDGET", "ALL")], printrecord=[("BUDGET", "ALL")],
    )
    obs = flopy.mf6.ModflowUtlobs(
        gwf,
        continuous={
            "mv.obs.csv": [
                ("d0", "DRAWDOWN", (0, 0)), ("d1", "DRAWDOWN", (0, 1)), ("d5", "DRAWDOWN", (1, 5)),
                ("h3", "HEAD", (0, 3)),
            ],
        },
    )
    obs.digits = 5
    dis = Disv(
        nlay=2, ncpl=ncpl, top=np.full(ncpl, 10.0), botm=np.repeat([0.0, -5.0], ncpl),
        idomain=idom.reshape(-1).astype(np.int32), vertices=np.array([v[1:] for v in verts]),
        centres=np.array([c[1:3] for c in cells]), cell_vertices=[np.array(r) for r in rings],
    )
    icelltype = np.repeat([1, 0], ncpl).astype(np.int32)
    return sim, "mv", dis, icelltype, None


def _run(builder, ws: Path):
    ws.mkdir(parents=True, exist_ok=True)
    sim, name, dis, icelltype, tunits = builder(ws)
    sim.write_simulation(silent=True)
    proc = subprocess.run([MF6], cwd=str(ws), capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout[-2000:]
    return ws, name, dis, icelltype, tunits


@pytest.fixture(scope="module", params=["dis", "dis-all-active", "disv"])
def mf6run(request, tmp_path_factory):
    if MF6 is None:
        pytest.skip("mf6 is not on PATH")
    pytest.importorskip("flopy", reason="flopy reads mf6's files")
    builders = {
        "dis": _dis_model,
        "dis-all-active": lambda ws: _dis_model(ws, reduced=False),
        "disv": _disv_model,
    }
    builder = builders[request.param]
    return _run(builder, tmp_path_factory.mktemp(request.param))


def _nodes(dis) -> Tuple[np.ndarray, np.ndarray]:
    active = np.asarray(dis.idomain).reshape(-1) > 0
    nodeuser = np.flatnonzero(active)
    nodereduced = np.full(active.size, -1, np.int64)
    nodereduced[nodeuser] = np.arange(nodeuser.size)
    return nodeuser, nodereduced


# --------------------------------------------------------------------------
# The writers, again from what mf6 wrote
# --------------------------------------------------------------------------


def _rewrite_grb(ws: Path, name: str, dis, icelltype, out: Path) -> Path:
    import flopy

    src = ws / (name + (".dis.grb" if isinstance(dis, Dis) else ".disv.grb"))
    grb = flopy.mf6.utils.MfGrdFile(str(src), verbose=False)
    nodeuser, nodereduced = _nodes(dis)
    iausr = np.asarray(grb.ia, dtype=np.int64)  # 0-based, user rows
    jausr = np.asarray(grb.ja, dtype=np.int64)
    ia = np.append(iausr[nodeuser], iausr[-1])
    ja = nodereduced[jausr]
    assert np.all(ja >= 0)
    dst = out / src.name
    write_grb(dst, dis, ia, ja, icelltype)
    return dst


def _rewrite_head(ws: Path, name: str, dis, out: Path) -> Path:
    import flopy

    hf = flopy.utils.HeadFile(str(ws / (name + ".hds")), precision="double")
    dst = out / (name + ".hds")
    w = HeadFile(dst, dis)
    seen = set()
    for rec in hf.recordarray:
        key = (int(rec["kstp"]), int(rec["kper"]))
        if key in seen:
            continue
        seen.add(key)
        h = hf.get_data(kstpkper=(key[0] - 1, key[1] - 1))
        w.write(key[0], key[1], float(rec["pertim"]), float(rec["totim"]), h.reshape(-1))
    w.close()
    hf.close()
    return dst


def _budget_terms(ws: Path, name: str, dis):
    """What mf6's budget file holds, as the writers take it: one entry per
    record, in the file's order."""
    import flopy

    cbc = flopy.utils.CellBudgetFile(str(ws / (name + ".cbc")), precision="double")
    nodeuser, nodereduced = _nodes(dis)
    terms = []
    for idx, rec in enumerate(cbc.recordarray):
        text = rec["text"].decode().strip()
        kstp, kper = int(rec["kstp"]), int(rec["kper"])
        times = float(rec["delt"]), float(rec["pertim"]), float(rec["totim"])
        data = cbc.get_data(idx=idx)[0]
        if int(rec["imeth"]) == 1:
            values = np.asarray(data, dtype=np.float64).reshape(-1)
            if text != "FLOW-JA-FACE":
                values = values[nodeuser]
            terms.append((text, None, kstp, kper, times, None, values))
        else:
            pname = rec["paknam2"].decode().strip()
            nodes = nodereduced[np.asarray(data["node"], np.int64) - 1]
            assert np.array_equal(data["node2"], np.arange(1, len(data) + 1))
            terms.append((text, pname, kstp, kper, times, nodes, np.asarray(data["q"], np.float64)))
    cbc.close()
    return terms


def _rewrite_budget(ws: Path, name: str, dis, out: Path) -> Path:
    nodeuser, _ = _nodes(dis)
    dst = out / (name + ".cbc")
    bf = BudgetFile(dst, name, dis, nodeuser)
    for text, pname, kstp, kper, (delt, pertim, totim), nodes, q in _budget_terms(ws, name, dis):
        if text == "FLOW-JA-FACE":
            bf.write_flowja(kstp, kper, delt, pertim, totim, q)
        elif pname is None:
            bf.write_storage(text, kstp, kper, delt, pertim, totim, q)
        else:
            bf.write_boundary(text, pname, kstp, kper, delt, pertim, totim, nodes, q)
    bf.close()
    return dst


def _budget_rows(ws: Path, name: str, dis):
    """Each step's budget table rows, summed from the budget file's flows in
    mf6's order (so to the same bits as mf6's own sums)."""
    steps: Dict[Tuple[int, int], list] = {}
    cum: Dict[Tuple[str, str], List[float]] = {}
    order = []
    for text, pname, kstp, kper, (delt, pertim, totim), nodes, q in _budget_terms(ws, name, dis):
        if text == "FLOW-JA-FACE":
            continue
        key = (kper, kstp)
        if key not in steps:
            steps[key] = []
            order.append((key, (delt, pertim, totim)))
        rin = 0.0
        rout = 0.0
        for v in q.tolist():
            if v < 0.0:
                rout -= v
            else:
                rin += v
        c = cum.setdefault((text, pname or ""), [0.0, 0.0])
        c[0] += rin * delt
        c[1] += rout * delt
        steps[key].append((text, pname or "STO", rin, rout, c[0], c[1]))
    return [(key, times, steps[key]) for key, times in order]


def _rewrite_listing(ws: Path, name: str, dis, tunits, out: Path) -> Path:
    dst = out / (name + ".lst")
    lf = ListingFile(dst, name)
    lf.write("qvt: model %s" % name.upper())
    for (kper, kstp), (delt, pertim, totim), rows in _budget_rows(ws, name, dis):
        lf.write(" Solving:  Stress period: %5d    Time step: %5d" % (kper, kstp))
        lf.budget(kper, kstp, rows, totim=totim, delt=delt, pertim=pertim, time_units=tunits)
    lf.close()
    return dst


# --------------------------------------------------------------------------
# Byte identity
# --------------------------------------------------------------------------


@need_mf6
def test_grb_identical(mf6run, tmp_path):
    ws, name, dis, icelltype, _ = mf6run
    dst = _rewrite_grb(ws, name, dis, icelltype, tmp_path)
    assert dst.read_bytes() == (ws / dst.name).read_bytes()


@need_mf6
def test_head_file_identical(mf6run, tmp_path):
    ws, name, dis, _, _ = mf6run
    dst = _rewrite_head(ws, name, dis, tmp_path)
    assert dst.read_bytes() == (ws / dst.name).read_bytes()


@need_mf6
def test_budget_file_identical(mf6run, tmp_path):
    ws, name, dis, _, _ = mf6run
    dst = _rewrite_budget(ws, name, dis, tmp_path)
    assert dst.read_bytes() == (ws / dst.name).read_bytes()


def _obs_files(ws: Path) -> List[Path]:
    return sorted(ws.glob("*.obs*.csv"))


@need_mf6
def test_obs_csv_identical(mf6run, tmp_path):
    ws, name, _, _, _ = mf6run
    files = _obs_files(ws)
    assert files
    text_obs = (ws / (name + ".obs")).read_text()
    m = re.search(r"^\s*DIGITS\s+(\d+)", text_obs, re.M | re.I)
    digits = int(m.group(1)) if m else None
    for src in files:
        data = np.genfromtxt(src, delimiter=",", names=True, dtype=np.float64)
        names = list(data.dtype.names[1:])
        dst = tmp_path / src.name
        oc = ObsCsv(dst, [n.lower() for n in names], digits=digits)
        for row in np.atleast_1d(data):
            oc.row(float(row["time"]), [float(row[n]) for n in names])
        oc.close()
        assert dst.read_bytes() == src.read_bytes(), src.name


# --------------------------------------------------------------------------
# The listing file's budget tables
# --------------------------------------------------------------------------


def _blocks(text: str, start: str, end: str, before: int, after: int) -> List[str]:
    lines = text.split("\n")
    out = []
    for i, ln in enumerate(lines):
        if start in ln:
            j = i
            while end not in lines[j]:
                j += 1
            out.append("\n".join(lines[i - before : j + 1 + after]))
    return out


@need_mf6
def test_budget_tables_match_mf6_listing(mf6run, tmp_path):
    ws, name, dis, _, tunits = mf6run
    dst = _rewrite_listing(ws, name, dis, tunits, tmp_path)
    ours = dst.read_text()
    theirs = (ws / (name + ".lst")).read_text()
    key = "VOLUME BUDGET FOR ENTIRE MODEL"
    a = _blocks(ours, key, "PERCENT DISCREPANCY", 2, 1)
    b = _blocks(theirs, key, "PERCENT DISCREPANCY", 2, 1)
    assert len(a) == len(b) > 0
    assert a == b
    end = "TOTAL TIME" if tunits else "TOTAL SIMULATION TIME"
    a = _blocks(ours, "TIME SUMMARY AT END", end, 3, 0)
    b = _blocks(theirs, "TIME SUMMARY AT END", end, 3, 0)
    assert len(a) == len(b) > 0
    assert a == b


@need_mf6
def test_flopy_list_budget_reads_ours_as_mf6s(mf6run, tmp_path):
    import flopy

    ws, name, dis, _, tunits = mf6run
    dst = _rewrite_listing(ws, name, dis, tunits, tmp_path)
    ours = flopy.utils.Mf6ListBudget(str(dst))
    theirs = flopy.utils.Mf6ListBudget(str(ws / (name + ".lst")))
    assert ours.get_record_names() == theirs.get_record_names()
    for which in ("get_incremental", "get_cumulative"):
        x, y = getattr(ours, which)(), getattr(theirs, which)()
        # flopy fills the time step length of the incremental table only
        for f in [f for f in y.dtype.names if which == "get_incremental" or f != "tslen"]:
            np.testing.assert_array_equal(x[f], y[f], err_msg=f)
    assert ours.get_kstpkper() == theirs.get_kstpkper()
    np.testing.assert_array_equal(ours.get_times(), theirs.get_times())


def test_budget_table_sums_and_discrepancy(tmp_path):
    rows = [("STO-SS", "STO", 0.0, 2.0, 0.0, 2.0), ("WEL", "WEL-1", 3.0, 0.5, 30.0, 5.0)]
    lf = ListingFile(tmp_path / "m.lst", "m")
    pct = lf.budget(1, 1, rows)
    lf.close()
    text = (tmp_path / "m.lst").read_text()
    assert "TOTAL IN =           3.0000" in text
    assert "TOTAL OUT =           2.5000" in text
    assert "STORAGE" in text and "WEL-1" in text
    assert pct == pytest.approx(100.0 * 0.5 / 2.75)
    assert "PERCENT DISCREPANCY =          18.18" in text


# --------------------------------------------------------------------------
# flopy's model loader on a folder whose outputs are ours
# --------------------------------------------------------------------------


@need_mf6
def test_flopy_model_output_reads_our_files(mf6run, tmp_path):
    import flopy

    ws, name, dis, icelltype, tunits = mf6run
    ref = flopy.mf6.MFSimulation.load(sim_ws=str(ws), verbosity_level=0)
    ref_gwf = ref.get_model(name)
    ours_ws = tmp_path / "ours"
    shutil.copytree(ws, ours_ws)
    for suffix in (".hds", ".cbc", ".lst", ".dis.grb", ".disv.grb"):
        p = ours_ws / (name + suffix)
        if p.exists():
            p.unlink()
    _rewrite_grb(ws, name, dis, icelltype, ours_ws)
    _rewrite_head(ws, name, dis, ours_ws)
    _rewrite_budget(ws, name, dis, ours_ws)
    _rewrite_listing(ws, name, dis, tunits, ours_ws)
    sim = flopy.mf6.MFSimulation.load(sim_ws=str(ours_ws), verbosity_level=0)
    gwf = sim.get_model(name)
    h, hr = gwf.output.head(), ref_gwf.output.head()
    try:
        assert h.get_kstpkper() == hr.get_kstpkper()
        for kk in hr.get_kstpkper():
            np.testing.assert_array_equal(h.get_data(kstpkper=kk), hr.get_data(kstpkper=kk))
    finally:
        h.close()
        hr.close()
    b, br = gwf.output.budget(), ref_gwf.output.budget()
    try:
        assert b.get_unique_record_names() == br.get_unique_record_names()
        for text in br.get_unique_record_names():
            for kk in br.get_kstpkper():
                x = b.get_data(text=text.decode(), kstpkper=kk)
                y = br.get_data(text=text.decode(), kstpkper=kk)
                assert len(x) == len(y)
                for u, v in zip(x, y):
                    np.testing.assert_array_equal(np.asarray(u.tolist()), np.asarray(v.tolist()))
    finally:
        b.close()
        br.close()
    lb = gwf.output.list()
    np.testing.assert_array_equal(lb.get_times(), ref_gwf.output.list().get_times())


# --------------------------------------------------------------------------
# Arguments and speed
# --------------------------------------------------------------------------


def _grid(nlay, nrow, ncol):
    n = nlay * nrow * ncol
    return Dis(
        nlay=nlay, nrow=nrow, ncol=ncol, delr=np.ones(ncol), delc=np.ones(nrow), top=np.ones(nrow * ncol),
        botm=np.zeros(n), idomain=np.ones(n, np.int32),
    )


def test_boundary_skips_excluded_bounds_but_keeps_their_numbers(tmp_path):
    dis = _grid(1, 2, 3)
    nodeuser = np.array([0, 1, 3, 4, 5])  # user cell 2 removed
    bf = BudgetFile(tmp_path / "b.cbc", "m", dis, nodeuser)
    bf.write_boundary("WEL", "wel-1", 1, 1, 1.0, 1.0, 1.0, np.array([4, -1, 2]), np.array([-1.0, 9.0, 2.0]))
    bf.close()
    raw = (tmp_path / "b.cbc").read_bytes()
    tail = np.frombuffer(raw[-2 * 16 :], dtype=[("id1", "<i4"), ("id2", "<i4"), ("q", "<f8")])
    assert tail["id1"].tolist() == [6, 4]
    assert tail["id2"].tolist() == [1, 3]
    assert tail["q"].tolist() == [-1.0, 2.0]
    assert b"WEL-1           " in raw and b"M               " in raw


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda hf, bf: hf.write(1, 1, 1.0, 1.0, np.zeros(5)), ValueError),
        (lambda hf, bf: bf.write_storage("STO-SS", 1, 1, 1.0, 1.0, 1.0, np.zeros(7)), ValueError),
        (lambda hf, bf: bf.write_boundary("WEL", "W", 1, 1, 1.0, 1.0, 1.0, [0, 1], [1.0]), ValueError),
        (lambda hf, bf: bf.write_boundary("WEL", "W", 1, 1, 1.0, 1.0, 1.0, [6], [1.0]), ValueError),
    ],
)
def test_wrong_sizes_are_refused(tmp_path, call, error):
    dis = _grid(1, 2, 3)
    with HeadFile(tmp_path / "h.hds", dis) as hf, BudgetFile(tmp_path / "b.cbc", "m", dis, np.arange(6)) as bf:
        with pytest.raises(error):
            call(hf, bf)


@pytest.mark.skipif(os.environ.get("QVT_SANITIZED") == "1", reason="timing means nothing under a sanitizer")
def test_million_cell_records_take_milliseconds(tmp_path):
    dis = _grid(4, 500, 500)
    n = dis.ncells
    head = np.linspace(0.0, 1.0, n)
    with HeadFile(tmp_path / "big.hds", dis) as hf, BudgetFile(tmp_path / "big.cbc", "big", dis, np.arange(n)) as bf:
        hf.write(1, 1, 1.0, 1.0, head)  # warm the page cache
        best_h = best_b = np.inf
        for _ in range(3):
            t = time.perf_counter()
            hf.write(1, 1, 1.0, 1.0, head)
            best_h = min(best_h, time.perf_counter() - t)
            t = time.perf_counter()
            bf.write_storage("STO-SS", 1, 1, 1.0, 1.0, 1.0, head)
            bf.write_boundary("RCH", "RCH-1", 1, 1, 1.0, 1.0, 1.0, np.arange(n), head)
            best_b = min(best_b, time.perf_counter() - t)
    assert best_h < 0.1
    assert best_b < 0.2
    assert (tmp_path / "big.hds").stat().st_size == 4 * 4 * (52 + 8 * 250000)
