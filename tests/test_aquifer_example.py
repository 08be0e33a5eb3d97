"""The pumping-well example (examples/aquifer.py) against the Theis solution, and
its refinement study (examples/aquifer_refinement.py).

The example drives every function of QVT_solverC the way a model does, so a
small run of it compared with the analytical drawdown is an end-to-end check
of the assembly and the sweep: a flipped flow sign, a doubled conductance or
capacity term, or a Jacobi-style (not in-place) sweep all push the error far
past the bounds used here.
"""

from __future__ import annotations

import importlib.util
import math
import re
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

from _examples import loaded

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "aquifer.py"

# A 25 x 25 grid of 10 m cells for 250 s: the cone of depression stays well
# inside the grid, and the run is small enough to repeat in many tests.
SMALL = dict(cells=25, end_time=250.0, steps=20, growth=1.15, distances=(2, 4))


@pytest.fixture(scope="module")
def aquifer():
    with loaded("examples/aquifer.py", "aquifer_example") as module:
        yield module


@pytest.fixture(scope="module")
def model():
    with loaded("examples/_aquifer_model.py", "aquifer_model_example") as module:
        yield module


@pytest.fixture(scope="module")
def refinement():
    with loaded("examples/aquifer_refinement.py", "aquifer_refinement_example") as module:
        yield module


@pytest.fixture(scope="module", autouse=True)
def quiet_matplotlib():
    # Some matplotlib releases warn about their own dependencies at import
    # (3.9 with pyparsing 3.3), which filterwarnings = error would turn into a
    # failure of whichever test makes the example import it first.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            importlib.import_module("matplotlib.pyplot")
        except ImportError:
            pass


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
def test_exp1_fallback(model, x, expected):
    # The examples' own E1 is used when SciPy is absent; it must be as good.
    assert model.exp1_series(x) == pytest.approx(expected, rel=1e-12)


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


NEEDS_PLOT = 'matplotlib is missing: pip install ".[plot]"'


def test_plot_writes_png(aquifer, tmp_path):
    pytest.importorskip("matplotlib", reason=NEEDS_PLOT)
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


def test_plot_option_draws_the_small_run(aquifer, tmp_path, capsys):
    pytest.importorskip("matplotlib", reason=NEEDS_PLOT)
    out = tmp_path / "drawdown.png"
    assert aquifer.main(["--cells", "21", "--steps", "12", "--end-time", "150",
                         "--quiet", "--plot", str(out)]) == 0
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert f"figure written to {out}" in capsys.readouterr().out


def test_plot_shows_every_row_of_the_table(aquifer, tmp_path, monkeypatch, capsys):
    # At the first reported time the drawdown 6 cells out is under the 5 % that
    # bounds the curves beyond the table's distances; its row must be drawn all the same.
    pytest.importorskip("matplotlib", reason=NEEDS_PLOT)
    axes = importlib.import_module("matplotlib.axes")
    errors = []
    draw = axes.Axes.plot

    def record(self, *args, **kwargs):
        if args[2:3] == ("o-",):  # the relative errors, in percent
            errors.extend(zip(args[0], args[1]))
        return draw(self, *args, **kwargs)

    monkeypatch.setattr(axes.Axes, "plot", record)
    assert aquifer.main(["--cells", "25", "--end-time", "250", "--steps", "20", "--growth", "1.15",
                         "--distances", "2", "6", "--quiet", "--plot", str(tmp_path / "s.png")]) == 0
    table = re.findall(r"^ +[0-9.]+ +([0-9.]+) +[0-9.]+ +[0-9.]+ +([+-][0-9.]+)%$",
                       capsys.readouterr().out, re.M)
    assert len(table) == 8
    for r, percent in table:
        assert any(x == float(r) and abs(y - float(percent)) < 0.006 for x, y in errors), (r, percent)


HUGE = "30001"  # 30001^2 cells of four slots: past the module's 2^31 - 1


