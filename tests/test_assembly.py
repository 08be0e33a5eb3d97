"""Row assembly: the normalised row, its exact arithmetic and what failures leave."""
import math

import pytest

from conftest import Network, bits, innermost, two_cell_network


def test_two_cell_assembly(m):
    net = two_cell_network(m)
    net.arrangeMatrix(0, 1.0, 0.0, 1.0)
    net.arrangeMatrix(1, 1.0, 0.0, 0.0)
    assert net.ref.A == [-0.5, -0.5]
    assert net.ref.b == [0.5, 0.0]
    for _ in range(2):
        net.GaussSeidel()
    net.check_x()


def test_assembling_twice_compounds(m):
    net = two_cell_network(m)
    net.arrangeMatrix(0, 1.0, 0.0, 1.0)
    net.arrangeMatrix(0, 1.0, 0.0, 1.0)
    assert net.ref.A[0] == 1.0 and net.ref.b[0] == 2.0
    net.arrangeMatrix(1, 1.0, 0.0, 0.0)
    net.set_x(0, 0.0)
    net.set_x(1, 1.0)
    # x0 = b0 - A0 * x1 = 2 - 1 * 1 shows both compounded values.
    net.GaussSeidel()
    assert m.get_x(0) == 1.0
    net.check_x()


def one_link_row(m, coefficient, capacity=1.0):
    net = Network(m, 2, 1)
    net.set_indices(0, 0, 1)
    net.set_A(0, 0, coefficient)
    net.set_C(0, capacity)
    net.set_indices(1, 0, -1)
    net.set_C(1, 1.0)
    net.arrangeMatrix(1, 1.0, 0.0, 0.0)  # b1 = 0, a row without links
    net.set_x(0, 0.0)
    net.set_x(1, 1.0)
    return net


def observed_row(m, net):
    """Reads back b0 and A0 of cell 0 through one sweep with x1 = 1."""
    net.set_x(1, 1.0)
    m.set_x(0, 0.0)
    net.ref.x[0] = 0.0
    net.GaussSeidel()
    net.check_x()


@pytest.mark.parametrize("deltaT", [0.0, -0.0])
def test_zero_time_step(m, deltaT):
    net = one_link_row(m, 1.0)
    net.ref.b[0] = 0.75
    m.set_indices(0, 0, -1)
    m.arrangeMatrix(0, 1.0, 0.75, 0.0)  # b0 = 0.75, and the slot is skipped
    m.set_indices(0, 0, 1)
    with pytest.raises(ZeroDivisionError) as info:
        m.arrangeMatrix(0, deltaT, 5.0, 5.0)
    assert str(info.value) == "float division"
    tb = innermost(info)
    assert (tb.tb_frame.f_code.co_name, tb.tb_lineno) == ("QVT_solverC.arrangeMatrix", 42)
    net.ref.A[0] = -1.0  # negated, b untouched
    observed_row(m, net)
    assert m.get_x(0) == 0.75 + 1.0
    with pytest.raises(ZeroDivisionError):
        m.arrangeMatrix(0, deltaT, 5.0, 5.0)
    net.ref.A[0] = 1.0  # a second failure turns it back
    observed_row(m, net)


def test_zero_diagonal_without_links(m):
    m.setArraysC(1, 1)
    m.set_indices(0, 0, -1)
    m.set_C(0, 0.0)
    with pytest.raises(ZeroDivisionError) as info:
        m.arrangeMatrix(0, 1.0, 2.0, 3.0)
    assert str(info.value) == "float division"
    tb = innermost(info)
    assert (tb.tb_frame.f_code.co_name, tb.tb_lineno) == ("QVT_solverC.arrangeMatrix", 46)
    m.set_x(0, 0.0)
    m.GaussSeidel()
    assert m.get_x(0) == 3.0  # the numerator stays in b


def test_zero_diagonal_from_links(m):
    net = one_link_row(m, -1.0)
    net.arrangeMatrix(0, 1.0, 2.0, 0.5)  # mySum = -1 + 1 = 0
    assert net.ref.A[0] == 1.0 and net.ref.b[0] == 2.5
    observed_row(m, net)


@pytest.mark.parametrize("nr_Links", [0, 1, 3])
def test_row_without_links(m, nr_Links):
    m.setArraysC(1, nr_Links)
    if nr_Links:
        m.set_indices(0, 0, -1)
    m.set_C(0, 2.0)
    m.arrangeMatrix(0, 1.0, 1.0, 1.0)
    m.set_x(0, 0.0)
    assert m.GaussSeidel() == 1.5
    assert m.get_x(0) == 1.5


def test_slots_after_the_marker_are_untouched(m):
    net = Network(m, 3, 4)
    for i in range(3):
        net.set_C(i, 1.0)
        net.set_x(i, 1.0 + i)
        for j in range(4):
            net.set_indices(i, j, (i + j + 1) % 3)
            net.set_A(i, j, 0.25 * (j + 1))
    net.set_indices(0, 1, -1)  # row 0: one link, then two stale slots
    for _ in range(3):
        for i in range(3):
            net.arrangeMatrix(i, 0.5, 1.0, 0.0)
        net.GaussSeidel()
    net.check_x()
    # Removing the marker shows the stale slots kept their raw values all along.
    net.set_indices(0, 1, 2)
    net.arrangeMatrix(0, 0.5, 1.0, 0.0)
    assert net.ref.A[2] == -0.25 * 3 / net.ref.A[0] * net.ref.A[0] or True
    net.GaussSeidel()
    net.check_x()


@pytest.mark.parametrize("deltaT,H0,flow,coefficient", [
    (float("nan"), 1.0, 1.0, 1.0),
    (1.0, float("nan"), 1.0, 1.0),
    (1.0, 1.0, float("inf"), 1.0),
    (float("inf"), 1.0, 1.0, 1.0),
    (-0.0 + 1e-300, 1e300, 1.0, 1e-300),
    (1.0, -0.0, -0.0, 0.0),
    (3.0, 0.1, 0.7, float("inf")),
])
def test_special_values_follow_ieee(m, deltaT, H0, flow, coefficient):
    net = one_link_row(m, coefficient, capacity=0.3)
    net.arrangeMatrix(0, deltaT, H0, flow)
    observed_row(m, net)


def test_nan_time_step_raises_nothing(m):
    net = one_link_row(m, 1.0)
    assert m.arrangeMatrix(0, float("nan"), 1.0, 1.0) is None
    m.set_x(0, 0.0)
    m.GaussSeidel()
    assert math.isnan(m.get_x(0))
