"""Calls outside the caller contract: out-of-range cells and slots, bad network sizes,
exhausted memory, bad neighbours. Each must raise its own error and leave every
count, array and value as it was, which the fingerprint of a following assembly and
sweep shows against an undisturbed network."""

import contextlib
import re
import sys
import textwrap

import pytest

import QVT_solverC
from _hardening import (DEFINITION_LINE, NR_CELLS, NR_LINKS, ROWS, SANITIZED, bits,
                        build_network, fingerprint, module_entry_problem, statm,
                        run_checked, sys_path_line, undisturbed_fingerprint)

m = QVT_solverC

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="reads /proc and relies on Linux address-space limits")
unsanitized = pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator reserves "
                                 "and quarantines memory by design")


@pytest.fixture(scope="module")
def reference():
    return undisturbed_fingerprint(m)


@pytest.fixture
def net(reference):
    build_network(m)
    return m


@contextlib.contextmanager
def raises_at(function, exc_type, message, line=None):
    """`function` raises exc_type with exactly `message`, carrying one module entry
    at `line` (the function's definition line by default)."""
    with pytest.raises(exc_type, match="^%s$" % re.escape(message)) as info:
        yield info
    problem = module_entry_problem(info.value, function,
                                   DEFINITION_LINE[function] if line is None else line)
    assert problem is None, problem


CELL_CALLS = [
    ("set_x", lambda i: (i, 9.5)),
    ("get_x", lambda i: (i,)),
    ("set_C", lambda i: (i, 9.5)),
    ("arrangeMatrix", lambda i: (i, 0.5, 1.0, 0.25)),
    ("set_indices", lambda i: (i, 0, 1)),
    ("set_A", lambda i: (i, 0, 9.5)),
]
CELL_FUNCTIONS = [name for name, _ in CELL_CALLS]

# Both ends of the range and of int32; floats truncate, so 5.9 names cell 5.
BAD_CELLS = [-1, NR_CELLS, NR_CELLS + 1, 2**31 - 1, -2**31, NR_CELLS + 0.9, -1.5]


@pytest.mark.parametrize("index", BAD_CELLS)
@pytest.mark.parametrize("function, args", CELL_CALLS, ids=CELL_FUNCTIONS)
def test_cell_index_out_of_range(net, reference, function, args, index):
    with raises_at(function, IndexError, "cell index out of range"):
        getattr(net, function)(*args(index))
    assert fingerprint(net) == reference


@pytest.mark.parametrize("function", ["set_indices", "set_A"])
@pytest.mark.parametrize("j", [-1, NR_LINKS, NR_LINKS + 1, 32767, -32768, NR_LINKS + 0.5])
def test_link_slot_out_of_range(net, reference, function, j):
    third = 1 if function == "set_indices" else 9.5
    with raises_at(function, IndexError, "link slot out of range"):
        getattr(net, function)(0, j, third)
    assert fingerprint(net) == reference


@pytest.mark.parametrize("function", ["set_indices", "set_A"])
def test_cell_is_checked_before_slot(net, reference, function):
    with raises_at(function, IndexError, "cell index out of range"):
        getattr(net, function)(NR_CELLS, NR_LINKS, 1)
    assert fingerprint(net) == reference


def test_widest_row_has_every_slot_and_no_more():
    m.setArraysC(2, 32767)
    m.set_indices(1, 32766, 0)
    m.set_A(1, 32766, 2.0)
    with raises_at("set_A", IndexError, "link slot out of range"):
        m.set_A(1, 32767, 2.0)


