"""qvt.mf6 runs small MODFLOW 6 models as mf6 does: the heads of every step, every
budget term, the dry cells; and two closed forms (Dupuit-Forchheimer flow between
two fixed heads under recharge, a river cell whose leakage stops growing once the
head is below the river bottom)."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

flopy = pytest.importorskip("flopy", reason="the models are built with flopy (pip install flopy)")

import qvt.mf6  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning",
                                        "ignore::FutureWarning", "ignore::PendingDeprecationWarning")

MF6 = shutil.which("mf6")
needs_mf6 = pytest.mark.skipif(MF6 is None, reason="mf6 is not on PATH (put MODFLOW 6's bin folder on it)")

HEAD_TOL = 1e-5  # m
BUDGET_TOL = 1e-6  # of the step's total inflow


def _sim(ws, name, perioddata):
    sim = flopy.mf6.MFSimulation(sim_name=name, sim_ws=str(ws), exe_name=MF6 or "mf6")
    flopy.mf6.ModflowTdis(sim, nper=len(perioddata), perioddata=perioddata)
    flopy.mf6.ModflowIms(sim, outer_dvclose=1e-9, outer_maximum=100, inner_dvclose=1e-11,
                         rcloserecord=[1e-10, "strict"], inner_maximum=300)
    return sim


def _oc(gwf, name):
    flopy.mf6.ModflowGwfoc(gwf, head_filerecord=name + ".hds", budget_filerecord=name + ".cbc",
                           saverecord=[("HEAD", "ALL"), ("BUDGET", "ALL")],
                           printrecord=[("BUDGET", "ALL")])


def confined_steady(ws):
    name = "conf"
    sim = _sim(ws, name, [(1.0, 1, 1.0)])
    gwf = flopy.mf6.ModflowGwf(sim, modelname=name, save_flows=True)
    nrow, ncol = 9, 11
    idomain = np.ones((2, nrow, ncol), int)
    idomain[0, 6, 3] = idomain[1, 7, 8] = 0  # holes: no cell there, and no recharge into the one above
    flopy.mf6.ModflowGwfdis(gwf, nlay=2, nrow=nrow, ncol=ncol, delr=np.linspace(80, 120, ncol),
                            delc=90.0, top=50.0, botm=[20.0, 0.0], idomain=idomain)
    flopy.mf6.ModflowGwfic(gwf, strt=45.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=0, k=[5.0, 2.0], k33=0.5)
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=[((0, r, 0), 45.0) for r in range(nrow)]
                            + [((0, r, ncol - 1), 40.0) for r in range(nrow)])
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data=[((1, 4, 5), -900.0), ((0, 2, 7), 150.0)])
    flopy.mf6.ModflowGwfrcha(gwf, recharge=1e-3)
    _oc(gwf, name)
    return sim, name


def transient_heads(ws):
    name = "trans"
    sim = _sim(ws, name, [(1.0, 1, 1.0), (10.0, 4, 1.5), (5.0, 2, 1.0)])
    gwf = flopy.mf6.ModflowGwf(sim, modelname=name, save_flows=True)
    nrow, ncol = 8, 10
    flopy.mf6.ModflowGwfdis(gwf, nlay=2, nrow=nrow, ncol=ncol, delr=100.0, delc=80.0,
                            top=50.0, botm=[20.0, 0.0])
    flopy.mf6.ModflowGwfic(gwf, strt=45.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=0, k=[5.0, 2.0], k33=0.5)
    flopy.mf6.ModflowGwfsto(gwf, iconvert=0, ss=1e-4, sy=0.1, steady_state={0: True},
                            transient={1: True})
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=[((0, r, 0), 45.0) for r in range(nrow)])
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data={0: [((1, 5, 5), -500.0)],
                                                     1: [((1, 5, 5), -2500.0), ((0, 2, 8), 100.0)]})
    flopy.mf6.ModflowGwfghb(gwf, stress_period_data=[((0, r, ncol - 1), 40.0, 50.0) for r in range(nrow)])
    flopy.mf6.ModflowGwfriv(gwf, stress_period_data={
        0: [((0, 3, c), 44.0, 30.0, 43.0) for c in range(2, 9)],
        2: [((0, 3, c), 44.8, 30.0, 44.5) for c in range(2, 9)]})
    flopy.mf6.ModflowGwfdrn(gwf, stress_period_data=[((0, 6, c), 44.5, 20.0) for c in range(2, 9)])
    flopy.mf6.ModflowGwfevt(gwf, stress_period_data=[((0, 1, c), 45.5, 2e-3, 2.0) for c in range(ncol)])
    flopy.mf6.ModflowUtlobs(gwf, continuous={name + ".obs.csv": [("h1", "HEAD", (0, 3, 4)),
                                                                ("d1", "DRAWDOWN", (1, 5, 5))]})
    _oc(gwf, name)
    return sim, name


def drying_layers(ws, newton=False, pumping=-700.0):
    name = "dry"
    sim = _sim(ws, name, [(1.0, 1, 1.0), (100.0, 5, 1.2)])
    if newton:
        sim.ims.linear_acceleration = "bicgstab"
    gwf = flopy.mf6.ModflowGwf(sim, modelname=name, save_flows=True,
                               newtonoptions=["UNDER_RELAXATION"] if newton else None)
    n = 9
    flopy.mf6.ModflowGwfdis(gwf, nlay=3, nrow=n, ncol=n, delr=50.0, delc=50.0, top=30.0,
                            botm=[22.0, 12.0, 0.0])
    flopy.mf6.ModflowGwfic(gwf, strt=25.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=1, k=[10.0, 4.0, 2.0], k33=[1.0, 0.4, 0.2])
    flopy.mf6.ModflowGwfsto(gwf, iconvert=1, ss=1e-5, sy=0.15, steady_state={0: True},
                            transient={1: True})
    ring = [(0, r, c) for r in range(n) for c in range(n) if r in (0, n - 1) or c in (0, n - 1)]
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=[(cell, 25.0) for cell in ring])
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data={0: [], 1: [((2, 4, 4), pumping), ((1, 4, 5), -150.0)]})
    flopy.mf6.ModflowGwfrch(gwf, stress_period_data=[((0, r, c), 2e-4) for r in range(n) for c in range(n)])
    flopy.mf6.ModflowGwfevta(gwf, surface=29.0, rate=1e-4, depth=6.0)
    _oc(gwf, name)
    return sim, name


def disv_grid(ws):
    """A DISV grid of squares, a convertible top layer over a confined one."""
    name = "v"
    sim = _sim(ws, name, [(1.0, 1, 1.0), (5.0, 3, 1.0)])
    gwf = flopy.mf6.ModflowGwf(sim, modelname=name, save_flows=True)
    n, dx = 6, 10.0
    vid = {(i, j): i * (n + 1) + j for i in range(n + 1) for j in range(n + 1)}
    vertices = [[vid[(i, j)], j * dx, (n - i) * dx] for i in range(n + 1) for j in range(n + 1)]
    cell2d = [[i * n + j, (j + 0.5) * dx, (n - i - 0.5) * dx, 4,
               vid[(i, j)], vid[(i, j + 1)], vid[(i + 1, j + 1)], vid[(i + 1, j)]]
              for i in range(n) for j in range(n)]
    flopy.mf6.ModflowGwfdisv(gwf, nlay=2, ncpl=n * n, nvert=len(vertices), top=20.0, botm=[10.0, 0.0],
                             vertices=vertices, cell2d=cell2d)
    flopy.mf6.ModflowGwfic(gwf, strt=15.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=[1, 0], k=3.0, k33=0.3)
    flopy.mf6.ModflowGwfsto(gwf, iconvert=[1, 0], ss=1e-5, sy=0.2, steady_state={0: True}, transient={1: True})
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=[((0, i * n), 15.0) for i in range(n)])
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data={1: [((1, n * n - 1), -20.0)]})
    flopy.mf6.ModflowGwfrcha(gwf, recharge=1e-3)
    flopy.mf6.ModflowGwfghb(gwf, stress_period_data=[((0, i * n + n - 1), 14.0, 5.0) for i in range(n)])
    _oc(gwf, name)
    return sim, name


def newton_layers(ws):
    """The drying model in MF6's Newton-Raphson formulation: the cells stay, below their bottoms."""
    return drying_layers(ws, newton=True, pumping=-1500.0)


