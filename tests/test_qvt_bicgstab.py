"""Network.solve_bicgstab(): non-symmetric systems on a network's links (convection and
diffusion, a Newton Jacobian of the MF6 kind) against scipy's spsolve on a matrix
built here from the arrays alone, residuals computed here, fixed cells, the symmetric
case against solve_cg, and refusals that change nothing."""

import pytest

np = pytest.importorskip("numpy", reason="qvt needs numpy")
qvt = pytest.importorskip("qvt", reason="the qvt package is not built")
sp = pytest.importorskip("scipy.sparse", reason="the reference solve needs scipy")
from scipy.sparse.linalg import spsolve  # noqa: E402

from _gil import ticks_during  # noqa: E402
from _hardening import SANITIZED  # noqa: E402

PRECONDITIONERS = ["amg", "jacobi", None]


def reference(net, diagonal, offdiagonal, rhs):
    """(J, f) over all cells: the free rows of the system with the fixed neighbours'
    terms moved to f, identity rows holding x at the fixed cells."""
    n = net.n_cells
    idx = np.array(net.indices, dtype=np.int64)
    fixed, x = np.array(net.fixed), np.array(net.x)
    used = np.cumprod(idx != -1, axis=1).astype(bool) & ~fixed[:, None]
    rows = np.broadcast_to(np.arange(n)[:, None], idx.shape)[used]
    cols, vals = idx[used], np.asarray(offdiagonal, float)[used]
    to_fixed = fixed[cols]
    f = np.where(fixed, x, rhs)
    np.add.at(f, rows[to_fixed], -vals[to_fixed] * x[cols[to_fixed]])
    J = sp.coo_matrix((vals[~to_fixed], (rows[~to_fixed], cols[~to_fixed])), shape=(n, n))
    J = J + sp.diags(np.where(fixed, 1.0, diagonal))
    return J.tocsr(), f


def free_norm(v, net):
    return np.linalg.norm(np.where(np.array(net.fixed), 0.0, v))


def picard(net):
    """The assembled symmetric system in the form solve_bicgstab takes."""
    used = np.array(net.indices) >= 0
    return np.array(net.diagonal), np.where(used, -np.array(net.K), 0.0), np.array(net.diagonal) * np.array(net.b)


def convection(side=40, velocity=0.05, seed=0):
    """Diffusion with upwinded convection along the rows (west to east), heads held on
    the west and east edges: a non-symmetric M-matrix."""
    rng = np.random.default_rng(seed)
    net = qvt.grid((side, side), conductivity=np.exp(rng.normal(0, 0.5, side * side)))
    edge = np.zeros((side, side), bool)
    edge[:, 0] = edge[:, -1] = True
    net.fixed = edge.ravel()
    net.x = np.where(edge.ravel(), np.tile(np.linspace(1.0, 0.0, side), side), 0.0)
    net.assemble(1.0, rng.uniform(0.0, 1e-2, net.n_cells))
    diagonal, off, rhs = picard(net)
    idx = np.array(net.indices)
    west = idx == np.arange(net.n_cells)[:, None] - 1
    return net, diagonal + velocity, off - np.where(west, velocity, 0.0), rhs


def newton(shape=(30, 30), derivative=0.5, seed=0, storage=0.1):
    """A Newton Jacobian as MF6 forms it for convertible cells: the symmetric Picard
    matrix (assembled into the network) plus, for each link, the derivative of its
    conductance with the upstream head, K' (h_up - h_down) > 0, on the upstream cell's
    diagonal and in the downstream row's column of the upstream cell."""
    rng = np.random.default_rng(seed)
    n = int(np.prod(shape))
    net = qvt.grid(shape, conductivity=np.exp(rng.normal(0, 1, n)))
    net.fixed = np.arange(n) % shape[-1] == 0
    net.x = np.where(net.fixed, 5.0, 0.0)
    net.C = storage
    net.assemble(1.0, rng.uniform(-1e-2, 1e-2, n))
    diagonal, off, rhs = picard(net)
    idx = np.array(net.indices)
    used = idx >= 0
    h = -(np.arange(n) % shape[-1]).astype(float) + rng.normal(0, 0.3, n)
    h_other = h[np.where(used, idx, 0)]
    low, high = np.minimum(np.arange(n)[:, None], idx), np.maximum(np.arange(n)[:, None], idx)
    share = rng.uniform(0, 1, n)
    term = derivative * np.array(net.K) * 0.5 * (share[np.where(used, low, 0)] + share[np.where(used, high, 0)])
    off = off - np.where(used & (h_other > h[:, None]), term, 0.0)
    diagonal = diagonal + np.where(used & (h_other < h[:, None]), term, 0.0).sum(axis=1)
    return net, diagonal, off, rhs


