"""The command lines of the scaling examples (examples/ensemble.py, examples/aquifer_mpi.py):
every option explained, a bad one refused before any realisation, cluster or MPI rank
starts, and the ensemble's figure drawn as the aquifer example's is. None of this needs
dask, MPI or PETSc."""

from __future__ import annotations

import importlib
import importlib.util
import sys
import warnings
from pathlib import Path

import pytest

pytest.importorskip("numpy")
pytest.importorskip("qvt", reason="the qvt package is not built")

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
NEEDS_PLOT = 'matplotlib is missing: pip install ".[plot]"'


@pytest.fixture(scope="module")
def examples():
    # ensemble under its file's name, as its cluster workers import it.
    sys.path.insert(0, str(EXAMPLES))
    try:
        yield {name: importlib.import_module(name) for name in ("ensemble", "aquifer_mpi")}
    finally:
        sys.path.remove(str(EXAMPLES))
        for name in ("ensemble", "aquifer_mpi"):
            sys.modules.pop(name, None)


@pytest.fixture
def no_work(examples, monkeypatch):
    """Any realisation or cluster started fails the test at once."""
    def started(*args, **kwargs):
        raise AssertionError("work started before the options were checked")
    ensemble = examples["ensemble"]
    for name in ("realisation", "run_on_cluster", "local_cluster", "timing"):
        monkeypatch.setattr(ensemble, name, started)
    return examples


@pytest.mark.parametrize("name", ["ensemble", "aquifer_mpi"])
def test_every_option_has_a_help_text(examples, name):
    parser = examples[name].build_parser()
    bare = [action.option_strings for action in parser._actions if not action.help]
    assert bare == []


def refusal(capsys):
    out, err = capsys.readouterr()
    assert out == ""  # not even the model line: nothing has started
    errors = [line for line in err.splitlines() if "error:" in line]
    assert len(errors) == 1, err
    return errors[0]


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--sigma", "-1"], "argument --sigma: expected a finite number >= 0, got '-1'"),
        (["--sigma", "nan"], "argument --sigma: expected a finite number >= 0, got 'nan'"),
        (["--cells", "80"], "argument --cells: expected an odd whole number >= 5, got '80'"),
        (["--dx", "0"], "argument --dx: expected a finite number > 0, got '0'"),
        (["--rate", "0"], "argument --rate/-Q: expected a finite number other than 0"),
        (["--steps", "0"], "argument --steps: expected a whole number >= 1, got '0'"),
        (["--seed", "-3"], "argument --seed: expected a whole number >= 0, got '-3'"),
        (["--workers", "0"], "argument --workers: expected a whole number >= 1, got '0'"),
        (["--distances", "40"], "--distances must lie in 1..39 for 81 cells"),
        (["--growth", "10", "--steps", "400"], "grows the steps beyond floating point"),
        (["--plot", "no/such/folder/band.png"],
         "--plot no/such/folder/band.png: folder 'no/such/folder' does not exist"),
        (["--timing", "--serial"], "--timing measures LocalClusters and prints only rates; "
                                   "leave out --serial"),
        (["--timing", "--plot", "band.png"], "leave out --plot"),
        pytest.param(["--plot", "band.xyz"], "--plot band.xyz: the name must end in one of .",
                     marks=pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None,
                                              reason=NEEDS_PLOT)),
    ],
)
def test_ensemble_refuses_before_any_realisation(no_work, capsys, tmp_path, monkeypatch,
                                                 argv, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as stop:
        no_work["ensemble"].main(argv)
    assert stop.value.code == 2
    assert message in refusal(capsys)


def test_ensemble_without_matplotlib_refuses_plot_first(no_work, capsys, tmp_path, monkeypatch):
    # None in sys.modules makes the import fail as if it were not installed.
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as stop:
        no_work["ensemble"].main(["-n", "2", "--plot", "band.png"])
    assert stop.value.code == 2
    assert "--plot needs matplotlib, which is not installed" in refusal(capsys)


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--steps", "0"], "argument --steps: expected a whole number >= 1, got '0'"),
        (["--cells", "4"], "argument --cells: expected a whole number >= 5, got '4'"),
        (["--dx", "nan"], "argument --dx: expected a finite number > 0, got 'nan'"),
        (["--rtol", "-1"], "argument --rtol: expected a finite number > 0, got '-1'"),
        (["--growth", "0.5"], "argument --growth: expected a finite number >= 1"),
        (["--save", "no/such/folder/x.npz"], "--save no/such/folder/x.npz: folder "
                                             "'no/such/folder' does not exist"),
        (["--cels", "5"], "unrecognised arguments: --cels"),
    ],
)
def test_aquifer_mpi_refuses_before_mpi_starts(examples, capsys, tmp_path, monkeypatch,
                                               argv, message):
    monkeypatch.chdir(tmp_path)
    # mpi4py imported would start MPI: the refusal must come first.
    monkeypatch.setitem(sys.modules, "mpi4py", None)
    with pytest.raises(SystemExit) as stop:
        examples["aquifer_mpi"].main(argv)
    assert stop.value.code == 2
    assert message in refusal(capsys)


@pytest.fixture
def drawn(monkeypatch):
    """The axes that get a title, as the figure is made."""
    pytest.importorskip("matplotlib", reason=NEEDS_PLOT)
    with warnings.catch_warnings():
        # some matplotlib releases warn about their own dependencies at import
        warnings.simplefilter("ignore", DeprecationWarning)
        axes = importlib.import_module("matplotlib.axes")
        importlib.import_module("matplotlib.pyplot")
    seen = []
    original = axes.Axes.set_title

    def record(self, label, *args, **kwargs):
        seen.append((self, label))
        return original(self, label, *args, **kwargs)

    monkeypatch.setattr(axes.Axes, "set_title", record)
    return seen


@pytest.mark.parametrize("rate, well", [("0.005", "Pumping well"), ("-0.005", "Injection well")])
def test_ensemble_figure_has_the_aquifer_figures_axes(examples, drawn, capsys, tmp_path, rate, well):
    out = tmp_path / "band.png"
    examples["ensemble"].main(["--serial", "-n", "3", "--cells", "11", "--steps", "4",
                               "--end-time", "40", "--distances", "1", "2", "4",
                               f"--rate={rate}", "--plot", str(out)])
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    ((ax, title),) = drawn
    assert title.startswith(well)
    for part in ("T_G = 0.001", "S = 0.0001", f"Q = {float(rate):g}", "11 x 11 cells of 10 m"):
        assert part in title
    # Log distance, drawdown (or rise) from zero upwards, as in examples/aquifer.py.
    assert ax.get_xscale() == "log" and not ax.yaxis_inverted()
    assert ax.get_ylim()[0] == 0.0
    assert min(y for line in ax.get_lines() for y in line.get_ydata()) >= 0.0
