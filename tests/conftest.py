import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import QVT_solverC
from _hardening import bits  # noqa: F401  (shared with the subprocess drivers)

# The pure-Python model of the eight functions lives with the benchmark, which
# compares the module with it too; appended, so that nothing there shadows a name.
sys.path.append(str(Path(__file__).resolve().parent.parent / "bench"))
from element_reference import Reference  # noqa: E402


@pytest.fixture
def m():
    return QVT_solverC


@pytest.fixture
def three_cells():
    """Cells 0 and 1 free, cell 2 fixed at 10; links 0-1 (K 2), 1-2 (K 3), 0-2 (K 0.25).
    Heads x = 9, 10.5, 10 after a step of 0.5 from H0 = 10, C = 1, 2, 4."""
    # Imported here: the tests that use it skip where qvt is not built, and the others
    # run without it.
    import qvt

    net = qvt.from_links(3, [0, 1, 0], [1, 2, 2], [2.0, 3.0, 0.25])
    net.C = [1.0, 2.0, 4.0]
    net.x = [9.0, 10.5, 10.0]
    net.fixed = [False, False, True]
    return net


def innermost(exc_info):
    tb = exc_info.tb
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def run_python(code, env=None, check=True):
    """Runs code in a fresh interpreter, where the module has not been imported yet."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=full_env, timeout=300,
    )
    if check and result.returncode != 0:
        raise AssertionError(
            f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")
    return result


class Network:
    """Drives the module and the reference with the same calls."""

    def __init__(self, module, nr_Cells, nr_Links):
        self.m = module
        self.ref = Reference(nr_Cells, nr_Links)
        module.setArraysC(nr_Cells, nr_Links)

    def set_x(self, i, v):
        self.m.set_x(i, v)
        self.ref.set_x(i, v)

    def set_C(self, i, v):
        self.m.set_C(i, v)
        self.ref.set_C(i, v)

    def set_indices(self, i, j, n):
        self.m.set_indices(i, j, n)
        self.ref.set_indices(i, j, n)

    def set_A(self, i, j, v):
        self.m.set_A(i, j, v)
        self.ref.set_A(i, j, v)

    def arrangeMatrix(self, *args):
        try:
            self.ref.arrangeMatrix(*args)
        except ZeroDivisionError:
            with pytest.raises(ZeroDivisionError, match="^float division$"):
                self.m.arrangeMatrix(*args)
            return
        assert self.m.arrangeMatrix(*args) is None

    def GaussSeidel(self):
        expected = self.ref.GaussSeidel()
        got = self.m.GaussSeidel()
        assert bits(got) == bits(expected)
        return got

    def x(self):
        return [bits(self.m.get_x(i)) for i in range(self.ref.nr_Cells)]

    def check_x(self):
        assert self.x() == [bits(v) for v in self.ref.x]


def two_cell_network(module):
    """Two cells joined by one link each way, coefficients and capacities 1.0."""
    net = Network(module, 2, 1)
    net.set_indices(0, 0, 1)
    net.set_indices(1, 0, 0)
    for i in range(2):
        net.set_A(i, 0, 1.0)
        net.set_C(i, 1.0)
        net.set_x(i, 0.0)
    return net


def fingerprint(module, nr_Cells):
    """Assembles every row and sweeps a few times: the outcome depends on every value
    in C, A, indices and x, so two equal fingerprints mean equal stored values."""
    for i in range(nr_Cells):
        module.arrangeMatrix(i, 0.5, 1.0, 0.25 * i)
    norms = [bits(module.GaussSeidel()) for _ in range(3)]
    return norms, [bits(module.get_x(i)) for i in range(nr_Cells)]


def small_network(module):
    """Three cells in a row, one slot to spare in each row; every value distinct."""
    module.setArraysC(3, 3)
    rows = {0: [1], 1: [0, 2], 2: [1]}
    for i, neighbours in rows.items():
        for j, n in enumerate(neighbours):
            module.set_indices(i, j, n)
            module.set_A(i, j, 0.5 + i + 0.125 * j)
        module.set_indices(i, len(neighbours), -1)
        module.set_C(i, 1.0 + 0.25 * i)
        module.set_x(i, 0.75 * i)
    return 3
