"""Rank blocks of a global network (qvt.petsc without MPI): each block holds its rows
of the whole network, and assembles them to the same bits."""

from __future__ import annotations

import importlib
import sys

import pytest

np = pytest.importorskip("numpy")
qvt = pytest.importorskip("qvt")
from qvt import petsc  # noqa: E402  (imports neither petsc4py nor mpi4py)

SHAPES = [(7, 5), (4, 3, 5)]
RANKS = [1, 3, 4]


@pytest.mark.parametrize("n_global, size", [(10, 3), (12, 4), (2, 4), (0, 2)])
def test_block_ranges_tile_the_cells_in_rank_order(n_global, size):
    ranges = [petsc.block_range(n_global, r, size) for r in range(size)]
    assert ranges[0][0] == 0 and ranges[-1][1] == n_global
    assert all(a[1] == b[0] for a, b in zip(ranges, ranges[1:]))
    lengths = [stop - start for start, stop in ranges]
    assert max(lengths) - min(lengths) <= 1 and lengths == sorted(lengths, reverse=True)


def whole_and_blocks(shape, size):
    """The grid as one network and as `size` blocks, with the same distinct K, C, x,
    fixed cells and flows."""
    whole = qvt.grid(shape)
    n = whole.n_cells
    rng = np.random.default_rng(1)
    whole.K = np.where(whole.indices >= 0, rng.uniform(0.5, 2.0, whole.K.shape), 0.0)
    whole.C = rng.uniform(0.1, 1.0, n)
    whole.x = rng.uniform(-1.0, 1.0, n)
    whole.fixed = rng.random(n) < 0.2
    flow = rng.uniform(-1.0, 1.0, n)
    blocks = []
    for rank in range(size):
        block = petsc.grid_block(shape, rank, size)
        rows = slice(block.first_cell, block.first_cell + block.n_cells)
        block.K, block.C, block.x = whole.K[rows], whole.C[rows], whole.x[rows]
        block.fixed = whole.fixed[rows]
        blocks.append((block, flow[rows]))
    return whole, flow, blocks


@pytest.mark.parametrize("size", RANKS)
@pytest.mark.parametrize("shape", SHAPES)
def test_blocks_hold_the_rows_of_the_grid(shape, size):
    whole, _, blocks = whole_and_blocks(shape, size)
    assert [b.n_global for b, _ in blocks] == [whole.n_cells] * size
    assert sum(b.n_cells for b, _ in blocks) == whole.n_cells
    assert (np.concatenate([b.indices for b, _ in blocks]) == whole.indices).all()


@pytest.mark.parametrize("size", RANKS)
@pytest.mark.parametrize("shape", SHAPES)
def test_blocks_assemble_the_bits_of_the_whole(shape, size):
    whole, flow, blocks = whole_and_blocks(shape, size)
    whole.assemble(0.7, flow)
    for block, block_flow in blocks:
        block.assemble(0.7, block_flow)
    bits = lambda a: np.ascontiguousarray(a).view(np.uint64)  # noqa: E731
    assert (bits(np.concatenate([b.A for b, _ in blocks])) == bits(whole.A)).all()
    assert (bits(np.concatenate([b.b for b, _ in blocks])) == bits(whole.b)).all()
    # The rows PETSc is handed: the blocks' CSR rows are the whole one's.
    parts = [b.csr() for b, _ in blocks]
    indptr, columns, values = whole.csr()
    assert (np.concatenate([p[1] for p in parts]) == columns).all()
    assert (bits(np.concatenate([p[2] for p in parts])) == bits(values)).all()
    assert (np.concatenate([[0]] + [p[0][1:] + off for p, off in
            zip(parts, np.cumsum([0] + [p[0][-1] for p in parts[:-1]]))]) == indptr).all()


class _FakePetsc4py:
    """petsc4py as a wheel built for another numpy: it starts, its PETSc fails."""

    @staticmethod
    def init(args):
        pass


def _without_petsc4py(monkeypatch):
    # None in sys.modules makes the import fail as it does for Debian's petsc4py
    # when neither PETSC_DIR nor the -dev package's /usr/lib/petsc is there.
    monkeypatch.setitem(sys.modules, "petsc4py", None)


