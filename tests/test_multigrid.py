"""Network.solve_cg(), residual() and multigrid_info(): answers against scipy's
spsolve on a matrix built here from the views alone, the reported residuals against
ones computed here, refusals that change nothing, and the hierarchy a network keeps."""

import os
import pickle
import sys

import pytest

np = pytest.importorskip("numpy", reason="qvt needs numpy")
qvt = pytest.importorskip("qvt", reason="the qvt package is not built")
sp = pytest.importorskip("scipy.sparse", reason="the reference solve needs scipy")
from scipy.sparse.linalg import spsolve  # noqa: E402

from _gil import ticks_during  # noqa: E402
from _hardening import SANITIZED  # noqa: E402

PRECONDITIONERS = ["amg", "jacobi", None]


def reference_system(net):
    """(S, rhs) over all cells, from K, indices, fixed, diagonal, b and x: the free
    rows of the symmetric system, and identity rows holding x at the fixed cells."""
    n, L = net.n_cells, net.n_links
    idx = np.array(net.indices, dtype=np.int64)
    K, fixed, d = np.array(net.K), np.array(net.fixed), np.array(net.diagonal)
    b, x = np.array(net.b), np.array(net.x)
    used = np.cumprod(idx != -1, axis=1).astype(bool) if L else np.zeros((n, 0), bool)
    used &= ~fixed[:, None]
    rows = np.broadcast_to(np.arange(n)[:, None], idx.shape)[used]
    cols, k = idx[used], K[used]
    to_fixed = fixed[cols]
    rhs = np.where(fixed, x, d * b)
    np.add.at(rhs, rows[to_fixed], k[to_fixed] * x[cols[to_fixed]])
    rows, cols, k = rows[~to_fixed], cols[~to_fixed], k[~to_fixed]
    S = sp.coo_matrix((-k, (rows, cols)), shape=(n, n)) + sp.diags(np.where(fixed, 1.0, d))
    return S.tocsr(), rhs


def free_residual(net):
    S, rhs = reference_system(net)
    r = rhs - S @ np.array(net.x)
    r[np.array(net.fixed)] = 0.0
    return r, np.linalg.norm(np.where(np.array(net.fixed), 0.0, rhs))


def symmetric_links(net, rng, low=0.1, high=2.0):
    """K with the same coefficient in both directions of every link."""
    idx = np.array(net.indices)
    n, L = idx.shape
    K = np.zeros((n, L))
    value = {}
    for i in range(n):
        for j in range(L):
            c = idx[i, j]
            if c == -1:
                break
            key = (min(i, c), max(i, c))
            if key not in value:
                value[key] = rng.uniform(low, high)
            K[i, j] = value[key]
    net.K = K
    return net