def _run_both(build, tmp_path):
    sim, name = build(tmp_path / "mf6")
    sim.write_simulation(silent=True)
    done = subprocess.run([MF6], cwd=str(tmp_path / "mf6"), capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-2000:]
    result = qvt.mf6.run(str(tmp_path / "mf6"), output_dir=str(tmp_path / "qvt"), quiet=True)
    return name, result


def _compare(tmp_path, name, result):
    ref_h = flopy.utils.HeadFile(str(tmp_path / "mf6" / (name + ".hds")))
    got_h = flopy.utils.HeadFile(str(tmp_path / "qvt" / (name + ".hds")))
    assert got_h.get_kstpkper() == ref_h.get_kstpkper()
    for kk in ref_h.get_kstpkper():
        a = ref_h.get_data(kstpkper=kk)
        b = got_h.get_data(kstpkper=kk)
        assert np.array_equal(a <= -1e29, b <= -1e29), kk
        wet = a > -1e29
        assert np.abs(a[wet] - b[wet]).max() <= HEAD_TOL, kk
    ref_b = flopy.utils.CellBudgetFile(str(tmp_path / "mf6" / (name + ".cbc")))
    got_b = flopy.utils.CellBudgetFile(str(tmp_path / "qvt" / (name + ".cbc")))
    assert [t.strip() for t in got_b.get_unique_record_names()] == \
        [t.strip() for t in ref_b.get_unique_record_names()]
    assert len(result.records) == len(ref_b.get_kstpkper())
    for rec, kk in zip(result.records, ref_b.get_kstpkper()):
        assert (rec.kstp - 1, rec.kper - 1) == tuple(int(v) for v in kk)
        total_in = sum(v[0] for v in rec.budget.values())
        for text in ref_b.get_unique_record_names():
            a = ref_b.get_data(kstpkper=kk, text=text.decode().strip())
            b = got_b.get_data(kstpkper=kk, text=text.decode().strip())
            assert len(a) == len(b)
            for ra, rb in zip(a, b):
                if ra.dtype.names:
                    assert np.array_equal(ra["node"], rb["node"]), text
                    assert np.array_equal(ra["node2"], rb["node2"]), text
                    ra, rb = ra["q"], rb["q"]
                diff = np.abs(np.asarray(ra, float) - np.asarray(rb, float))
                assert diff.size == 0 or diff.max() <= BUDGET_TOL * total_in, text
    grbs = list((tmp_path / "mf6").glob("*.grb"))
    assert grbs
    for grb in grbs:
        assert (tmp_path / "qvt" / grb.name).read_bytes() == grb.read_bytes()
    for csv in (tmp_path / "mf6").glob("*.csv"):
        ref = np.genfromtxt(str(csv), delimiter=",", names=True)
        got = np.genfromtxt(str(tmp_path / "qvt" / csv.name), delimiter=",", names=True)
        assert ref.dtype.names == got.dtype.names
        for col in ref.dtype.names:
            assert np.abs(ref[col] - got[col]).max() <= HEAD_TOL, (csv.name, col)
    # the listing's rates of every term, against mf6's listing
    lst = flopy.utils.Mf6ListBudget(str(tmp_path / "mf6" / (name + ".lst")))
    inc = lst.get_incremental()
    assert len(inc) == len(result.records)
    own = flopy.utils.Mf6ListBudget(str(tmp_path / "qvt" / (name + ".lst"))).get_incremental()
    assert own.dtype.names == inc.dtype.names
    assert np.allclose(own["TOTAL_IN"], inc["TOTAL_IN"], rtol=BUDGET_TOL, atol=1e-4)
    for rec, row in zip(result.records, inc):
        names = {n.upper(): n for n in row.dtype.names}
        for (text, pname), (rin, rout) in rec.budget.items():
            for suffix, value in (("_IN", rin), ("_OUT", rout)):
                key = names.get((text + suffix).upper()) or names.get((text + "_" + pname + suffix).upper())
                assert key is not None, (text, pname, row.dtype.names)
                assert abs(row[key] - value) <= BUDGET_TOL * row["TOTAL_IN"] + 1e-4, (text, pname, suffix)


