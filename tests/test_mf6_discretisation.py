"""The connections, conductances and storage terms of qvt.mf6 against mf6's own output.

Each model is run by mf6 itself; its heads are then put through qvt's terms and the
face flows and storage flows compared with the ones mf6 wrote. No qvt solve is
involved, so a difference points at the discretisation alone.
"""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

from qvt.mf6._data import Dis, Disv, Npf, Sto
from qvt.mf6._errors import InputError, UnsupportedError
from qvt.mf6._grid import connect
from qvt.mf6._npf import Conductance, quadratic_saturation, quadratic_saturation_derivative
from qvt.mf6._sto import Storage

MF6 = shutil.which("mf6")
needs_mf6 = pytest.mark.skipif(MF6 is None, reason="mf6 is not on PATH")


def _dec(a):
    """The values as flopy's text files carry them: a few decimals that read back exactly."""
    a = np.asarray(a, float)
    return np.array(["%.4f" % v for v in a.ravel()], float).reshape(a.shape)


def _run(sim, ws):
    sim.write_simulation(silent=True)
    done = subprocess.run([MF6], cwd=str(ws), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and "Normal termination" in done.stdout, done.stdout[-3000:]


# -- the models -----------------------------------------------------------------

NLAY, NROW, NCOL = 3, 4, 5
DELR = np.array([10.0, 20.0, 30.0, 15.0, 25.0])
DELC = np.array([20.0, 10.0, 30.0, 12.5])


def _dis_arrays():
    top = 10.0 + 0.1 * np.arange(NROW * NCOL, dtype=float).reshape(NROW, NCOL)
    botm = np.stack([np.full((NROW, NCOL), 5.0), np.full((NROW, NCOL), 2.0), np.full((NROW, NCOL), -1.0)])
    botm[1, 2, 3] = 1.5
    idomain = np.ones((NLAY, NROW, NCOL), np.int32)
    idomain[1, 1, 2] = 0  # cuts the column: no layer 1 - layer 3 connection here
    idomain[0, 3, 4] = 0
    idomain[2, 0, 0] = 0
    rng = np.random.default_rng(7)
    k = _dec(rng.uniform(0.5, 5.0, (NLAY, NROW, NCOL)))
    k22 = _dec(k * rng.uniform(0.2, 1.0, (NLAY, NROW, NCOL)))
    k33 = _dec(k * rng.uniform(0.05, 0.5, (NLAY, NROW, NCOL)))
    return _dec(top), botm, idomain, k, k22, k33


# (name, newton, k22 given, K33 as K33OVERK, STORAGECOEFFICIENT, THICKSTRT)
DIS_CASES = [
    ("standard", False, True, False, False, True),
    ("k33overk-storagecoefficient", False, False, True, True, False),
    ("newton", True, True, False, False, True),
]


def _write_dis_model(ws: Path, newton, with_k22, k33overk, storagecoefficient, thickstrt):
    flopy = pytest.importorskip("flopy", reason="flopy builds and reads the mf6 models")
    top, botm, idomain, k, k22, k33 = _dis_arrays()
    sim = flopy.mf6.MFSimulation(sim_name="d", sim_ws=str(ws), exe_name=MF6)
    flopy.mf6.ModflowTdis(sim, nper=2, perioddata=[(1.0, 1, 1.0), (30.0, 3, 1.5)])
    flopy.mf6.ModflowIms(
        sim,
        complexity="simple",
        outer_dvclose=1e-10,
        inner_dvclose=1e-12,
        rcloserecord=1e-10,
        outer_maximum=200,
        inner_maximum=300,
        linear_acceleration="bicgstab",
    )
    gwf = flopy.mf6.ModflowGwf(sim, modelname="m", save_flows=True, newtonoptions="NEWTON" if newton else None)
    flopy.mf6.ModflowGwfdis(
        gwf, nlay=NLAY, nrow=NROW, ncol=NCOL, delr=DELR, delc=DELC, top=top, botm=botm, idomain=idomain
    )
    strt = np.empty((NLAY, NROW, NCOL))
    strt[0] = 8.0
    strt[1] = 4.0  # below the layer's top: THICKSTRT takes a fraction
    strt[2] = 8.0
    flopy.mf6.ModflowGwfic(gwf, strt=strt)
    icelltype = np.stack([np.ones((NROW, NCOL), int), -np.ones((NROW, NCOL), int), np.zeros((NROW, NCOL), int)])
    icelltype[2, 2, 2] = 1  # a convertible cell below a confined layer's neighbours
    # Without THICKSTRT MF6 reads ICELLTYPE -1 as convertible.
    npf_kw = dict(icelltype=icelltype, k=k, save_flows=True, thickstrt=thickstrt)
    if with_k22:
        npf_kw["k22"] = k22
    if k33overk:
        ratio = _dec(k33 / k)
        npf_kw["k33overk"] = True
        npf_kw["k33"] = ratio
        k33 = ratio * k  # as MF6 forms it
    else:
        npf_kw["k33"] = k33
    flopy.mf6.ModflowGwfnpf(gwf, **npf_kw)
    iconvert = np.stack([np.ones((NROW, NCOL), int), np.zeros((NROW, NCOL), int), np.zeros((NROW, NCOL), int)])
    iconvert[2, 2, 2] = 1
    ss = np.full((NLAY, NROW, NCOL), 1e-4)
    ss[2] = 3e-5
    sy = np.full((NLAY, NROW, NCOL), 0.2)
    sy[0, :, 2:] = 0.05
    flopy.mf6.ModflowGwfsto(
        gwf,
        iconvert=iconvert,
        ss=ss,
        sy=sy,
        storagecoefficient=storagecoefficient,
        steady_state={0: True},
        transient={1: True},
        save_flows=True,
    )
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=[[(0, 0, 0), 8.5], [(2, 3, 3), 7.0], [(0, 3, 0), 8.0]])
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data={0: [[(2, 1, 4), -5.0]], 1: [[(2, 1, 4), -60.0], [(0, 2, 1), 10.0]]})
    flopy.mf6.ModflowGwfoc(
        gwf,
        budget_filerecord="m.cbc",
        head_filerecord="m.hds",
        saverecord=[("HEAD", "ALL"), ("BUDGET", "ALL")],
    )
    _run(sim, ws)
    dis = Dis(NLAY, NROW, NCOL, DELR, DELC, top.ravel(), botm.ravel(), idomain.ravel())
    npf = Npf(
        icelltype=icelltype.ravel().astype(np.int32),
        k=k.ravel(),
        k22=(k22 if with_k22 else k).ravel(),
        k33=k33.ravel(),
        thickstrt=thickstrt,
    )
    sto = Sto(ss=ss.ravel(), sy=sy.ravel(), iconvert=iconvert.ravel().astype(np.int32),
              storagecoefficient=storagecoefficient, transient=np.array([False, True]))
    return dis, npf, sto, strt.ravel(), ["m.dis.grb", [(0, 0, 0), (2, 3, 3), (0, 3, 0)]]


