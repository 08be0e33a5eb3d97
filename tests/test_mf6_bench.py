"""bench/mf6_rows.py on tiny grids (the real rows take minutes and are not run
here): every row built, timed and judged, and its checks printed by run.py."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

from _examples import loaded

BENCH = Path(__file__).resolve().parent.parent / "bench"


@pytest.fixture
def mf6_rows(monkeypatch):
    monkeypatch.syspath_prepend(str(BENCH))
    for name in ("mf6_rows", "timing"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    import mf6_rows

    return mf6_rows


def test_tiny_rows(mf6_rows, tmp_path):
    reason = mf6_rows.unavailable()
    if reason is not None:
        pytest.skip(reason)
    found, checks = mf6_rows.rows(quick=True, sizes=dict(confined=12, newton=10, drying=9, rounds=2),
                                  work=tmp_path)
    # A case that qvt.mf6 refuses gives no row, and says why in the checks.
    refused = [label for label, c in checks.items() if "skipped" in c]
    runs = len(checks) - len(refused)
    assert len(checks) == 4 and not any("confined steady" in label for label in refused)
    assert [r.section for r in found] == [mf6_rows.SECTION] * (runs + 1)
    assert all(r.samples == 2 and r.ratio > 0 for r in found)
    assert [r.kind for r in found] == ["ref/mod"] * runs + ["mod/ref"]
    for r in found[:runs]:
        # the benchmark closes at DVCLOSE 1e-6 only, and 9 x 9 cells pumped hard dry steeply
        assert r.extra["max |dh| m"] <= 1e-3, r.case
        assert r.extra["cells dry in one only"] == 0, r.case
    # the reading is part of the whole run
    assert 0 < found[-1].ratio < 1
    assert len(mf6_rows.check_line(checks)) == 4


def test_run_prints_the_mf6_checks(monkeypatch):
    monkeypatch.syspath_prepend(str(BENCH))
    with loaded("bench/run.py", "qvt_bench_run_mf6") as bench:
        lines = bench.check_lines({"mf6": {"steady 10x10": {
            "mf6 s": 1.5, "qvt s": [0.1, 0.2], "max |dh| m": 3e-7, "cells dry in one only": 0}}})
    assert lines == ["mf6, steady 10x10: mf6 1.5 s, qvt [0.1, 0.2] s, max |dh| 3.0e-07 m, "
                     "cells dry in one only 0"]
