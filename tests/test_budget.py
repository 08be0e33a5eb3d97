"""The budget of a step: its terms worked by hand, zone exchanges, the discrepancy of
a converged solve, and the refusals."""

import pickle
import re

import pytest

from _examples import loaded
from _hardening import run_code, sys_path_line

np = pytest.importorskip("numpy", reason="qvt needs numpy")
qvt = pytest.importorskip("qvt", reason="the qvt package is not built")


@pytest.fixture(scope="module")
def aquifer():
    with loaded("examples/aquifer.py", "aquifer_for_budget") as module:
        yield module


@pytest.mark.parametrize("H0", [10.0, np.full(3, 10.0)], ids=["scalar H0", "array H0"])
def test_three_cells_term_by_term(three_cells, H0):
    net = three_cells
    net.assemble(0.5, flow=[-1.0, 0.5, 7.0], H0=H0)
    net.x = [9.0, 10.5, 10.0]  # the heads the budget is read at, solved or not
    b = net.budget()
    # storage C (H0 - x) / dt: cell 0 1 * 1 / 0.5 = 2 released; cell 1 2 * -0.5 / 0.5 = -2 stored.
    assert b.storage == (2.0, 2.0)
    # sources: -1 out of cell 0, 0.5 into cell 1; the fixed cell's 7 is not counted.
    assert b.sources == (0.5, 1.0)
    # fixed: 0.25 * (10 - 9) = 0.25 into cell 0, 3 * (10 - 10.5) = -1.5 out of cell 1.
    assert b.fixed == (0.25, 1.5)
    assert b.other_zones == {}
    assert (b.total_in, b.total_out, b.discrepancy) == (2.75, 4.5, -1.75)
    assert b.percent_discrepancy == pytest.approx(-100.0 * 1.75 / 3.625, rel=1e-15)

    zb = net.budget(zones=[7, 3, 3])
    assert zb.zones.tolist() == [3, 7] and len(zb) == 2 and list(zb) == [3, 7]
    # Link 0-1 carries 2 * (10.5 - 9) = 3 from cell 1 (zone 3) to cell 0 (zone 7).
    assert zb.exchange.tolist() == [[0.0, 3.0], [-3.0, 0.0]]
    z7, z3 = zb[7], zb[3]
    assert (z7.storage, z7.sources, z7.fixed, z7.other_zones) == ((2.0, 0.0), (0.0, 1.0), (0.25, 0.0), {3: (3.0, 0.0)})
    assert (z3.storage, z3.sources, z3.fixed, z3.other_zones) == ((0.0, 2.0), (0.5, 0.0), (0.0, 1.5), {7: (0.0, 3.0)})
    assert (z7.total_in, z7.total_out, z3.total_in, z3.total_out) == (5.25, 1.0, 0.5, 6.5)
    with pytest.raises(KeyError, match="no cell is in zone 5"):
        zb[5]
    # A table to read, with every term in it.
    text = str(b)
    for word in ("storage", "sources", "fixed heads", "total", "in - out", "inflow", "outflow",
                 "2.750000e+00", "4.500000e+00"):
        assert word in text
    assert "zone 3" in str(zb) and "zone 7" in str(zb)


def test_budget_survives_pickling(three_cells):
    net = three_cells
    net.assemble(0.5, flow=[-1.0, 0.5, 7.0], H0=np.array([10.0, 11.0, 12.0]))
    twin = pickle.loads(pickle.dumps(net))
    zones = np.array([0, 1, 1])
    assert str(twin.budget()) == str(net.budget())
    assert np.array_equal(twin.budget(zones).exchange, net.budget(zones).exchange)


