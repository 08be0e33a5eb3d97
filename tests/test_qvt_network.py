"""qvt.Network against the element interface, bit for bit, and its own contract:
views, assignment checks, refusals that change nothing, grids, sparse export, pickling."""

import copy
import math
import pickle

import pytest

np = pytest.importorskip("numpy", reason="qvt needs numpy")
qvt = pytest.importorskip("qvt", reason="the qvt package is not built")

import QVT_solverC  # noqa: E402

SPECIALS = [math.nan, math.inf, -math.inf, -0.0, 0.0]


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def random_case(seed, specials):
    """A network with random rows: empty, partial and full rows, self links, garbage
    after the markers, and (optionally) NaN, infinities and -0.0 among the values."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 25))
    L = int(rng.integers(0, 6))
    indices = rng.integers(-5, n + 5, size=(n, L)).astype(np.int32)  # garbage after markers
    for i in range(n):
        used = int(rng.integers(0, L + 1))
        indices[i, :used] = rng.integers(0, n, size=used)
        if rng.random() < 0.2 and used:
            indices[i, 0] = i  # a self link
        if used < L:
            indices[i, used] = -1

    def values(shape, low, high, pool=SPECIALS):
        v = rng.uniform(low, high, size=shape)
        if specials:
            mask = rng.random(shape) < 0.08
            v[mask] = rng.choice(pool, size=int(mask.sum()))
        return v

    # qvt refuses a capacity that is negative or not finite; the zeros stay.
    return dict(
        n=n, L=L, indices=indices,
        K=values((n, L), 0.1, 2.0), C=values(n, 0.5, 2.0, pool=[-0.0, 0.0]), x=values(n, -1.0, 1.0),
        steps=[(float(rng.uniform(0.1, 3.0)), values(n, -0.5, 0.5)) for _ in range(3)],
    )


def run_element(case, sweeps):
    m = QVT_solverC
    n, L = case["n"], case["L"]
    m.setArraysC(n, L)
    for i in range(n):
        m.set_x(i, float(case["x"][i]))
        m.set_C(i, float(case["C"][i]))
        for j in range(L):
            m.set_indices(i, j, int(case["indices"][i, j]))
    norms, xs = [], []
    for dt, flow in case["steps"]:
        H0 = [m.get_x(i) for i in range(n)]
        for i in range(n):
            for j in range(L):
                m.set_A(i, j, float(case["K"][i, j]))
            try:
                m.arrangeMatrix(i, dt, H0[i], float(flow[i]))
            except ZeroDivisionError:
                return None
        norms.append([m.GaussSeidel() for _ in range(sweeps)])
        xs.append([m.get_x(i) for i in range(n)])
    return norms, xs


def run_network(case, sweeps):
    net = qvt.Network(case["n"], case["L"])
    net.indices = case["indices"]
    net.K = case["K"]
    net.C = case["C"]
    net.x = case["x"]
    K_before = bits(net.K).copy()
    norms, xs = [], []
    for dt, flow in case["steps"]:
        net.assemble(dt, flow=flow)  # H0 is the current x
        norms.append([net.sweep() for _ in range(sweeps)])
        xs.append(net.x.copy())
    assert (bits(net.K) == K_before).all(), "assemble must not change K"
    return norms, xs


@pytest.mark.parametrize("specials", [False, True], ids=["finite", "nan-inf-negzero"])
@pytest.mark.parametrize("seed", range(12))
def test_same_bits_as_element_interface(seed, specials):
    case = random_case(seed, specials)
    element = run_element(case, sweeps=4)
    if element is None:  # a zero diagonal by chance: both refuse it
        with pytest.raises(ZeroDivisionError, match="zero diagonal"):
            run_network(case, sweeps=4)
        return
    norms, xs = run_network(case, sweeps=4)
    for (e_norms, e_x), (n_norms, n_x) in zip(zip(*element), zip(norms, xs)):
        assert (bits(e_norms) == bits(n_norms)).all()
        assert (bits(e_x) == bits(n_x)).all()


@pytest.mark.parametrize("fixed", [False, True])
def test_solve_at_omega_one_is_repeated_sweeps(fixed):
    rng = np.random.default_rng(7)
    a = qvt.grid((12, 9))
    a.K[a.indices >= 0] = rng.uniform(0.1, 2.0, int((a.indices >= 0).sum()))
    a.C = rng.uniform(0.01, 0.1, a.n_cells)
    a.x = rng.uniform(-1.0, 1.0, a.n_cells)
    a.fixed[::7] = fixed
    a.assemble(0.5, flow=rng.uniform(-0.5, 0.5, a.n_cells))
    b = copy.deepcopy(a)
    result = a.solve(0.0, max_sweeps=37)
    changes = [b.sweep() for _ in range(37)]
    assert (result.sweeps, result.converged) == (37, False)
    assert bits(result.change) == bits(changes[-1])
    assert (bits(a.x) == bits(b.x)).all()


@pytest.fixture
def chain():
    """Three cells in a row, linked both ways, ready to assemble."""
    net = qvt.Network(3, 2)
    net.indices = [[1, -1], [0, 2], [1, -1]]
    net.K = [[1.0, 0.0], [1.0, 1.0], [1.0, 0.0]]
    net.C = [1.0, 2.0, 1.0]
    net.x = [1.0, 0.0, -1.0]
    return net


def snapshot(net):
    return {name: np.array(getattr(net, name)) for name in ("x", "b", "C", "K", "A", "indices", "fixed")}


def assert_unchanged(net, before):
    for name, value in before.items():
        now = np.asarray(getattr(net, name))
        assert now.view(np.uint8).tobytes() == value.view(np.uint8).tobytes(), name


@pytest.mark.parametrize("cells", [4, 200_000])  # on the heap, and in memory freed by a network before
def test_new_network_is_zeroed_with_empty_rows(cells):
    old = qvt.Network(cells, 3)
    for name in ("x", "b", "C", "K", "A"):
        np.asarray(getattr(old, name))[...] = 7.0
    old.indices[...] = 1
    old.fixed[...] = True
    del old
    net = qvt.Network(cells, 3)
    for name in ("x", "b", "C", "K", "A", "diagonal"):
        assert not np.asarray(getattr(net, name)).any(), name
    assert (net.indices == -1).all() and net.indices.dtype == np.int32
    assert net.fixed.dtype == np.bool_ and not net.fixed.any()
    assert net.K.shape == net.A.shape == (cells, 3) and net.x.shape == (cells,)


def test_views_share_memory_and_outlive_the_network(chain):
    x, A = chain.x, chain.A
    x[1] = 5.0
    assert chain.x[1] == 5.0
    chain.assemble(1.0)
    del chain
    import gc
    gc.collect()
    x += 1.0  # still the network's memory, kept alive by the view
    assert A[1, 0] == -1.0 / 4.0 and x[1] == 6.0


@pytest.mark.parametrize("name,value,error,text", [
    ("K", np.zeros((3, 3)), ValueError, r"K must be a float64 array of shape \(3, 2\), got shape \(3, 3\)"),
    ("x", np.zeros(4), ValueError, r"x must be a float64 array of shape \(3,\)"),
    ("C", np.array([1 + 2j, 0, 0]), TypeError, r"C must be .* got dtype complex128"),
    ("x", ["a", "b", "c"], TypeError, r"x must be .*got dtype <U1"),
    ("x", np.array([2**53 + 1, 0, 0], dtype=np.int64), ValueError, r"x: .* without loss"),
    ("indices", np.zeros((3, 2)), TypeError, r"indices must be a int32 array .* got dtype float64"),
    ("indices", np.full((3, 2), 2**31, dtype=np.int64), ValueError, r"indices: .*int32 range"),
    ("fixed", np.array([0, 2, 1]), ValueError, r"fixed: only 0 and 1"),
    ("A", [[1.0], [2.0, 3.0]], ValueError, r"A must be a float64 array of shape \(3, 2\)"),
])
def test_assignment_checks_and_changes_nothing(chain, name, value, error, text):
    before = snapshot(chain)
    with pytest.raises(error, match=text):
        setattr(chain, name, value)
    assert_unchanged(chain, before)


def test_assignment_converts_losslessly(chain):
    chain.x = np.array([1, 2, 3], dtype=np.int16)
    chain.indices = np.array([[2, -1], [0, 1], [1, 0]], dtype=np.int64)
    chain.fixed = [1, 0, 0]
    chain.C = 7.5  # a scalar fills the array
    assert chain.x.tolist() == [1.0, 2.0, 3.0]
    assert chain.indices.tolist() == [[2, -1], [0, 1], [1, 0]]
    assert chain.fixed.tolist() == [True, False, False] and chain.C.tolist() == [7.5] * 3


def test_assemble_row_arithmetic(chain):
    chain.assemble(1.0, flow=[0.5, 0.0, 0.0], H0=[2.0, 0.0, 0.0])
    # cell 0: mySum = 1 + 1 = 2, b = (2*1 + 0.5) / 2; cell 1: mySum = 2 + 2 = 4.
    assert chain.b.tolist() == [1.25, 0.0, 0.0]
    assert chain.A.tolist() == [[-0.5, 0.0], [-0.25, -0.25], [-0.5, 0.0]]


@pytest.mark.parametrize("change,error,text", [
    (lambda n: None, ZeroDivisionError, r"dt is zero: cell 0"),
    (lambda n: (n.C.__setitem__(2, 0.0), n.K.__setitem__((2, 0), 0.0)), ZeroDivisionError,
     r"zero diagonal in cell 2"),
    (lambda n: (n.C.__setitem__(2, -2.0), n.K.__setitem__((2, 0), 2.0)), ValueError,
     r"C\[2\] = -2.0 of cell 2 is negative or not finite"),
    (lambda n: n.C.__setitem__(1, math.nan), ValueError, r"C\[1\] = nan of cell 1"),
    (lambda n: n.indices.__setitem__((1, 1), 3), IndexError,
     r"indices\[1, 1\] = 3 of cell 1 is neither -1 nor a cell 0 \.\. 2"),
    (lambda n: n.indices.__setitem__((2, 0), -2), IndexError, r"indices\[2, 0\] = -2 of cell 2"),
])
def test_assemble_refusals_change_nothing(chain, change, error, text):
    chain.assemble(1.0, flow=0.25)
    change(chain)
    before = snapshot(chain)
    with pytest.raises(error, match=text):
        chain.assemble(0.0 if error is ZeroDivisionError and "dt" in text else 1.0)
    assert_unchanged(chain, before)


@pytest.mark.parametrize("capacity", [-0.0, 0.0, 5e-324])
def test_fast_diagonal_check_reads_signed_and_tiny_capacities_right(capacity):
    # The quick pass over every capacity compares bits: -0.0 must count as the zero it
    # is, and the least subnormal as the positive number it is.
    net = qvt.Network(3, 1)
    net.indices = [[-1], [-1], [-1]]
    net.C = [1.0, capacity, 2.0]
    if capacity == 0.0:
        with pytest.raises(ZeroDivisionError, match="zero diagonal in cell 1"):
            net.assemble(1.0)
    else:
        net.assemble(1.0)
        assert net.diagonal[1] == capacity


def test_garbage_after_the_marker_is_ignored():
    net = qvt.Network(2, 3)
    net.indices = [[1, -1, 999_999], [0, -1, -5]]
    net.K = [[1.0, 0.0, math.nan], [1.0, math.inf, 0.0]]
    net.C = 1.0
    net.assemble(1.0, flow=[1.0, 0.0])
    assert net.A[:, 1:].tolist() == [[0.0, 0.0], [0.0, 0.0]]
    net.solve(1e-12)
    assert np.allclose(net.x, [2 / 3, 1 / 3])


@pytest.mark.parametrize("args,text", [
    ((1.0, np.zeros(2)), r"flow must be a float64 array of shape \(3,\)"),
    ((1.0, 0.0, np.zeros((3, 1))), r"H0 must be a float64 array of shape \(3,\)"),
])
def test_assemble_argument_shapes(chain, args, text):
    with pytest.raises(ValueError, match=text):
        chain.assemble(*args)


def test_sweep_refuses_bad_neighbour_before_any_change(chain):
    chain.assemble(1.0)
    chain.indices[2, 0] = 3
    before = snapshot(chain)
    with pytest.raises(IndexError, match=r"indices\[2, 0\] = 3"):
        chain.sweep()
    with pytest.raises(IndexError, match=r"indices\[2, 0\] = 3"):
        chain.solve(1e-9)
    assert_unchanged(chain, before)


def _write_and_drop(net):
    view = net.indices
    view[2, 0] = 3
    del view


def _write_through_a_slice_of_a_dropped_view(net):
    rows = net.indices[1:]
    rows[1, 0] = 3  # the slice outlives the view it was cut from


def _write_through_a_memoryview(net):
    memoryview(net.indices).cast("B").cast("i", (3, 2))[2, 0] = 3


def _assign(net):
    whole = np.array(net.indices)
    whole[2, 0] = 3
    net.indices = whole


@pytest.mark.parametrize("write", [_write_and_drop, _write_through_a_slice_of_a_dropped_view,
                                   _write_through_a_memoryview, _assign])
def test_a_bad_neighbour_is_refused_however_it_is_written_after_a_clean_sweep(chain, write):
    # A clean sweep lets the next ones skip the whole check while nothing can have
    # changed the indices; every way of writing them must bring the check back.
    chain.assemble(1.0)
    chain.sweep()
    chain.sweep()
    write(chain)
    before = snapshot(chain)
    with pytest.raises(IndexError, match=r"indices\[2, 0\] = 3"):
        chain.sweep()
    assert_unchanged(chain, before)


@pytest.mark.parametrize("kwargs,text", [
    (dict(tol=1e-9, omega=0.0), r"omega must lie in \(0, 2\), got 0.0"),
    (dict(tol=1e-9, omega=2.0), r"omega must lie in \(0, 2\), got 2.0"),
    (dict(tol=1e-9, omega=math.nan), r"omega must lie in \(0, 2\), got nan"),
    (dict(tol=-1.0), r"tol must be a number >= 0, got -1.0"),
    (dict(tol=math.nan), r"tol must be a number >= 0, got nan"),
    (dict(tol=1e-9, max_sweeps=0), r"max_sweeps must be at least 1, got 0"),
])
def test_solve_argument_errors_change_nothing(chain, kwargs, text):
    chain.assemble(1.0)
    before = snapshot(chain)
    with pytest.raises(ValueError, match=text):
        chain.solve(**kwargs)
    assert_unchanged(chain, before)


@pytest.mark.parametrize("args,text", [
    ((-1, 2), "n_cells must not be negative, got -1"),
    ((2, -1), "n_links must not be negative, got -1"),
    ((2, 40000), "n_links must be at most 32767"),
    ((4, 2, 2, 5), "must lie within n_global"),
    ((4, 2, 0, -2), "n_global must not be negative, got -2"),
])
def test_network_size_errors(args, text):
    with pytest.raises(ValueError, match=text):
        qvt.Network(*args)


def test_over_relaxation_converges_faster_to_the_same_solution():
    net = qvt.grid((30, 30))
    net.K[net.indices >= 0] = 1.0
    net.C = 1e-3
    net.fixed[:30] = True  # one edge held at 0
    flow = np.zeros(net.n_cells)
    flow[465] = 1.0
    plain = copy.deepcopy(net)
    plain.assemble(1.0, flow)
    net.assemble(1.0, flow)
    gs = plain.solve(1e-11)
    sor = net.solve(1e-11, omega=1.8)
    assert gs.converged and sor.converged and sor.sweeps < gs.sweeps / 3
    assert np.allclose(net.x, plain.x, rtol=0, atol=1e-8)



def sor_sweep_reference(net, omega):
    """One over-relaxed sweep in plain Python, straight from the definition:
    x_i = omega * (b_i - sum of A x over the row's slots) + (1 - omega) * old."""
    x = np.array(net.x)
    for i in range(net.n_cells):
        if net.fixed[i]:
            continue
        gs = float(net.b[i])
        for j in range(net.n_links):
            n = int(net.indices[i, j])
            if n == -1:
                break
            gs -= float(net.A[i, j]) * x[n]
        x[i] = omega * gs + (1.0 - omega) * x[i]
    return x


@pytest.mark.parametrize("omega", [0.6, 1.3, 1.95])
@pytest.mark.parametrize("seed", range(4))
def test_over_relaxed_sweep_is_the_definition(seed, omega):
    # Random rows: self links, repeated neighbours (the cell swept just before among
    # them), rows without that cell, empty rows and fixed cells.
    case = random_case(seed + 100, specials=False)
    net = qvt.Network(case["n"], case["L"])
    net.indices, net.K, net.C, net.x = case["indices"], case["K"], case["C"], case["x"]
    net.fixed = np.random.default_rng(seed).random(case["n"]) < 0.2
    net.assemble(*case["steps"][0])
    want = sor_sweep_reference(net, omega)
    net.solve(0.0, max_sweeps=1, omega=omega)
    assert np.allclose(net.x, want, rtol=1e-13, atol=1e-13)


@pytest.mark.parametrize("fixed", [False, True])
@pytest.mark.parametrize("omega", [0.7, 1.5, 1.9])
def test_over_relaxation_reaches_the_gauss_seidel_solution(omega, fixed):
    rng = np.random.default_rng(3)
    net = qvt.grid((25, 20))
    # The same K both ways along a link (a symmetric system, on which over-relaxation
    # converges for every omega in (0, 2)).
    u = rng.uniform(0.1, 1.0, net.n_cells)
    rows = np.arange(net.n_cells)[:, None]
    net.K = np.where(net.indices >= 0, u[rows] + u[net.indices], 0.0)
    net.C = rng.uniform(1e-2, 1e-1, net.n_cells)
    net.x = rng.uniform(-1.0, 1.0, net.n_cells)
    net.fixed[::11] = fixed
    net.assemble(5.0, flow=rng.uniform(-0.5, 0.5, net.n_cells))
    plain, start = copy.deepcopy(net), net.x.copy()
    gs = plain.solve(1e-13, max_sweeps=100_000)
    sor = net.solve(1e-13, max_sweeps=100_000, omega=omega)
    assert gs.converged and sor.converged
    assert np.abs(net.x - plain.x).max() <= 1e-9 * np.abs(plain.x).max()
    if fixed:
        assert (bits(net.x[::11]) == bits(start[::11])).all()


def test_over_relaxed_solves_are_deterministic():
    net = qvt.grid((40, 30))
    rng = np.random.default_rng(5)
    net.K[net.indices >= 0] = rng.uniform(0.1, 2.0, int((net.indices >= 0).sum()))
    net.C = 0.01
    net.fixed[::13] = True
    net.x = rng.uniform(-1.0, 1.0, net.n_cells)
    net.assemble(2.0, flow=rng.uniform(-0.5, 0.5, net.n_cells))
    runs = [copy.deepcopy(net) for _ in range(3)]
    results = [r.solve(1e-10, max_sweeps=500, omega=1.7) for r in runs]
    assert len({(r.sweeps, bits(r.change).item(), bits(r.residual).item()) for r in results}) == 1
    assert len({r.x.tobytes() for r in runs}) == 1


def test_an_unlinked_infinite_cell_does_not_reach_the_next_one():
    # Cell 1 follows the infinite fixed cell 0 in the sweep but has no link to it:
    # the over-relaxed sweep must not let inf * 0 (NaN) into cell 1.
    net = qvt.Network(3, 1)
    net.indices = [[-1], [2], [1]]
    net.K = 1.0
    net.C = 1.0
    net.fixed = [True, False, False]
    net.x = [math.inf, 1.0, 0.0]
    net.assemble(1.0)
    result = net.solve(1e-12, omega=1.4)
    assert result.converged and np.isfinite(net.x[1:]).all() and net.x[0] == math.inf


def diverging():
    """Two cells whose assembled rows amplify each other: x_i = b_i + 3 x_j."""
    net = qvt.Network(3, 1)
    net.indices = [[1], [0], [-1]]
    net.K = [[1.0], [1.0], [0.0]]
    net.C = 1.0
    net.x = [1.0, 1.0, math.nan]  # cell 2 is inactive and stays NaN
    net.assemble(1.0)
    net.A[:2] = -3.0
    return net


def test_diverging_solve_raises_and_restores_x():
    net = diverging()
    before = snapshot(net)
    with pytest.raises(FloatingPointError, match=r"cell [01] turned non-finite .* in sweep \d+"):
        net.solve(0.0, max_sweeps=100_000)
    assert_unchanged(net, before)


@pytest.mark.parametrize("omega", [0.5, 1.5])
def test_diverging_over_relaxed_solve_raises_and_restores_x(omega):
    net = diverging()
    before = snapshot(net)
    with pytest.raises(FloatingPointError, match=r"cell [01] turned non-finite .* in sweep \d+"):
        net.solve(0.0, max_sweeps=100_000, omega=omega)
    assert_unchanged(net, before)

def test_inactive_nan_cells_do_not_trigger():
    net = diverging()
    net.assemble(1.0)  # the amplification is gone, the NaN cell stays
    result = net.solve(1e-12)
    assert result.converged and math.isnan(net.x[2]) and np.isfinite(net.x[:2]).all()


def test_fixed_cells_keep_their_value(chain):
    chain.fixed = [True, False, False]
    chain.x = [5.0, math.nan, 0.0]  # a NaN neighbour must not leak into the fixed cell
    chain.C[0] = 0.0
    chain.K[0] = 0.0  # a zero diagonal on a fixed cell is fine
    chain.assemble(1.0)
    assert chain.A[0].tolist() == [0.0, 0.0] and chain.b[0] == 5.0
    chain.sweep()
    chain.sweep()
    assert chain.x[0] == 5.0 and math.isnan(chain.x[2])
    chain.x[1:] = 0.0
    chain.assemble(1.0)
    assert chain.solve(1e-12).converged and chain.x[0] == 5.0 and chain.x[1] > 0.0


def test_grid_links_both_ways_in_c_order():
    net = qvt.grid((2, 3))
    assert net.indices.tolist() == [
        [1, 3, -1, -1], [0, 2, 4, -1], [1, 5, -1, -1],
        [0, 4, -1, -1], [1, 3, 5, -1], [2, 4, -1, -1]]
    cube = qvt.grid((3, 4, 5))
    idx = cube.indices
    assert cube.n_links == 6 and (idx >= 0).sum(axis=1)[0] == 3 and (idx >= 0).sum(axis=1).max() == 6
    links = {(i, int(n)) for i, row in enumerate(idx) for n in row if n >= 0}
    assert all((n, i) in links for i, n in links)


@pytest.mark.parametrize("shape", [(), (2, 2, 2, 2), (0, 3), (-1,)])
def test_grid_shape_errors(shape):
    with pytest.raises(ValueError, match="grid"):
        qvt.grid(shape)


def test_to_scipy_is_the_swept_system():
    sparse = pytest.importorskip("scipy.sparse.linalg", reason="scipy is optional")
    net = qvt.grid((6, 5))
    net.K[net.indices >= 0] = 0.7
    net.indices[3, 0] = 3  # a self link adds to the diagonal
    net.K[3, 0] = 0.2
    net.C = 1.0
    net.fixed[7] = True
    net.x = np.linspace(0.0, 1.0, net.n_cells)
    net.assemble(0.5, flow=np.linspace(-1, 1, net.n_cells))
    M, b = net.to_scipy()
    assert M.shape == (30, 30) and M[7, 7] == 1.0 and M[7].nnz == 1
    net.solve(1e-15, max_sweeps=100_000)
    assert np.allclose(sparse.spsolve(M.tocsc(), b), net.x, rtol=0, atol=1e-12)


def test_csr_refuses_bad_neighbours(chain):
    chain.indices[1, 1] = -7
    with pytest.raises(IndexError, match=r"indices\[1, 1\] = -7 of cell 1"):
        chain.csr()


def test_assigning_an_array_to_itself(chain):
    chain.x = chain.x
    chain.x = chain.x[::-1]
    assert chain.x.tolist() == [-1.0, 0.0, 1.0]


def test_block_network_rows_and_refusals():
    whole = qvt.grid((4, 4))
    whole.K[whole.indices >= 0] = 1.0
    whole.C = 2.0
    whole.x = np.arange(16.0)
    block = qvt.Network(8, 4, first_cell=4, n_global=16)
    block.indices, block.K, block.C, block.x = whole.indices[4:12], whole.K[4:12], whole.C[4:12], whole.x[4:12]
    whole.assemble(0.5, flow=1.0)
    block.assemble(0.5, flow=1.0)
    assert (bits(block.A) == bits(whole.A[4:12])).all() and (bits(block.b) == bits(whole.b[4:12])).all()
    indptr, cols, vals = block.csr()
    w_indptr, w_cols, w_vals = whole.csr()
    assert (cols == w_cols[w_indptr[4]:w_indptr[12]]).all()
    with pytest.raises(ValueError, match="block network"):
        block.sweep()
    assert "first_cell=4, n_global=16" in repr(block)


@pytest.mark.parametrize("copier", [lambda n: pickle.loads(pickle.dumps(n)), copy.deepcopy, copy.copy],
                         ids=["pickle", "deepcopy", "copy"])
def test_copies_round_trip_bit_for_bit(chain, copier):
    chain.fixed[2] = True
    chain.x[1] = math.nan
    chain.assemble(0.3, flow=-0.0)
    twin = copier(chain)
    assert twin is not chain
    assert_unchanged(twin, snapshot(chain))
    twin.x[0] = 42.0
    assert chain.x[0] == 1.0  # no shared memory


def test_docstrings_explain_the_api():
    for obj in (qvt, qvt.Network, qvt.grid, qvt.Network.assemble, qvt.Network.solve,
                qvt.Network.sweep, qvt.Network.to_scipy, qvt.Network.csr, qvt.SolveResult):
        assert obj.__doc__ and len(obj.__doc__) > 40, obj


def test_importing_the_element_module_does_not_import_numpy(tmp_path):
    from conftest import run_python
    out = run_python("import sys, QVT_solverC; print('numpy' in sys.modules)").stdout
    assert out.strip() == "False"
