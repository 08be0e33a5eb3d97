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

from _examples import loaded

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
    with loaded("examples/aquifer_mpi.py", "aquifer_mpi_example") as example:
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


# One process or two: the step on a grid with links K_ij = u_i u_j (the same both
# ways), scattered fixed cells (some next to another rank's rows), solved by
# qvt.petsc's solvers, against spsolve on the whole network. Rank 0 prints one JSON
# line per case.
STEPS = r'''
import json, sys
import numpy as np
from mpi4py import MPI
from scipy.sparse.linalg import spsolve
import qvt
from qvt import petsc

comm = MPI.COMM_WORLD
shape = (30, 24)
N = shape[0] * shape[1]
rng = np.random.default_rng(4)
u, C = rng.uniform(0.5, 2.0, N), rng.uniform(0.5, 1.0, N)
x0, flow = rng.uniform(-1.0, 1.0, N), rng.uniform(-1.0, 1.0, N)
fixed = rng.random(N) < 0.15

def fill(net, steady):
    rows = slice(net.first_cell, net.first_cell + net.n_cells)
    idx = net.indices
    net.K = np.where(idx >= 0, u[rows, None] * u[np.where(idx >= 0, idx, 0)], 0.0)
    net.C = 0.0 if steady else C[rows]
    net.x, net.fixed = x0[rows], fixed[rows]
    return net, flow[rows]

def want(dt, steady, x_start):
    whole, f = fill(qvt.grid(shape), steady)
    whole.x = x_start
    whole.assemble(dt, f)
    M, b = whole.to_scipy()
    return spsolve(M.tocsc(), b)

def report(case, solver, result, x_start, expected):
    x = petsc.gather_x(solver.net, comm)
    if comm.rank == 0:
        print(json.dumps(dict(
            case=case, ksp=solver.ksp_type, pc=solver.pc_type, reuses=solver.reuses,
            iterations=result.iterations, converged=result.converged, reason=result.reason,
            initial=result.initial_norm, residual=result.residual_norm,
            error=float(np.abs(x - expected).max() / np.abs(expected).max()),
            fixed_kept=bool((x[fixed].view(np.uint64) == x_start[fixed].view(np.uint64)).all()))))

cases = json.loads(sys.argv[1])
for case, dt, steady, options in cases:
    net, f = fill(petsc.grid_block(shape, comm.rank, comm.size), steady)
    solver = petsc.Solver(net, comm, **options)
    net.assemble(dt, f)
    report(case, solver, solver.solve(), x0, want(dt, steady, x0))
    if case == "long":
        # The same step length again: the matrix and preconditioner are kept...
        start = comm.bcast(petsc.gather_x(net, comm))
        net.assemble(dt, f)
        report("repeated", solver, solver.solve(), start, want(dt, steady, start))
        # ... until a fixed value moves, which the right-hand side must follow.
        net.x[np.asarray(net.fixed)] += 1.0
        start = comm.bcast(petsc.gather_x(net, comm))
        net.assemble(dt, f)
        expected = want(dt, steady, start)
        report("fixed moved", solver, solver.solve(), start, expected)
    solver.destroy()
'''

CASES = [
    ("short", 0.5, False, {}),
    ("long", 1e4, False, {}),
    ("steady", 1.0, True, {}),
    ("gmres override", 1e4, False, {"ksp_type": "gmres", "pc_type": "bjacobi"}),
    ("scaled", 1e4, False, {"system": "scaled"}),
]


@pytest.fixture(scope="module")
def steps(tmp_path_factory):
    import json

    script = tmp_path_factory.mktemp("steps") / "steps.py"
    script.write_text(STEPS)
    made = {}

    def run(ranks, *petsc_options):
        key = (ranks, petsc_options)
        if key not in made:
            cmd = [MPIEXEC, "-n", str(ranks), sys.executable, str(script), json.dumps(CASES),
                   *petsc_options]
            done = subprocess.run(cmd, capture_output=True, text=True, env=mpi_env(), timeout=300)
            assert done.returncode == 0, done.stdout + done.stderr
            made[key] = {r["case"]: r for r in map(json.loads, done.stdout.splitlines())}
        return made[key]

    return run


@pytest.mark.parametrize("ranks", [1, 2])
def test_default_solver_on_the_symmetric_system_gives_the_step(steps, ranks):
    got = steps(ranks)
    # Block Jacobi for the short step; multigrid for the long step and the steady
    # state, in a few iterations however long the step.
    expected_pc = {"short": "bjacobi", "long": "gamg", "repeated": "gamg", "fixed moved": "gamg",
                   "steady": "gamg", "gmres override": "bjacobi", "scaled": "bjacobi"}
    for case, r in got.items():
        assert r["converged"] and r["reason"] == "CONVERGED_RTOL", case
        assert r["error"] <= 1e-10, case
        assert r["fixed_kept"], case
        assert r["pc"] == expected_pc[case], case
        assert r["residual"] <= 1e-11 * r["initial"], case
    assert {got[c]["ksp"] for c in ("short", "long", "steady")} == {"cg"}
    assert got["long"]["iterations"] <= 30 and got["steady"]["iterations"] <= 30
    assert got["gmres override"]["ksp"] == got["scaled"]["ksp"] == "gmres"


@pytest.mark.parametrize("ranks", [1, 2])
def test_equal_steps_reuse_the_matrix_until_it_changes(steps, ranks):
    got = steps(ranks)
    assert got["long"]["reuses"] == 0
    assert got["repeated"]["reuses"] == 1
    assert got["fixed moved"]["reuses"] == 1  # moved fixed values: made anew


def test_command_line_options_override_the_choice_by_step(steps):
    got = steps(2, "-pc_type", "jacobi", "-ksp_max_it", "20000")
    assert {r["pc"] for r in got.values()} == {"jacobi"}
    assert all(r["converged"] and r["error"] <= 1e-10 for r in got.values())