SYSTEMS = {"convection": convection, "newton": newton, "newton 3-D": lambda: newton((12, 12, 12))}


@pytest.mark.parametrize("preconditioner", PRECONDITIONERS)
@pytest.mark.parametrize("system", list(SYSTEMS))
def test_agrees_with_spsolve_and_reports_its_own_residual(system, preconditioner):
    net, diagonal, off, rhs = SYSTEMS[system]()
    J, f = reference(net, diagonal, off, rhs)
    assert abs(J - J.T).max() > 1e-3  # the system is not symmetric
    exact = spsolve(J.tocsc(), f)
    result = net.solve_bicgstab(diagonal, off, rhs, rtol=1e-10, maxiter=3000, preconditioner=preconditioner)
    assert result.converged and result.reason == "converged", result
    r = f - J @ np.array(net.x)
    assert free_norm(r, net) <= 1e-10 * free_norm(f, net)
    assert result.residual == pytest.approx(free_norm(r, net), rel=1e-6)
    np.testing.assert_allclose(net.x, exact, rtol=0, atol=1e-8 * np.abs(exact).max())
    assert len(result.history) == result.iterations + 1 and result.history[0] == result.initial_residual


def test_the_multigrid_of_the_picard_matrix_preconditions_the_newton_one():
    net, diagonal, off, rhs = newton((40, 40))
    x0 = np.array(net.x)
    counts = {}
    for preconditioner in PRECONDITIONERS:
        net.x = x0
        counts[preconditioner] = net.solve_bicgstab(diagonal, off, rhs, rtol=1e-10, maxiter=3000,
                                                    preconditioner=preconditioner).iterations
    assert counts["amg"] <= 20 and 3 * counts["amg"] < counts["jacobi"] <= counts[None], counts


def test_a_steady_newton_system_that_k_cycles_would_stall():
    # Without storage the upstream terms add up over the grid: BiCGSTAB preconditioned
    # by the K-cycles, which vary from one application to the next, stalled here at
    # the initial residual; the V-cycles it takes converge.
    net, diagonal, off, rhs = newton((300, 300), derivative=0.05, storage=0.0)
    result = net.solve_bicgstab(diagonal, off, rhs, rtol=1e-8, maxiter=100)
    assert result.converged and result.iterations <= 40, result
    J, f = reference(net, diagonal, off, rhs)
    assert free_norm(f - J @ np.array(net.x), net) <= 1e-8 * free_norm(f, net)


@pytest.mark.parametrize("preconditioner", PRECONDITIONERS)
def test_a_symmetric_system_gives_solve_cg_s_answer(preconditioner):
    net, _, _, _ = newton((30, 30), derivative=0.0)
    x0 = np.array(net.x)
    cg = net.solve_cg(rtol=1e-12, preconditioner=preconditioner, maxiter=3000)
    x_cg = np.array(net.x)
    net.x = x0
    result = net.solve_bicgstab(*picard(net), rtol=1e-12, preconditioner=preconditioner, maxiter=3000)
    assert cg.converged and result.converged
    np.testing.assert_allclose(net.x, x_cg, rtol=0, atol=1e-9 * np.abs(x_cg).max())
    if preconditioner == "amg":
        # A step applies the cycle twice.
        assert 2 * result.iterations <= 2 * cg.iterations + 4, (result, cg)


def test_fixed_cells_keep_their_bits_and_move_to_the_right_hand_side():
    net, diagonal, off, rhs = newton((20, 20))
    x = np.array(net.x)
    fixed = np.array(net.fixed)
    x[fixed] = np.where(np.arange(fixed.sum()) % 2, 3.0, -0.0)
    x[np.flatnonzero(fixed)[1]] = 5e-324
    net.x = x
    before = x[fixed].tobytes()
    # What a fixed row holds is never read.
    diagonal, rhs = np.where(fixed, np.nan, diagonal), np.where(fixed, np.inf, rhs)
    off = np.where(fixed[:, None], np.nan, off)
    J, f = reference(net, np.nan_to_num(diagonal), np.nan_to_num(off), np.nan_to_num(rhs))
    result = net.solve_bicgstab(diagonal, off, rhs, rtol=1e-11)
    assert result.converged
    assert np.array(net.x)[fixed].tobytes() == before
    np.testing.assert_allclose(net.x, spsolve(J.tocsc(), f), atol=1e-9)


