"""Named flow terms: assemble() given a mapping of names to flows, and the budget that
reports each term on its own beside the sources they sum to."""

import copyreg
import pickle

import pytest

np = pytest.importorskip("numpy", reason="qvt needs numpy")
qvt = pytest.importorskip("qvt", reason="the qvt package is not built")


def random_network(seed, side=12, fixed_share=0.08):
    rng = np.random.default_rng(seed)
    n = side * side
    net = qvt.grid((side, side), conductivity=rng.uniform(0.5, 2.0, n), storage=rng.uniform(0.1, 1.0, n))
    net.x = rng.normal(0.0, 1.0, n)
    net.fixed = rng.random(n) < fixed_share
    # Wells that pump, recharge that feeds, and a river that does both, often in the
    # same cells.
    wells = np.where(rng.random(n) < 0.3, -rng.uniform(0.0, 0.2, n), 0.0)
    river = rng.normal(0.0, 0.1, n)
    terms = {"wells": wells, "recharge": 0.05, "river": river}
    return net, terms, rng


def fields(b):
    return (b.storage, b.sources, b.fixed, b.other_zones, b.zone, b.total_in, b.total_out,
            b.discrepancy, b.percent_discrepancy)


def test_terms_of_opposite_sign_in_one_cell_are_both_reported(three_cells):
    net = three_cells
    # Cell 0 pumps 1 and is recharged 0.4: net -0.6; the fixed cell's terms are not counted.
    net.assemble(0.5, flow={"wells": [-1.0, 0.0, -3.0], "recharge": [0.4, 0.5, 7.0]}, H0=10.0)
    net.x = [9.0, 10.5, 10.0]
    b = net.budget()
    assert b.terms == {"wells": (0.0, 1.0), "recharge": (0.9, 0.0)}
    assert list(b.terms) == ["wells", "recharge"]  # the mapping's order
    # sources is the net flow per cell, as the rows read it: -0.6 out of cell 0, 0.5 into cell 1.
    assert b.sources == (0.5, 0.6)
    assert (b.storage, b.fixed) == ((2.0, 2.0), (0.25, 1.5))
    # The totals count the terms, not sources: cell 0's pumping is not hidden by its recharge.
    assert (b.total_in, b.total_out) == (2.0 + 0.9 + 0.25, 2.0 + 1.0 + 1.5)
    # The same imbalance as the net sources give (the heads were not solved for).
    assert b.discrepancy == pytest.approx((2.0 - 2.0) + (0.5 - 0.6) + (0.25 - 1.5), abs=1e-15)
    text = str(b)
    assert "wells" in text and "recharge" in text and "sources" not in text
    assert repr(b).endswith("terms=['wells', 'recharge'])")

    zb = net.budget(zones=[7, 3, 3])
    assert zb[7].terms == {"wells": (0.0, 1.0), "recharge": (0.4, 0.0)}
    assert zb[3].terms == {"wells": (0.0, 0.0), "recharge": (0.5, 0.0)}
    assert zb.terms["recharge"].tolist() == [[0.5, 0.0], [0.4, 0.0]]  # zones 3, 7
    assert "recharge" in str(zb)