def test_calls_before_any_network_exist():
    """A fresh process has no arrays yet: every cell is out of range and the sweep has
    nothing to do."""
    result = run_checked(sys_path_line() + textwrap.dedent("""
        import QVT_solverC as m
        from _hardening import module_entry_problem, DEFINITION_LINE
        calls = [("set_x", (0, 1.0)), ("get_x", (0,)), ("set_C", (0, 1.0)),
                 ("arrangeMatrix", (0, 1.0, 1.0, 1.0)), ("set_indices", (0, 0, 0)),
                 ("set_A", (0, 0, 1.0))]
        for name, args in calls:
            try:
                getattr(m, name)(*args)
                print(name, "no error")
            except IndexError as exc:
                print(name, exc, module_entry_problem(exc, name, DEFINITION_LINE[name]))
        print("sweep", m.GaussSeidel())
    """))
    lines = result.stdout.splitlines()
    assert lines == ["%s cell index out of range None" % name for name in CELL_FUNCTIONS] + [
        "sweep 0.0"]


@pytest.mark.parametrize("sizes", [(-1, 3), (3, -1), (-1, -1), (-2**31, 0), (0, -32768)])
def test_negative_network_size(net, reference, sizes):
    with raises_at("setArraysC", ValueError, "network size must not be negative"):
        net.setArraysC(*sizes)
    assert fingerprint(net) == reference


@pytest.mark.parametrize("sizes", [(2**31 - 1, 2), (65539, 32767), (2**31 - 1, 32767),
                                   (2**30, 2)])
def test_network_too_large(net, reference, sizes):
    with raises_at("setArraysC", OverflowError, "network too large"):
        net.setArraysC(*sizes)
    assert fingerprint(net) == reference


@pytest.mark.parametrize("sizes", [(0, 0), (0, 4), (3, 0)])
def test_empty_networks(sizes):
    nr_Cells, nr_Links = sizes
    m.setArraysC(nr_Cells, nr_Links)
    assert m.GaussSeidel() == 0.0
    with raises_at("get_x", IndexError, "cell index out of range"):
        m.get_x(nr_Cells)
    for function in ["set_indices", "set_A"]:
        with raises_at(function, IndexError, "cell index out of range"
                       if nr_Cells == 0 else "link slot out of range"):
            getattr(m, function)(0, 0, 0)
    # Rows without slots still assemble: the diagonal is C/deltaT alone.
    for i in range(nr_Cells):
        m.set_C(i, 1.0)
        m.arrangeMatrix(i, 0.5, 2.0, 1.0)
    if nr_Cells:
        assert m.GaussSeidel() == 2.5
        assert [m.get_x(i) for i in range(nr_Cells)] == [2.5] * nr_Cells


def test_resizing_replaces_every_array(net, reference):
    net.setArraysC(2, 2)
    assert [bits(net.get_x(i)) for i in range(2)] == [bits(0.0)] * 2
    with raises_at("get_x", IndexError, "cell index out of range"):
        net.get_x(2)
    # Fresh slots all name cell 0, a valid neighbour, with coefficient 0.0.
    for i in range(2):
        net.set_C(i, 1.0)
        net.arrangeMatrix(i, 1.0, 3.0, 0.0)
    assert net.GaussSeidel() == 3.0
    net.setArraysC(4 * NR_CELLS, 2 * NR_LINKS)
    assert {bits(net.get_x(i)) for i in range(4 * NR_CELLS)} == {bits(0.0)}
    # Nothing of the earlier networks survives into one built afresh.
    assert undisturbed_fingerprint(net) == reference


# Used slots in the first row, a middle row and the last row, where the last
# replaces the row's end marker: were the check made as the sweep goes, the cells
# before the bad row would already be updated.
USED_SLOTS = [(0, 0, 1), (3, 1, 4), (4, 0, -1)]
BAD_NEIGHBOURS = [NR_CELLS, NR_CELLS + 100, -2, -2**31, 2**31 - 1]


@pytest.mark.parametrize("neighbour", BAD_NEIGHBOURS)
@pytest.mark.parametrize("i, j, original", USED_SLOTS)
def test_bad_neighbour_stops_the_sweep_before_any_update(net, reference, i, j, original,
                                                         neighbour):
    net.set_indices(i, j, neighbour)
    x = [bits(net.get_x(k)) for k in range(NR_CELLS)]
    for _ in range(2):  # a failed check must not mark the rows as checked
        with raises_at("GaussSeidel", IndexError, "neighbour index out of range"):
            net.GaussSeidel()
        assert [bits(net.get_x(k)) for k in range(NR_CELLS)] == x
    net.set_indices(i, j, original)
    assert fingerprint(net) == reference