def test_a_zero_right_hand_side_gives_zero_after_no_step():
    net, diagonal, off, _ = newton((10, 10))
    net.x = np.where(net.fixed, 0.0, 7.0)
    result = net.solve_bicgstab(diagonal, off, np.zeros(net.n_cells))
    assert result.converged and result.iterations == 0
    assert not np.array(net.x).any()


def test_a_breakdown_is_reported_as_such():
    # J = [[0, 1], [-1, 0]]: r'J r = 0 for every r, so the first step breaks down.
    net = qvt.Network(2, 1)
    net.indices = np.array([[1], [0]])
    result = net.solve_bicgstab(np.zeros(2), np.array([[1.0], [-1.0]]), np.array([1.0, 2.0]), preconditioner=None)
    assert result.reason == "breakdown" and not result.converged and result.iterations == 0
    assert not np.array(net.x).any()


def test_stops_as_stagnated_below_the_rounding_floor():
    net, diagonal, off, rhs = newton((20, 20))
    result = net.solve_bicgstab(diagonal, off, rhs, rtol=1e-18, maxiter=5000)
    assert result.reason == "stagnated" and not result.converged, result
    J, f = reference(net, diagonal, off, rhs)
    assert result.residual == pytest.approx(free_norm(f - J @ np.array(net.x), net), rel=1e-6)
    assert result.residual < 1e-13 * free_norm(f, net)


def test_jacobi_and_none_need_no_assembly_and_amg_does():
    net = qvt.grid((5, 5))
    net.fixed = np.arange(25) < 5
    diagonal, off = np.full(25, 4.5), np.where(np.array(net.indices) >= 0, -1.0, 0.0)
    for preconditioner in ["jacobi", None]:
        net.x = 0.0
        assert net.solve_bicgstab(diagonal, off, np.ones(25), preconditioner=preconditioner).converged
    with pytest.raises(RuntimeError, match="assemble"):
        net.solve_bicgstab(diagonal, off, np.ones(25))


def refused(net, call, error, match):
    before = {name: np.array(getattr(net, name)).tobytes() for name in ("x", "K", "indices", "fixed", "b")}
    with pytest.raises(error, match=match):
        call()
    assert before == {name: np.array(getattr(net, name)).tobytes() for name in before}


@pytest.mark.parametrize("change, error, match", [
    (lambda a: a.update(diagonal=np.ones(3)), ValueError, r"diagonal must be a float64 array of shape \(100,\), "
                                                          r"got shape \(3,\)"),
    (lambda a: a.update(offdiagonal=a["offdiagonal"].T), ValueError, r"offdiagonal must be .* \(100, 4\), got shape"),
    (lambda a: a.update(rhs=a["rhs"] + 0j), TypeError, "rhs must be .* got dtype complex128"),
    (lambda a: a.update(offdiagonal=a["offdiagonal"].astype(object)), TypeError, "got dtype object"),
    (lambda a: a["diagonal"].__setitem__(55, np.nan), FloatingPointError, r"diagonal of cell 55 is not finite \(nan\)"),
    (lambda a: a["rhs"].__setitem__(12, -np.inf), FloatingPointError, r"rhs of cell 12 is not finite \(-inf\)"),
    (lambda a: a["offdiagonal"].__setitem__((23, 1), np.inf), FloatingPointError,
     r"offdiagonal\[23, 1\] of cell 23 is not finite \(inf\)"),
    (lambda a: a.update(preconditioner="ilu"), ValueError, 'preconditioner must be "amg", "jacobi" or None'),
    (lambda a: a.update(reuse="always"), ValueError, 'reuse must be "auto", "aggregates" or "keep", got \'always\''),
    (lambda a: a.update(rtol=-1.0), ValueError, "rtol must be a number >= 0"),
    (lambda a: a.update(maxiter=-1), ValueError, "maxiter must not be negative"),
    (lambda a: a.update(rtol="small"), TypeError, "rtol must be a real number"),
])
def test_refusals_change_nothing(change, error, match):
    net, diagonal, off, rhs = newton((10, 10))
    args = dict(diagonal=diagonal, offdiagonal=off, rhs=rhs)
    change(args)
    refused(net, lambda: net.solve_bicgstab(**args), error, match)


