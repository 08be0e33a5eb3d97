"""Small MODFLOW 6 simulations written by flopy, one per package or option that
qvt.mf6 runs, for tests/mf6_compare.py to run through mf6 and qvt side by side.

Each case is a function ``case(ws) -> MFSimulation`` that builds the simulation in
the folder ws (not yet written); ``write(name, ws)`` builds and writes one. The
grids are a few dozen cells, so that mf6 and qvt both take well under a second.
Every case saves heads and budgets of every step (unless it is about OC) and
closes tightly (DVCLOSE 1e-9), so that mf6's answer is the converged one and the
comparison's tolerances measure qvt rather than either solver's stopping point.
"""

from __future__ import annotations

from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

HCLOSE = 1e-9
RCLOSE = 1e-9


def _flopy():
    import flopy

    return flopy


def simulation(ws: Path, name: str, periods: Sequence[Tuple[float, int, float]], *,
               newton: Optional[str] = None, complexity: Optional[str] = None):
    """The simulation, its TDIS and IMS and an empty GWF model called name."""
    flopy = _flopy()
    sim = flopy.mf6.MFSimulation(sim_name=name, sim_ws=str(ws), exe_name="mf6", version="mf6")
    flopy.mf6.ModflowTdis(sim, time_units="DAYS", nper=len(periods), perioddata=list(periods))
    # Newton's matrix is not symmetric: mf6 needs BICGSTAB for it.
    flopy.mf6.ModflowIms(sim, print_option="SUMMARY", complexity=complexity,
                         outer_dvclose=HCLOSE, outer_maximum=200,
                         inner_maximum=300, inner_dvclose=HCLOSE, rcloserecord=RCLOSE,
                         linear_acceleration="BICGSTAB" if newton else "CG")
    options = {} if newton is None else {"newtonoptions": newton}
    gwf = flopy.mf6.ModflowGwf(sim, modelname=name, save_flows=True, **options)
    return sim, gwf


def output_control(gwf, name: str, save=None, printed=None):
    """Heads and budgets of every step saved and the budget printed, unless told."""
    flopy = _flopy()
    if save is None:
        save = [("HEAD", "ALL"), ("BUDGET", "ALL")]
    if printed is None:
        printed = [("BUDGET", "ALL")]
    flopy.mf6.ModflowGwfoc(gwf, head_filerecord=f"{name}.hds", budget_filerecord=f"{name}.cbc",
                           saverecord=save, printrecord=printed)


def grid(gwf, nlay: int, nrow: int, ncol: int, top, botm, *, delr=10.0, delc=10.0, idomain=None):
    flopy = _flopy()
    options = {} if idomain is None else {"idomain": idomain}
    flopy.mf6.ModflowGwfdis(gwf, nlay=nlay, nrow=nrow, ncol=ncol, delr=delr, delc=delc,
                            top=top, botm=botm, **options)


def ends(nlay: int, nrow: int, ncol: int, left: float, right: float, layers=None) -> List:
    """CHD on the first and last column of the given layers (all by default)."""
    out = []
    for k in range(nlay) if layers is None else layers:
        for i in range(nrow):
            out.append([(k, i, 0), left])
            out.append([(k, i, ncol - 1), right])
    return out


# --- the cases ------------------------------------------------------------------


def confined_steady(ws: Path):
    """DIS, one confined layer at steady state: CHD at both ends, a well, list recharge."""
    flopy = _flopy()
    name = "conf"
    sim, gwf = simulation(ws, name, [(1.0, 1, 1.0)])
    nrow, ncol = 5, 7
    grid(gwf, 1, nrow, ncol, 10.0, -20.0, delr=[10, 12, 8, 10, 15, 10, 9], delc=[8, 10, 10, 12, 10])
    flopy.mf6.ModflowGwfic(gwf, strt=5.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=0, k=np.linspace(1, 5, nrow * ncol).reshape(1, nrow, ncol),
                            save_flows=True)
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=ends(1, nrow, ncol, 5.0, 2.0))
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data=[[(0, 2, 3), -40.0], [(0, 1, 1), 5.0]])
    flopy.mf6.ModflowGwfrch(gwf, stress_period_data=[[(0, i, j), 2e-3] for i in range(nrow)
                                                     for j in range(1, ncol - 1)])
    output_control(gwf, name)
    return sim