def test_slots_behind_the_end_marker_may_hold_anything(net, reference):
    for i, neighbours in ROWS.items():
        for j in range(len(neighbours) + 1, NR_LINKS):
            net.set_indices(i, j, 10**6 + i)
    assert fingerprint(net) == reference


# Each step: ("set", i, j, neighbour), ("resize",) or ("sweep", fails).
NEIGHBOUR_HISTORIES = {
    "fixed then broken again": [
        ("set", 1, 2, 9), ("sweep", True), ("set", 1, 2, 4), ("sweep", False),
        ("set", 1, 2, -3), ("sweep", True)],
    "marker removed in front of a bad slot": [
        ("set", 4, 1, 99), ("sweep", False), ("set", 4, 0, 2), ("sweep", True)],
    "marker placed in front of a bad slot": [
        ("set", 1, 2, 99), ("sweep", True), ("set", 1, 1, -1), ("sweep", False)],
    "network replaced": [("set", 0, 0, 99), ("resize",), ("sweep", False)],
    "bad slot rewritten with the marker": [
        ("set", 2, 0, -9), ("sweep", True), ("set", 2, 0, -1), ("sweep", False)],
}


@pytest.mark.parametrize("steps", NEIGHBOUR_HISTORIES.values(), ids=NEIGHBOUR_HISTORIES)
def test_neighbours_are_checked_after_every_change(net, steps):
    for step in steps:
        if step[0] == "set":
            net.set_indices(*step[1:])
        elif step[0] == "resize":
            net.setArraysC(NR_CELLS, NR_LINKS)
        elif step[1]:
            with raises_at("GaussSeidel", IndexError, "neighbour index out of range"):
                net.GaussSeidel()
        else:
            net.GaussSeidel()


@linux_only
@unsanitized
def test_memory_error_keeps_the_previous_network(reference):
    """Under an address-space limit a network too big for it cannot be had, whether
    its size comes from the cells, the rows or both: the call raises MemoryError,
    keeps nothing of what it got, and the network before it stays whole and usable."""
    result = run_checked(sys_path_line() + textwrap.dedent("""
        import resource
        import QVT_solverC as m
        from _hardening import (build_network, fingerprint, module_entry_problem,
                                statm, NR_CELLS)
        build_network(m)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        start = statm()[0]
        resource.setrlimit(resource.RLIMIT_AS, (start + (512 << 20), hard))
        for sizes in [(2**31 - 1, 1), (65536, 32767), (50000, 1000)]:
            try:
                m.setArraysC(*sizes)
                print(sizes, "no error")
            except MemoryError as exc:
                print(sizes, module_entry_problem(exc, "setArraysC", 20))
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print("grown", (statm()[0] - start) >> 20 > 64)
        m.set_x(NR_CELLS - 1, m.get_x(NR_CELLS - 1))
        try:
            m.get_x(NR_CELLS)
        except IndexError as exc:
            print(exc)
        print(fingerprint(m))
    """))
    lines = result.stdout.splitlines()
    assert lines[:5] == ["(2147483647, 1) None", "(65536, 32767) None", "(50000, 1000) None",
                         "grown False", "cell index out of range"]
    assert lines[5] == str(reference)


@linux_only
@unsanitized
def test_resizing_releases_the_replaced_arrays():
    """Each network here is 72 MB: a replaced one that stayed allocated would show in
    the address space, and once a sweep has written its x, in resident memory."""
    try:
        m.setArraysC(10**6, 4)
        m.GaussSeidel()
        start = statm()
        for k in range(200):
            m.setArraysC(10**6, 4)
            if k % 10 == 0:
                m.GaussSeidel()  # touches the new blocks; the rest stay cheap to make
        size, resident = statm()
    finally:
        m.setArraysC(0, 0)
    assert (size - start[0]) >> 20 < 64
    assert (resident - start[1]) >> 20 < 64