# A DISV grid: a 4 x 4 mesh of quadrilaterals with moved inner vertices, some
# split into triangles; one list repeats its first vertex, as CELL2D may.
def _disv_geometry():
    nx, ny = 4, 4
    xs = np.array([0.0, 12.0, 25.0, 33.0, 50.0])
    ys = np.array([40.0, 28.0, 21.0, 9.0, 0.0])
    rng = np.random.default_rng(3)
    verts = []
    for i in range(ny + 1):
        for j in range(nx + 1):
            x, y = xs[j], ys[i]
            if 0 < i < ny and 0 < j < nx:
                x += rng.uniform(-2.0, 2.0)
                y += rng.uniform(-2.0, 2.0)
            verts.append((x, y))
    verts = _dec(np.array(verts))

    def vid(i, j):
        return i * (nx + 1) + j

    cells = []
    for i in range(ny):
        for j in range(nx):
            tl, tr, br, bl = vid(i, j), vid(i, j + 1), vid(i + 1, j + 1), vid(i + 1, j)
            if (i + j) % 3 == 1:
                cells.append([tl, tr, br])
                cells.append([tl, br, bl])
            elif (i, j) == (2, 2):
                cells.append([tl, tr, br, bl, tl])
            else:
                cells.append([tl, tr, br, bl])
    centres = _dec(np.array([verts[np.unique(c)].mean(axis=0) for c in cells]))
    return verts, cells, centres