@needs_mf6
@pytest.mark.parametrize("build", [confined_steady, transient_heads, drying_layers, newton_layers, disv_grid],
                         ids=["confined-chd-wel-rch", "transient-ghb-riv-drn-evt", "convertible-drying",
                              "newton", "disv"])
def test_heads_and_budgets_agree_with_mf6(build, tmp_path):
    name, result = _run_both(build, tmp_path)
    assert result.converged
    _compare(tmp_path, name, result)
    if build is drying_layers:
        assert (result.heads <= -1e29).any(), "the pumping should dry cells"
    if build is newton_layers:
        bottoms = np.repeat([22.0, 12.0, 0.0], 81)
        assert (result.heads < bottoms).any() and not (result.heads <= -1e29).any()


@needs_mf6
def test_picard_steps_of_like_dt_share_one_multigrid_and_dry_the_cells_mf6_dries(tmp_path):
    # Steps of 1.2 times the one before: a multigrid built for one step preconditions
    # the next ones too, cells drying on the way holding their heads in rows of their
    # own, so that fewer are built (or updated) than there are steps.
    sim, name = drying_layers(tmp_path / "mf6")
    sim.write_simulation(silent=True)
    done = subprocess.run([MF6], cwd=str(tmp_path / "mf6"), capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-2000:]
    model = qvt.mf6.load(str(tmp_path / "mf6"))
    result = model.run(output_dir=str(tmp_path / "qvt"), quiet=True)
    assert result.converged and (result.heads <= -1e29).any()
    _compare(tmp_path, name, result)
    info = model.network.multigrid_info()
    assert info["builds"] + info["coarse_updates"] < len(result.records), info
    assert info["reuses"] >= sum(r.outer for r in result.records[1:]) - 1, info


