"""bench/run.py's options and exit status, without measuring anything: the
benchmark itself runs for minutes and needs numpy, scipy, pyamg and a C++
compiler, but refusing bad options and judging the rows need none of them."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

from _examples import loaded

BENCH = Path(__file__).resolve().parent.parent / "bench" / "run.py"
THIS = Path(__file__).resolve()


@pytest.fixture(scope="module")
def bench():
    with loaded("bench/run.py", "qvt_bench_run") as module:
        yield module


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--repeat", "-5"], "argument --repeat: expected a whole number of samples >= 1, got '-5'"),
        (["--repeat", "0"], "argument --repeat: expected a whole number of samples >= 1, got '0'"),
        (["--grids", "abc"], "argument --grids: expected comma-separated grid sides of at least 2 cells"),
        (["--grids", "100,,1000"], "got '100,,1000'"),
        (["--grids", "100,1"], "got '100,1'"),
        (["--json", "no/such/folder/out.json"], "--json no/such/folder/out.json: folder 'no/such/folder' does not exist"),
        (["--json", "."], "--json .: that is a folder"),
        (["--markdown", "no/such/folder/out.md"], "--markdown no/such/folder/out.md: folder 'no/such"),
        # a file without the block would be overwritten whole: this one, say
        ([f"--markdown={THIS}"], f"--markdown {THIS}: the file exists and has no results block"),
    ],
)
def test_bad_options_stop_before_any_work(bench, capsys, tmp_path, monkeypatch, argv, message):
    monkeypatch.chdir(tmp_path)
    # Reaching the measurement at all is the failure here.
    monkeypatch.setattr(bench, "measure", lambda args: pytest.fail("measured despite bad options"))
    with pytest.raises(SystemExit) as stop:
        bench.main(argv)
    assert stop.value.code == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert message in err.splitlines()[-1], err


def row(bench, ratio, kind, target):
    return bench.Row("s", f"{kind} {ratio} vs {target}", "", "", ratio, kind, target,
                     bench.verdict(ratio, kind, target), 0.0, 0.0, "ns", 1)


@pytest.mark.parametrize(
    "ratio, kind, target, met",
    [
        (1.05, "mod/ref", 1.10, True),
        (1.10, "mod/ref", 1.10, True),   # the limit itself passes
        (1.11, "mod/ref", 1.10, False),
        (1.80, "ref/mod", 1.70, True),
        (1.70, "ref/mod", 1.70, True),
        (1.69, "ref/mod", 1.70, False),
        (9.99, "mod/ref", None, None),   # an (info) row is never missed
        (0.01, "ref/mod", None, None),
    ],
)
def test_verdict(bench, ratio, kind, target, met):
    assert bench.verdict(ratio, kind, target) is met
    judged = row(bench, ratio, kind, target)
    assert bench.missed([judged]) == ([judged] if met is False else [])


@pytest.mark.parametrize(
    "ratios, argv, missed, status",
    [
        ([1.5, 1.0], [], 2, 0),              # without --check a run exits 0, targets or not
        ([1.0, 2.0], ["--check"], 0, 0),     # every target met
        ([1.5, 2.0], ["--check"], 1, 1),     # the mod/ref row misses 1.10
        ([1.0, 1.0], ["--check"], 1, 1),     # the ref/mod row misses 1.70
    ],
)
def test_check_exit_status(bench, monkeypatch, capsys, tmp_path, ratios, argv, missed, status):
    rows = [row(bench, ratios[0], "mod/ref", 1.10), row(bench, ratios[1], "ref/mod", 1.70),
            row(bench, 50.0, "mod/ref", None)]  # an (info) row far off: never counts
    monkeypatch.setattr(bench, "measure", lambda args: bench.Results(rows, {}, {}, 0.0))
    out_json = tmp_path / "out.json"
    assert bench.main([*argv, "--json", str(out_json)]) == status
    out, err = capsys.readouterr()
    assert out.count("NOT MET") == missed
    named = [line for line in err.splitlines() if line.startswith("target missed: ")]
    assert len(named) == (missed if "--check" in argv else 0)
    assert out_json.exists()  # written before the verdict, whatever it is


def test_markdown_rewrites_only_its_block(bench, monkeypatch, capsys, tmp_path):
    rows = [row(bench, 1.5, "mod/ref", 1.10), row(bench, 2.0, "ref/mod", 1.70)]
    rows[0].case = "max |x - y| of a case"  # a bar of its own must not end the cell
    monkeypatch.setattr(bench, "measure", lambda args: bench.Results(rows, {}, {}, 0.0))
    readme = tmp_path / "README.md"
    readme.write_text(f"# before\n{bench.RESULTS_BEGIN}\nold figures\n{bench.RESULTS_END}\nafter\n")
    for _ in range(2):  # a second run replaces the first one's block
        assert bench.main(["--markdown", str(readme)]) == 0
        text = readme.read_text()
        assert text.startswith(f"# before\n{bench.RESULTS_BEGIN}\n") and text.endswith(f"{bench.RESULTS_END}\nafter\n")
        assert "old figures" not in text and text.count(bench.RESULTS_BEGIN) == 1
        table = [line for line in text.splitlines() if line.startswith("| ") and "**" not in line]
        assert len(table) == 3 and all(line.count(" | ") == 5 for line in table)
        assert "1.500x | mod/ref <= 1.10 | NOT MET |" in table[1] and "max \\|x - y\\|" in table[1]
    capsys.readouterr()
    fresh = tmp_path / "results.md"
    assert bench.main(["--markdown", str(fresh)]) == 0
    assert fresh.read_text().startswith(bench.RESULTS_BEGIN)


@pytest.fixture
def bench_rows(monkeypatch):
    """The row modules beside run.py, imported as run.py imports them."""
    pytest.importorskip("numpy", reason="the rows need numpy")
    pytest.importorskip("qvt", reason="the qvt package is not built")
    monkeypatch.syspath_prepend(str(BENCH.parent))
    for name in ("mesh_rows", "multigrid_rows", "timing"):
        monkeypatch.delitem(sys.modules, name, raising=False)


def test_mesh_rows_quick(bench_rows):
    """The mesh and budget rows in quick mode: small networks, every row judged,
    and the networks they time equal to the slow way's."""
    import mesh_rows

    rows, checks = mesh_rows.rows(quick=True)
    assert [r.section for r in rows] == ["qvt mesh"] * 4 + ["qvt budget"] * 3
    assert all(r.ratio > 0 and r.samples >= 1 for r in rows)
    assert [r.target for r in rows] == [3.0, 3.0, 50.0, None, 3.0, None, None]
    assert checks["from_links == qvt.grid rows"] and checks["from_links == slot by slot"]
    assert checks["exchange antisymmetric"] and checks["budget zones"] == 100


