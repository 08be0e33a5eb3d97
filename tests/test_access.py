"""Sizing the network and reaching single elements."""
import pytest

from conftest import Network, bits, fingerprint, small_network


def test_set_and_get(m):
    m.setArraysC(3, 2)
    assert m.set_x(2, 0.25) is None
    assert m.get_x(2) == 0.25
    m.set_x(0, 7)
    assert type(m.get_x(0)) is float and m.get_x(0) == 7.0
    assert m.set_C(1, -1.0) is None
    m.set_x(1, -1.0)
    assert m.get_x(1) == -1.0


@pytest.mark.parametrize("nr_Cells,nr_Links", [(0, 0), (5, 0), (0, 7), (1, 32767), (3, 1)])
def test_sizes(m, nr_Cells, nr_Links):
    assert m.setArraysC(nr_Cells, nr_Links) is None
    assert m.GaussSeidel() == 0.0
    for i in range(nr_Cells):
        assert m.get_x(i) == 0.0  # new arrays read as zero


def test_resizing_discards_every_value(m):
    m.setArraysC(3, 2)
    for i in range(3):
        m.set_x(i, 5.0 + i)
    m.setArraysC(3, 2)
    assert [m.get_x(i) for i in range(3)] == [0.0, 0.0, 0.0]


def test_failed_resize_keeps_the_network(m):
    count = small_network(m)
    expected = fingerprint(m, count)
    small_network(m)
    with pytest.raises(OverflowError, match="^value too large to convert to short$"):
        m.setArraysC(10, 40000)
    with pytest.raises(TypeError):
        m.setArraysC(10, "2")
    assert fingerprint(m, count) == expected


def test_slot_positions_follow_row_major_layout(m):
    # Four slots per row; row 0 uses its last slot and row 1 its first, so they lie at
    # adjacent positions 3 and 4. Each value reaches exactly its own cell's result.
    net = Network(m, 3, 4)
    rows = {0: [2, 2, 2, 1], 1: [0, -1, 2, 2], 2: [0, 1, 1, -1]}
    for i, neighbours in rows.items():
        net.set_C(i, 1.0 + i)
        net.set_x(i, 0.5 * i)
        for j, n in enumerate(neighbours):
            net.set_indices(i, j, n)
            net.set_A(i, j, 0.125 * (1 + 4 * i + j))
    for i in range(3):
        net.arrangeMatrix(i, 1.0, 0.5, 0.25)
    for _ in range(3):
        net.GaussSeidel()
    net.check_x()


def test_failed_set_indices_stores_nothing(m):
    count = small_network(m)
    expected = fingerprint(m, count)
    small_network(m)
    with pytest.raises(TypeError):
        m.set_indices(0, 0, "1")
    with pytest.raises(OverflowError):
        m.set_indices(0, 32768, 1)
    assert fingerprint(m, count) == expected


def test_negative_one_is_an_ordinary_value(m):
    m.setArraysC(2, 1)
    m.set_x(1, -1.0)
    m.set_C(-1 + 1, -1)
    assert bits(m.get_x(1)) == bits(-1.0)
    # -1 as a neighbour is the end-of-row marker: cell 0 then has no links.
    m.set_indices(0, 0, -1)
    m.set_A(0, 0, 123.0)
    m.arrangeMatrix(0, 1.0, 2.0, 3.0)  # D = -1, b = (2 * -1 + 3) / -1
    m.set_indices(1, 0, -1)
    m.set_C(1, 1.0)
    m.arrangeMatrix(1, 1.0, 0.0, 0.0)
    m.GaussSeidel()
    assert m.get_x(0) == -1.0