def test_newton_steps_converge_in_a_few_outer_iterations(tmp_path):
    # Newton-Raphson on MF6's Jacobian converges quadratically; Picard steps on the
    # same equations took 10 to 13 outer iterations a step on this model.
    sim, name = newton_layers(tmp_path / "mf6")
    sim.write_simulation(silent=True)
    result = qvt.mf6.run(str(tmp_path / "mf6"), output_dir=str(tmp_path / "qvt"), quiet=True)
    assert result.converged
    assert max(r.outer for r in result.records) <= 7, [r.outer for r in result.records]


@needs_mf6
def test_the_command_line_runs_a_folder(tmp_path):
    sim, name = confined_steady(tmp_path / "mf6")
    sim.write_simulation(silent=True)
    done = subprocess.run([sys.executable, "-m", "qvt.mf6", str(tmp_path / "mf6"), "--output-dir",
                           str(tmp_path / "out")], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "period 1 step 1" in done.stdout
    assert (tmp_path / "out" / (name + ".hds")).exists()
    assert (tmp_path / "out" / (name + ".lst")).exists()
    quiet = subprocess.run([sys.executable, "-m", "qvt.mf6", str(tmp_path / "mf6"), "--output-dir",
                            str(tmp_path / "out2"), "--quiet"], capture_output=True, text=True)
    assert quiet.returncode == 0 and quiet.stdout == ""


def test_the_command_line_reports_an_error_and_fails(tmp_path):
    sim, name = confined_steady(tmp_path)
    sim.write_simulation(silent=True)
    npf = (tmp_path / (name + ".npf")).read_text()
    assert "BEGIN options\nEND options" in npf
    (tmp_path / (name + ".npf")).write_text(
        npf.replace("BEGIN options\nEND options", "BEGIN options\n  ALTERNATIVE_CELL_AVERAGING AMT-HMK\nEND options", 1))
    done = subprocess.run([sys.executable, "-m", "qvt.mf6", str(tmp_path), "--quiet"],
                          capture_output=True, text=True)
    assert done.returncode != 0
    assert "ALTERNATIVE_CELL_AVERAGING" in done.stderr and "Traceback" not in done.stderr


def test_dupuit_forchheimer_between_two_fixed_heads(tmp_path):
    ncol, dx, k, r, h1, h2 = 401, 2.5, 5.0, 2e-3, 20.0, 12.0
    sim = _sim(tmp_path, "dupuit", [(1.0, 1, 1.0)])
    gwf = flopy.mf6.ModflowGwf(sim, modelname="dupuit")
    flopy.mf6.ModflowGwfdis(gwf, nlay=1, nrow=1, ncol=ncol, delr=dx, delc=1.0, top=100.0, botm=0.0)
    flopy.mf6.ModflowGwfic(gwf, strt=h1)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=1, k=k)
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=[((0, 0, 0), h1), ((0, 0, ncol - 1), h2)])
    flopy.mf6.ModflowGwfrch(gwf, stress_period_data=[((0, 0, c), r) for c in range(ncol)])
    result = qvt.mf6.run(sim, quiet=True)
    length = (ncol - 1) * dx
    x = np.arange(ncol) * dx
    exact = np.sqrt(h1**2 + (h2**2 - h1**2) * x / length + r * x * (length - x) / k)
    assert np.abs(result.heads / exact - 1.0).max() <= 1e-3