def transient_storage(ws: Path):
    """STO with SS and SY: a steady first period, then a transient one of five steps
    growing by 1.5, pumping from a convertible top layer over a confined one."""
    flopy = _flopy()
    name = "trans"
    sim, gwf = simulation(ws, name, [(1.0, 1, 1.0), (30.0, 5, 1.5)])
    nlay, nrow, ncol = 2, 4, 6
    grid(gwf, nlay, nrow, ncol, 20.0, [0.0, -30.0])
    flopy.mf6.ModflowGwfic(gwf, strt=15.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=[1, 0], k=[5.0, 2.0], k33=[0.5, 0.2], save_flows=True)
    flopy.mf6.ModflowGwfsto(gwf, iconvert=[1, 0], ss=[1e-5, 2e-5], sy=[0.15, 0.0],
                            steady_state={0: True}, transient={1: True}, save_flows=True)
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=ends(nlay, nrow, ncol, 15.0, 14.0, layers=[0]))
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data={0: [[(1, 2, 3), -1.0]], 1: [[(1, 2, 3), -60.0]]})
    flopy.mf6.ModflowGwfrch(gwf, stress_period_data={0: [[(0, 1, 2), 1e-3]]})
    output_control(gwf, name)
    return sim


def head_dependent(ws: Path):
    """GHB; RIV with the stage above the head and with the head below RBOT; DRN
    draining and, above the water table, not."""
    flopy = _flopy()
    name = "hdb"
    sim, gwf = simulation(ws, name, [(1.0, 1, 1.0), (1.0, 1, 1.0)])
    nrow, ncol = 5, 6
    grid(gwf, 1, nrow, ncol, 10.0, -40.0)
    flopy.mf6.ModflowGwfic(gwf, strt=5.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=0, k=3.0, save_flows=True)
    flopy.mf6.ModflowGwfghb(gwf, stress_period_data=[[(0, i, 0), 6.0, 50.0] for i in range(nrow)])
    # Column 5's rivers: the first two with their beds above the heads there (flow
    # limited to cond * (stage - rbot)), the others gaining or losing by the head.
    flopy.mf6.ModflowGwfriv(gwf, stress_period_data={
        0: [[(0, 0, 5), 9.5, 30.0, 9.0], [(0, 1, 5), 9.0, 20.0, 8.5], [(0, 2, 5), 4.0, 30.0, 1.0],
            [(0, 3, 5), 3.0, 30.0, 0.0], [(0, 4, 5), 5.0, 10.0, -1.0]],
        1: [[(0, 0, 5), 2.0, 30.0, 1.0], [(0, 4, 5), 8.0, 10.0, 7.9]]})
    # A drain far above every head never runs; the low ones do.
    flopy.mf6.ModflowGwfdrn(gwf, stress_period_data={
        0: [[(0, 2, 2), 2.0, 40.0], [(0, 1, 3), 50.0, 40.0], [(0, 3, 3), 4.0, 5.0]],
        1: []})
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data={1: [[(0, 2, 3), -30.0]]})
    output_control(gwf, name)
    return sim


def _evt_heads_model(ws: Path, name: str):
    flopy = _flopy()
    sim, gwf = simulation(ws, name, [(1.0, 1, 1.0)])
    nrow, ncol = 4, 7
    grid(gwf, 1, nrow, ncol, 12.0, -10.0)
    flopy.mf6.ModflowGwfic(gwf, strt=5.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=0, k=2.0, save_flows=True)
    # From 10 m at the left to 0 m at the right: evaporation above the surface,
    # within the extinction depth and below it.
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=ends(1, nrow, ncol, 10.0, 0.0))
    return sim, gwf, nrow, ncol


