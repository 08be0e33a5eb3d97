"""The methods that work in flow units on the assembled step (solve_cg, residual,
budget, link_flows, to_scipy(symmetric=True)) answer for the system assemble() made
or refuse; steady states that are not unique are refused before a solve; a lock held
across a fork, and a view dropped during a check, cannot hang or fool the network."""

import os
import sys
import textwrap

import pytest

np = pytest.importorskip("numpy", reason="qvt needs numpy")
qvt = pytest.importorskip("qvt", reason="the qvt package is not built")

from _hardening import run_code, sys_path_line  # noqa: E402


def run_isolated(code, timeout=120):
    result = run_code(sys_path_line() + "\n" + textwrap.dedent(code), timeout=timeout)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr[-3000:]}"
    return result.stdout.split()


def confined(side=20, storage=1.0):
    """A grid with its first column held at 0 and a well in the middle, assembled."""
    net = qvt.grid((side, side), conductivity=1.0, storage=storage)
    net.fixed = (np.arange(net.n_cells) % side) == 0
    net.x = 1.0
    flow = np.zeros(net.n_cells)
    flow[net.n_cells // 2] = -1.0
    net.assemble(1.0, flow)
    return net, flow


def edit_K(net):
    net.K[net.indices >= 0] *= 0.1


def edit_C(net):
    net.C = 2.0


def edit_fixed(net):
    net.fixed[-1] = True


def edit_indices(net):
    # The same links in another order: K is uniform, so the system stays symmetric.
    row = net.indices[-1]
    used = int(np.sum(row >= 0))
    row[:used] = row[:used][::-1].copy()


FLOW_UNIT_CALLS = {
    "solve_cg": lambda net: net.solve_cg(),
    "residual": lambda net: net.residual(),
    "budget": lambda net: net.budget(),
    "zoned budget": lambda net: net.budget(zones=np.zeros(net.n_cells, np.int64)),
    "link_flows": lambda net: net.link_flows(),
    "to_scipy": lambda net: net.to_scipy(symmetric=True),
}


@pytest.mark.parametrize("call", sorted(FLOW_UNIT_CALLS))
@pytest.mark.parametrize("edit,name", [(edit_K, "K"), (edit_C, "C"), (edit_fixed, "fixed"),
                                       (edit_indices, "indices")])
def test_a_system_changed_since_assemble_is_refused_until_assembled_again(edit, name, call):
    pytest.importorskip("scipy", reason="to_scipy needs scipy")
    net, flow = confined()
    edit(net)
    before = [np.array(a, copy=True) for a in (net.x, net.b, net.A, net.diagonal)]
    with pytest.raises(RuntimeError, match=f"^{name} changed since the last assemble\\(\\): call assemble\\(\\) again$"):
        FLOW_UNIT_CALLS[call](net)
    for a, b in zip(before, (net.x, net.b, net.A, net.diagonal)):
        assert np.array_equal(a, b)
    net.assemble(1.0, flow)
    FLOW_UNIT_CALLS[call](net)


def test_cg_after_a_calibration_step_answers_for_the_new_k():
    # A calibration loop that scales K and assembles again gets the new step's heads;
    # the sweeps, which work on A and b, agree with it.
    net, flow = confined(30)
    assert net.solve_cg(rtol=1e-12).converged
    edit_K(net)
    net.x = 1.0
    net.assemble(1.0, flow)
    cg = net.solve_cg(rtol=1e-12)
    heads = np.array(net.x, copy=True)
    S, rhs = net.to_scipy(symmetric=True) if _have_scipy() else (None, None)
    if S is not None:
        assert np.linalg.norm(rhs - S @ heads) <= 1e-12 * np.linalg.norm(rhs) * 10
    net.x = 1.0
    net.assemble(1.0, flow)
    assert net.solve(1e-14, max_sweeps=100000).converged
    assert cg.converged and np.max(np.abs(net.x - heads)) < 1e-8


def _have_scipy():
    try:
        import scipy.sparse  # noqa: F401
        return True
    except ImportError:
        return False


def test_sweeps_keep_working_on_a_and_b_after_k_changed():
    net, flow = confined()
    net.solve(1e-12)
    reference = np.array(net.x, copy=True)
    net.x = 1.0
    net.assemble(1.0, flow)
    edit_K(net)
    result = net.solve(1e-12)
    assert np.array_equal(net.x, reference)
    # Its residual is that of the assembled rows, which the solve has driven down.
    assert result.converged and result.residual < 1e-9
    net.sweep()


def test_views_alive_and_values_written_back_unchanged_are_no_change():
    net, _ = confined()
    K, C, fixed, indices = net.K, net.C, net.fixed, net.indices
    net.assemble(1.0, 0.0)
    K[0, 0] = K[0, 0]          # the same bits, written through a live view
    C[:] = np.array(C)
    net.residual()
    net.budget()
    K[0, 0] *= 2.0
    with pytest.raises(RuntimeError, match="^K changed"):
        net.residual()
    K[0, 0] /= 2.0             # back as assembled
    net.residual()
    del K, C, fixed, indices   # views gone: the arrays are compared again, and agree
    net.solve_cg()


def test_a_pickled_network_keeps_its_assembled_system():
    import pickle
    net, flow = confined()
    copy = pickle.loads(pickle.dumps(net))
    copy.solve_cg()
    copy.K[0, 0] = 5.0
    with pytest.raises(RuntimeError, match="^K changed"):
        copy.residual()
    # A copy of a changed network has no assembled step to stand by.
    again = pickle.loads(pickle.dumps(copy))
    with pytest.raises(RuntimeError, match="^assemble\\(\\) first$"):
        again.solve_cg()
    again.assemble(1.0, flow)
    assert again.solve_cg().converged


# --- steady states that are not unique ---------------------------------------------

FLOATING = ("cells of the connected part holding cell {cell} ({size} cells) have no fixed cell and no storage "
            "(C = 0): their steady state is not unique; fix a head or give them storage")


def floating_grid(sources):
    net = qvt.grid((10, 10), conductivity=1.0)
    flow = np.zeros(net.n_cells)
    for cell, q in sources:
        flow[cell] = q
    net.assemble(1.0, flow)
    return net


@pytest.mark.parametrize("method", ["solve_cg", "solve"])
@pytest.mark.parametrize("sources", [[(0, 1.0)], [(0, 1.0), (99, -1.0)]], ids=["one source", "balanced pair"])
def test_a_network_with_nothing_to_hold_its_level_is_refused(sources, method):
    net = floating_grid(sources)
    x = np.array(net.x, copy=True)
    call = (lambda: net.solve_cg()) if method == "solve_cg" else (lambda: net.solve(1e-10))
    for _ in range(2):  # the second call takes the answer found for this structure
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == FLOATING.format(cell=0, size=100)
    assert np.array_equal(net.x, x)


def test_only_the_part_with_nothing_to_hold_it_is_named():
    # Two 3-cell chains, 0-1-2 and 3-4-5; the first has a fixed neighbour (cell 6),
    # the second has none until cell 4 gets storage.
    links = [(0, 1), (1, 2), (3, 4), (4, 5), (2, 6)]
    net = qvt.from_links(7, [a for a, _ in links], [b for _, b in links], 1.0)
    net.fixed[6] = True
    net.assemble(1.0, 0.0)
    with pytest.raises(ValueError) as info:
        net.solve_cg()
    assert str(info.value) == FLOATING.format(cell=3, size=3)
    net.C[4] = 1e-9
    net.assemble(1.0, 0.0)
    assert net.solve_cg().converged


def test_a_link_to_a_fixed_cell_or_storage_anywhere_holds_the_part():
    net = floating_grid([(0, 1.0)])
    net.fixed[55] = True
    net.assemble(1.0, 0.0)
    assert net.solve_cg().converged
    net.fixed[55] = False
    net.C[55] = 1.0
    net.assemble(1.0, 0.0)
    assert net.solve_cg().converged and net.solve(1e-12).converged


# --- the neighbour check, the lock and fork ------------------------------------------

def test_a_view_gone_during_a_check_never_marks_the_network_checked():
    # A view taken before an assembly in another thread, written and dropped while the
    # assembly checks the indices: the next call must check again, and find the write,
    # however the two interleave. Nothing may read outside the network.
    out = run_isolated("""
        import threading, time
        import numpy as np, qvt
        net = qvt.grid((1000, 1000), conductivity=1.0, storage=1.0)
        net.assemble(1.0)
        def assemble():
            try:
                net.assemble(1.0)
            except IndexError:
                pass
        for attempt in range(120):
            v = net.indices
            t = threading.Thread(target=assemble)
            t.start()
            time.sleep(0.0001 * (attempt % 30))
            v[0, 0] = -2
            del v
            t.join()
            # Had the check been skipped, the sweep itself would meet the index.
            try:
                net.sweep()
            except IndexError as e:
                assert "being swept" not in str(e), e
            try:
                net.to_scipy(symmetric=True)
            except IndexError:
                pass
            w = net.indices
            w[0, 0] = 1
            del w
        print("done")
    """, timeout=300)
    assert out == ["done"]


def test_a_network_held_by_another_thread_at_fork_refuses_in_the_child():
    if not hasattr(os, "fork"):
        pytest.skip("no fork here")
    out = run_isolated("""
        import os, sys, threading, warnings
        import numpy as np, qvt
        busy = qvt.grid((300, 300), conductivity=1.0, storage=1.0)
        idle = qvt.grid((10, 10), conductivity=1.0, storage=1.0)
        idle.fixed[0] = True
        busy.assemble(1.0)
        busy.x = 1.0
        started = threading.Event()
        def work():
            started.set()
            busy.solve(0.0, max_sweeps=2000)
        t = threading.Thread(target=work)
        t.start()
        started.wait()
        import time; time.sleep(0.05)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            code = 3
            try:
                busy.assemble(1.0)
            except RuntimeError as e:
                code = 0 if "forked" in str(e) else 4
            try:
                idle.assemble(1.0)
                if not idle.solve_cg().converged:
                    code = 5
            except Exception:
                code = 6
            os._exit(code)
        import signal
        for _ in range(600):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.05)
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            status = -1
        t.join()
        print(os.WEXITSTATUS(status) if status != -1 and os.WIFEXITED(status) else "hung or killed")
    """)
    assert out == ["0"]
