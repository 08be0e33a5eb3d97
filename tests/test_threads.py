"""Threads calling into the module at once. Arguments convert through __int__ and
__float__ methods that yield the interpreter lock, so other threads run in the middle
of every conversion; what each call stores must still be whole, and every row a
sweep sees must be in a state some sequence of whole calls leads to."""

import sys
import threading
import time

import pytest

import QVT_solverC
from _hardening import bits, run_checked, sys_path_line

m = QVT_solverC
WRITERS = 6
READERS = 2
LINKS = 3
CYCLES = 150
PINNED = 0  # x stays 1.0: the cell every writer row links to


class Yielding:
    """A number that hands the interpreter lock to other threads while it converts."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        time.sleep(0)
        return int(self.value)

    def __float__(self):
        time.sleep(0)
        return float(self.value)


class Exploding:
    def __int__(self):
        time.sleep(0)
        raise LookupError("no number here")

    __float__ = __int__


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def row_of(w):
    return 1 + w


def private_cell(w):
    return 1 + WRITERS + w


NR_CELLS = 1 + 2 * WRITERS


def parameter_sets(w):
    """Raw coefficients and step of each cycle of writer w: every value distinct, so
    that a row caught half-assembled gives an x that no whole state gives."""
    return [([0.5 + w + 0.25 * p + 0.0625 * j for j in range(LINKS)],
             0.25 + 0.125 * p, 1.0 + w, 0.5 * p) for p in range(4)]


def sweep_value(A, b):
    """x of a writer row after a sweep: its only neighbour, the pinned cell, is 1.0."""
    new_x = b
    for a in A:
        new_x = new_x - 1.0 * a
    return new_x


def assembled(raw, C, deltaT, H0, flow):
    """A and b of a row after arrangeMatrix, in the module's order of operations."""
    mySum = 0.0
    for a in raw:
        mySum = a + mySum
    D = C / deltaT
    b = H0 * D + flow
    mySum = mySum + D
    return [(a * -1.0) / mySum for a in raw], b / mySum


def whole_states(w):
    """Bits of every x a sweep may leave in writer w's row: after any whole
    assembly, and after any prefix of the set_A calls that begin the next one."""
    C = 1.0 + w
    sets = parameter_sets(w)
    results = set()
    for p, (raw, deltaT, H0, flow) in enumerate(sets):
        A, b = assembled(raw, C, deltaT, H0, flow)
        results.add(bits(sweep_value(A, b)))
        next_raw = sets[(p + 1) % len(sets)][0]
        for done in range(1, LINKS + 1):
            results.add(bits(sweep_value(next_raw[:done] + A[done:], b)))
    return results


def build_shared_network():
    m.setArraysC(NR_CELLS, LINKS)
    m.set_indices(PINNED, 0, -1)
    m.set_C(PINNED, 1.0)
    m.arrangeMatrix(PINNED, 1.0, 1.0, 0.0)  # b = 1.0 with no links
    m.set_x(PINNED, 1.0)
    for w in range(WRITERS):
        r = row_of(w)
        for j in range(LINKS):
            m.set_indices(r, j, PINNED)
        m.set_C(r, 1.0 + w)
        raw, deltaT, H0, flow = parameter_sets(w)[-1]
        for j, a in enumerate(raw):
            m.set_A(r, j, a)
        m.arrangeMatrix(r, deltaT, H0, flow)
        m.set_indices(private_cell(w), 0, -1)


def run_threads(workers, background=()):
    """Starts all threads at once; the background ones get an event that is set when
    every worker has ended, and must end then. Returns what any of them raised."""
    errors = []
    stop = threading.Event()
    barrier = threading.Barrier(len(workers) + len(background))

    def guarded(target, *args):
        try:
            barrier.wait()
            target(*args)
        except BaseException as exc:  # noqa: B902 - reported by the test
            errors.append(exc)

    worker_threads = [threading.Thread(target=guarded, args=(t,)) for t in workers]
    background_threads = [threading.Thread(target=guarded, args=(t, stop))
                          for t in background]
    for thread in worker_threads + background_threads:
        thread.start()
    for thread in worker_threads:
        thread.join(120)
    stop.set()
    for thread in background_threads:
        thread.join(120)
    assert not any(t.is_alive() for t in worker_threads + background_threads), \
        "a thread never finished"
    return errors