def test_table_fits_in_100_columns(bench, capsys):
    case = "steady 150x150, rtol 1e-8, setup + solve vs pyamg SA + CG (err qvt 7.9e-10) " * 3
    wide = bench.Row("s", case.strip(), "1.576 ns/link", "noop_noargs 53.4 ns", 282.822, "ref/mod", 100.0,
                     True, 0.0, 0.0, "ns", 1)
    bench.print_table([row(bench, 1.2, "mod/ref", 1.10), wide])
    out = capsys.readouterr().out
    assert max(map(len, out.splitlines())) <= 100
    # Nothing is cut: the case's words in order, and the numbers of both rows.
    assert " ".join(case.split()) in " ".join(out.split())
    assert "282.822x  ref/mod >= 100.00  met" in out and "1.200x  mod/ref <= 1.10" in out
    assert out.count("NOT MET") == 1


def test_first_solve_row(bench_rows, bench, capsys):
    """The first solve_cg of a fresh process against a later one: each round a
    process of its own, both solves of the same steady case."""
    import multigrid_rows

    (first,), found = multigrid_rows.bench_first_solve(40, 2)
    assert (first.section, first.kind, first.target, first.samples) == ("multigrid first solve", "mod/ref",
                                                                        1.25, 2)
    assert first.ratio > 0 and len(found["first solve 40x40 s"]) == len(found["later solve 40x40 s"]) == 2
    bench.print_table([first])
    assert max(map(len, capsys.readouterr().out.splitlines())) <= 100
