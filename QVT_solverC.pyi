# Type information for the QVT_solverC extension module.
#
# The module keeps one network in process-wide state: setArraysC() sizes it,
# the setters fill it, arrangeMatrix() assembles one row of an implicit
# (backward Euler) time step and GaussSeidel() performs one sweep.
#
# Integer arguments are converted with __int__ (floats are truncated) and
# real-valued ones with float(), hence the protocols below rather than plain
# int/float.

from typing import SupportsFloat, SupportsIndex, SupportsInt

from typing_extensions import TypeAlias

_Real: TypeAlias = SupportsFloat | SupportsIndex

# The module carries an (empty) doctest table; declared so that the stub
# describes the module as it is at run time.
__test__: dict[str, object]

def setArraysC(nr_Cells: SupportsInt, nr_Links: SupportsInt) -> None:
    """Size the network: nr_Cells cells with nr_Links link slots each.

    Discards every value set before.
    """

def set_x(index: SupportsInt, value: _Real) -> None:
    """Set the head (unknown) of cell ``index``."""

def get_x(index: SupportsInt, /) -> float:
    """Return the head (unknown) of cell ``index``."""

def set_C(index: SupportsInt, value: _Real) -> None:
    """Set the capacity of cell ``index``."""

def set_indices(i: SupportsInt, j: SupportsInt, index: SupportsInt) -> None:
    """Set the neighbour cell of slot ``j`` of cell ``i``.

    ``index == -1`` ends the row: slots from the first -1 on are unused.
    """

def set_A(i: SupportsInt, j: SupportsInt, value: _Real) -> None:
    """Set the raw link coefficient of slot ``j`` of cell ``i``.

    arrangeMatrix() overwrites it with the normalised value, so it has to be
    set again before every assembly of the row.
    """

def arrangeMatrix(
    i: SupportsInt, deltaT: _Real, H0: _Real, flow: _Real
) -> None:
    """Assemble row ``i`` for one backward Euler step of length ``deltaT``.

    The row states C[i]/deltaT * (x_i - H0) = flow + sum_k a_k * (x[n_k] - x_i).
    Raises ZeroDivisionError if deltaT is 0 or the row's diagonal sum is 0.
    """

def GaussSeidel() -> float:
    """Do one in-place Gauss-Seidel sweep; return the largest absolute change."""