def test_refusals_of_the_network():
    net, diagonal, off, rhs = newton((10, 10))
    x = np.array(net.x)
    x[33] = np.nan
    net.x = x
    refused(net, lambda: net.solve_bicgstab(diagonal, off, rhs, preconditioner=None), FloatingPointError,
            "x of cell 33 is not finite")
    net.x = np.where(net.fixed, 5.0, 0.0)
    idx = np.array(net.indices)
    idx[40, 0] = 100
    net.indices = idx
    refused(net, lambda: net.solve_bicgstab(diagonal, off, rhs, preconditioner=None), IndexError,
            r"indices\[40, 0\] = 100 of cell 40 is neither -1 nor a cell")
    net, diagonal, off, rhs = newton((10, 10))
    net.K = np.array(net.K) * 2.0  # the preconditioner's system is stale
    refused(net, lambda: net.solve_bicgstab(diagonal, off, rhs), RuntimeError, "K changed since the last assemble")
    refused(net, lambda: net.solve_bicgstab(np.where(np.arange(100) == 7, 0.0, diagonal), np.zeros_like(off), rhs,
                                            preconditioner="jacobi"), ValueError,
            "the diagonal of cell 7, with its links to itself, is 0.0: the Jacobi preconditioner divides by it")
    block = qvt.Network(4, 1, first_cell=2, n_global=8)
    refused(block, lambda: block.solve_bicgstab(np.ones(4), np.zeros((4, 1)), np.ones(4)), ValueError, "block")


def test_an_array_of_the_network_itself_is_read_as_it_was():
    # rhs given as the network's own x, which the solve writes: read as a copy.
    net, diagonal, off, _ = newton((10, 10))
    net.x = np.where(net.fixed, 5.0, 1.0)
    rhs = np.array(net.x)
    J, f = reference(net, diagonal, off, rhs)
    assert net.solve_bicgstab(diagonal, off, net.x, rtol=1e-12).converged
    np.testing.assert_allclose(net.x, spsolve(J.tocsc(), f), atol=1e-10)


def test_shares_the_hierarchy_with_solve_cg_and_keeps_its_vectors():
    net, diagonal, off, rhs = newton((30, 30))
    x0 = np.array(net.x)
    net.solve_bicgstab(diagonal, off, rhs)
    info = net.multigrid_info()
    assert (info["builds"], info["coarse_updates"], info["reuses"]) == (1, 0, 0)
    net.x = x0
    first = net.solve_bicgstab(diagonal, off, rhs)
    x_first = np.array(net.x)
    net.x = x0
    net.solve_cg()
    info_after = net.multigrid_info()
    assert (info_after["builds"], info_after["reuses"]) == (1, 2) and info_after["bytes"] > info["bytes"]
    net.x = x0
    again = net.solve_bicgstab(diagonal, off, rhs)
    assert np.array(net.x).tobytes() == x_first.tobytes()
    assert again.history.tobytes() == first.history.tobytes()
    assert net.multigrid_info()["bytes"] == info_after["bytes"]  # no vector allocated again


@pytest.mark.skipif(SANITIZED, reason="thread timing means nothing under a sanitizer")
def test_solve_bicgstab_releases_the_gil():
    net, diagonal, off, rhs = newton((200, 200))
    assert ticks_during(lambda: net.solve_bicgstab(diagonal, off, rhs, rtol=0.0, maxiter=15)) > 1000


def test_outer_iterations_keep_the_aggregates_with_reuse():
    # The outer iterations of a nonlinear step: the Picard conductances change with the
    # heads, the network is assembled with them and the Newton system solved.
    net, _, _, _ = newton((30, 30))
    K0 = np.array(net.K)
    rng = np.random.default_rng(8)
    for outer in range(4):
        if outer:
            share = rng.uniform(0.5, 1.5, net.n_cells)
            idx = np.array(net.indices)
            net.K = np.where(idx >= 0, K0 * np.sqrt(share[:, None] * share[np.where(idx >= 0, idx, 0)]), 0.0)
            net.assemble(1.0, 1e-3)
        diagonal, off, rhs = picard(net)
        off = off - 0.3 * np.where(np.array(net.indices) > np.arange(net.n_cells)[:, None], np.array(net.K), 0.0)
        # Each link's lower cell upstream: its derivative in the downstream row and on
        # the upstream cell's diagonal.
        diagonal = diagonal + 0.3 * np.where(np.array(net.indices) < np.arange(net.n_cells)[:, None],
                                             np.array(net.K), 0.0).sum(axis=1)
        result = net.solve_bicgstab(diagonal, off, rhs, rtol=1e-10, reuse="aggregates")
        J, f = reference(net, diagonal, off, rhs)
        assert result.converged and free_norm(f - J @ np.array(net.x), net) <= 1e-10 * free_norm(f, net)
        info = net.multigrid_info()
        assert (info["builds"], info["coarse_updates"]) == (1, outer)