@pytest.mark.parametrize(
    "script, argv, message",
    [
        ("aquifer", ["--dx", "nan"], "argument --dx: expected a finite number > 0, got 'nan'"),
        ("aquifer", ["--dx", "0"], "argument --dx: expected a finite number > 0, got '0'"),
        ("aquifer", ["--end-time", "inf"], "argument --end-time: expected a finite number > 0"),
        ("aquifer", ["--tol", "nan"], "argument --tol: expected a finite number > 0, got 'nan'"),
        ("aquifer", ["--rate", "nan"], "argument --rate/-Q: expected a finite number other than 0"),
        ("aquifer", ["--rate", "0"], "argument --rate/-Q: expected a finite number other than 0"),
        ("aquifer", ["-T", "-1"], "argument --transmissivity/-T: expected a finite number > 0, got '-1'"),
        ("aquifer", ["--initial-head", "nan"], "argument --initial-head: expected a finite number, got 'nan'"),
        ("aquifer", ["--growth", "0.9"], "argument --growth: expected a finite number >= 1"),
        ("aquifer", ["--cells", "80"], "argument --cells: expected an odd whole number >= 5, got '80'"),
        ("aquifer", ["--steps", "0"], "argument --steps: expected a whole number >= 1"),
        ("aquifer", ["--max-sweeps", "-1"], "argument --max-sweeps: expected a whole number >= 1"),
        ("aquifer", ["--distances", "40"], "--distances must lie in 1..39 for 81 cells"),
        # each value fine alone, not together
        ("aquifer", ["--growth", "10", "--steps", "400"], "grows the steps beyond floating point"),
        ("aquifer", ["--end-time", "1e-320"], "make the first step 4.94e-324 s long"),
        ("aquifer", ["--dx", "1e200"], "make the cell capacity S*dx^2 = inf m^2"),
        # a tolerance under the heads' rounding is never met: 20,000 sweeps a step
        ("aquifer", ["--tol", "1e-20"], "--tol 1e-20 is below what a sweep can resolve"),
        ("aquifer", ["--cells", HUGE],
         f"a grid of {HUGE} x {HUGE} cells has more than 2147483647 link slots"),
        ("aquifer", ["--plot", "no/such/folder/x.png"],
         "--plot no/such/folder/x.png: folder 'no/such/folder' does not exist"),
        ("aquifer", ["--plot", "."], "--plot .: that is a folder"),
        ("aquifer", ["--omega", "1.5"], "--omega needs --api network"),
        ("aquifer", ["--api", "network", "--omega", "2"], "argument --omega: expected a number in (0, 2), got '2'"),
        ("aquifer", ["--solver", "cg", "--omega", "1.5"], "--omega weights the sweeps; CG has none"),
        ("aquifer", ["--steady", "--boundary", "noflow"], "--steady holds the outer ring fixed"),
        ("aquifer", ["--solver", "cg", "--rtol", "0"], "argument --rtol: expected a finite number > 0"),
        ("refinement", ["--levels", "0"], "argument --levels: expected a whole number of levels >= 1"),
        # the study prints a table and draws no figure
        ("refinement", ["--plot", "a.png"], "unrecognized arguments: --plot a.png"),
        # the finest level counts: 81 cells refined 14 times are past the slot limit
        ("refinement", ["--levels", "15"], "a grid of 1310721 x 1310721 cells has more than"),
        pytest.param("aquifer", ["--plot", "drawdown.xyz"],
                     "--plot drawdown.xyz: the name must end in one of .",
                     marks=pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None,
                                              reason=NEEDS_PLOT)),
    ],
)
def test_bad_arguments_stop_before_any_work(request, capsys, tmp_path, monkeypatch, script, argv,
                                            message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as stop:
        request.getfixturevalue(script).main(argv)
    assert stop.value.code == 2
    out, err = capsys.readouterr()
    assert out == ""  # not even the memory estimate: nothing has started
    errors = [line for line in err.splitlines() if "error:" in line]
    assert len(errors) == 1 and message in errors[0], err


@pytest.mark.parametrize(
    "script, monkeyed, argv, message",
    [
        # None in sys.modules makes the import fail as if it were not installed.
        ("aquifer", lambda mp, aq: mp.setitem(sys.modules, "matplotlib", None),
         ["--plot", "drawdown.png"], "--plot needs matplotlib, which is not installed"),
        # 201^2 cells need about 15 MiB
        ("refinement", lambda mp, aq: mp.setattr(aq, "available_memory", lambda: 10 * 2**20),
         ["--cells", "201", "--levels", "1"], "a grid of 201 x 201 cells needs about 15.4 MiB of "
                                              "memory, more than the 10.0 MiB available"),
        # the finest grid counts: 3 levels from 51 cells reach 201
        ("refinement", lambda mp, aq: mp.setattr(aq, "available_memory", lambda: 10 * 2**20),
         ["--cells", "51", "--distances", "2"], "a grid of 201 x 201 cells needs"),
    ],
    ids=["no-matplotlib", "memory", "memory-refinement"],
)
def test_missing_means_stop_before_any_work(request, capsys, tmp_path, monkeypatch,
                                            script, monkeyed, argv, message):
    monkeypatch.chdir(tmp_path)
    module = request.getfixturevalue(script)
    monkeyed(monkeypatch, module)
    with pytest.raises(SystemExit) as stop:
        module.main(argv)
    assert stop.value.code == 2
    out, err = capsys.readouterr()
    assert out == "" and message in err.splitlines()[-1], err


def test_command_line_refusal_is_one_line(tmp_path):
    result = subprocess.run(
        [sys.executable, str(EXAMPLE), "--dx", "nan", "--plot", "x.png"],
        capture_output=True, text=True, timeout=60, cwd=tmp_path,
    )
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr.splitlines()[-1] == (
        "aquifer.py: error: argument --dx: expected a finite number > 0, got 'nan'")
    assert "Traceback" not in result.stderr


def test_memory_estimate_is_printed_first(refinement, capsys):
    refinement.main(["--cells", "21", "--steps", "2", "--end-time", "20", "--distances", "2",
                     "--levels", "1"])
    first = capsys.readouterr().out.splitlines()[0]
    assert re.fullmatch(r"memory: about [0-9.]+ KiB for 21 x 21 cells( \([0-9.]+ [KMG]iB available\))?",
                        first), first


@pytest.mark.parametrize(
    "change",
    [
        dict(initial_head=math.nan),
        dict(rate=math.inf),
        # negative storage: every sweep grows the heads until they overflow
        dict(storativity=-1e-4),
    ],
    ids=["nan-head", "inf-rate", "diverging"],
)
def test_non_finite_heads_raise(aquifer, change):
    # GaussSeidel() reports 0.0 for these (a NaN change is never larger), so
    # without the check the run would end "converged" with a table of nan.
    with pytest.raises(FloatingPointError, match=r"^step 1 \(t = [0-9.]+ s\): the head of cell \d+ is "):
        aquifer.run(**SMALL, **change)


def test_refinement_study_compares_like_with_like(refinement):
    levels = refinement.refinement_study(2, cells=SMALL["cells"], steps=SMALL["steps"],
                                         growth=SMALL["growth"], end_time=SMALL["end_time"],
                                         distances=SMALL["distances"])
    coarse, fine = levels
    assert (fine.cells, fine.dx, fine.steps) == (49, 5.0, 40)
    assert fine.growth ** 2 == pytest.approx(SMALL["growth"])
    assert fine.tol == pytest.approx(coarse.tol / 10)
    # the same points in space and time on both levels
    assert [r.distance for r in fine.rows] == [r.distance for r in coarse.rows]
    assert [r.time for r in fine.rows] == pytest.approx([r.time for r in coarse.rows], rel=1e-12)
    assert abs(fine.largest().rel_error) < abs(coarse.largest().rel_error) / 1.3


def readme_refinement():
    """The refinement command the README shows and the table it quotes: the
    first indented block after the command that starts with the table's
    title."""
    lines = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    command = next(k for k, line in enumerate(lines)
                   if line.startswith("    python examples/aquifer_refinement.py"))
    start = next(k for k in range(command + 1, len(lines))
                 if lines[k].startswith("    Refinement:"))
    table = []
    for line in lines[start:]:
        if not line.startswith("    "):
            break
        table.append(line[4:])
    return lines[command].split("#")[0].split()[2:], table


def test_readme_refinement_table(refinement, capsys):
    # Level 0 is run here; the finer levels take far longer, so only their
    # parameters are checked against the table.
    argv, table = readme_refinement()
    assert argv == []
    rows = [line for line in table if re.match(r"\s+\d+\s+\d+x\d+", line)]
    assert len(rows) == 3
    levels = refinement.refinement_study(1)
    refinement.print_refinement(levels)
    printed = capsys.readouterr().out.splitlines()
    assert printed[-1] == rows[0]
    assert printed[-2] == [line for line in table if line.lstrip().startswith("level")][0]
    for row in rows[1:]:
        level, cells, dx, steps, growth, tol = row.split()[:6]
        n, h, k, g, t = refinement.refined(int(level), 81, 10.0, 48, 1.12, 1e-7)
        assert (cells, float(dx), int(steps)) == (f"{n}x{n}", h, k)
        assert (float(growth), float(tol)) == (round(g, 5), pytest.approx(t))


@pytest.mark.parametrize("boundary", ["fixed", "noflow"])
def test_network_api_gives_the_element_bits(aquifer, boundary):
    pytest.importorskip("qvt", reason="the qvt package is not built")
    element = aquifer.simulate(**SMALL, boundary=boundary)
    network = aquifer.simulate(**SMALL, boundary=boundary, api="network")
    assert network.heads == element.heads and network.rows == element.rows
    relaxed = aquifer.simulate(**SMALL, boundary=boundary, api="network", omega=1.5)
    assert max(abs(a - b) for a, b in zip(relaxed.heads, element.heads)) < 1e-5


def test_network_api_reports_a_run_that_blows_up(aquifer):
    pytest.importorskip("qvt", reason="the qvt package is not built")
    with pytest.raises(FloatingPointError, match=r"^step 1 \(t = [0-9.]+ s\): cell \d+ turned non-finite"):
        aquifer.run(**SMALL, rate=math.inf, api="network")


# The command-line run of the two APIs compared below.
CLI_RUN = dict(cells=21, steps=6, end_time=60.0, distances=(2,))
CLI_ARGV = ["--cells", "21", "--steps", "6", "--end-time", "60", "--distances", "2"]


def test_network_api_command_line(aquifer, capsys):
    pytest.importorskip("qvt", reason="the qvt package is not built")
    printed = {}
    for api in ("network", "element"):
        assert aquifer.main([*CLI_ARGV, "--quiet", "--api", api]) == 0
        printed[api], timed = capsys.readouterr().out.split("\nwall time per step: ")
        assert re.fullmatch(r"[0-9.]+ ms \((qvt.Network|QVT_solverC element functions)\)\n", timed)
        assert ("qvt.Network" in timed) == (api == "network")
    assert printed["network"] == printed["element"]  # the table and the budget
    network, element = (aquifer.simulate(**CLI_RUN, api=api) for api in ("network", "element"))
    assert network.heads == element.heads  # bit for bit


@pytest.mark.parametrize(
    "rate, boundary, words",
    [(5e-3, "fixed", ("Pumping well", "outer ring held at the initial head")),
     (-5e-3, "noflow", ("Injection well", "outer ring closed (no flow)"))],
)
def test_plot_title_names_the_well_and_the_boundary(aquifer, tmp_path, monkeypatch,
                                                    rate, boundary, words):
    pytest.importorskip("matplotlib", reason=NEEDS_PLOT)
    axes = importlib.import_module("matplotlib.axes")
    titles = []
    monkeypatch.setattr(axes.Axes, "set_title", lambda self, label, *a, **k: titles.append(label))
    rows = aquifer.run(**SMALL, rate=rate, boundary=boundary)
    assert aquifer.plot(rows, str(tmp_path / "s.png"), 1e-3, 1e-4, rate, dx=10.0,
                        cells=SMALL["cells"], boundary=boundary)
    (title,) = titles
    assert title.startswith(words[0]) and words[1] in title and "25 x 25 cells of 10 m" in title


def test_injection_well_mirrors_pumping(aquifer, tmp_path):
    pumping = aquifer.run(**SMALL)
    injection = aquifer.run(**SMALL, rate=-5e-3)
    assert [-row.computed for row in injection] == pytest.approx([row.computed for row in pumping], rel=1e-9)
    assert all(abs(row.rel_error) < 0.03 for row in injection)
    if importlib.util.find_spec("matplotlib") is not None:
        assert aquifer.plot(injection, str(tmp_path / "rise.png"), 1e-3, 1e-4, -5e-3)


def test_cg_steps_agree_with_the_sweeps(aquifer):
    pytest.importorskip("qvt", reason="the qvt package is not built")
    swept = aquifer.simulate(**SMALL, tol=1e-10, api="network")
    cg = aquifer.simulate(**SMALL, api="network", solver="cg", rtol=1e-12)
    # Both to tight tolerances: the same heads but for the ring, which CG holds
    # exactly and the sweeps by a huge capacity.
    assert max(abs(a - b) for a, b in zip(swept.heads, cg.heads)) < 1e-6
    assert [r.distance for r in cg.rows] == [r.distance for r in swept.rows]


def test_steady_state_follows_thiem(aquifer, capsys):
    pytest.importorskip("qvt", reason="the qvt package is not built")
    result = aquifer.steady_state(cells=41, distances=(1, 2, 4))
    assert result.converged and result.iterations < 30
    # The square boundary bends the logarithm only far out; a sign or factor
    # error on the links would be off by far more.
    for r, s, thiem in result.rows:
        assert s == pytest.approx(thiem, rel=0.03)
    assert aquifer.main(["--steady", "--cells", "41", "--distances", "1", "2", "4"]) == 0
    out = capsys.readouterr().out
    assert re.search(r"steady state by CG with multigrid: \d+ iterations, residual [0-9.e+-]+ m\^3/s", out)
    assert "converged" in out and "NOT CONVERGED" not in out


def test_cg_command_line(aquifer, capsys):
    pytest.importorskip("qvt", reason="the qvt package is not built")
    assert aquifer.main([*CLI_ARGV, "--solver", "cg"]) == 0
    out = capsys.readouterr().out
    assert re.search(r"step   1 .* CG iterations = +\d+  residual = ", out)
    assert "wall time per step: " in out and "(qvt.Network)" in out
    # Within the sweeps' tolerance of the element run, but for the ring, which CG
    # holds exactly and the element functions by a huge capacity.
    cg, element = aquifer.simulate(**CLI_RUN, api="network", solver="cg"), aquifer.simulate(**CLI_RUN)
    assert max(abs(a - b) for a, b in zip(cg.heads, element.heads)) < 1e-5
