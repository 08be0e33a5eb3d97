"""The fuzz of qvt (tests/_qvt_fuzz.py), bounded in time. A few seconds in every run of
the suite; .ci/sanitize.sh gives it two minutes under AddressSanitizer and
UndefinedBehaviorSanitizer (QVT_FUZZ_SECONDS), where a report of either fails the
stage. QVT_FUZZ_SEED repeats a run; by default each run draws a new seed, printed
with any failure, and with the number of the case that was running."""

import os
import subprocess
import sys
import time

import pytest

pytest.importorskip("numpy", reason="qvt needs numpy")
pytest.importorskip("qvt", reason="the qvt package is not built")

HERE = os.path.dirname(os.path.abspath(__file__))


def test_random_hostile_use_never_crashes_or_changes_a_refusing_network(tmp_path):
    seconds = float(os.environ.get("QVT_FUZZ_SECONDS", "1.5"))
    seed = int(os.environ.get("QVT_FUZZ_SEED", str(time.time_ns() % 2**32)))
    progress = tmp_path / "case"
    fuzz = os.path.join(HERE, "_qvt_fuzz.py")
    # Its own process: a crash is this test's failure, with the seed that repeats it.
    result = subprocess.run(
        [sys.executable, fuzz, "--seed", str(seed), "--seconds", str(seconds), "--progress", str(progress)],
        capture_output=True, text=True, timeout=seconds + 240)
    case = progress.read_text().strip() if progress.exists() else "?"
    assert result.returncode == 0, (
        f"fuzz seed {seed}, case {case} (python {fuzz} --seed {seed} --case {case} repeats it): "
        f"exit {result.returncode}\n{result.stdout[-4000:]}\n{result.stderr[-6000:]}")
    assert " cases in " in result.stdout
