"""qvt.Network against hostile use: indices written during a solve, sizes at the edge
of every integer type, instances made without __init__, exports racing an assembly,
lossy or wrong-typed arguments. Whatever can end a process runs in a subprocess, so
that a regression fails one test instead of the run."""

import copy
import math
import pickle
import sys
import textwrap
import threading
import time

import pytest

np = pytest.importorskip("numpy", reason="qvt needs numpy")
qvt = pytest.importorskip("qvt", reason="the qvt package is not built")

from _hardening import run_code, sys_path_line  # noqa: E402


def run_isolated(code):
    """Runs code in a fresh interpreter; its last line of output, or the way it died."""
    result = run_code(sys_path_line() + "\n" + textwrap.dedent(code), timeout=120)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr[-3000:]}"
    return result.stdout.split()


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def grid_model(side, fixed_edge=True):
    net = qvt.grid((side, side))
    net.K[net.indices >= 0] = 1.0
    net.C = 0.5
    net.fixed[:side] = fixed_edge
    net.x = np.linspace(0.0, 1.0, net.n_cells)
    flow = np.zeros(net.n_cells)
    flow[net.n_cells // 2] = 1.0
    net.assemble(1.0, flow)
    return net


# --- indices written while a sweep runs -------------------------------------------

@pytest.mark.parametrize("method,cell", [("solve", 5000), ("sweep", 9950)])
@pytest.mark.parametrize("wild", [-9, 2147483647])
def test_index_written_during_a_solve_stops_it(method, cell, wild):
    # The view is taken first, so the write needs no call into the network: it lands
    # while the sweep reads the row. The sweep must stop (or finish) and never read
    # outside x; solve() hands x back as it was on entry. Repeated sweep() calls
    # check the indices before each sweep, so the write goes to a late row, which
    # the sweep running at that moment is most likely still to reach.
    out = run_isolated(f"""
        import threading, time
        import numpy as np, qvt
        net = qvt.grid((100, 100))
        net.K[net.indices >= 0] = 1.0
        net.C = 1e-3
        net.fixed[:100] = True
        net.assemble(1.0, 1.0)
        view = net.indices
        entry = net.x.copy()
        outcome = []
        def work():
            try:
                if {method!r} == "solve":
                    net.solve(0.0, 10_000_000)
                else:
                    while True:
                        net.sweep()
            except IndexError as e:
                outcome.append(str(e))
        t = threading.Thread(target=work)
        t.start()
        time.sleep(0.05)
        view[{cell}, 0] = {wild}
        t.join(60)
        assert not t.is_alive(), "the solve did not stop"
        assert outcome and "indices[{cell}, 0] = {wild} of cell {cell}" in outcome[0], outcome
        if {method!r} == "solve":
            assert net.x.tobytes() == entry.tobytes()
        print("stopped")
    """)
    assert out == ["stopped"]


# --- sizes ----------------------------------------------------------------------

LARGEST = "a network holds at most 2147483647 cells"


@pytest.mark.parametrize("args,text", [
    ((5, 1, 2**63 - 1), LARGEST),
    ((5, 1, 2**31 - 3), LARGEST),
    ((2**31, 1), LARGEST),
    ((2**63 - 1, 1), LARGEST),
    ((5, 1, 0, 2**31), LARGEST),
    ((5, 1, 2**62, 2**31 - 1), "must lie within n_global"),
    ((5, 1, 2**31 - 3, 2**31 - 1), "must lie within n_global"),
    ((2**64, 1), "n_cells must be at most 2147483647, got 18446744073709551616"),
    ((1, 2**63), "n_links must be at most 32767"),
    ((1, 1, -2**64), "first_cell must not be negative"),
])
def test_sizes_beyond_int32_are_refused_without_overflow(args, text):
    with pytest.raises(ValueError, match=text):
        qvt.Network(*args)


def test_a_block_may_end_at_the_last_int32_cell():
    net = qvt.Network(3, 1, first_cell=2**31 - 4)
    assert (net.n_global, net.first_cell) == (2**31 - 1, 2**31 - 4)


def test_memory_that_cannot_be_had_raises_memory_error_with_the_bytes():
    # About 1.4 PB: more than any x86-64 address space, whatever the overcommit policy.
    with pytest.raises(MemoryError, match=r"2147483647 cells with 32767 links needs 1407402800185600 bytes"):
        qvt.Network(2**31 - 1, 32767)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="large networks get mappings of their own on Linux")