def test_rows_are_never_seen_half_assembled(fast_switching):
    build_shared_network()
    allowed = {row_of(w): whole_states(w) for w in range(WRITERS)}
    sweeps = []

    def writer(w):
        r, cell = row_of(w), private_cell(w)
        for cycle in range(CYCLES):
            raw, deltaT, H0, flow = parameter_sets(w)[cycle % 4]
            for j, a in enumerate(raw):
                m.set_A(Yielding(r), Yielding(j), Yielding(a))
            m.arrangeMatrix(Yielding(r), Yielding(deltaT), Yielding(H0), Yielding(flow))
            # A sweep can only reset the cell to its b, which is 0.0 here.
            value = 0.5 + cycle
            m.set_x(index=Yielding(cell), value=Yielding(value))
            got = m.get_x(Yielding(cell))
            assert bits(got) in (bits(value), bits(0.0)), (cell, value, got)
            # Failing calls fail with their own error, whatever runs meanwhile.
            with pytest.raises(IndexError, match="^cell index out of range$"):
                m.set_x(Yielding(NR_CELLS + w), Yielding(1.0))
            with pytest.raises(LookupError, match="^no number here$"):
                m.set_C(Yielding(r), Exploding())

    def reader(stop):
        while not stop.is_set():
            norm = m.GaussSeidel()
            assert norm == norm
            assert m.get_x(PINNED) == 1.0
            for r, states in allowed.items():
                x = m.get_x(Yielding(r))
                assert bits(x) in states, "row %d: x=%r from no whole state" % (r, x)
            sweeps.append(norm)

    errors = run_threads([lambda w=w: writer(w) for w in range(WRITERS)],
                         [reader] * READERS)
    assert not errors, errors[:3]
    assert sweeps  # the readers did sweep while the writers ran
    # Every writer's last whole assembly is what the rows hold at the end.
    m.GaussSeidel()
    for w in range(WRITERS):
        raw, deltaT, H0, flow = parameter_sets(w)[(CYCLES - 1) % 4]
        A, b = assembled(raw, 1.0 + w, deltaT, H0, flow)
        assert bits(m.get_x(row_of(w))) == bits(sweep_value(A, b))


def test_resizing_while_others_call(fast_switching):
    """One thread replaces the network again and again while others read, write and
    sweep at indices that are valid only for some of the sizes: every call either
    works on the network of the moment or raises its IndexError, never touching
    memory that a replaced network had."""
    sizes = [(2, 1), (50, 4), (7, 3), (0, 0), (200, 2)]
    messages = {"cell index out of range", "link slot out of range",
                "neighbour index out of range"}

    def resizer():
        for k in range(400):
            nr_Cells, nr_Links = sizes[k % len(sizes)]
            m.setArraysC(Yielding(nr_Cells), Yielding(nr_Links))

    def caller(seed, stop):
        k = seed
        while not stop.is_set():
            k += 1
            i, j, n = (k * 7) % 60, k % 5, (k * 13) % 70 - 2
            calls = [
                lambda: m.set_x(Yielding(i), Yielding(0.5)),
                lambda: m.get_x(Yielding(i)),
                lambda: m.set_C(Yielding(i), Yielding(2.0)),
                lambda: m.set_A(Yielding(i), Yielding(j), Yielding(0.25)),
                lambda: m.set_indices(Yielding(i), Yielding(j), Yielding(n)),
                lambda: m.arrangeMatrix(Yielding(i), Yielding(0.5), Yielding(1.0),
                                        Yielding(0.0)),
                m.GaussSeidel,
            ]
            try:
                calls[k % len(calls)]()
            except IndexError as exc:
                assert str(exc) in messages, exc
            except ZeroDivisionError as exc:
                assert str(exc) == "float division", exc

    errors = run_threads([resizer], [lambda stop, s=s: caller(s, stop) for s in range(7)])
    assert not errors, errors[:3]


def test_first_import_from_many_threads():
    """Threads that import the module at once all get the same working module."""
    result = run_checked(sys_path_line() + """
import threading
barrier = threading.Barrier(8)
found = []
def run():
    barrier.wait()
    import QVT_solverC
    found.append(QVT_solverC)
threads = [threading.Thread(target=run) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
assert len(found) == 8 and all(f is found[0] for f in found)
found[0].setArraysC(3, 1)
found[0].set_x(2, 4.5)
print(found[0].get_x(2))
""")
    assert result.stdout.split() == ["4.5"]
