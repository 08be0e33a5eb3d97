"""examples/mf6_model.py run small in a fresh interpreter: the model built with
flopy, run by qvt.mf6, compared with mf6 where it is on PATH, and drawn."""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "mf6_model.py"
SMALL = ["--cells", "15", "--steps", "3", "--days", "40"]


def run(args, cwd):
    return subprocess.run([sys.executable, str(EXAMPLE), *args], capture_output=True, text=True,
                          timeout=120, cwd=cwd)


def test_small_run_agrees_with_mf6(tmp_path):
    pytest.importorskip("flopy", reason='flopy is missing: pip install ".[mf6]"')
    pytest.importorskip("matplotlib", reason='matplotlib is missing: pip install ".[plot]"')
    figure = tmp_path / "heads.png"
    result = run([*SMALL, "--workspace", str(tmp_path / "ws"), "--figure", str(figure)], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert re.search(r"^qvt: [0-9.]+ s; dry cells at the end: [1-9]\d*;", out, re.M), out
    assert (tmp_path / "ws" / "qvt" / "valley.hds").is_file()
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert f"figure written to {figure}" in out
    if shutil.which("mf6") is None:
        assert "mf6 is not on PATH: no comparison" in out
        return
    found = re.search(r"max \|head difference\| qvt - mf6: (\S+) m over (\d+) saved steps; "
                      r"cells dry in one run only: (\d+)", out)
    assert found, out
    assert float(found.group(1)) <= 1e-5
    assert int(found.group(2)) == 4
    assert int(found.group(3)) == 0


@pytest.mark.parametrize("args, message", [
    (["--cells", "5"], "argument --cells: expected at least 7, got 5"),
    (["--steps", "0"], "argument --steps: expected a whole number >= 1, got '0'"),
    (["--days", "nan"], "argument --days: expected a finite number > 0, got 'nan'"),
])
def test_bad_arguments(tmp_path, args, message):
    result = run(args, tmp_path)
    assert result.returncode == 2
    assert message in result.stderr