def test_memory_error_after_a_large_network_went_leaves_other_memory_alone():
    # A large network's mapping goes back to the system with the network. An
    # allocation that fails after that must give back nothing a second time: the
    # arrays malloc has placed where the network's mapping was would go with it.
    result = run_code(sys_path_line() + "\n" + textwrap.dedent("""
        import numpy as np
        import qvt

        def mapped_kib():
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))

        net = qvt.Network(500_000, 3)  # some 46 MB
        net.x[:] = 1.0
        alive = mapped_kib()
        del net
        try:
            qvt.Network(2**31 - 1, 32767)
        except MemoryError:
            pass
        gone = alive - mapped_kib() >= 40_000
        arrays = [np.full(5_000_000, 7.0) for _ in range(3)]  # above malloc's mmap threshold
        net = qvt.Network(500_000, 3)
        net.x[:] = 2.0
        print(gone, [float(a.sum()) for a in arrays])
    """), timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["True", "[35000000.0,", "35000000.0,", "35000000.0]"], result.stdout


def crafted(net, **fields):
    state = list(net.__getstate__())
    for k, v in fields.items():
        state[{"layout": 0, "n_cells": 1, "n_links": 2, "first_cell": 3, "n_global": 4, "x": 5, "K": 8,
               "diagonal": 12, "flow": 16}[k]] = v
    return tuple(state)


@pytest.mark.parametrize("fields,error,text", [
    (dict(n_cells=2**63 - 1), ValueError, LARGEST),
    (dict(first_cell=2**63 - 1, n_global=2**63 - 1), ValueError, LARGEST),
    (dict(first_cell=2**63 - 1, n_global=5), ValueError, "must lie within n_global"),
    (dict(n_cells=2**64), ValueError, r"pickled n_cells must be at most"),
    (dict(n_global=-1), ValueError, "n_global must not be negative, got -1"),
    (dict(n_global=-3), ValueError, "n_global must not be negative, got -3"),
    (dict(n_cells=3.0), TypeError, "pickled n_cells must be an integer, got float"),
    (dict(n_cells=4, n_global=4), ValueError, "pickled array x has the wrong size"),
])
def test_crafted_states_are_refused_as_the_constructor_refuses(fields, error, text):
    state = crafted(qvt.Network(3, 2), **fields)
    blank = qvt.Network.__new__(qvt.Network)
    with pytest.raises(error, match=text):
        blank.__setstate__(state)
    with pytest.raises(TypeError, match="without __init__"):
        blank.x  # still nothing in it


WITHIN = "cells first_cell .. first_cell + n_cells - 1 must lie within n_global: "


@pytest.mark.parametrize("args, message", [
    ((5, 1, 2**63 - 1, 10), WITHIN + "first_cell may be at most n_global - n_cells = 5, got 9223372036854775807"),
    ((5, 1, 2**31 - 3, 2**31 - 1), WITHIN + "first_cell may be at most n_global - n_cells = 2147483642, got 2147483645"),
    ((12, 1, 0, 10), WITHIN + "n_cells may be at most n_global = 10, got 12"),
    ((5, 1, 2**31 - 3, None), "a network holds at most 2147483647 cells (indices are int32), got first_cell + "
                              "n_cells=2147483650: first_cell may be at most 2147483647 - n_cells = 2147483642"),
])
def test_a_block_beyond_its_bounds_is_refused_with_the_bound(args, message):
    with pytest.raises(ValueError) as made:
        qvt.Network(*args)
    assert str(made.value) == message
    n_cells, n_links, first_cell, n_global = args
    if n_global is not None:  # a pickle always has one
        state = crafted(qvt.Network(n_cells, n_links), first_cell=first_cell, n_global=n_global)
        with pytest.raises(ValueError) as loaded:
            qvt.Network.__new__(qvt.Network).__setstate__(state)
        assert str(loaded.value) == message


@pytest.mark.parametrize("fields, message", [
    # Measured before the memory of 2**31 - 1 cells is asked for, which no machine has.
    (dict(n_cells=2**31 - 1, n_global=2**31 - 1, n_links=32767),
     "pickled array x has the wrong size: 17179869176 bytes for 2147483647 cells, got 24"),
    (dict(x=b"\0" * 8), "pickled array x has the wrong size: 24 bytes for 3 cells, got 8"),
    (dict(K=b""), "pickled array K has the wrong size: 48 bytes for 3 cells x 2 links, got 0"),
    (dict(diagonal=b"\0" * 32), "pickled array diagonal has the wrong size: 24 bytes for 3 cells, got 32"),
    (dict(flow=b"\0" * 8), "pickled flow has the wrong size: 0 bytes (a scalar flow) or 24 for 3 cells, got 8"),
    (dict(n_links=2**64), "pickled n_links must be at most 32767, got 18446744073709551616"),
    (dict(layout=2**64), "pickled layout must be at most 2, got 18446744073709551616"),
])
def test_crafted_sizes_are_refused_with_the_size_wanted(fields, message):
    state = crafted(qvt.Network(3, 2), **fields)
    with pytest.raises(ValueError) as info:
        qvt.Network.__new__(qvt.Network).__setstate__(state)
    assert str(info.value) == message


@pytest.mark.parametrize("state,error", [
    (5, TypeError), ((), ValueError), (("2",) + (0,) * 18, ValueError),
])
def test_states_that_are_no_state(state, error):
    with pytest.raises(error):
        qvt.Network.__new__(qvt.Network).__setstate__(state)


# --- instances made by __new__ alone --------------------------------------------

USES = ["net.x", "net.indices", "net.diagonal", "net.n_cells", "net.first_cell",
        "net.K.sum()", "setattr(net, 'x', 1.0)", "setattr(net, 'indices', -1)",
        "net.assemble(1.0)", "net.sweep()", "net.solve(1e-9)", "net.csr()", "net.to_scipy()",
        "repr(net)", "net.__getstate__()", "pickle.dumps(net)", "copy.copy(net)", "copy.deepcopy(net)"]


def test_an_instance_made_by_new_alone_refuses_every_use():
    out = run_isolated(f"""
        import copy, pickle, qvt
        for use in {USES!r}:
            net = qvt.Network.__new__(qvt.Network)
            try:
                eval(use)
            except TypeError as e:
                assert "without __init__" in str(e), (use, e)
                print("refused")
            else:
                print("accepted:" + use.replace(" ", ""))
            del net
    """)
    assert out == ["refused"] * len(USES)


def test_an_instance_made_by_new_loads_a_state():
    net = grid_model(4)
    blank = qvt.Network.__new__(qvt.Network)
    blank.__setstate__(net.__getstate__())
    assert (bits(blank.x) == bits(net.x)).all() and blank.sweep() == net.sweep()


@pytest.mark.parametrize("call, text", [
    (lambda net: net.__init__(5, 1), "__init__ cannot make it again: make another with qvt.Network"),
    (lambda net: qvt.Network.__init__(net, n_cells=5, n_links=1), "__init__ cannot make it again"),
    (lambda net: net.__setstate__(qvt.Network(7, 2).__getstate__()),
     "__setstate__ cannot load a state into it: make another with pickle.loads"),
])
def test_a_network_already_made_is_not_made_again(call, text):
    net = grid_model(4)
    before = net.__getstate__()
    with pytest.raises(RuntimeError, match="^this qvt.Network is already made, and " + text):
        call(net)
    assert net.__getstate__() == before


# --- csr() and to_scipy() -------------------------------------------------------

def csr_with_numpy(net):
    """csr() as qvt built it with numpy before the binding took it over: the bits
    the compiled version must keep."""
    n, L = net.n_cells, net.n_links
    indices = np.asarray(net.indices, dtype=np.int64)
    A = np.array(net.A, dtype=np.float64)
    used = np.cumprod(indices != -1, axis=1).astype(bool) if L else np.zeros((n, 0), bool)
    used &= ~np.asarray(net.fixed)[:, None]
    unused = np.iinfo(np.int64).max
    cols = np.empty((n, L + 1), dtype=np.int64)
    vals = np.empty((n, L + 1), dtype=np.float64)
    cols[:, 0] = np.arange(n, dtype=np.int64) + net.first_cell
    vals[:, 0] = 1.0
    cols[:, 1:] = np.where(used, indices, unused)
    vals[:, 1:] = np.where(used, A, 0.0)
    order = np.argsort(cols, axis=1, kind="stable")
    cols = np.take_along_axis(cols, order, axis=1)
    vals = np.take_along_axis(vals, order, axis=1)
    keep = cols != unused
    rows = np.broadcast_to(np.arange(n, dtype=np.int64)[:, None], cols.shape)[keep]
    cols, vals = cols[keep], vals[keep]
    start = np.ones(rows.size, dtype=bool)
    start[1:] = (rows[1:] != rows[:-1]) | (cols[1:] != cols[:-1])
    if not start.all():
        first = np.nonzero(start)[0]
        vals = np.add.reduceat(vals, first)
        rows, cols = rows[first], cols[first]
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=n), out=indptr[1:])
    return indptr, cols, vals


