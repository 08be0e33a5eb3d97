"""The pumping-well example (examples/aquifer.py) against the Theis solution.

The example drives every function of QVT_solverC the way a model does, so a
small run of it compared with the analytical drawdown is an end-to-end check
of the assembly and the sweep: a flipped flow sign, a doubled conductance or
capacity term, or a Jacobi-style (not in-place) sweep all push the error far
past the bounds used here.
"""

from __future__ import annotations

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "aquifer.py"

# A 25 x 25 grid of 10 m cells for 250 s: the cone of depression stays well
# inside the grid, and the whole run takes a few hundredths of a second.
SMALL = dict(cells=25, end_time=250.0, steps=20, growth=1.15, distances=(2, 4))


@pytest.fixture(scope="module")
def aquifer():
    found = importlib.util.spec_from_file_location("aquifer_example", EXAMPLE)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    # dataclasses look their module up in sys.modules while it executes
    sys.modules[found.name] = module
    try:
        found.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[found.name]


@pytest.mark.parametrize(
    "solver, bound",
    [
        # Swept to convergence the error is the discretisation's, ~2 % here.
        # This catches a wrong sign (~200 %) or a factor 2 on the conductance
        # or on the capacity term (25-65 %); a Jacobi sweep converges to the
        # same heads, so it needs the case below.
        (dict(tol=1e-7), 0.03),
        # With exactly 20 sweeps per step (tol=0 is never met) in-place
        # Gauss-Seidel gets within ~2.7 %, Jacobi, converging about half as
        # fast, only within ~7.5 %.
        (dict(tol=0.0, max_sweeps=20), 0.05),
    ],
    ids=["converged", "20-sweeps"],
)
def test_drawdown_matches_theis(aquifer, solver, bound):
    steps = []
    rows = aquifer.run(**SMALL, **solver, log=steps.append)

    assert len(steps) == SMALL["steps"]
    assert steps[-1].time == pytest.approx(SMALL["end_time"])
    assert len(rows) == 4 * len(SMALL["distances"])
    for row in rows:
        assert abs(row.rel_error) < bound, row


@pytest.mark.parametrize(
    "x, expected",
    [
        (1e-8, 17.843465089050834),
        (0.01, 4.037929576538113),
        (0.5, 0.5597735947761608),
        (1.0, 0.2193839343955205),  # where the series hands over
        (1.5, 0.10001958240663265),
        (10.0, 4.156968929685325e-06),
        (50.0, 3.783264029550459e-24),
    ],
)
def test_exp1_fallback(aquifer, x, expected):
    # The example's own E1 is used when SciPy is absent; it must be as good.
    assert aquifer.exp1_series(x) == pytest.approx(expected, rel=1e-12)


def test_command_line(tmp_path):
    result = subprocess.run(
        [sys.executable, str(EXAMPLE), "--cells", "21", "--steps", "12",
         "--end-time", "150", "--distances", "2", "4"],
        capture_output=True, text=True, timeout=60, cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert sum(line.startswith("step ") for line in lines) == 12
    assert any("Theis" in line for line in lines)
    assert "largest |relative error|" in result.stdout
    assert "warning" not in result.stderr


def test_plot_writes_png(aquifer, tmp_path):
    pytest.importorskip("matplotlib")
    rows = aquifer.run(**SMALL)
    out = tmp_path / "drawdown.png"
    assert aquifer.plot(rows, str(out), 1e-3, 1e-4, 5e-3)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_without_matplotlib(aquifer, tmp_path, monkeypatch, capsys):
    # None in sys.modules makes the import fail as if it were not installed.
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    out = tmp_path / "drawdown.png"
    assert not aquifer.plot([], str(out), 1e-3, 1e-4, 5e-3)
    assert "matplotlib" in capsys.readouterr().err
    assert not out.exists()