def evt_list(ws: Path):
    """EVT as a list (one segment): cells with the head above the surface, between it
    and the extinction depth, and below it; RCH as a list."""
    flopy = _flopy()
    name = "evtl"
    sim, gwf, nrow, ncol = _evt_heads_model(ws, name)
    flopy.mf6.ModflowGwfevt(gwf, stress_period_data=[[(0, i, j), 7.0, 4e-3, 5.0] for i in range(nrow)
                                                     for j in range(1, ncol - 1)], save_flows=True)
    flopy.mf6.ModflowGwfrch(gwf, stress_period_data=[[(0, 1, 2), 1e-3], [(0, 2, 4), 3e-3]])
    output_control(gwf, name)
    return sim


def evt_rch_arrays(ws: Path):
    """EVT and RCH in their array forms (READASARRAYS)."""
    flopy = _flopy()
    name = "evta"
    sim, gwf, nrow, ncol = _evt_heads_model(ws, name)
    surface = np.full((nrow, ncol), 7.0)
    surface[:, 3] = 3.0
    flopy.mf6.ModflowGwfevta(gwf, surface=surface, rate=4e-3, depth=5.0, save_flows=True)
    recharge = np.zeros((nrow, ncol))
    recharge[1:3, 2:5] = 2e-3
    flopy.mf6.ModflowGwfrcha(gwf, recharge=recharge, save_flows=True)
    output_control(gwf, name)
    return sim


def _layered(ws: Path, name: str, npf: Dict):
    flopy = _flopy()
    sim, gwf = simulation(ws, name, [(1.0, 1, 1.0)])
    nlay, nrow, ncol = 3, 4, 5
    grid(gwf, nlay, nrow, ncol, 0.0, [-10.0, -15.0, -40.0])
    flopy.mf6.ModflowGwfic(gwf, strt=-2.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=0, save_flows=True, **npf)
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=ends(nlay, nrow, ncol, -2.0, -3.0, layers=[0]))
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data=[[(2, 1, 2), -50.0]])
    flopy.mf6.ModflowGwfrch(gwf, stress_period_data=[[(0, i, 2), 5e-3] for i in range(nrow)])
    output_control(gwf, name)
    return sim


def multilayer_k(ws: Path):
    """Three layers with K, K22 and K33 of their own in every cell."""
    rng = np.random.default_rng(3)
    shape = (3, 4, 5)
    return _layered(ws, "mlk", dict(k=rng.uniform(1, 10, shape), k22=rng.uniform(0.5, 5, shape),
                                    k33=rng.uniform(0.01, 1, shape)))


def multilayer_k33overk(ws: Path):
    """K33 given as a ratio of K (K33OVERK)."""
    return _layered(ws, "mlr", dict(k=[4.0, 0.5, 8.0], k33=[0.1, 0.5, 0.25], k33overk=True))


def idomain_zero(ws: Path):
    """IDOMAIN 0 cells: a hole in the top layer and two cells of the bottom one."""
    flopy = _flopy()
    name = "idz"
    sim, gwf = simulation(ws, name, [(1.0, 1, 1.0)])
    nlay, nrow, ncol = 2, 5, 6
    idomain = np.ones((nlay, nrow, ncol), dtype=int)
    idomain[0, 1:3, 2:4] = 0
    idomain[1, 4, 0] = idomain[1, 0, 5] = 0
    grid(gwf, nlay, nrow, ncol, 10.0, [0.0, -20.0], idomain=idomain)
    flopy.mf6.ModflowGwfic(gwf, strt=8.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=0, k=[3.0, 1.0], k33=0.3, save_flows=True)
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=[[(0, i, 0), 8.0] for i in range(nrow)]
                            + [[(1, i, ncol - 1), 6.0] for i in range(1, nrow)])
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data=[[(1, 2, 2), -20.0]])
    output_control(gwf, name)
    return sim


def thickstrt(ws: Path, option: bool = True):
    """Convertible cells (ICELLTYPE < 0) whose thickness THICKSTRT takes from the
    starting heads, beside ordinary convertible ones."""
    flopy = _flopy()
    name = "thk" if option else "neg"
    sim, gwf = simulation(ws, name, [(1.0, 1, 1.0)])
    nrow, ncol = 4, 6
    icelltype = np.ones((1, nrow, ncol), dtype=int)
    icelltype[0, :2, :] = -1
    grid(gwf, 1, nrow, ncol, 20.0, 0.0)
    strt = np.linspace(14.0, 8.0, ncol)[None, None, :].repeat(nrow, axis=1)
    flopy.mf6.ModflowGwfic(gwf, strt=strt)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=icelltype, k=4.0, thickstrt=option, save_flows=True)
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=ends(1, nrow, ncol, 14.0, 8.0))
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data=[[(0, 1, 3), -15.0], [(0, 2, 2), -10.0]])
    output_control(gwf, name)
    return sim