def random_network(seed, block=False):
    """Rows of every length with repeated neighbours and self links (merged entries
    of 2 to about 300 values), garbage after the markers, fixed cells, -0.0 and
    values of every magnitude in A."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 30))
    L = int(rng.choice([0, 1, 3, 9, 20, 300]))
    first, total = (int(rng.integers(0, 5)), n + 10) if block else (0, n)
    net = qvt.Network(n, L, first_cell=first, n_global=total)
    indices = rng.integers(-3, total + 3, size=(n, L))
    pool = rng.integers(0, total, size=int(rng.integers(1, 4)))  # one or two columns fill long rows
    for i in range(n):
        used = int(rng.integers(0, L + 1))
        indices[i, :used] = rng.choice(np.append(pool, first + i), size=used)
        if used < L:
            indices[i, used] = -1
    net.indices = indices
    net.A = rng.choice([1.0, -0.0, 0.0, 1e16, -1e-300, 3.3], size=(n, L)) * rng.uniform(0.5, 2.0, size=(n, L))
    net.b = rng.uniform(-1, 1, n)
    net.fixed = rng.random(n) < 0.2
    return net


@pytest.mark.parametrize("block", [False, True], ids=["whole", "block"])
@pytest.mark.parametrize("seed", range(10))
def test_csr_keeps_the_bits_of_the_numpy_version(seed, block):
    net = random_network(seed, block)
    for got, want, dtype in zip(net.csr(), csr_with_numpy(net), (np.int64, np.int64, np.float64)):
        assert got.dtype == dtype and got.tobytes() == np.asarray(want, dtype=dtype).tobytes()


def symmetric_by_definition(net):
    n, L = net.n_cells, net.n_links
    S, rhs = np.zeros((n, n)), np.zeros(n)
    for i in range(n):
        if net.fixed[i]:
            S[i, i], rhs[i] = 1.0, net.x[i]
            continue
        S[i, i], rhs[i] = net.diagonal[i], net.diagonal[i] * net.b[i]
        for j in range(L):
            c = int(net.indices[i, j])
            if c == -1:
                break
            if c == i:
                S[i, i] -= net.K[i, j]
            elif net.fixed[c]:
                rhs[i] += net.K[i, j] * net.x[c]
            else:
                S[i, c] -= net.K[i, j]
    return S, rhs


def test_symmetric_system_is_the_step_in_flow_units():
    pytest.importorskip("scipy.sparse", reason="scipy is optional")
    spsolve = pytest.importorskip("scipy.sparse.linalg", reason="scipy is optional").spsolve
    net = grid_model(9)
    rng = np.random.default_rng(3)
    links = net.indices >= 0
    K = np.zeros_like(net.K)
    K[links] = rng.uniform(0.1, 2.0, int(links.sum()))
    # The same K both ways: cell i's slot naming j and j's slot naming i.
    i, j = np.nonzero(links)
    n = net.indices[i, j]
    lower = i < n
    sym = {(int(a), int(c)): float(k) for a, c, k in zip(i[lower], n[lower], K[i[lower], j[lower]])}
    net.K = [[sym.get((min(a, int(c)), max(a, int(c))), 0.0) if c >= 0 else 0.0 for c in row]
             for a, row in enumerate(net.indices)]
    assert net.indices[17, 3] == -1
    net.indices[17, 3] = 17  # a self link, in the free slot of an edge cell
    net.K[17, 3] = 0.3
    net.assemble(0.7, flow=rng.uniform(-1, 1, net.n_cells))
    S, rhs = net.to_scipy(symmetric=True)
    S_def, rhs_def = symmetric_by_definition(net)
    assert S.shape == (81, 81) and np.allclose(S.toarray(), S_def, rtol=1e-15, atol=0)
    assert np.allclose(rhs, rhs_def, rtol=1e-15, atol=0)
    free = ~np.asarray(net.fixed)
    assert abs(S[free][:, free] - S[free][:, free].T).max() == 0.0
    net.solve(1e-15, max_sweeps=100_000)
    assert np.allclose(spsolve(S.tocsc(), rhs), net.x, rtol=0, atol=1e-11)


@pytest.mark.parametrize("make,error,text", [
    (lambda: qvt.Network(3, 1), RuntimeError, r"assemble\(\) first"),
    (lambda: qvt.Network(3, 1, first_cell=1, n_global=8), ValueError, "needs the whole network"),
])
def test_symmetric_system_refusals(make, error, text):
    pytest.importorskip("scipy.sparse", reason="scipy is optional")
    with pytest.raises(error, match=text):
        make().to_scipy(symmetric=True)


def test_exports_never_see_half_an_assembly():
    pytest.importorskip("scipy.sparse", reason="scipy is optional")
    net = grid_model(40)
    flow = np.linspace(-1.0, 1.0, net.n_cells)
    expected = []
    for dt in (1.0, 100.0):
        net.assemble(dt, flow)
        expected.append((net.csr()[2].tobytes(), net.b.tobytes()))
    done = threading.Event()

    def assembler():
        while not done.is_set():
            for dt in (1.0, 100.0):
                net.assemble(dt, flow)
            # Lets the exporting thread in: no lock here is fair, and under a
            # scheduler that runs one thread at a time (memcheck) this thread
            # would otherwise take the network's lock back every time.
            time.sleep(0)

    t = threading.Thread(target=assembler)
    t.start()
    try:
        seen = []
        for k in range(150):
            if k % 2:
                M, b = net.to_scipy()
                seen.append((M.data.tobytes(), b.tobytes()))
            else:
                seen.append((net.csr()[2].tobytes(), None))
    finally:
        done.set()
        t.join()
    torn = [k for k, (values, b) in enumerate(seen)
            if not any(values == e[0] and (b is None or b == e[1]) for e in expected)]
    assert not torn, f"{len(torn)} of {len(seen)} exports mixed two assemblies"


def test_the_class_is_qvt_network_everywhere():
    net = qvt.Network(2, 1)
    with pytest.raises(AttributeError, match=r"^'qvt.Network' object has no attribute 'nope'"):
        net.nope
    assert (type(net).__module__, type(net).__qualname__) == ("qvt", "Network")
    assert repr(net) == "qvt.Network(n_cells=2, n_links=1)"
    assert repr(qvt.Network(2, 1, 3, 9)) == "qvt.Network(n_cells=2, n_links=1, first_cell=3, n_global=9)"
    assert qvt.SolveResult.__module__ == "qvt" and "qvt.SolveResult" in repr(qvt.SolveResult)
    for name in ("csr", "to_scipy", "__repr__", "__getstate__", "__setstate__"):
        assert len(getattr(qvt.Network, name).__doc__ or "") > 60 or name == "__repr__", name


# --- lossy and wrong-typed input ------------------------------------------------

LONG = np.longdouble


@pytest.mark.skipif(np.finfo(np.longdouble).nmant <= 52, reason="longdouble is float64 here")
@pytest.mark.parametrize("value", [
    np.array([LONG(10) ** 4000, 1.0], dtype=LONG),
    np.array([1.0, 1 + LONG(2) ** -60], dtype=LONG),
])
def test_wide_floats_that_lose_are_refused(value):
    with np.errstate(over="ignore"):
        exact = np.array_equal(value.astype(np.float64).astype(LONG), value)
    if exact:
        pytest.skip("longdouble arithmetic rounds to float64 here (as under valgrind)")
    net = qvt.Network(2, 1)
    with pytest.raises(ValueError, match=r"x: float\d+ values beyond float64's range or precision"):
        net.x = value
    with pytest.raises(ValueError, match="without loss"):
        net.assemble(1.0, flow=value)
    assert not net.x.any()


def test_wide_floats_that_convert_exactly_are_taken():
    net = qvt.Network(3, 1)
    net.x = np.array([1.5, math.nan, -0.0], dtype=np.longdouble)
    assert np.isnan(net.x[1]) and net.x[0] == 1.5 and math.copysign(1, net.x[2]) == -1


@pytest.mark.parametrize("flow", [2**53 + 1, 2**80 + 1, 10**400, -(2**63) - 1,
                                  np.int64(2**53 + 1), np.uint64(2**64 - 1)])
def test_scalar_flow_is_refused_like_the_array(flow):
    net = grid_model(3)
    before = net.b.tobytes()
    with pytest.raises(ValueError, match="flow: integer values beyond 2\\*\\*53 do not convert to float64 without loss"):
        net.assemble(1.0, flow=flow)
    assert net.b.tobytes() == before


def test_exact_large_integers_are_taken():
    net = grid_model(3)
    net.assemble(1.0, flow=2**80)
    net.assemble(1.0, flow=np.int64(2**53))


@pytest.mark.parametrize("dt", [-10.0, -1e-300, math.nan, math.inf, -math.inf])
def test_assemble_refuses_a_step_that_is_no_step(dt):
    net = grid_model(4)
    before = pickle.dumps(net)
    with pytest.raises(ValueError, match=r"dt must be a finite number >= 0, got (-?\d|nan|inf|-inf)"):
        net.assemble(dt)
    assert pickle.dumps(net) == before


@pytest.mark.parametrize("C,text", [(-1.0, "-1.0"), (math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")])
def test_assemble_refuses_a_capacity_a_free_cell_cannot_have(C, text):
    net = grid_model(4)
    net.C[6] = C
    before = pickle.dumps(net)
    with pytest.raises(ValueError, match=rf"C\[6\] = {text} of cell 6 is negative or not finite"):
        net.assemble(1.0)
    assert pickle.dumps(net) == before
    net.fixed[6] = True  # a fixed cell needs no capacity
    net.assemble(1.0)
    assert net.b[6] == net.x[6]


@pytest.mark.parametrize("call,text", [
    (lambda: qvt.Network(2.0, 1), "n_cells must be an integer, got float"),
    (lambda: qvt.Network("3", 1), "n_cells must be an integer, got str"),
    (lambda: qvt.Network(3, None), "n_links must be an integer, got NoneType"),
    (lambda: qvt.Network(3, 1, 0.5), "first_cell must be an integer, got float"),
    (lambda: qvt.Network(3, 1, 0, "9"), "n_global must be an integer, got str"),
    (lambda: grid_model(3).assemble("1.0"), "dt must be a real number, got str"),
    (lambda: grid_model(3).assemble(None), "dt must be a real number, got NoneType"),
    (lambda: grid_model(3).assemble(1j), "dt must be a real number, got complex"),
    (lambda: grid_model(3).assemble(1.0, flow="x"), "flow must be a real number or a float64 array"),
    (lambda: grid_model(3).solve("0"), "tol must be a real number, got str"),
    (lambda: grid_model(3).solve(1e-9, 10.5), "max_sweeps must be an integer, got float"),
    (lambda: grid_model(3).solve(1e-9, omega=[1.5]), "omega must be a real number, got list"),
    (lambda: grid_model(3).to_scipy(1), "symmetric must be True or False, got int"),
    (lambda: qvt.Network.__new__(qvt.Network).__setstate__([1]), r"the state of a qvt.Network is the tuple"),
])
def test_wrong_argument_types_give_one_line(call, text):
    with pytest.raises(TypeError, match=text) as info:
        call()
    assert "\n" not in str(info.value)


def test_numpy_and_python_numbers_are_taken():
    net = qvt.Network(np.int32(9), np.int64(4), first_cell=np.uint8(0), n_global=np.int16(9))
    net.indices = qvt.grid((3, 3)).indices
    net.K[net.indices >= 0] = 1.0
    net.C = 1.0
    net.assemble(np.float32(0.5), flow=np.float16(1.0))
    net.assemble(1, flow=True)
    assert net.solve(np.float64(1e-12), np.int8(100), omega=1).converged
    assert copy.deepcopy(net).x.tobytes() == net.x.tobytes()


@pytest.mark.parametrize("flow,H0", [(7.0, 2.0), (7.0, None), (np.float32(7.0), 2)])
def test_scalar_inputs_are_read_where_they_are_held(flow, H0):
    # The scalar a kernel reads through a pointer must outlive every copy of what
    # holds it: .ci/sanitize.sh builds without copy elision to catch one that does not.
    net = qvt.Network(2, 1)
    net.indices = [[1], [0]]
    net.K = 1.0
    net.C = 4.0
    net.x = 2.0
    net.assemble(2.0, flow=flow, H0=H0)
    # mySum = 1 + 4/2 = 3, b = (2 * 2 + 7) / 3
    assert net.b.tolist() == [11.0 / 3.0] * 2 and net.A.tolist() == [[-1.0 / 3.0]] * 2