def _petsc4py_for_another_numpy(monkeypatch):
    real = importlib.import_module

    def import_module(name, *args):
        if name == "petsc4py":
            return _FakePetsc4py
        if name == "petsc4py.PETSc":
            raise ValueError("numpy.dtype size changed, may indicate binary "
                             "incompatibility. Expected 96 from C header, got 88 from PyObject")
        return real(name, *args)

    monkeypatch.setattr(importlib, "import_module", import_module)


@pytest.mark.parametrize(
    "failing, start, advice",
    [
        (_without_petsc4py, "qvt.petsc needs petsc4py, which this Python cannot import",
         ["PETSC_DIR=/usr/lib/petscdir/petsc", "-real", "/usr/lib/petsc",
          "apt-get install petsc-dev"]),
        (_petsc4py_for_another_numpy, "petsc4py was built against another numpy",
         ["pip install -c constraints.txt"]),
    ],
    ids=["not-found", "numpy-mismatch"],
)
def test_petsc4py_that_does_not_import_says_how_to_fix_it(monkeypatch, failing, start, advice):
    monkeypatch.delitem(sys.modules, "petsc4py.PETSc", raising=False)
    monkeypatch.delenv("PETSC_DIR", raising=False)
    failing(monkeypatch)
    with pytest.raises(ImportError) as failed:
        petsc.Solver(qvt.Network(4, 2))
    message = str(failed.value)
    assert message.startswith(start)
    for text in advice:
        assert text in message
    # chained from the original failure, for whoever needs its traceback
    assert isinstance(failed.value.__cause__, (ImportError, ValueError))


def symmetric_K(net, rng):
    """K the same both ways along every link of a grid network."""
    u = rng.uniform(0.5, 2.0, net.n_global)
    mine = u[net.first_cell + np.arange(net.n_cells)][:, None]
    return np.where(net.indices >= 0, mine * u[np.where(net.indices >= 0, net.indices, 0)], 0.0)


@pytest.mark.parametrize("size", RANKS)
@pytest.mark.parametrize("shape", SHAPES)
def test_blocks_give_the_rows_of_the_symmetric_system(shape, size):
    pytest.importorskip("scipy", reason="the whole network's rows come from to_scipy(symmetric=True)")
    whole, flow, blocks = whole_and_blocks(shape, size)
    whole.K = symmetric_K(whole, np.random.default_rng(2))
    whole.assemble(0.7, flow)
    rows = []
    for block, block_flow in blocks:
        block.K = whole.K[block.first_cell:block.first_cell + block.n_cells]
        block.assemble(0.7, block_flow)
        rows.append(petsc._rows(block, symmetric=True))
    indptr, columns, values = petsc._rows(whole, symmetric=True)
    bits = lambda a: np.ascontiguousarray(a).view(np.uint64)  # noqa: E731
    assert (np.concatenate([r[1] for r in rows]) == columns).all()
    assert (bits(np.concatenate([r[2] for r in rows])) == bits(values)).all()

    from scipy.sparse import csr_matrix

    S = csr_matrix((values, columns, indptr), shape=(whole.n_cells,) * 2).toarray()
    M, _ = whole.to_scipy()
    fixed = np.asarray(whole.fixed)
    # Free rows: diag(diagonal) (I + A), exactly -K off the diagonal; fixed rows: the
    # identity. Between free cells S is symmetric to the bit, as K is.
    assert np.allclose(S[~fixed], whole.diagonal[~fixed, None] * M.toarray()[~fixed], rtol=1e-14, atol=0)
    assert (S[fixed] == np.eye(whole.n_cells)[fixed]).all()
    free = S[np.ix_(~fixed, ~fixed)]
    assert (free == free.T).all()


def test_symmetric_rows_of_self_links_and_repeated_neighbours():
    net = qvt.Network(3, 3)
    net.indices = [[0, 1, 1], [0, 2, -1], [1, -1, 7]]  # a self link, a neighbour twice
    net.K = [[0.5, 1.0, 2.0], [3.0, 1.0, 0.0], [1.0, 0.0, 9.0]]
    net.C = 1.0
    net.assemble(2.0)
    indptr, columns, values = petsc._rows(net, symmetric=True)
    assert indptr.tolist() == [0, 2, 5, 7]
    assert columns.tolist() == [0, 1, 0, 1, 2, 1, 2]
    # Row 0: diagonal 0.5 + 1 + 2 + C/dt, less the self link's 0.5; -(1 + 2) to cell 1.
    assert values.tolist() == [4.0 - 0.5, -3.0, -3.0, 4.5, -1.0, -1.0, 1.5]