def _write_disv_model(ws: Path, newton):
    flopy = pytest.importorskip("flopy", reason="flopy builds and reads the mf6 models")
    verts, cells, centres = _disv_geometry()
    ncpl = len(cells)
    nlay = 2
    top = _dec(np.full(ncpl, 10.0) + 0.05 * np.arange(ncpl))
    botm = np.stack([np.full(ncpl, 4.0), np.full(ncpl, -3.0)])
    idomain = np.ones((nlay, ncpl), np.int32)
    idomain[0, 5] = 0
    idomain[1, 9] = 0
    rng = np.random.default_rng(11)
    k = _dec(rng.uniform(1.0, 4.0, (nlay, ncpl)))
    k22 = _dec(k * rng.uniform(0.1, 0.9, (nlay, ncpl)))
    k33 = _dec(k * 0.1)
    sim = flopy.mf6.MFSimulation(sim_name="v", sim_ws=str(ws), exe_name=MF6)
    flopy.mf6.ModflowTdis(sim, nper=1, perioddata=[(10.0, 3, 1.2)])
    flopy.mf6.ModflowIms(
        sim, complexity="simple", outer_dvclose=1e-10, inner_dvclose=1e-12, rcloserecord=1e-10,
        outer_maximum=200, inner_maximum=300, linear_acceleration="bicgstab",
    )
    gwf = flopy.mf6.ModflowGwf(sim, modelname="m", save_flows=True, newtonoptions="NEWTON" if newton else None)
    flopy.mf6.ModflowGwfdisv(
        gwf, nlay=nlay, ncpl=ncpl, nvert=len(verts), top=top, botm=botm, idomain=idomain,
        vertices=[[i, x, y] for i, (x, y) in enumerate(verts)],
        cell2d=[[i, centres[i, 0], centres[i, 1], len(c)] + list(c) for i, c in enumerate(cells)],
    )
    strt = np.stack([np.full(ncpl, 8.0), np.full(ncpl, 8.0)])
    flopy.mf6.ModflowGwfic(gwf, strt=strt)
    icelltype = np.stack([np.ones(ncpl, int), np.zeros(ncpl, int)])
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=icelltype, k=k, k22=k22, k33=k33, save_flows=True)
    flopy.mf6.ModflowGwfsto(gwf, iconvert=icelltype, ss=1e-4, sy=0.15, transient={0: True}, save_flows=True)
    chd = [[(0, 0), 9.0], [(1, ncpl - 1), 6.5]]
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=chd)
    flopy.mf6.ModflowGwfwel(gwf, stress_period_data=[[(1, 7), -20.0]])
    flopy.mf6.ModflowGwfoc(gwf, budget_filerecord="m.cbc", head_filerecord="m.hds",
                           saverecord=[("HEAD", "ALL"), ("BUDGET", "ALL")])
    _run(sim, ws)
    dis = Disv(nlay, ncpl, top, botm.ravel(), idomain.ravel(), verts, centres,
               [np.asarray(c) for c in cells])
    npf = Npf(icelltype=icelltype.ravel().astype(np.int32), k=k.ravel(), k22=k22.ravel(), k33=k33.ravel())
    sto = Sto(ss=np.full(nlay * ncpl, 1e-4), sy=np.full(nlay * ncpl, 0.15),
              iconvert=icelltype.ravel().astype(np.int32), transient=np.array([True]))
    return dis, npf, sto, strt.ravel(), ["m.disv.grb", [(0, 0), (1, ncpl - 1)]]


def _build(kind, ws, case):
    if kind == "dis":
        return _write_dis_model(ws, *case[1:])
    return _write_disv_model(ws, case[1])


MODELS = [pytest.param("dis", c, id="dis-" + c[0]) for c in DIS_CASES] + [
    pytest.param("disv", ("standard", False), id="disv-standard"),
    pytest.param("disv", ("newton", True), id="disv-newton"),
]


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    cache = {}

    def get(kind, case):
        key = (kind, case[0])
        if key not in cache:
            ws = tmp_path_factory.mktemp("%s-%s" % key)
            cache[key] = (ws,) + _build(kind, ws, case)
        return cache[key]

    return get


def _user_table(conn):
    """Our reduced table in the grb's user numbering (empty rows for dropped cells)."""
    counts = np.zeros(conn.ncells, np.int64)
    counts[conn.nodeuser] = np.diff(conn.ia)
    ia = np.zeros(conn.ncells + 1, np.int64)
    np.cumsum(counts, out=ia[1:])
    return ia, conn.nodeuser[conn.ja]