def negative_icelltype(ws: Path):
    """ICELLTYPE < 0 without THICKSTRT: ordinary convertible cells, as MF6 reads them."""
    return thickstrt(ws, option=False)


def drying(ws: Path, side: int = 7):
    """Three convertible layers pumped from the bottom one until the top layer's cells
    near the well go dry (standard formulation, no rewetting)."""
    flopy = _flopy()
    name = "dry"
    sim, gwf = simulation(ws, name, [(1.0, 1, 1.0), (20.0, 4, 1.0)])
    nlay, nrow, ncol = 3, side, side
    grid(gwf, nlay, nrow, ncol, 10.0, [7.0, 3.0, -10.0], delr=20.0, delc=20.0)
    flopy.mf6.ModflowGwfic(gwf, strt=8.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=1, k=[5.0, 1.0, 10.0], k33=[0.5, 0.1, 1.0], save_flows=True)
    flopy.mf6.ModflowGwfsto(gwf, iconvert=1, ss=1e-5, sy=0.1, steady_state={0: True},
                            transient={1: True}, save_flows=True)
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=[[(k, i, 0), 8.0] for k in range(nlay)
                                                     for i in range(nrow)])
    centre = side // 2
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data={1: [[(2, centre, centre), -500.0]]})
    output_control(gwf, name)
    return sim


def disv(ws: Path):
    """DISV: a two-layer grid of quadrilaterals of unequal widths given by vertices."""
    flopy = _flopy()
    name = "dv"
    sim, gwf = simulation(ws, name, [(1.0, 1, 1.0)])
    xs = np.array([0.0, 10.0, 25.0, 35.0, 50.0, 60.0])
    ys = np.array([40.0, 32.0, 20.0, 10.0, 0.0])
    ncol, nrow = xs.size - 1, ys.size - 1
    vid = np.arange(xs.size * ys.size).reshape(ys.size, xs.size)
    vertices = [[int(vid[i, j]), float(xs[j]), float(ys[i])] for i in range(ys.size) for j in range(xs.size)]
    cell2d = []
    for i in range(nrow):
        for j in range(ncol):
            ring = [vid[i, j], vid[i, j + 1], vid[i + 1, j + 1], vid[i + 1, j]]  # clockwise
            cell2d.append([i * ncol + j, 0.5 * (xs[j] + xs[j + 1]), 0.5 * (ys[i] + ys[i + 1]), 4]
                          + [int(v) for v in ring])
    ncpl = nrow * ncol
    flopy.mf6.ModflowGwfdisv(gwf, nlay=2, ncpl=ncpl, nvert=len(vertices), top=5.0, botm=[-5.0, -25.0],
                             vertices=vertices, cell2d=cell2d)
    flopy.mf6.ModflowGwfic(gwf, strt=3.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=0, k=[2.0, 6.0], k33=[0.2, 0.6], save_flows=True)
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=[[(0, i * ncol), 3.0] for i in range(nrow)]
                            + [[(0, i * ncol + ncol - 1), 1.0] for i in range(nrow)])
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data=[[(1, 2 * ncol + 2), -25.0]])
    flopy.mf6.ModflowGwfrch(gwf, stress_period_data=[[(0, c), 1e-3] for c in range(ncpl)])
    output_control(gwf, name)
    return sim


