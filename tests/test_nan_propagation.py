"""Where two NaNs of opposite sign meet in one operation, the element module passes on
the same one as it always has: the table was recorded from the module as it was before
its kernels were shared with qvt, over every way two or more NaNs can enter one row."""

import itertools
import json
import math
import struct
from pathlib import Path

import pytest

TABLE = json.loads((Path(__file__).parent / "data" / "nan_propagation.json").read_text())
P, N = math.nan, -math.nan


def bits(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def name(v):
    return ("P" if bits(v) >> 63 == 0 else "N") if v != v else repr(v)


def cases():
    """Cell 0 with two links: (K1, K2, C, H0, flow, x1, x2)."""
    for case in itertools.product([P, N, 1.0], [P, N, 1.0], [P, N, 1.0], [P, N, 2.0],
                                  [P, N, 0.25], [P, N, 1.0], [1.0]):
        if sum(v != v for v in case) >= 2:
            yield case


def previous_cases():
    """Cell 1 linked to cell 0, the cell swept just before it: (K, flow0, H0, flow1)."""
    for case in itertools.product([P, N, 1.0], [P, N, 0.0], [P, N, 2.0], [P, N, 0.25]):
        if sum(v != v for v in case) >= 2:
            yield case


def key(case, prefix=""):
    return prefix + ",".join(map(name, case))


def element_row(m, K1, K2, C, H0, flow, x1, x2):
    """Cell 0 with two links, assembled and swept once; its new value's bits."""
    m.setArraysC(3, 2)
    for i, j, n in [(0, 0, 1), (0, 1, 2), (1, 0, -1), (2, 0, -1)]:
        m.set_indices(i, j, n)
    for i, (c, x) in enumerate([(C, 0.5), (1.0, x1), (1.0, x2)]):
        m.set_C(i, c)
        m.set_x(i, x)
    m.set_A(0, 0, K1)
    m.set_A(0, 1, K2)
    try:
        m.arrangeMatrix(0, 1.0, H0, flow)
    except ZeroDivisionError:
        return "ZeroDivisionError"
    m.arrangeMatrix(1, 1.0, x1, 0.0)
    m.arrangeMatrix(2, 1.0, x2, 0.0)
    m.GaussSeidel()
    return bits(m.get_x(0))


def element_previous(m, K, flow0, H0, flow1):
    m.setArraysC(2, 1)
    m.set_indices(0, 0, -1)
    m.set_indices(1, 0, 0)
    for i in range(2):
        m.set_C(i, 1.0)
        m.set_x(i, 0.5)
    m.set_A(1, 0, K)
    m.arrangeMatrix(0, 1.0, 1.0, flow0)
    m.arrangeMatrix(1, 1.0, H0, flow1)
    m.GaussSeidel()
    return bits(m.get_x(1))


def test_element_module_passes_on_the_same_nans(m):
    got = {key(case): element_row(m, *case) for case in cases()}
    got.update({key(case, "previous:"): element_previous(m, *case) for case in previous_cases()})
    assert got.keys() == TABLE.keys()
    assert [k for k in TABLE if got[k] != TABLE[k]] == []


def test_network_passes_on_the_same_nans():
    np = pytest.importorskip("numpy", reason="qvt needs numpy")
    qvt = pytest.importorskip("qvt", reason="the qvt package is not built")
    wrong = []
    for case in cases():
        K1, K2, C, H0, flow, x1, x2 = case
        net = qvt.Network(3, 2)
        net.indices = [[1, 2], [-1, -1], [-1, -1]]
        net.K = [[K1, K2], [0.0, 0.0], [0.0, 0.0]]
        net.C = [C, 1.0, 1.0]
        net.x = [0.5, x1, x2]
        if not (math.isfinite(C) and C >= 0.0):
            # qvt refuses such a capacity before the NaNs could meet; the element
            # module's rows for it are checked above.
            with pytest.raises(ValueError, match="C\\[0\\]"):
                net.assemble(1.0, flow=[flow, 0.0, 0.0], H0=[H0, x1, x2])
            continue
        try:
            net.assemble(1.0, flow=[flow, 0.0, 0.0], H0=[H0, x1, x2])
        except ZeroDivisionError:
            got = "ZeroDivisionError"
        else:
            net.sweep()
            got = int(np.asarray(net.x[:1]).view(np.uint64)[0])
        if got != TABLE[key(case)]:
            wrong.append(key(case))
    for case in previous_cases():
        K, flow0, H0, flow1 = case
        net = qvt.Network(2, 1)
        net.indices = [[-1], [0]]
        net.K = [[0.0], [K]]
        net.C = 1.0
        net.x = 0.5
        net.assemble(1.0, flow=[flow0, flow1], H0=[1.0, H0])
        net.sweep()
        if int(np.asarray(net.x[1:]).view(np.uint64)[0]) != TABLE[key(case, "previous:")]:
            wrong.append(key(case, "previous:"))
    assert wrong == []