def _chd_cells(dis, cells):
    if isinstance(dis, Dis):
        return [k * dis.nrow * dis.ncol + i * dis.ncol + j for k, i, j in cells]
    return [k * dis.ncpl + j for k, j in cells]


# -- (a) the connection table against the grb ---------------------------------


@needs_mf6
@pytest.mark.parametrize("kind,case", MODELS[:1] + MODELS[3:4])
def test_table_matches_grb(runs, kind, case):
    flopy = pytest.importorskip("flopy", reason="flopy reads the grb")
    ws, dis, npf, sto, strt, (grb, _) = runs(kind, case)
    conn = connect(dis)
    g = flopy.mf6.utils.MfGrdFile(str(ws / grb))
    ia, ja = _user_table(conn)
    np.testing.assert_array_equal(ia, g.ia)
    np.testing.assert_array_equal(ja, g.ja)
    # MF6's row order: own node first, then ascending; isym is the reverse entry.
    row = conn.row_of_entry()
    assert np.all(conn.ja[conn.ia[:-1]] == np.arange(conn.nodes))
    assert np.all(conn.ja[conn.isym] == row) and np.all(conn.isym[conn.isym] == np.arange(conn.nja))
    for n in range(conn.nodes):
        nb = conn.ja[conn.ia[n] + 1 : conn.ia[n + 1]]
        assert np.all(np.diff(nb) > 0)
    off = ~conn.diagonal()
    np.testing.assert_array_equal(conn.cl1[off], conn.cl2[conn.isym][off])
    np.testing.assert_array_equal(conn.hwva, conn.hwva[conn.isym])


# -- (b) face flows from mf6's heads --------------------------------------------


def _steps(ws):
    """[(kstpkper, totim, head, {budget text: values})] of every saved step."""
    flopy = pytest.importorskip("flopy", reason="flopy reads the mf6 output")
    hds = flopy.utils.HeadFile(str(ws / "m.hds"))
    cbc = flopy.utils.CellBudgetFile(str(ws / "m.cbc"), precision="double")
    try:
        texts = [t.decode().strip() if isinstance(t, bytes) else t.strip() for t in cbc.get_unique_record_names()]
        out = []
        for kk, t in zip(hds.get_kstpkper(), hds.get_times()):
            kk = (int(kk[0]), int(kk[1]))
            budget = {x: np.asarray(cbc.get_data(text=x, kstpkper=kk)[0]).reshape(-1) for x in texts
                      if x in ("FLOW-JA-FACE", "STO-SS", "STO-SY") and cbc.get_data(text=x, kstpkper=kk)}
            out.append((kk, float(t), np.asarray(hds.get_data(kstpkper=kk)).reshape(-1), budget))
        return out
    finally:
        hds.close()
        cbc.close()


@needs_mf6
@pytest.mark.parametrize("kind,case", MODELS)
def test_flowja_from_mf6_heads(runs, kind, case):
    ws, dis, npf, sto, strt, (_, chd) = runs(kind, case)
    newton = case[1]
    conn = connect(dis)
    flow = Conductance(conn, npf, strt, newton=newton)
    off = ~conn.diagonal()
    for kstpkper, _, head, budget in _steps(ws):
        head = head[conn.nodeuser]
        # Dry cells (HDRY) leave MF6's system; constant-head cells stay in it.
        active = head > -1e20
        assert active.sum() > 0.8 * conn.nodes
        cond = flow.conductance(head, active)
        q = flow.flowja(head, cond)
        ref = budget["FLOW-JA-FACE"]
        assert ref.size == conn.nja
        scale = np.abs(ref[off]).max()
        assert scale > 1e-3
        np.testing.assert_allclose(q[off], ref[off], rtol=1e-10, atol=1e-10 * scale)
        np.testing.assert_array_equal(cond, cond[conn.isym])
        assert np.all(cond[~off] == 0.0)


# -- (c) storage flows from mf6's heads of consecutive steps ---------------------


