"""The Gauss-Seidel sweep, and assembly plus sweep against the plain-Python reference."""
import math
import random

import pytest

from conftest import Network, bits, two_cell_network


def test_before_any_network(m):
    # Runs in the same process as other tests, so the unsized state is checked in a
    # fresh interpreter.
    from conftest import run_python
    run_python("""
        import QVT_solverC as m
        assert m.GaussSeidel() == 0.0 and str(m.GaussSeidel()) == "0.0"
    """)


def test_two_cell_network_converges_as_gauss_seidel(m):
    net = two_cell_network(m)
    net.arrangeMatrix(0, 1.0, 0.0, 1.0)
    net.arrangeMatrix(1, 1.0, 0.0, 0.0)
    assert m.GaussSeidel() == 0.5
    assert (m.get_x(0), m.get_x(1)) == (0.5, 0.25)  # cell 1 used cell 0's new value
    assert [m.GaussSeidel() for _ in range(3)] == [0.125, 0.03125, 0.0078125]
    m.set_x(0, 0.0)
    m.set_x(1, 0.0)
    m.GaussSeidel()
    m.GaussSeidel()
    assert (m.get_x(0), m.get_x(1)) == (0.625, 0.3125)
    for _ in range(60):
        m.GaussSeidel()
    assert m.get_x(0) == pytest.approx(2 / 3, abs=1e-15)
    assert m.get_x(1) == pytest.approx(1 / 3, abs=1e-15)


@pytest.mark.parametrize("flows,norm,xs", [
    ((float("nan"), 0.5), 0.5, ("nan", 0.5)),
    ((float("nan"), float("nan")), 0.0, ("nan", "nan")),
    ((float("inf"), 0.5), float("inf"), (float("inf"), 0.5)),
    ((2.0, -3.0), 3.0, (2.0, -3.0)),
])
def test_cells_without_links(m, flows, norm, xs):
    m.setArraysC(2, 1)
    for i, flow in enumerate(flows):
        m.set_indices(i, 0, -1)
        m.set_C(i, 1.0)
        m.set_x(i, 0.0)
        m.arrangeMatrix(i, 1.0, 0.0, flow)
    result = m.GaussSeidel()
    assert bits(result) == bits(norm) and not math.isnan(result)
    assert [bits(m.get_x(i)) for i in range(2)] == [
        "nan" if v == "nan" else bits(v) for v in xs]


def test_self_link_uses_the_old_value(m):
    net = Network(m, 2, 2)
    net.set_indices(0, 0, 0)  # cell 0 links to itself
    net.set_indices(0, 1, 1)
    net.set_indices(1, 0, 0)
    net.set_indices(1, 1, 1)
    for i in range(2):
        net.set_C(i, 1.0)
        net.set_x(i, 3.0 - i)
        for j in range(2):
            net.set_A(i, j, 0.5 + j)
        net.arrangeMatrix(i, 0.25, 1.0, 0.5)
    for _ in range(4):
        net.GaussSeidel()
    net.check_x()


def test_sweep_does_not_change_the_system(m):
    net = two_cell_network(m)
    net.arrangeMatrix(0, 1.0, 0.0, 1.0)
    net.arrangeMatrix(1, 1.0, 0.0, 0.0)
    first = [m.GaussSeidel() for _ in range(5)]
    m.set_x(0, 0.0)
    m.set_x(1, 0.0)
    assert [m.GaussSeidel() for _ in range(5)] == first


def random_network(m, rng, nr_Cells, nr_Links):
    net = Network(m, nr_Cells, nr_Links)
    for i in range(nr_Cells):
        links = rng.randint(0, nr_Links)
        for j in range(nr_Links):
            # Slots past the marker get neighbours and coefficients too: they must
            # be ignored.
            net.set_indices(i, j, -1 if j == links else rng.randrange(nr_Cells))
        net.set_C(i, rng.choice([0.0, rng.uniform(0.1, 10.0), 1e-3, 1e6]))
        net.set_x(i, rng.uniform(-5.0, 5.0))
    return net


def raw_coefficients(net, rng):
    for i in range(net.ref.nr_Cells):
        for j in range(net.ref.nr_Links):
            net.set_A(i, j, rng.choice([rng.uniform(0.0, 3.0), rng.uniform(-0.5, 0.0),
                                        1.0, 0.1, 1e-300, 1e300]))


@pytest.mark.parametrize("seed,nr_Cells,nr_Links", [
    (1, 1, 0), (2, 1, 3), (3, 7, 1), (4, 20, 4), (5, 50, 6), (6, 120, 9), (7, 33, 2),
])
def test_matches_reference_bit_for_bit(m, seed, nr_Cells, nr_Links):
    rng = random.Random(seed)
    net = random_network(m, rng, nr_Cells, nr_Links)
    for step in range(4):
        raw_coefficients(net, rng)
        for i in range(nr_Cells):
            deltaT = rng.choice([0.5, 1.0, 3.7, 1e-4, 0.0 if step == 2 and i % 5 == 0 else 2.0])
            net.arrangeMatrix(i, deltaT, net.ref.x[i], rng.uniform(-1.0, 1.0))
        if step == 1:
            # Assemble some rows again without fresh coefficients: they compound.
            for i in range(0, nr_Cells, 3):
                net.arrangeMatrix(i, 1.0, 0.0, 0.25)
        for _ in range(5):
            net.GaussSeidel()
        net.check_x()


def test_grid_matches_reference(m):
    """A five-point grid with the marker at the boundary, solved over several steps."""
    rng = random.Random(11)
    nx, ny = 9, 7
    net = Network(m, nx * ny, 4)
    neighbours = {}
    for r in range(ny):
        for c in range(nx):
            i = r * nx + c
            near = [r * nx + c - 1 if c > 0 else None, r * nx + c + 1 if c < nx - 1 else None,
                    (r - 1) * nx + c if r > 0 else None, (r + 1) * nx + c if r < ny - 1 else None]
            neighbours[i] = [n for n in near if n is not None]
            for j, n in enumerate(neighbours[i]):
                net.set_indices(i, j, n)
            if len(neighbours[i]) < 4:
                net.set_indices(i, len(neighbours[i]), -1)
            net.set_C(i, rng.uniform(0.5, 2.0))
            net.set_x(i, 0.0)
    for step in range(3):
        for i, near in neighbours.items():
            for j in range(len(near)):
                net.set_A(i, j, rng.uniform(0.5, 1.5))
            net.arrangeMatrix(i, 0.1 * (step + 1), net.ref.x[i], -1.0 if i == 31 else 0.0)
        while net.GaussSeidel() > 1e-12:
            pass
        net.check_x()