@pytest.mark.parametrize("zoned", [False, True], ids=["whole", "zones"])
def test_the_terms_sum_to_the_sources_of_their_sum(zoned):
    net, terms, _ = random_network(3)
    twin = pickle.loads(pickle.dumps(net))
    net.assemble(0.7, flow=terms)
    total = (terms["wells"] + terms["recharge"]) + terms["river"]  # the mapping's order
    twin.assemble(0.7, flow=total)
    for name in ("b", "A", "diagonal"):
        assert getattr(net, name).tobytes() == getattr(twin, name).tobytes()
    zones = (np.arange(net.n_cells) // 37) % 3 if zoned else None
    named, summed = net.budget(zones), twin.budget(zones)
    pairs = [(named[z], summed[z]) for z in named] if zoned else [(named, summed)]
    for b, old in pairs:
        # Storage, fixed and sources are those of the summed flow, to the bit.
        assert (b.storage, b.sources, b.fixed, b.other_zones) == (old.storage, old.sources, old.fixed, old.other_zones)
        assert old.terms == {}
        net_in = sum(i - o for i, o in b.terms.values())
        assert net_in == pytest.approx(b.sources[0] - b.sources[1], rel=1e-12, abs=1e-14)
        assert b.discrepancy == pytest.approx(old.discrepancy, rel=1e-10, abs=1e-13)
        # Pumping and feeding in the same cells: the gross terms exceed the net.
        assert sum(i for i, _ in b.terms.values()) >= b.sources[0]


@pytest.mark.parametrize("flow", [
    np.array([-0.0, 0.5, -2.0, 1e300, 0.0, 1e-300, -1.0, 3.0, 0.25, -0.5, 2.0, -0.0]),
    0.75,
    -0.0,
], ids=["array", "scalar", "negative zero"])
def test_a_single_term_gives_the_bits_of_its_value(flow):
    rng = np.random.default_rng(5)
    net = qvt.grid((3, 4), conductivity=rng.uniform(0.5, 2.0, 12), storage=0.5)
    net.x = rng.normal(0.0, 1.0, 12)
    net.fixed = np.arange(12) % 5 == 0
    twin = pickle.loads(pickle.dumps(net))
    given = flow.copy() if isinstance(flow, np.ndarray) else flow
    net.assemble(0.5, flow)
    twin.assemble(0.5, {"only": given})
    for name in ("b", "A", "diagonal"):
        assert getattr(net, name).tobytes() == getattr(twin, name).tobytes()
    for a in (net, twin):
        a.solve(1e-12)
    assert net.x.tobytes() == twin.x.tobytes()
    plain, single = net.budget(), twin.budget()
    # The budget of a plain flow is today's, field for field; the term is its sources.
    assert plain.terms == {} and repr(plain).endswith(")") and "terms" not in repr(plain)
    assert "sources" in str(plain)
    assert fields(plain) == fields(single)
    assert str(plain).replace("sources", "only   ") == str(single)
    assert single.terms["only"] == plain.sources
    zones = np.arange(12) % 3
    for z in net.budget(zones):
        assert twin.budget(zones)[z].terms["only"] == net.budget(zones)[z].sources


def test_zone_terms_add_up_to_the_whole():
    net, terms, rng = random_network(7, side=16)
    net.assemble(0.4, flow=terms)
    net.x = rng.normal(0.0, 1.0, net.n_cells)
    zones = rng.integers(-3, 4, net.n_cells)
    zb, whole = net.budget(zones), net.budget()
    assert list(zb.terms) == list(whole.terms) == ["wells", "recharge", "river"]
    for name, per_zone in zb.terms.items():
        assert per_zone.shape == (len(zb), 2)
        assert [tuple(row) for row in per_zone.tolist()] == [zb[z].terms[name] for z in zb]
        assert per_zone.sum(axis=0) == pytest.approx(whole.terms[name], rel=1e-12)
    # Each zone closes with its exchanges, whole network likewise.
    assert sum(zb[z].discrepancy for z in zb) == pytest.approx(whole.discrepancy, rel=1e-9, abs=1e-12)


N = 4
SHAPE = f"({N},)"


@pytest.mark.parametrize("flow, error, message", [
    ({"": 1.0}, ValueError, "flow's names must be non-empty str, got ''"),
    ({3: 1.0}, TypeError, "flow's names must be non-empty str, got int 3"),
    ({"wells": np.zeros(2)}, ValueError, f"flow['wells'] must be a float64 array of shape {SHAPE}, got shape (2,)"),
    ({"recharge": 1.0, "wells": "a lot"}, TypeError, f"flow['wells'] must be a real number or a float64 array"),
    ({"wells": np.array(["a"] * N)}, TypeError, f"flow['wells'] must be a float64 array of shape {SHAPE}, got dtype"),
    ({"wells": [2**60 + 1] * N}, ValueError, "flow['wells']: integer values beyond 2**53"),
    ({"wells": 2**70 + 1}, ValueError, "flow['wells']: integer values beyond 2**53"),
])
def test_refused_terms_name_the_term_and_change_nothing(flow, error, message):
    net = qvt.grid(N, conductivity=1.0, storage=1.0)
    net.assemble(1.0, {"kept": [1.0, -1.0, 0.0, 0.5]})
    before = (net.b.tobytes(), net.__getstate__())
    with pytest.raises(error) as info:
        net.assemble(2.0, flow)
    assert message in str(info.value)
    assert (net.b.tobytes(), net.__getstate__()) == before
    assert net.budget().terms == {"kept": (1.5, 1.0)}


def test_the_network_keeps_copies_of_the_last_assemblys_terms():
    net = qvt.grid(4, conductivity=1.0, storage=1.0)
    wells = np.array([-1.0, 0.0, 0.0, -2.0])
    net.assemble(1.0, {"wells": wells, "recharge": 0.5})
    kept = net.budget()
    wells[:] = 100.0
    assert fields(net.budget()) == fields(kept) and net.budget().terms == kept.terms
    assert kept.terms == {"wells": (0.0, 3.0), "recharge": (2.0, 0.0)}
    # The next assembly's flow replaces them: a plain one has none, an empty mapping too.
    net.assemble(1.0, wells)
    assert net.budget().terms == {}
    net.assemble(1.0, {})
    assert net.budget().terms == {} and net.budget().sources == (0.0, 0.0)


def test_pickled_networks_keep_their_terms_and_old_states_still_load():
    net, terms, _ = random_network(2, side=6)
    plain = pickle.loads(pickle.dumps(net))
    net.assemble(0.3, flow=terms)
    plain.assemble(0.3, flow=1.0)
    twin = pickle.loads(pickle.dumps(net))
    assert str(twin.budget()) == str(net.budget()) and twin.budget().terms == net.budget().terms
    zones = np.arange(36) % 4
    assert {k: v.tolist() for k, v in twin.budget(zones).terms.items()} == \
        {k: v.tolist() for k, v in net.budget(zones).terms.items()}
    # A network without terms pickles the state it always has; with them, one field more.
    assert len(plain.__getstate__()) == 19 and len(net.__getstate__()) == 20
    old = qvt.Network.__new__(qvt.Network)
    old.__setstate__(net.__getstate__()[:19])  # as a network pickled before terms loads
    assert old.budget().terms == {} and old.budget().sources == net.budget().sources


def crafted_terms(terms):
    net = qvt.grid(3, conductivity=1.0, storage=1.0)
    net.assemble(1.0, {"a": 1.0})
    return net.__getstate__()[:19] + (terms,)


@pytest.mark.parametrize("terms, message", [
    ([("a", 1.0, b"")], "pickled flow terms must be a tuple, got list"),
    ((("a", 1.0),), "a pickled flow term must be a tuple (name, scalar, bytes), got tuple"),
    (((b"a", 1.0, b""),), "a pickled flow term must be a tuple (name, scalar, bytes)"),
    ((("", 1.0, b""),), "pickled flow terms must have non-empty names"),
    ((("a", 1.0, b""), ("a", 2.0, b"")), "pickled flow['a'] is given twice"),
    ((("a", 1.0, b"\0" * 8),), "pickled flow['a'] has the wrong size: 0 bytes (a scalar flow['a']) or 24"),
    ((("a", "1.0", b""),), "pickled flow['a'] must be a real number"),
])
def test_crafted_terms_are_refused(terms, message):
    with pytest.raises((ValueError, TypeError)) as info:
        qvt.Network.__new__(qvt.Network).__setstate__(crafted_terms(terms))
    assert message in str(info.value)


def reloaded(obj, drop=None):
    """obj through its reduction, as pickle rebuilds it; with `drop`, without that
    slot, as an object pickled before the slot was there."""
    make, args, state = obj.__reduce_ex__(2)[:3]
    assert make is copyreg.__newobj__
    if drop is not None:
        state = (state[0], {k: v for k, v in state[1].items() if k != drop})
    made = make(*args)
    made.__setstate__(state)
    return made


def test_budgets_pickle_with_their_terms_and_old_budgets_load(three_cells):
    net = three_cells
    net.assemble(0.5, flow={"wells": [-1.0, 0.0, 0.0], "recharge": 0.25}, H0=10.0)
    b, zb = net.budget(), net.budget([1, 2, 2])
    for got in (pickle.loads(pickle.dumps(b)), reloaded(b)):
        assert fields(got) == fields(b) and got.terms == b.terms
    got = pickle.loads(pickle.dumps(zb))
    assert str(got) == str(zb) and list(got.terms) == ["wells", "recharge"]
    old = reloaded(b, drop="terms")
    assert old.terms == {} and old.sources == b.sources
    assert reloaded(zb, drop="terms").terms == {}


def test_storage_change_is_the_sum_of_the_inflows_less_the_outflows():
    """Every term against numpy's own sums, and the balance they close after CG."""
    net, terms, rng = random_network(11, side=20, fixed_share=0.1)
    H0 = net.x.copy()
    dt = 2.5
    net.assemble(dt, flow=terms)
    assert net.solve_cg(rtol=1e-12).converged
    b = net.budget()
    free = ~np.asarray(net.fixed)
    x, C, K, idx = net.x, net.C, net.K, net.indices
    # Storage change: what the heads rose by, times the capacity.
    stored = (C * (x - H0) / dt)[free]
    assert b.storage[1] - b.storage[0] == pytest.approx(stored.sum(), rel=1e-10)
    for name, value in terms.items():
        q = np.broadcast_to(np.asarray(value, float), x.shape)[free]
        assert b.terms[name] == pytest.approx((q[q > 0].sum(), -q[q < 0].sum()), rel=1e-12, abs=1e-15)
    rows, slots = np.nonzero(idx >= 0)
    n = idx[rows, slots]
    into = free[rows] & np.asarray(net.fixed)[n]
    from_fixed = (K[rows, slots] * (x[n] - x[rows]))[into]
    assert b.fixed[0] - b.fixed[1] == pytest.approx(from_fixed.sum(), rel=1e-10)
    # The balance: storage change = inflows - outflows of every other term.
    supplied = sum(i - o for i, o in b.terms.values()) + (b.fixed[0] - b.fixed[1])
    scale = sum(i + o for i, o in b.terms.values()) + b.fixed[0] + b.fixed[1]
    assert abs(stored.sum() - supplied) <= 1e-9 * scale
    assert abs(b.discrepancy) <= 1e-9 * scale