@needs_mf6
@pytest.mark.parametrize("kind,case", MODELS)
def test_storage_from_mf6_heads(runs, kind, case):
    ws, dis, npf, sto_in, strt, (_, chd) = runs(kind, case)
    newton = case[1]
    conn = connect(dis)
    sto = Storage(conn, sto_in, npf, strt, newton=newton)
    not_chd = np.ones(conn.nodes, bool)
    not_chd[conn.nodereduced[_chd_cells(dis, chd)]] = False
    previous = strt[conn.nodeuser]
    t_prev = 0.0
    checked = 0
    for kstpkper, t, head, budget in _steps(ws):
        head = head[conn.nodeuser]
        delt = t - t_prev
        # MF6's storage acts on ibound > 0: neither dry nor constant-head cells.
        active = not_chd & (head > -1e20)
        transient = bool(sto_in.transient[kstpkper[1]])
        if transient:
            q_ss, q_sy = sto.flows(previous, head, delt, active)
            for text, q in (("STO-SS", q_ss), ("STO-SY", q_sy)):
                ref = budget[text][conn.nodeuser]
                scale = max(np.abs(ref).max(), 1e-30)
                np.testing.assert_allclose(q, ref, rtol=1e-10, atol=1e-10 * scale)
            # The matrix terms reproduce the same flow at the converged heads.
            a_ss, r_ss, a_sy, r_sy = sto.terms(previous, head, delt, active)
            if newton:
                # Under Newton-Raphson only the sum with the Jacobian terms does.
                extra = sto.newton_terms(previous, head, delt, active)
                a_ss, r_ss, a_sy, r_sy = (x + y for x, y in zip((a_ss, r_ss, a_sy, r_sy), extra))
            np.testing.assert_allclose(a_ss * head - r_ss, q_ss, rtol=1e-9, atol=1e-9 * np.abs(q_ss).max())
            np.testing.assert_allclose(a_sy * head - r_sy, q_sy, rtol=1e-9,
                                       atol=1e-9 * max(np.abs(q_sy).max(), 1e-30))
            checked += 1
        previous = head
        t_prev = t
    assert checked >= 3


# -- without mf6 ------------------------------------------------------------------


def _regular_disv(nlay, delr, delc, top, botm, idomain):
    """The DIS grid written as DISV: the same cells, vertices clockwise."""
    ncol, nrow = delr.size, delc.size
    xe = np.concatenate([[0.0], np.cumsum(delr)])
    ye = np.concatenate([[0.0], np.cumsum(delc[::-1])])[::-1]
    verts = np.array([(xe[j], ye[i]) for i in range(nrow + 1) for j in range(ncol + 1)])
    cells, centres = [], []
    for i in range(nrow):
        for j in range(ncol):
            v = [i * (ncol + 1) + j, i * (ncol + 1) + j + 1, (i + 1) * (ncol + 1) + j + 1, (i + 1) * (ncol + 1) + j]
            cells.append(np.array(v))
            centres.append((0.5 * (xe[j] + xe[j + 1]), 0.5 * (ye[i] + ye[i + 1])))
    return Disv(nlay, nrow * ncol, top, botm, idomain, verts, np.array(centres), cells)


def test_disv_of_a_regular_grid_measures_as_dis():
    top, botm, idomain, k, k22, k33 = _dis_arrays()
    delr = np.array([1.0, 2.0, 4.0, 8.0, 16.0])  # exact binary sums: the centres agree exactly
    delc = np.array([2.0, 1.0, 4.0, 0.5])
    a = connect(Dis(NLAY, NROW, NCOL, delr, delc, top.ravel(), botm.ravel(), idomain.ravel()))
    b = connect(_regular_disv(NLAY, delr, delc, top.ravel(), botm.ravel(), idomain.ravel()))
    for name in ("ia", "ja", "isym", "ihc", "nodeuser", "nodereduced"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name), err_msg=name)
    for name in ("cl1", "cl2", "hwva", "area", "top", "bot"):
        np.testing.assert_allclose(getattr(a, name), getattr(b, name), rtol=1e-14, err_msg=name)
    # Same anglex up to the 2 pi of the upward normal; the conductances agree.
    npf = Npf(np.ones(k.size, np.int32), k.ravel(), k22.ravel(), k33.ravel())
    strt = np.full(k.size, 7.0)
    head = np.linspace(6.0, 9.0, a.nodes)
    ca = Conductance(a, npf, strt).conductance(head, np.ones(a.nodes, bool))
    cb = Conductance(b, npf, strt).conductance(head, np.ones(b.nodes, bool))
    np.testing.assert_allclose(ca, cb, rtol=1e-12)