def output_steps(ws: Path):
    """OC saving by FIRST, LAST, FREQUENCY and STEPS, a period without a block of its
    own keeping the last one, and one that saves nothing."""
    flopy = _flopy()
    name = "ocs"
    sim, gwf = simulation(ws, name, [(4.0, 4, 1.0), (6.0, 6, 1.2), (3.0, 3, 1.0), (2.0, 2, 1.0)])
    nrow, ncol = 3, 5
    grid(gwf, 1, nrow, ncol, 10.0, 0.0)
    flopy.mf6.ModflowGwfic(gwf, strt=9.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=0, k=2.0, save_flows=True)
    flopy.mf6.ModflowGwfsto(gwf, iconvert=0, ss=1e-3, transient={0: True}, save_flows=True)
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=[[(0, i, 0), 9.0] for i in range(nrow)])
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data=[[(0, 1, 3), -2.0]])
    output_control(gwf, name,
                   save={0: [("HEAD", "FIRST"), ("BUDGET", "LAST")],
                         1: [("HEAD", "FREQUENCY", 2), ("BUDGET", "STEPS", 1, 4, 5)],
                         3: []},
                   printed={0: [("BUDGET", "LAST")], 1: [("BUDGET", "FREQUENCY", 3)], 3: []})
    return sim


def observations(ws: Path):
    """OBS HEAD and DRAWDOWN in two CSV files of one OBS package, with DIGITS."""
    flopy = _flopy()
    name = "obs"
    sim, gwf = simulation(ws, name, [(1.0, 1, 1.0), (10.0, 5, 1.3)])
    nlay, nrow, ncol = 2, 4, 5
    grid(gwf, nlay, nrow, ncol, 10.0, [0.0, -10.0])
    flopy.mf6.ModflowGwfic(gwf, strt=9.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=0, k=2.0, save_flows=True)
    flopy.mf6.ModflowGwfsto(gwf, iconvert=0, ss=1e-4, steady_state={0: True}, transient={1: True})
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=[[(0, i, 0), 9.0] for i in range(nrow)])
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data={1: [[(1, 2, 3), -5.0]]})
    flopy.mf6.ModflowUtlobs(gwf, digits=10, continuous={
        f"{name}.head.csv": [("h_well", "HEAD", (1, 2, 3)), ("h_far", "HEAD", (0, 0, 1))],
        f"{name}.dd.csv": [("dd_well", "DRAWDOWN", (1, 2, 3)), ("dd_top", "DRAWDOWN", (0, 2, 3)),
                           ("h_top", "HEAD", (0, 2, 3))],
    })
    output_control(gwf, name)
    return sim


def newton_river(ws: Path):
    """NEWTON on one unconfined layer with a river and a drain, pumped hard enough to
    bring the water table close to the bottom."""
    flopy = _flopy()
    name = "nwt"
    sim, gwf = simulation(ws, name, [(1.0, 1, 1.0), (10.0, 3, 1.0)], newton="NEWTON UNDER_RELAXATION")
    nrow, ncol = 5, 7
    grid(gwf, 1, nrow, ncol, 10.0, 0.0, delr=25.0, delc=25.0)
    flopy.mf6.ModflowGwfic(gwf, strt=6.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=1, k=3.0, save_flows=True)
    flopy.mf6.ModflowGwfsto(gwf, iconvert=1, ss=1e-5, sy=0.2, steady_state={0: True}, transient={1: True})
    flopy.mf6.ModflowGwfriv(gwf, stress_period_data=[[(0, i, 0), 6.0, 100.0, 4.0] for i in range(nrow)])
    flopy.mf6.ModflowGwfdrn(gwf, stress_period_data=[[(0, i, ncol - 1), 5.0, 50.0] for i in range(nrow)])
    flopy.mf6.ModflowGwfrch(gwf, stress_period_data=[[(0, i, j), 2e-3] for i in range(nrow)
                                                     for j in range(ncol)])
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data={1: [[(0, 2, 3), -150.0]]})
    output_control(gwf, name)
    return sim


CASES: Dict[str, Callable] = {f.__name__: f for f in (
    confined_steady, transient_storage, head_dependent, evt_list, evt_rch_arrays, multilayer_k,
    multilayer_k33overk, idomain_zero, thickstrt, negative_icelltype, drying, disv, output_steps,
    observations, newton_river,
)}


def write(name: str, ws: Path) -> Path:
    """The case called name written into the folder ws; returns ws."""
    ws = Path(ws)
    ws.mkdir(parents=True, exist_ok=True)
    sim = CASES[name](ws)
    sim.write_simulation(silent=True)
    return ws
