"""The errors of the MODFLOW 6 front end."""

from __future__ import annotations


class UnsupportedError(ValueError):
    """A package, option or value of the simulation that qvt does not run.

    Raised before anything is solved. The message names the package, its file and
    the option, so that nothing is silently ignored.
    """


class InputError(ValueError):
    """An input file that does not read as MF6 reads it: a missing block, a value
    that is not a number, an array of the wrong size."""


class ConvergenceError(RuntimeError):
    """A time step that did not converge, where the IMS options do not say to go on."""