@pytest.mark.parametrize(
    "idomain_change,cut",
    [
        # IDOMAIN 0 in the middle layer: layers 1 and 3 are not joined through it.
        ((1, 1, 2), ((0, 1, 2), (2, 1, 2))),
        ((0, 0, 0), ((0, 0, 0), (1, 0, 0))),
    ],
)
def test_idomain_zero_cuts_vertical_connection(idomain_change, cut):
    top, botm, idomain, *_ = _dis_arrays()
    idomain = np.ones_like(idomain)
    idomain[idomain_change] = 0
    conn = connect(Dis(NLAY, NROW, NCOL, DELR, DELC, top.ravel(), botm.ravel(), idomain.ravel()))
    u = [k * NROW * NCOL + i * NCOL + j for k, i, j in cut]
    r = conn.nodereduced[u]
    assert conn.nodes == NLAY * NROW * NCOL - 1
    if (r >= 0).all():
        row = conn.ja[conn.ia[r[0]] : conn.ia[r[0] + 1]]
        assert r[1] not in row
    else:
        assert conn.nodereduced[u[0] if r[0] < 0 else u[1]] == -1


def test_idomain_minus_one_refused():
    top, botm, idomain, *_ = _dis_arrays()
    idomain = idomain.copy()
    idomain[1, 0, 0] = -1
    with pytest.raises(UnsupportedError, match="IDOMAIN -1"):
        connect(Dis(NLAY, NROW, NCOL, DELR, DELC, top.ravel(), botm.ravel(), idomain.ravel()))


@pytest.mark.parametrize("eps", [1e-6, 0.05, 0.3])
def test_quadratic_saturation_matches_its_derivative(eps):
    top, bot = 10.0, 2.0
    h = np.concatenate([np.linspace(1.0, 11.0, 2001), bot + (top - bot) * np.array([0.5 * eps, 1 - 0.5 * eps])])
    s = quadratic_saturation(top, bot, h, eps)
    assert s[0] == 0.0 and s[2000] == 1.0 and np.all(np.diff(s[:2001]) >= 0.0)
    d = 1e-4 * (top - bot) * min(eps, 0.01)
    fd = (quadratic_saturation(top, bot, h + d, eps) - quadratic_saturation(top, bot, h - d, eps)) / (2 * d)
    ends = np.abs(np.stack([h - bot, h - top, h - bot - eps * (top - bot), h - top + eps * (top - bot)])).min(axis=0)
    smooth = ends > 2 * d
    np.testing.assert_allclose(quadratic_saturation_derivative(top, bot, h, eps)[smooth], fd[smooth],
                               rtol=1e-5, atol=1e-8)
    # Continuous where the pieces join.
    for x in (bot, bot + eps * (top - bot), top - eps * (top - bot), top):
        lo, hi = quadratic_saturation(top, bot, np.array([x - 1e-9, x + 1e-9]), eps)
        assert abs(hi - lo) < 1e-6


def test_standard_saturation_is_the_plain_fraction():
    h = np.linspace(1.0, 11.0, 2001)
    np.testing.assert_array_equal(quadratic_saturation(10.0, 2.0, h, 0.0), np.clip((h - 2.0) / 8.0, 0.0, 1.0))


def _synthetic_flow(newton):
    top, botm, idomain, k, k22, k33 = _dis_arrays()
    conn = connect(Dis(NLAY, NROW, NCOL, DELR, DELC, top.ravel(), botm.ravel(), idomain.ravel()))
    icelltype = np.stack([np.ones((NROW, NCOL)), np.ones((NROW, NCOL)), np.zeros((NROW, NCOL))]).astype(np.int32)
    npf = Npf(icelltype.ravel(), k.ravel(), k22.ravel(), k33.ravel())
    flow = Conductance(conn, npf, np.full(k.size, 8.0), newton=newton)
    rng = np.random.default_rng(5)
    # Water tables inside layers 1 and 2, heads everywhere distinct.
    head = conn.bot + rng.uniform(0.2, 0.8, conn.nodes) * (conn.top - conn.bot)
    return conn, flow, head