@pytest.mark.parametrize("q", [-5.0, -200.0], ids=["above-the-bottom", "below-the-bottom"])
def test_river_leakage_stops_growing_below_the_river_bottom(q, tmp_path):
    # One confined cell with storage, a well and a river: backward Euler in closed form, step by step.
    area, ss, thick, cond, stage, rbot, h0 = 100.0, 1e-3, 10.0, 5.0, 10.0, 8.0, 10.0
    steps = [(2.0, 10, 1.0)]
    sim = _sim(tmp_path, "riv", steps)
    gwf = flopy.mf6.ModflowGwf(sim, modelname="riv", save_flows=True)
    flopy.mf6.ModflowGwfdis(gwf, nlay=1, nrow=1, ncol=1, delr=10.0, delc=10.0, top=thick, botm=0.0)
    flopy.mf6.ModflowGwfic(gwf, strt=h0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=0, k=1.0)
    flopy.mf6.ModflowGwfsto(gwf, iconvert=0, ss=ss, transient={0: True})
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data=[((0, 0, 0), q)])
    flopy.mf6.ModflowGwfriv(gwf, stress_period_data=[((0, 0, 0), stage, cond, rbot)])
    flopy.mf6.ModflowGwfoc(gwf, head_filerecord="riv.hds", saverecord=[("HEAD", "ALL")])
    result = qvt.mf6.run(sim, quiet=True)
    s = ss * thick * area
    dt = 0.2
    h = h0
    went_below = False
    hds = flopy.utils.HeadFile(str(tmp_path / "riv.hds"))
    for rec, kk in zip(result.records, hds.get_kstpkper()):
        above = (s / dt * h + q + cond * stage) / (s / dt + cond)
        h = above if above > rbot else h + dt * (q + cond * (stage - rbot)) / s
        went_below = went_below or h <= rbot
        leak = cond * (stage - max(h, rbot))
        assert abs(hds.get_data(kstpkper=kk).ravel()[0] - h) <= 1e-8
        assert abs(rec.budget[("RIV", "RIV_0")][0] - leak) <= 1e-8
    assert went_below == (q == -200.0)


def _one_cell_river(tmp_path, q, outer_maximum=100, **sim_options):
    sim = flopy.mf6.MFSimulation(sim_name="riv", sim_ws=str(tmp_path), exe_name=MF6 or "mf6", **sim_options)
    flopy.mf6.ModflowTdis(sim, nper=1, perioddata=[(2.0, 10, 1.0)])
    flopy.mf6.ModflowIms(sim, outer_dvclose=1e-9, outer_maximum=outer_maximum, inner_dvclose=1e-11,
                         rcloserecord=[1e-10, "strict"], inner_maximum=300)
    gwf = flopy.mf6.ModflowGwf(sim, modelname="riv", save_flows=True)
    flopy.mf6.ModflowGwfdis(gwf, nlay=1, nrow=1, ncol=1, delr=10.0, delc=10.0, top=10.0, botm=0.0)
    flopy.mf6.ModflowGwfic(gwf, strt=10.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=0, k=1.0)
    flopy.mf6.ModflowGwfsto(gwf, iconvert=0, ss=1e-3, transient={0: True})
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data=[((0, 0, 0), q)])
    flopy.mf6.ModflowGwfriv(gwf, stress_period_data=[((0, 0, 0), 10.0, 5.0, 8.0)])
    flopy.mf6.ModflowGwfoc(gwf, head_filerecord="riv.hds", saverecord=[("HEAD", "ALL")])
    sim.write_simulation(silent=True)
    return sim


