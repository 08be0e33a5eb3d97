"""The dask ensemble (examples/ensemble.py): a realisation depends on its seed alone,
so a cluster of worker processes gives the bits of a serial run."""

from __future__ import annotations

import importlib
import subprocess
import sys
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
pytest.importorskip("distributed", reason="needs dask.distributed: pip install '.[ensemble]'")

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture(scope="module")
def ensemble():
    # Under its file's name: the cluster's workers get the file and import it so.
    sys.path.insert(0, str(EXAMPLES))
    try:
        yield importlib.import_module("ensemble")
    finally:
        sys.path.remove(str(EXAMPLES))
        sys.modules.pop("ensemble", None)


@pytest.fixture(scope="module")
def small(ensemble):
    # A strongly heterogeneous field, so that seeds give clearly different heads.
    return ensemble.Model(cells=21, steps=8, end_time=200.0, sigma_lnT=1.0,
                          distances=(1, 2, 4, 8), report_steps=(4, 8))


def test_cluster_gives_the_bits_of_a_serial_run(ensemble, small):
    from distributed import Client

    seeds = [11, 3, 7, 5, 2, 13]
    with ensemble.local_cluster(2) as cluster, Client(cluster) as client:
        assert cluster.scheduler_address.startswith("tcp://127.0.0.1:")
        assert all(w["host"] == "127.0.0.1" for w in client.scheduler_info()["workers"].values())
        pids = set(client.run(__import__("os").getpid).values())
        got = ensemble.run_on_cluster(client, small, seeds)
    want = ensemble.run_serial(small, seeds)

    assert len(pids) == 2
    assert got.shape == (len(seeds), 2, 4)
    assert got.tobytes() == want.tobytes()
    # Each seed its own field: no two realisations alike.
    assert len({row.tobytes() for row in want}) == len(seeds)


def test_links_are_the_harmonic_mean_of_their_cells_both_ways(ensemble, small):
    net = ensemble.build(small, 5)
    T = ensemble.transmissivity_field(small, 5)
    n = small.cells
    for i in range(n * n):
        for j in net.indices[i][net.indices[i] >= 0]:
            k_ij = net.K[i][list(net.indices[i]).index(j)]
            k_ji = net.K[j][list(net.indices[j]).index(i)]
            assert k_ij == k_ji == 2.0 * T[i] * T[j] / (T[i] + T[j])
    ring = np.ones((n, n), dtype=bool)
    ring[1:-1, 1:-1] = False
    assert (net.fixed == ring.ravel()).all()


def test_homogeneous_realisation_follows_theis(ensemble):
    # sigma 0: the aquifer example's model, within its discretisation error.
    model = ensemble.Model(cells=25, steps=20, end_time=250.0, growth=1.15,
                           sigma_lnT=0.0, distances=(2, 4))
    drawdown = ensemble.realisation(model, 0)
    for k, t in enumerate(model.report_times()):
        for j, d in enumerate(model.distances):
            theis = ensemble.theis(model, d * model.dx, t)
            assert drawdown[k, j] == pytest.approx(theis, rel=0.03)


def test_timing_runs_one_cluster_after_another(tmp_path):
    # Each cluster gets the example files anew; the second once failed to find the
    # copy the first cluster's scheduler had made and removed.
    done = subprocess.run(
        [sys.executable, str(EXAMPLES / "ensemble.py"), "--timing", "--workers", "2",
         "-n", "4", "--cells", "11", "--steps", "3", "--end-time", "30",
         "--distances", "1", "2"],
        capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    rows = [line.split() for line in done.stdout.splitlines()[1:]]
    assert [row[0] for row in rows] == ["1", "2"]
    assert all(float(row[1]) > 0.0 for row in rows)