def test_newton_terms_are_the_derivative_of_the_flow():
    conn, flow, head = _synthetic_flow(newton=True)
    active = np.ones(conn.nodes, bool)
    t = flow.newton_terms(head, active)
    cond = flow.conductance(head, active)
    np.testing.assert_allclose(t.condsat * t.sat_up * ~conn.diagonal(), cond, rtol=1e-15)
    row, col = conn.row_of_entry(), conn.ja
    off = ~conn.diagonal()
    assert np.any(t.dsat_up[off] > 0) and np.all(t.upstream[off] == np.where(head[col] < head[row], row, col)[off])

    def q(h):
        return flow.flowja(h, flow.conductance(h, active))

    rng = np.random.default_rng(2)
    dh = rng.standard_normal(conn.nodes)
    eps = 1e-7
    fd = (q(head + eps * dh) - q(head - eps * dh)) / (2 * eps)
    # q[n<-m] = condsat * sat(h_up) * (h_m - h_n)
    up_is_row = t.upstream == row
    d_up = t.condsat * t.dsat_up * (head[col] - head[row])
    analytic = t.condsat * t.sat_up * (dh[col] - dh[row]) + d_up * np.where(up_is_row, dh[row], dh[col])
    np.testing.assert_allclose(fd[off], analytic[off], rtol=1e-5, atol=1e-9 * np.abs(analytic).max())


def test_standard_conductance_follows_the_saturated_thickness():
    conn, flow, head = _synthetic_flow(newton=False)
    active = np.ones(conn.nodes, bool)
    full = flow.conductance(np.maximum(head, conn.top + 1.0), active)
    np.testing.assert_allclose(full, flow.condsat(), rtol=1e-14)
    partial = flow.conductance(head, active)
    horizontal = conn.ihc == 1
    conv = flow.convertible[conn.row_of_entry()] | flow.convertible[conn.ja]
    assert np.all(partial[horizontal & conv] < full[horizontal & conv])
    np.testing.assert_array_equal(partial[conn.ihc == 0], full[conn.ihc == 0])
    # A dry or inactive cell takes all its connections with it.
    cell = int(np.flatnonzero(flow.convertible)[3])
    low = head.copy()
    low[cell] = conn.bot[cell] - 0.1
    dry = flow.dry(low, active)
    assert dry[cell] and dry.sum() == 1
    c = flow.conductance(low, ~dry)
    row = conn.row_of_entry()
    touching = (row == cell) | (conn.ja == cell)
    assert np.all(c[touching] == 0.0) and np.all(c[~touching] == partial[~touching])


def test_newton_storage_terms_are_the_derivative_of_the_storage_flow():
    top, botm, idomain, *_ = _dis_arrays()
    conn = connect(Dis(NLAY, NROW, NCOL, DELR, DELC, top.ravel(), botm.ravel(), idomain.ravel()))
    nc = NLAY * NROW * NCOL
    iconvert = np.repeat([1, 1, 0], NROW * NCOL).astype(np.int32)
    sto = Storage(conn, Sto(np.full(nc, 2e-4), np.full(nc, 0.1), iconvert), newton=True)
    rng = np.random.default_rng(9)
    thick = conn.top - conn.bot
    head_old = conn.bot + rng.uniform(0.1, 1.2, conn.nodes) * thick
    # Partly and fully saturated cells, and some within MF6's smoothing width of the ends.
    head = conn.bot + rng.uniform(0.05, 1.3, conn.nodes) * thick
    head[::7] = conn.bot[::7] + 2e-7 * thick[::7]
    head[3::7] = conn.top[3::7] - 3e-7 * thick[3::7]
    active = np.ones(conn.nodes, bool)
    delt = 2.5
    base = sto.terms(head_old, head, delt, active)
    extra = sto.newton_terms(head_old, head, delt, active)
    eps = 1e-10 * thick
    up = sto.flows(head_old, head + eps, delt, active)
    dn = sto.flows(head_old, head - eps, delt, active)
    for i, (qu, qd) in enumerate(zip(up, dn)):
        fd = (qu - qd) / (2 * eps)
        jac = base[2 * i] + extra[2 * i]
        np.testing.assert_allclose(jac, fd, rtol=1e-4, atol=1e-6 * np.abs(fd).max(), err_msg=("SS", "SY")[i])
        # At the heads themselves the Jacobian terms add no flow.
        q = sto.flows(head_old, head, delt, active)[i]
        np.testing.assert_allclose(jac * head - (base[2 * i + 1] + extra[2 * i + 1]), q, rtol=1e-9,
                                   atol=1e-9 * np.abs(q).max())


