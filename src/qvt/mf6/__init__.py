"""Run MODFLOW 6 groundwater flow simulations with qvt's solver.

``qvt.mf6.run(sim)`` runs a simulation folder (or a flopy MFSimulation) and
writes MF6's own output files; ``qvt.mf6.load(sim)`` gives the Model to inspect
or change before ``Model.run()``. From the shell: ``python -m qvt.mf6 FOLDER``.
"""

from __future__ import annotations

from ._errors import ConvergenceError, InputError, UnsupportedError
from ._model import Model, RunResult, StepRecord, load, run

__all__ = [
    "ConvergenceError",
    "InputError",
    "Model",
    "RunResult",
    "StepRecord",
    "UnsupportedError",
    "load",
    "run",
]
