"""Threads on qvt networks: one network's methods never interleave, and long work
runs without the GIL. Speed is the benchmark's business; these only check behaviour."""

import pickle
import threading
import time

import pytest

np = pytest.importorskip("numpy", reason="qvt needs numpy")
qvt = pytest.importorskip("qvt", reason="the qvt package is not built")

from _hardening import SANITIZED  # noqa: E402

# Under valgrind every thread runs in turn, so what overlaps in time says nothing there.
timed = pytest.mark.skipif(SANITIZED, reason="thread timing means nothing under a sanitizer")


def model(side):
    net = qvt.grid((side, side))
    net.K[net.indices >= 0] = 1.0
    net.C = 0.01
    net.fixed[:side] = True
    flow = np.zeros(net.n_cells)
    flow[net.n_cells // 2] = 1.0
    net.assemble(1.0, flow)
    return net


def test_snapshots_of_a_sweeping_network_are_never_torn():
    net = model(120)
    reference = pickle.loads(pickle.dumps(net))
    sweeps = 40
    states = {reference.x.tobytes()}
    for _ in range(sweeps):
        reference.sweep()
        states.add(reference.x.tobytes())

    seen, errors = [], []

    def sweeper():
        try:
            for _ in range(sweeps):
                net.sweep()
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    worker = threading.Thread(target=sweeper)
    worker.start()
    while worker.is_alive():
        seen.append(pickle.loads(pickle.dumps(net)).x.tobytes())
    worker.join()
    assert not errors
    assert all(state in states for state in seen), "a copy saw a half-done sweep"
    assert net.x.tobytes() == reference.x.tobytes()


def test_concurrent_solves_and_assemblies_on_one_network():
    net = model(60)
    flow = np.zeros(net.n_cells)
    results, errors = [], []

    def work(k):
        try:
            for _ in range(15):
                if k % 2:
                    net.assemble(1.0, flow)
                else:
                    results.append(net.solve(1e-9, max_sweeps=50))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and results
    assert np.isfinite(net.x).all()


@timed
def test_solve_releases_the_gil():
    net = model(400)
    ticks = []
    done = threading.Event()

    def counter():
        while not done.is_set():
            ticks.append(time.perf_counter())

    started = time.perf_counter()
    t = threading.Thread(target=counter)
    t.start()
    net.solve(0.0, max_sweeps=200)
    ended = time.perf_counter()
    done.set()
    t.join()
    during = [tick for tick in ticks if started < tick < ended]
    # With the GIL held for the whole solve the counter could not run at all in it.
    assert len(during) > 1000


@timed
def test_independent_networks_solve_concurrently():
    nets = [model(300) for _ in range(2)]
    spans = {}

    def solve(k):
        start = time.perf_counter()
        nets[k].solve(0.0, max_sweeps=150)
        spans[k] = (start, time.perf_counter())

    threads = [threading.Thread(target=solve, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    (a0, a1), (b0, b1) = spans[0], spans[1]
    assert a0 < b1 and b0 < a1, "the two solves did not overlap in time"
    assert np.array_equal(nets[0].x, nets[1].x)


@pytest.mark.parametrize("omega", [1.0, 1.5])
def test_an_index_turned_wild_during_a_solve_stops_it(omega):
    # The neighbours were checked before the solve began; a write through the view
    # while it runs must still be caught where it is read, and x handed back.
    net = model(150)
    net.C = 1e-6  # slow to settle: the solve is still running when the index changes
    net.x = np.linspace(0.0, 1.0, net.n_cells)
    net.assemble(1.0)
    start = net.x.copy()
    indices = net.indices  # the view, taken before: getting it waits for the solve
    errors = []

    def solve():
        try:
            net.solve(0.0, max_sweeps=10**6, omega=omega)
        except Exception as exc:
            errors.append(exc)

    worker = threading.Thread(target=solve)
    worker.start()
    time.sleep(0.05)
    indices[net.n_cells - 1, 0] = 10**9
    worker.join(timeout=60)
    assert not worker.is_alive()
    assert len(errors) == 1 and isinstance(errors[0], IndexError)
    assert "1000000000" in str(errors[0])
    assert net.x.tobytes() == start.tobytes()
