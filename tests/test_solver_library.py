"""The Python-free library on its own: what no call from Python can observe (a sweep
cut into ranges of rows, rows stored with pointers, the block size of the finest
level's sweep) is built into a small program with the system's C++ compiler and
checked bit for bit there; so are the multigrid's pieces against small dense
references (aggregates, interpolations, the Galerkin product, the Cholesky factor),
its update of values (for a new K too), its preconditioners, the vectors its solves
keep, and BiCGSTAB."""

import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SOURCES = ["solver/kernels.cpp", "solver/sparse.cpp", "solver/system.cpp", "solver/aggregation.cpp",
           "solver/direct.cpp", "solver/hierarchy.cpp", "solver/cycle.cpp", "solver/krylov.cpp",
           "solver/bicgstab.cpp"]


def test_ranges_row_pointers_and_sweep_blocks_change_no_bit(tmp_path):
    if not all(os.path.exists(os.path.join(ROOT, s)) for s in SOURCES):
        pytest.skip("the library's sources are not beside these tests")
    compiler = os.environ.get("CXX", "").split() or [
        c for c in (shutil.which("c++"), shutil.which("g++"), shutil.which("clang++")) if c][:1]
    if not compiler:
        pytest.skip("no C++ compiler")
    program = str(tmp_path / "solver_checks")
    build = subprocess.run(
        compiler + ["-std=c++17", "-O1", "-ffp-contract=off", "-I", ROOT, os.path.join(HERE, "solver_checks.cpp")]
        + [os.path.join(ROOT, s) for s in SOURCES] + ["-o", program],
        capture_output=True, text=True, timeout=600)
    assert build.returncode == 0, build.stderr[-3000:]
    result = subprocess.run([program], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stdout[-3000:] + result.stderr[-3000:]