@needs_mf6
def test_perched_flowja_from_mf6_heads(tmp_path):
    """PERCHED: a recharged upper layer over a drained lower one drains to its own bottom."""
    flopy = pytest.importorskip("flopy", reason="flopy builds and reads the mf6 models")
    nlay, nrow, ncol = 2, 3, 6
    sim = flopy.mf6.MFSimulation(sim_name="p", sim_ws=str(tmp_path), exe_name=MF6)
    flopy.mf6.ModflowTdis(sim)
    flopy.mf6.ModflowIms(sim, complexity="simple", outer_dvclose=1e-10, inner_dvclose=1e-12, rcloserecord=1e-10,
                         outer_maximum=300, inner_maximum=300, linear_acceleration="bicgstab")
    gwf = flopy.mf6.ModflowGwf(sim, modelname="m", save_flows=True)
    flopy.mf6.ModflowGwfdis(gwf, nlay=nlay, nrow=nrow, ncol=ncol, delr=10.0, delc=10.0, top=20.0, botm=[10.0, 0.0])
    flopy.mf6.ModflowGwfic(gwf, strt=15.0)
    flopy.mf6.ModflowGwfnpf(gwf, icelltype=1, k=1.0, k33=0.01, perched=True, save_flows=True)
    flopy.mf6.ModflowGwfrch(gwf, stress_period_data=[[(0, i, j), 0.001] for i in range(nrow) for j in range(ncol)])
    flopy.mf6.ModflowGwfchd(gwf, stress_period_data=[[(1, 1, 5), 5.0], [(0, 1, 0), 15.0]])
    flopy.mf6.ModflowGwfoc(gwf, budget_filerecord="m.cbc", head_filerecord="m.hds",
                           saverecord=[("HEAD", "ALL"), ("BUDGET", "ALL")])
    _run(sim, tmp_path)
    nc = nlay * nrow * ncol
    dis = Dis(nlay, nrow, ncol, np.full(ncol, 10.0), np.full(nrow, 10.0), np.full(nrow * ncol, 20.0),
              np.repeat([10.0, 0.0], nrow * ncol), np.ones(nc, np.int32))
    npf = Npf(np.ones(nc, np.int32), np.ones(nc), np.ones(nc), np.full(nc, 0.01), perched=True)
    conn = connect(dis)
    flow = Conductance(conn, npf, np.full(nc, 15.0))
    ((_, _, head, budget),) = _steps(tmp_path)
    head = head[conn.nodeuser]
    assert flow.perched_entries(head).sum() == nrow * ncol
    q = flow.flowja(head, flow.conductance(head, np.ones(conn.nodes, bool)))
    off = ~conn.diagonal()
    ref = budget["FLOW-JA-FACE"]
    np.testing.assert_allclose(q[off], ref[off], rtol=1e-10, atol=1e-10 * np.abs(ref[off]).max())


def test_counterclockwise_cell_refused():
    top, botm, idomain, *_ = _dis_arrays()
    disv = _regular_disv(NLAY, DELR, DELC, top.ravel(), botm.ravel(), idomain.ravel())
    disv.cell_vertices[6] = disv.cell_vertices[6][::-1]
    with pytest.raises(InputError, match="cell 7 .*clockwise"):
        connect(disv)


@pytest.mark.parametrize("field", ["k", "k22", "k33"])
def test_non_positive_conductivity_refused(field):
    conn, flow, _ = _synthetic_flow(newton=False)
    top, botm, idomain, k, k22, k33 = _dis_arrays()
    values = {"k": k.ravel().copy(), "k22": k22.ravel().copy(), "k33": k33.ravel().copy()}
    values[field][conn.nodeuser[4]] = 0.0
    npf = Npf(np.ones(k.size, np.int32), values["k"], values["k22"], values["k33"])
    with pytest.raises(InputError, match="NPF: %s must be greater than zero" % field.upper()):
        Conductance(conn, npf, np.full(k.size, 8.0))