@pytest.mark.parametrize(
    "zones",
    [
        "checkerboard",  # every link crosses zones
        "stripes",
        "wide ids",      # ids too spread for a lookup table: numbered by sorting
    ],
)
def test_zone_exchanges_balance(zones):
    rng = np.random.default_rng(11)
    side = 24
    net = qvt.grid((side, side), conductivity=rng.uniform(0.5, 2.0, side * side), storage=0.3)
    net.x = rng.normal(0.0, 1.0, side * side)
    net.fixed = rng.random(side * side) < 0.05
    net.assemble(0.7, flow=rng.normal(0.0, 0.1, side * side))
    net.x = rng.normal(0.0, 1.0, side * side)
    r, c = np.divmod(np.arange(side * side), side)
    z = {"checkerboard": (r + c) % 2 + 2 * ((r // 6) % 2),
         "stripes": c // 5,
         "wide ids": np.array([-2**62, 0, 5, 2**62])[(r * 7 + c) % 4]}[zones]
    zb = net.budget(z.astype(np.int32) if zones == "stripes" else z)
    assert zb.zones.tolist() == sorted(set(z.tolist()))
    E = zb.exchange
    # Exactly antisymmetric: what a gives b is what b receives from a.
    assert np.array_equal(E, -E.T)
    assert (np.abs(E) > 0).sum() > 0
    whole = net.budget()
    for term in ("storage", "sources", "fixed"):
        for k in (0, 1):
            assert sum(getattr(zb[zone], term)[k] for zone in zb) == pytest.approx(getattr(whole, term)[k], rel=1e-12)
    # Each zone's budget closes with its exchanges, as the whole network's does.
    assert sum(zb[zone].discrepancy for zone in zb) == pytest.approx(whole.discrepancy, rel=1e-9, abs=1e-12)
    ids = list(zb)
    for a, zone in enumerate(ids):
        others = zb[zone].other_zones
        # exchange[a, b] is what a gives b net: its outflow to b less its inflow from b.
        assert {b: E[a, ids.index(b)] for b in others} == {b: out - inn for b, (inn, out) in others.items()}
        assert all(E[a, k] == 0.0 for k, b in enumerate(ids) if b not in others)


def residual(net):
    """rhs - S x per cell in flow units, over the cells that are not fixed."""
    M, b = net.to_scipy()
    r = net.diagonal * (b - M @ net.x)
    return r[~net.fixed]


@pytest.mark.parametrize("solver", ["sweeps", "cg"])
@pytest.mark.parametrize("boundary", ["fixed", "noflow"])
def test_discrepancy_after_a_converged_solve(aquifer, boundary, solver):
    pytest.importorskip("scipy", reason="the residual is checked with scipy")
    # Drawdowns from 0: the heads sit near the datum, where C (x - H0) / dt rounds least.
    net, flow = aquifer.network_model(cells=31, initial_head=0.0, boundary="noflow")
    if boundary == "fixed":
        ring = np.zeros((31, 31), bool)
        ring[[0, -1], :] = ring[:, [0, -1]] = True
        net.fixed = ring.ravel()
    for dt in aquifer.time_steps(250.0, 8, 1.3):
        net.assemble(dt, flow)
        # Before convergence the discrepancy is the sum of the rows' residuals.
        net.sweep()
        assert net.budget().discrepancy == pytest.approx(residual(net).sum(), rel=1e-9)
        if solver == "cg":
            result = net.solve_cg(rtol=1e-10)
        else:
            result = net.solve(1e-15, max_sweeps=200_000)
        assert result.converged
        b = net.budget()
        rhs = np.linalg.norm((net.diagonal * net.b)[~net.fixed])
        assert result.residual <= 1e-10 * rhs
        assert abs(b.discrepancy) <= 1e-8 * b.total_in
    assert b.sources == (0.0, 5e-3)
    if boundary == "fixed":
        assert b.fixed[0] > 0.0 and b.fixed[1] == 0.0
    else:
        assert b.fixed == (0.0, 0.0)
        assert b.storage[0] == pytest.approx(5e-3, rel=1e-8)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda net: net.budget(), RuntimeError, "assemble() first"),
        (lambda net: net.budget(zones=np.zeros(4)), TypeError, "zones must be integers"),
        (lambda net: net.budget(zones=[0, 1]), ValueError, "zones must hold one integer per cell (4)"),
    ],
)
def test_refusals(call, error, message):
    net = qvt.grid(4)
    with pytest.raises(error) as info:
        call(net)
    assert message in str(info.value)