def steady_grid(side=40):
    net = qvt.grid((side, side))
    net.K[net.indices >= 0] = 1.0
    ring = np.zeros((side, side), bool)
    ring[0, :] = ring[-1, :] = ring[:, 0] = ring[:, -1] = True
    net.fixed = ring.ravel()
    net.x = np.where(ring.ravel(), 1.0, 0.0)
    flow = np.zeros(net.n_cells)
    flow[net.n_cells // 2 + side // 2] = 1.0
    net.assemble(1.0, flow)
    return net


def random_grid(seed=1):
    rng = np.random.default_rng(seed)
    net = symmetric_links(qvt.grid((30, 20)), rng)
    net.C = rng.uniform(0.5, 2.0, net.n_cells)
    net.x = rng.uniform(-1, 1, net.n_cells)
    net.fixed[rng.choice(net.n_cells, 15, replace=False)] = True
    net.assemble(10.0, rng.uniform(-1, 1, net.n_cells))
    return net


def irregular(seed=2, n=1200, L=9):
    """A random graph: rows of every length from empty to full, repeated neighbours,
    links of cells to themselves, isolated cells with capacity only, fixed cells."""
    rng = np.random.default_rng(seed)
    rows = [[] for _ in range(n)]
    for _ in range(n * 3):
        i, j = (int(v) for v in rng.integers(0, n, 2))
        if len(rows[i]) < L - 1 and len(rows[j]) < L - 1 and i != j:
            rows[i].append(j)
            rows[j].append(i)
    for i in rng.choice(n, 10, replace=False):  # a repeated link
        if rows[i] and len(rows[i]) < L - 1:
            j = rows[i][0]
            if len(rows[j]) < L - 1:
                rows[i].append(j)
                rows[j].append(int(i))
    for i in range(n):                           # fill some rows to the last slot
        while len(rows[i]) < L and rng.random() < 0.02:
            rows[i].append(i)                    # ... with links to themselves
    idx = np.full((n, L), -1, np.int32)
    for i, r in enumerate(rows):
        idx[i, :len(r)] = r
    assert (idx != -1).all(axis=1).any() and (idx == -1).all(axis=1).any()
    net = qvt.Network(n, L)
    net.indices = idx
    symmetric_links(net, rng)
    net.C = np.where(rng.random(n) < 0.5, rng.uniform(0.1, 1.0, n), 0.0)
    isolated = (idx == -1).all(axis=1)
    net.C[isolated] = 1.0                        # an empty row needs a capacity
    net.fixed[rng.choice(n, 40, replace=False)] = True
    net.fixed[isolated & (net.C == 0)] = True
    net.x = rng.uniform(-1, 1, n)
    net.assemble(0.5, rng.uniform(-1, 1, n))
    return net


MODELS = {"steady grid": steady_grid, "random grid": random_grid, "irregular graph": irregular}


@pytest.mark.parametrize("preconditioner", PRECONDITIONERS)
@pytest.mark.parametrize("model", list(MODELS))
def test_agrees_with_spsolve_and_reports_its_own_residual(model, preconditioner):
    net = MODELS[model]()
    S, rhs = reference_system(net)
    exact = spsolve(S.tocsc(), rhs)
    fixed_before = np.array(net.x)[np.array(net.fixed)].tobytes()
    result = net.solve_cg(rtol=1e-10, preconditioner=preconditioner, maxiter=2000)
    r, rhs_norm = free_residual(net)
    assert result.converged and result.reason == "converged", result
    assert np.linalg.norm(r) <= 1e-10 * rhs_norm
    assert result.residual == pytest.approx(np.linalg.norm(r), rel=1e-6, abs=1e-14 * rhs_norm)
    np.testing.assert_allclose(net.residual(), r, rtol=0, atol=1e-12 * rhs_norm)
    np.testing.assert_allclose(net.x, exact, rtol=0, atol=1e-7 * np.abs(exact).max())
    assert np.array(net.x)[np.array(net.fixed)].tobytes() == fixed_before
    history = result.history
    assert history.shape == (result.iterations + 1,) and history[0] == result.initial_residual
    assert history[-1] == result.residual


def test_amg_needs_few_iterations_where_plain_cg_needs_many():
    net = steady_grid(60)
    start = pickle.loads(pickle.dumps(net))
    amg = net.solve_cg()
    plain = start.solve_cg(preconditioner=None, maxiter=5000)
    assert amg.converged and plain.converged
    assert amg.iterations <= 15 < plain.iterations


def test_sweeps_report_the_same_residual():
    net = random_grid()
    swept = net.solve(1e-12)
    assert swept.residual == pytest.approx(np.linalg.norm(free_residual(net)[0]), rel=1e-9)
    assert swept.residual == np.linalg.norm(net.residual())


def test_maxiter_one_is_not_converged():
    net = steady_grid()
    result = net.solve_cg(maxiter=1)
    assert (result.iterations, result.converged, result.reason) == (1, False, "max iterations")
    assert result.history.shape == (2,)
    assert "reason='max iterations'" in repr(result)


def test_zero_right_hand_side_gives_zero_after_no_iterations():
    net = random_grid()
    net.fixed = False
    net.assemble(1.0, 0.0, H0=0.0)
    net.x = np.linspace(-1, 1, net.n_cells)
    result = net.solve_cg()
    assert (result.iterations, result.converged, result.residual) == (0, True, 0.0)
    assert not np.any(net.x)


def raised_links(n_raised, factor=3.0, side=30):
    """A unit grid assembled, and then a few links between interior cells raised to
    `factor` both ways: every K stays positive and every S_ii what the assembly made
    it, but x = +1, +1 on the two ends of such a link gives x'Sx = 2 (4 + C) - 2 factor
    < 0 for factor 3 and up."""
    net = qvt.grid((side, side))
    K = np.where(net.indices >= 0, 1.0, 0.0)
    net.K = K
    net.C = 0.01
    net.assemble(1.0, np.linspace(-1, 1, net.n_cells))
    for k in range(n_raised):
        i = (5 + 4 * k) * side + 5 + 3 * k
        for a, c in ((i, i + 1), (i + 1, i)):
            K[a, list(net.indices[a]).index(c)] = factor
    net.K = K
    return as_assembled(net)


def as_assembled(net):
    """The network with its arrays as they are, taken for its last assembly: a
    network refuses K changed since assemble(), and so does its pickle, but a state
    crafted to say "assembled" loads as it says, which is the one way left to hand CG
    a diagonal that does not hold its links."""
    state = list(net.__getstate__())
    assert state[13] is False  # what a pickle of a changed network says
    state[13] = True
    made = qvt.Network.__new__(qvt.Network)
    made.__setstate__(tuple(state))
    return made


def smallest_eigenvalue(net):
    """S's eigenvalue nearest -1 over the free cells, by shift and invert: a negative
    one shows S indefinite, and a sparse factor of S + I finds it at once."""
    from scipy.sparse.linalg import eigsh
    S, _ = net.to_scipy(symmetric=True)
    free = np.flatnonzero(~np.array(net.fixed))
    return float(eigsh(S[free][:, free].tocsc(), k=1, sigma=-1.0, which="LM", return_eigenvectors=False)[0])


def loguniform_links(shape, decades, seed):
    """The steady grid of `shape` with each link's K drawn log-uniformly from
    10**-decades .. 10**decades, the same both ways."""
    net = qvt.grid(shape)
    idx = np.array(net.indices, dtype=np.int64)
    n = net.n_cells
    rows = np.broadcast_to(np.arange(n)[:, None], idx.shape)
    key = np.where(idx >= 0, np.minimum(rows, idx) * n + np.maximum(rows, idx), -1)
    links = np.unique(key[key >= 0])
    value = 10.0 ** np.random.default_rng(seed).uniform(-decades, decades, links.size)
    net.K = np.where(key >= 0, value[np.searchsorted(links, np.maximum(key, 0))], 0.0)
    ring = np.zeros(shape, bool)
    ring[0, :] = ring[-1, :] = ring[:, 0] = ring[:, -1] = True
    net.fixed = ring.ravel()
    net.x = np.where(ring.ravel(), 1.0, 0.0)
    flow = np.zeros(n)
    flow[n // 2 + shape[1] // 2] = 1.0
    net.assemble(1.0, flow)
    return net


@pytest.mark.parametrize("preconditioner", PRECONDITIONERS)
@pytest.mark.parametrize("n_raised", [1, 6])
def test_an_indefinite_system_is_a_breakdown(preconditioner, n_raised):
    net = raised_links(n_raised)
    assert smallest_eigenvalue(net) < -0.1
    result = net.solve_cg(preconditioner=preconditioner, maxiter=300)
    r, rhs_norm = free_residual(net)
    assert (result.reason, result.converged) == ("breakdown", False), result
    assert result.residual == pytest.approx(np.linalg.norm(r), rel=1e-6)


@pytest.mark.parametrize("preconditioner", PRECONDITIONERS)
@pytest.mark.parametrize("seed", [0, 1])
def test_a_positive_definite_system_of_wide_contrasts_is_no_breakdown(preconditioner, seed):
    """Links of 1e-12 .. 1e12 both ways, the diagonal the assembly's: S is a weighted
    Laplacian plus the links to the fixed ring, positive definite by construction.
    Whatever the preconditioner and however far it gets, S is not to blame."""
    net = loguniform_links((60, 60), 12, seed)
    result = net.solve_cg(preconditioner=preconditioner, maxiter=200)
    assert result.reason in ("converged", "max iterations", "stagnated"), result


def test_a_non_positive_diagonal_is_a_breakdown_before_any_iteration():
    net = qvt.grid((6, 6))
    idx, K = np.array(net.indices), np.where(net.indices >= 0, 1.0, 0.0)
    idx[0, 2], K[0, 2] = 0, 1.0  # a link of cell 0 to itself, in its free slot
    net.indices, net.K = idx, K
    net.C = 0.01
    net.assemble(1.0, 1.0)
    K[0, 2] = 100.0              # raised past the diagonal: S_00 = 3.01 - 100
    net.K = K
    net = as_assembled(net)
    x = np.array(net.x)
    result = net.solve_cg()
    assert (result.reason, result.iterations, result.converged) == ("breakdown", 0, False)
    assert net.x.tobytes() == x.tobytes()


def arrays(net):
    return {name: np.array(getattr(net, name)).tobytes()
            for name in ("x", "b", "C", "K", "A", "indices", "fixed", "diagonal")}


def nan_in_K(net):
    K = np.array(net.K)
    K[7, 0] = np.nan
    net.K = K


def inf_in_b(net):
    b = np.array(net.b)
    b[9] = np.inf
    net.b = b


def negative_K(net):
    K = np.array(net.K)
    K[12, 1] = -1.0
    net.K = K


def one_way(net):
    K = np.array(net.K)
    K[12, 1] *= 2.0
    net.K = K


def missing_back_link(net):
    idx, K = np.array(net.indices), np.array(net.K)
    j = idx[12, 0]
    back = list(idx[j]).index(12)
    for a in (idx, K):  # the link's slot leaves row j, the later slots move up
        a[j, back:-1] = a[j, back + 1:].copy()
    idx[j, -1] = -1
    net.indices, net.K = idx, K


def wild_neighbour(net):
    idx = np.array(net.indices)
    idx[5, 0] = net.n_cells + 3
    net.indices = idx


@pytest.mark.parametrize(
    "spoil, kwargs, error, words",
    [
        (nan_in_K, {}, ValueError, ["K[7, 0] = nan of the link cell 7 -> cell ", "negative or not finite"]),
        (negative_K, {}, ValueError, ["K[12, 1] = -1.0 of the link cell 12 -> cell ", "negative or not finite"]),
        (inf_in_b, {}, FloatingPointError, ["b of cell 9"]),
        (one_way, {}, ValueError, ["cell 12 -> cell", "has K = ", "-> cell 12 has K = "]),
        (missing_back_link, {}, ValueError, ["has no link to cell 12"]),
        (None, {"preconditioner": "ilu"}, ValueError, ["'ilu'", '"amg", "jacobi" or None']),
        (None, {"rtol": -1.0}, ValueError, ["rtol"]),
        (wild_neighbour, {}, IndexError, ["indices[5, 0]", "of cell 5"]),
    ],
)
@pytest.mark.parametrize("preconditioner", ["amg", None])
def test_refusals_name_the_cells_and_change_nothing(spoil, kwargs, error, words, preconditioner):
    net = random_grid()
    net.fixed = False  # so that every link counts
    net.assemble(1.0, 0.5)
    if spoil is not None:
        spoil(net)
    if spoil in (one_way, missing_back_link):
        net.assemble(1.0, 0.5)  # the step of the links as they are now
    before = arrays(net)
    with pytest.raises(error) as caught:
        net.solve_cg(**{"preconditioner": preconditioner, **kwargs})
    for w in words:
        assert w in str(caught.value)
    assert arrays(net) == before


def at(cell, value, n=9):
    a = np.zeros(n)
    a[cell] = value
    return a


@pytest.mark.parametrize(
    "flow, H0, cell, inputs",
    [
        (at(4, np.nan), None, 4, "the flow = nan"),
        (np.inf, None, 0, "the flow = inf"),
        (0.0, at(2, -np.inf), 2, "the H0 = -inf"),
        (at(5, np.nan), at(5, np.inf), 5, "the flow = nan and the H0 = inf"),
    ],
)
def test_a_b_that_is_not_finite_names_the_input_of_the_step_it_came_from(flow, H0, cell, inputs):
    net = qvt.grid((3, 3), conductivity=1.0, storage=1.0)
    net.assemble(1.0, flow, H0)
    with pytest.raises(FloatingPointError) as caught:
        net.solve_cg()
    assert str(caught.value) == (f"b of cell {cell} is not finite (NaN or infinite), from {inputs} that the last "
                                 "assemble() had for it: the system cannot be solved")


def test_a_never_assembled_network_and_a_block_are_refused():
    net = qvt.grid((4, 4))
    before = arrays(net)
    for call in (net.solve_cg, net.residual):
        with pytest.raises(RuntimeError, match=r"^assemble\(\) first$"):
            call()
    assert arrays(net) == before
    block = qvt.Network(4, 2, first_cell=4, n_global=12)
    block.C = 1.0
    block.assemble(1.0)
    with pytest.raises(ValueError, match="solve_cg needs the whole network"):
        block.solve_cg()


def test_same_start_same_bits_and_pickles_keep_the_assembly():
    net = irregular()
    copy = pickle.loads(pickle.dumps(net))
    assert arrays(copy) == arrays(net)
    first, second = net.solve_cg(rtol=1e-12), copy.solve_cg(rtol=1e-12)
    assert net.x.tobytes() == copy.x.tobytes()
    assert first.history.tobytes() == second.history.tobytes()


def test_fixed_cells_keep_their_bits():
    net = steady_grid(20)
    x = np.array(net.x)
    x[np.array(net.fixed)] = -0.0
    x[0] = np.float64(5e-324)
    net.x = x
    net.assemble(1.0, 1.0)
    before = np.array(net.x)[np.array(net.fixed)].tobytes()
    assert net.solve_cg().converged
    assert np.array(net.x)[np.array(net.fixed)].tobytes() == before


def info_counts(net):
    info = net.multigrid_info()
    return info["builds"], info["coarse_updates"], info["reuses"]


def test_the_hierarchy_is_kept_until_the_system_changes():
    net = steady_grid(50)
    assert net.multigrid_info()["levels"] == []
    net.solve_cg()
    info = net.multigrid_info()
    assert info_counts(net) == (1, 0, 0)
    assert len(info["levels"]) >= 2 and info["levels"][0][0] == int((~net.fixed).sum())
    assert 1.0 < info["operator_complexity"] < 2.0 and info["setup_seconds"] > 0
    net.x = 0.0
    net.solve_cg()                      # same system
    assert info_counts(net) == (1, 0, 1)
    net.C = 1.0
    net.assemble(100.0, 1.0)             # the diagonal alone changes
    assert net.solve_cg().converged
    assert info_counts(net) == (1, 1, 1)
    assert net.solve_cg(preconditioner="jacobi").converged
    assert info_counts(net) == (1, 1, 1)  # other preconditioners leave it alone
    net.K = np.array(net.K) * 2.0        # new coefficients
    net.assemble(100.0, 1.0)
    result = net.solve_cg()
    assert result.converged and info_counts(net) == (2, 1, 1)
    S, rhs = reference_system(net)
    np.testing.assert_allclose(net.x, spsolve(S.tocsc(), rhs), atol=1e-7)


@pytest.mark.skipif(SANITIZED, reason="thread timing means nothing under a sanitizer")
def test_solve_cg_releases_the_gil():
    net = steady_grid(300)
    assert ticks_during(lambda: net.solve_cg(rtol=0.0, maxiter=30)) > 1000


def lognormal_grid(side, sigma, seed=5):
    """The steady grid with the harmonic mean of two cells' log-normal conductivities
    on each link."""
    net = steady_grid(side)
    k = np.exp(sigma * np.random.default_rng(seed).standard_normal(net.n_cells))
    idx = np.array(net.indices)
    other = k[np.where(idx >= 0, idx, 0)]
    net.K = np.where(idx >= 0, 2.0 * k[:, None] * other / (k[:, None] + other), 0.0)
    net.assemble(1.0, 0.0)
    return net


def test_contrasts_of_k_cost_at_most_twice_the_iterations_of_uniform_links():
    uniform = steady_grid(200).solve_cg()
    for sigma in (2.0, 3.0):
        result = lognormal_grid(200, sigma).solve_cg()
        assert result.converged and result.iterations <= 2 * uniform.iterations, (sigma, result, uniform)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the mapped size from /proc")
def test_setups_that_follow_each_other_give_their_memory_back():
    """Arrays of 2 MiB and up, each mapped on its own, through setups anew and
    setups that keep their aggregates."""

    def mapped_bytes():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

    net = steady_grid(600)
    K = np.array(net.K)

    def rebuild(k):
        net.K = K * (1.0 + 0.01 * k)     # new coefficients: a setup anew
        net.assemble(1.0, 0.0)
        net.solve_cg(maxiter=2)
        net.C = 1.0 + k                  # the diagonal alone: the aggregates kept
        net.assemble(1.0, 0.0)
        net.solve_cg(maxiter=2)

    rebuild(0)
    rebuild(1)
    before = mapped_bytes()
    for k in range(2, 22):
        rebuild(k)
    assert info_counts(net) == (22, 22, 0)
    # Each setup's arrays go back to the system when they are freed, not left mapped
    # beside the next setup's: one mapping lost a setup would add up over the loop.
    assert mapped_bytes() - before < 64 << 20


@pytest.mark.parametrize(
    "make",
    [pytest.param(lambda seed=seed: loguniform_links((60, 60), 12, seed), id=f"K 1e-12..1e12, seed {seed}")
     for seed in range(5)]
    + [pytest.param(lambda seed=seed: loguniform_links((200, 200), 12, seed), id=f"K 1e-12..1e12, 200 x 200, seed {seed}")
       for seed in (0, 2, 4, 6, 9)]
    + [pytest.param(lambda seed=seed: loguniform_links((60, 60), 16, seed), id=f"K 1e-16..1e16, seed {seed}")
       for seed in (2, 3)]
    + [pytest.param(lambda: lognormal_grid(200, 8.0), id="sigma(ln K) = 8, 200 x 200")],
)
def test_wide_contrasts_of_k_converge(make):
    net = make()
    result = net.solve_cg()
    S, rhs = net.to_scipy(symmetric=True)
    free = ~np.array(net.fixed)
    r = (rhs - S @ np.array(net.x))[free]
    assert result.converged and result.iterations <= 40, result
    assert np.linalg.norm(r) <= 1e-8 * np.linalg.norm(rhs[free])


def test_below_the_rounding_floor_cg_stops_as_stagnated_at_its_best_x():
    """rtol 1e-17 lies below what the residual of x can reach (about 2.2e-16 ||S||
    ||x||): the recurrence goes on falling, the residual of x does not."""
    net = lognormal_grid(60, 3.0)
    S, rhs = reference_system(net)
    exact = spsolve(S.tocsc(), rhs)
    result = net.solve_cg(rtol=1e-17, maxiter=5000)
    assert (result.reason, result.converged) == ("stagnated", False), result
    # stopped long before maxiter (counted, not timed: CI runs other jobs beside it)
    assert result.iterations < 1000
    assert result.residual == np.linalg.norm(net.residual())
    assert result.residual < 1e-13 * result.initial_residual
    np.testing.assert_allclose(net.x, exact, rtol=0, atol=1e-12 * np.abs(exact).max())



def link_factors(net, factor):
    """K of every link times factor(low cell, high cell) (arrays), the same both ways."""
    idx = np.array(net.indices)
    own = np.arange(net.n_cells)[:, None]
    f = factor(np.minimum(own, idx), np.maximum(own, idx))
    return np.where(idx >= 0, np.array(net.K) * f, 0.0)


def random_factor(seed, spread):
    def factor(low, high):
        rng = np.random.default_rng([seed, 0])
        table = np.exp(rng.normal(0, spread, 2 * low.shape[0]))
        return table[(low * 7919 + high) % table.size]
    return factor


def solve_changed_systems(net, reuse, changes, seed, c_factor, dt0):
    """Solves the network after each change of K (C and dt changing too) with the
    given reuse, checking the residual and spsolve's answer; yields each change's
    number."""
    rng = np.random.default_rng(seed)
    for k, change in enumerate(changes):
        net.K = change()
        net.C = np.array(net.C) * c_factor
        net.assemble(dt0 + k, rng.uniform(-1, 1, net.n_cells))
        result = net.solve_cg(rtol=1e-10, maxiter=1000, reuse=reuse)
        r, rhs_norm = free_residual(net)
        assert result.converged and np.linalg.norm(r) <= 1e-10 * rhs_norm, result
        S, rhs = reference_system(net)
        np.testing.assert_allclose(net.x, spsolve(S.tocsc(), rhs), atol=1e-7)
        yield k


@pytest.mark.parametrize("model", ["random grid", "irregular graph"])
def test_reuse_aggregates_keeps_them_while_k_changes(model):
    net = MODELS[model]()
    K0 = np.array(net.K)
    assert net.solve_cg(rtol=1e-10, reuse="aggregates").converged
    changes = [lambda: 3.0 * K0, lambda: link_factors(net, random_factor(1, 0.5)),
               lambda: link_factors(net, random_factor(2, 1.5)), lambda: 1e-3 * K0]
    for k in solve_changed_systems(net, "aggregates", changes, 4, 1.1, 0.5):
        assert info_counts(net) == (1, k + 1, 0)


def test_reuse_auto_is_what_solve_cg_did_and_aggregates_differs_only_when_k_changes():
    nets = [random_grid() for _ in range(3)]
    for net, reuse in zip(nets, [None, "auto", "aggregates"]):
        for dt in (10.0, 100.0):
            net.assemble(dt, 1.0)
            assert (net.solve_cg(rtol=1e-12) if reuse is None else net.solve_cg(rtol=1e-12, reuse=reuse)).converged
    assert info_counts(nets[0]) == info_counts(nets[1]) == info_counts(nets[2]) == (1, 1, 0)
    assert nets[0].x.tobytes() == nets[1].x.tobytes() == nets[2].x.tobytes()
    for net in nets:
        net.K = np.array(net.K) * 2.0
        net.assemble(100.0, 1.0)
    assert nets[1].solve_cg(rtol=1e-12, reuse="auto").converged
    assert nets[2].solve_cg(rtol=1e-12, reuse="aggregates").converged
    assert info_counts(nets[1]) == (2, 1, 0) and info_counts(nets[2]) == (1, 2, 0)


@pytest.mark.parametrize("change", ["indices", "fixed", "contrast"])
def test_reuse_aggregates_builds_anew_where_they_no_longer_fit(change):
    net = random_grid()
    net.solve_cg(reuse="aggregates")
    if change == "indices":
        # The same links in another order: the aggregates are kept by the slots' layout.
        idx, K = np.array(net.indices), np.array(net.K)
        idx[5, [0, 1]], K[5, [0, 1]] = idx[5, [1, 0]], K[5, [1, 0]]
        net.indices, net.K = idx, K
    elif change == "fixed":
        net.fixed[100] = True
    else:
        # Links of 1e13 among links of 1: past the contrast from which pairs coarsen.
        net.K = link_factors(net, lambda low, high: np.where((low + high) % 5 == 0, 1e13, 1.0))
    net.assemble(10.0, 1.0)
    result = net.solve_cg(rtol=1e-10, maxiter=1000, reuse="aggregates")
    r, rhs_norm = free_residual(net)
    assert result.converged and np.linalg.norm(r) <= 1e-10 * rhs_norm
    assert info_counts(net) == (2, 0, 0)


@pytest.mark.parametrize("model", ["random grid", "irregular graph"])
def test_reuse_keep_solves_changed_systems_on_the_hierarchy_as_it_stands(model):
    net = MODELS[model]()
    assert net.solve_cg(rtol=1e-10, reuse="keep").converged  # nothing to keep yet: a build
    levels = net.multigrid_info()["levels"]
    changes = [lambda: link_factors(net, random_factor(3, 0.3)), lambda: link_factors(net, random_factor(4, 0.1))]
    for k in solve_changed_systems(net, "keep", changes, 5, 1.2, 2.0):
        assert info_counts(net) == (1, 0, k + 1)
        assert net.multigrid_info()["levels"] == levels


def test_after_keep_auto_builds_for_the_current_system_to_the_bit():
    kept, fresh = random_grid(), random_grid()
    assert kept.solve_cg(rtol=1e-10).converged
    K = link_factors(kept, random_factor(6, 0.5))
    x0 = np.array(kept.x)
    for net in (kept, fresh):
        net.K = K
        net.x = x0
        net.assemble(3.0, 1.0)
    assert kept.solve_cg(rtol=1e-6, reuse="keep").converged
    kept.x = x0
    first, second = kept.solve_cg(rtol=1e-12, reuse="auto"), fresh.solve_cg(rtol=1e-12, reuse="auto")
    assert kept.x.tobytes() == fresh.x.tobytes()
    assert first.history.tobytes() == second.history.tobytes()
    assert info_counts(kept) == (2, 0, 1)


@pytest.mark.parametrize("change", ["indices", "fixed"])
def test_reuse_keep_acts_as_aggregates_where_the_pattern_changed(change):
    net = random_grid()
    net.solve_cg()
    if change == "indices":
        idx, K = np.array(net.indices), np.array(net.K)
        idx[5, [0, 1]], K[5, [0, 1]] = idx[5, [1, 0]], K[5, [1, 0]]
        net.indices, net.K = idx, K
    else:
        net.fixed[100] = True
    net.assemble(10.0, 1.0)
    result = net.solve_cg(rtol=1e-10, maxiter=1000, reuse="keep")
    r, rhs_norm = free_residual(net)
    assert result.converged and np.linalg.norm(r) <= 1e-10 * rhs_norm
    assert info_counts(net) == (2, 0, 0)


@pytest.mark.parametrize("value", ["always", "AUTO", None, 1, b"auto"])
def test_reuse_takes_three_names(value):
    net = steady_grid(10)
    x = np.array(net.x)
    with pytest.raises(ValueError, match='reuse must be "auto", "aggregates" or "keep", got '):
        net.solve_cg(reuse=value)
    assert net.x.tobytes() == x.tobytes() and net.multigrid_info()["builds"] == 0
    with pytest.raises(TypeError):
        net.solve_cg(1e-8, 0.0, 500, "amg", "aggregates")  # keyword only
