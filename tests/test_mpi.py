"""The aquifer step across MPI ranks with PETSc (examples/aquifer_mpi.py, launched by
mpiexec on the loopback): the same heads as one process's qvt solve, and each rank
holding only its share of the network and the matrix."""

from __future__ import annotations

import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "aquifer_mpi.py"
MPIEXEC = shutil.which("mpiexec")
MISSING = [m for m in ("mpi4py", "petsc4py") if importlib.util.find_spec(m) is None]

pytestmark = [
    pytest.mark.skipif(MPIEXEC is None, reason="no mpiexec on PATH (Debian: openmpi-bin)"),
    pytest.mark.skipif(bool(MISSING), reason=f"{' and '.join(MISSING)} not importable by "
                       "this interpreter (Debian: python3-petsc4py python3-mpi4py, a venv "
                       "with --system-site-packages; see .ci/mpi.sh)"),
]

CELLS, DT = 400, 60.0


def mpi_env():
    env = dict(os.environ)
    # Loopback only; more ranks than cores is fine for a test.
    env.update(OMPI_MCA_btl_tcp_if_include="lo", OMPI_MCA_oob_tcp_if_include="lo",
               OMPI_MCA_rmaps_base_oversubscribe="1")
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    return env


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """The saved results of a run on n ranks, made on first use."""
    made = {}

    def run(ranks):
        if ranks not in made:
            out = tmp_path_factory.mktemp(f"ranks{ranks}") / "x.npz"
            cmd = [MPIEXEC, "-n", str(ranks), sys.executable, str(EXAMPLE), "--quiet",
                   "--cells", str(CELLS), "--end-time", str(DT), "--steps", "1",
                   "--save", str(out)]
            done = subprocess.run(cmd, capture_output=True, text=True, env=mpi_env(),
                                  timeout=300)
            assert done.returncode == 0, done.stdout + done.stderr
            made[ranks] = dict(np.load(out), stdout=done.stdout)
        return made[ranks]

    return run


@pytest.fixture(scope="module")
def single_process():
    """The same step as one network, solved by qvt's own sweeps to far below 1e-10."""
    found = importlib.util.spec_from_file_location("aquifer_mpi_example", EXAMPLE)
    assert found is not None and found.loader is not None
    example = importlib.util.module_from_spec(found)
    found.loader.exec_module(example)
    net = example.build_block(CELLS, 0, 1)
    start = np.array(net.x)
    net.assemble(DT, example.well_flow(net, CELLS, 5.0e-3))
    result = net.solve(1e-13, max_sweeps=100_000)
    assert result.converged
    return start, np.array(net.x)


@pytest.mark.parametrize("ranks", [2, 4])
def test_heads_match_the_single_process_solve(runs, single_process, ranks):
    start, want = single_process
    got = runs(ranks)["x"]
    drawdown = np.abs(want - start).max()
    assert drawdown > 0.5  # the step did move the heads
    assert np.abs(got - want).max() <= 1e-10 * drawdown


def test_drawdown_table_gives_the_error_against_theis_and_why(runs):
    out = runs(2)["stdout"]
    rows = re.findall(r"^ +(\d+\.\d) +(\d+\.\d+) +(\d+\.\d+) +([+-]\d+\.\d+)%$", out, re.M)
    assert [r for r, *_ in rows] == ["10.0", "20.0", "40.0", "80.0"]
    for _, model, theis, error in rows:
        # from the printed five decimals: as exact as their rounding allows
        assert float(error) == pytest.approx(100 * (float(model) / float(theis) - 1), rel=2e-3, abs=0.02)
    # One 60 s step lies well off the continuous solution; the output says why.
    assert float(rows[0][3]) < -10.0
    assert "one backward-Euler step" in out and "time-discretisation error dominates" in out


def test_memory_per_rank_falls_with_the_rank_count(runs):
    two, four = runs(2), runs(4)
    assert four["cells"].sum() == two["cells"].sum() == CELLS * CELLS
    for key in ("network_bytes", "matrix_bytes"):
        assert four[key].max() <= 0.55 * two[key].max()
    assert four["peak_rss_bytes"].max() < two["peak_rss_bytes"].max()


def test_blocks_that_do_not_tile_the_network_fail_on_every_rank():
    # Both ranks claim the first half: every rank must raise, none may wait in PETSc.
    code = (
        "import qvt\n"
        "from mpi4py import MPI\n"
        "from qvt import petsc\n"
        "net = qvt.Network(18, 4, first_cell=0, n_global=36)\n"
        "try:\n"
        "    petsc.Solver(net, MPI.COMM_WORLD)\n"
        "except ValueError as exc:\n"
        "    print(MPI.COMM_WORLD.rank, exc)\n"
    )
    done = subprocess.run([MPIEXEC, "-n", "2", sys.executable, "-c", code],
                          capture_output=True, text=True, env=mpi_env(), timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = sorted(done.stdout.splitlines())
    assert lines == [f"{r} rank 1's block starts at cell 0, expected 18: blocks must be "
                     "contiguous in rank order" for r in (0, 1)]