def test_refusals_of_an_assembled_network():
    net = qvt.grid(4, conductivity=1.0, storage=1.0)
    net.assemble(1.0)
    big = qvt.grid(3000, conductivity=1.0, storage=1.0)
    big.assemble(1.0)
    with pytest.raises(ValueError, match="at most 2048 zones"):
        big.budget(np.arange(3000))
    with pytest.raises(ValueError, match="needs the whole network"):
        qvt.Network(2, 1, first_cell=2, n_global=10).budget()
    # Cells all fixed may be assembled with dt = 0; freeing one afterwards is refused.
    net.fixed = True
    net.assemble(0.0)
    assert net.budget().total_in == 0.0
    net.fixed[2] = False
    with pytest.raises(ZeroDivisionError, match="dt = 0, and cell 2 is no longer fixed"):
        net.budget()
    net.fixed = False
    net.assemble(1.0)
    net.indices[1, 0] = 9
    with pytest.raises(IndexError, match=r"indices\[1, 0\] = 9 of cell 1 is neither -1 nor a cell 0 \.\. 3"):
        net.budget()


@pytest.mark.parametrize("dtype", ["int64", "int32"])
def test_zones_of_a_network_of_no_cells(dtype):
    # The codes of no cells may have no address at all; in a fresh interpreter, so
    # that a write through one fails this test alone.
    result = run_code(sys_path_line() + f"""
import numpy as np, qvt
net = qvt.Network(0, 1)
net.assemble(1.0)
b = net.budget(zones=np.zeros(0, np.{dtype}))
print(len(b), b.zones.dtype, b.exchange.shape)
""", timeout=60)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["0", dtype, "(0,", "0)"]


def test_indices_and_zones_written_from_another_thread():
    """Another thread writing wild neighbours and zone ids through the views while
    the budget and the link flows are read: each call either completes or raises,
    and nothing is read outside the arrays (the sanitizer stage checks that)."""
    import threading

    side = 150
    net = qvt.grid((side, side), conductivity=1.0, storage=1.0)
    net.assemble(1.0, 1.0)
    zones = np.arange(side * side) % 7
    indices = net.indices
    stop = threading.Event()

    def scribble():
        rng = np.random.default_rng(0)
        while not stop.is_set():
            k = int(rng.integers(0, side * side))
            # Put back as it was, so that the step stays the one assembled but for the
            # moments a wild index is there.
            kept = indices[k, 0]
            indices[k, 0] = 10**9
            zones[k] = -5
            indices[k, 0] = kept
            zones[k] = 3

    worker = threading.Thread(target=scribble)
    worker.start()
    outcomes = set()
    try:
        for _ in range(30):
            for call in (lambda: net.budget(zones), net.link_flows, net.budget):
                try:
                    call()
                    outcomes.add("done")
                except (IndexError, RuntimeError) as exc:
                    assert ("was written while" in str(exc) or "neither -1 nor a cell" in str(exc)
                            or "indices changed since the last assemble()" in str(exc))
                    outcomes.add("refused")
    finally:
        stop.set()
        worker.join()
    assert outcomes


@pytest.mark.parametrize("argv, title, supply", [
    ([], "the aquifer (zone 0) inside the held ring (zone 1)", "zone 1"),
    # CG holds the ring by net.fixed: the budget is of that system, not the sweeps'.
    (["--solver", "cg"], "Water budget of the last step [m^3/s]:", "fixed heads"),
    (["--boundary", "noflow"], "Water budget of the last step [m^3/s]:", None),
], ids=["fixed", "fixed-cg", "noflow"])
def test_aquifer_example_prints_the_last_budget(aquifer, capsys, argv, title, supply):
    assert aquifer.main(["--cells", "21", "--steps", "6", "--end-time", "60", "--distances", "2",
                         "--quiet", *argv]) == 0
    out = capsys.readouterr().out
    assert title in out
    table = out[out.index(title):]
    assert re.search(r"\nsources +0\.000000e\+00 +5\.000000e-03\n", table)
    # Only the held ring supplies the aquifer, through the term of the way it is held.
    inflows = dict(re.findall(r"\n(zone 1|fixed heads) +(\S+)", table))
    assert {name for name, value in inflows.items() if float(value) > 0.0} == ({supply} if supply else set())
    percent = float(re.search(r"\nin - out +\S+ +\((\S+) %\)", table).group(1))
    assert abs(percent) < 0.1