def test_the_packages_arrays_drive_the_run(tmp_path):
    model = qvt.mf6.load(_one_cell_river(tmp_path, -5.0))
    assert isinstance(model.network, qvt.Network)
    model.packages["WEL_0"].periods[0].values["q"][:] = -200.0
    result = model.run(quiet=True)
    # the river gives at most cond * (stage - rbot) = 10; the well takes 200 from storage
    assert result.heads[0] < 8.0
    assert abs(result.records[-1].budget[("RIV", "RIV_0")][0] - 10.0) <= 1e-9
    assert abs(result.records[-1].budget[("WEL", "WEL_0")][1] - 200.0) <= 1e-9


def test_a_step_that_does_not_converge_raises_after_its_outputs(tmp_path):
    # the river switches off in the step the head falls below its bottom: a second
    # outer iteration is needed there
    sim = _one_cell_river(tmp_path, -200.0, outer_maximum=1)
    with pytest.raises(qvt.mf6.ConvergenceError, match="OUTER_MAXIMUM"):
        qvt.mf6.run(str(tmp_path), quiet=True)
    written = flopy.utils.HeadFile(str(tmp_path / "riv.hds")).get_kstpkper()
    assert 0 < len(written) < 10


def test_continue_goes_on_after_a_step_that_does_not_converge(tmp_path):
    sim = _one_cell_river(tmp_path, -200.0, outer_maximum=1, continue_=True)
    result = qvt.mf6.run(sim, quiet=True)
    assert len(result.records) == 10
    assert not result.converged


def test_before_period_sees_the_heads_so_far_and_steers_the_next_period(tmp_path):
    sim, name = transient_heads(tmp_path / "a")
    sim.write_simulation(silent=True)
    seen = {}

    def raise_the_river(model, kper):
        seen[kper] = model.heads.copy()
        if kper == 3:
            model.packages["RIV_0"].periods[2].values["stage"][:] += 0.3

    steered = qvt.mf6.run(str(tmp_path / "a"), quiet=True, before_period=raise_the_river)
    assert sorted(seen) == [1, 2, 3]
    hds = flopy.utils.HeadFile(str(tmp_path / "a" / (name + ".hds")))
    np.testing.assert_array_equal(seen[2].reshape(hds.get_data(kstpkper=(0, 0)).shape), hds.get_data(kstpkper=(0, 0)))
    np.testing.assert_array_equal(seen[3].reshape(hds.get_data(kstpkper=(3, 1)).shape), hds.get_data(kstpkper=(3, 1)))

    # the same change made before the run gives the same bits; none gives others
    before = qvt.mf6.load(str(tmp_path / "a"))
    before.packages["RIV_0"].periods[2].values["stage"][:] += 0.3
    np.testing.assert_array_equal(before.run(output_dir=tmp_path / "b", quiet=True).heads, steered.heads)
    plain = qvt.mf6.run(str(tmp_path / "a"), output_dir=tmp_path / "c", quiet=True)
    assert np.max(np.abs(plain.heads - steered.heads)) > 1e-3


def test_an_exception_before_a_period_stops_the_run_keeping_its_outputs(tmp_path):
    sim, name = transient_heads(tmp_path)
    sim.write_simulation(silent=True)

    def stop(model, kper):
        if kper == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        qvt.mf6.run(str(tmp_path), quiet=True, before_period=stop)
    assert flopy.utils.HeadFile(str(tmp_path / (name + ".hds"))).get_kstpkper() == [(0, 0)]
