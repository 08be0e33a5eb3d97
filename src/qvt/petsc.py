"""One network over many MPI processes: each rank assembles its own block of rows
with ``qvt`` and PETSc solves the distributed step.

A block network (``qvt.Network(n, links, first_cell=start, n_global=N)``) holds rows
``start .. start + n - 1`` of a global network of ``N`` cells; its neighbour indices
are global cell numbers. Rank r holds the r-th block, in rank order, so the blocks of
the ranks together are the whole network and no rank ever holds another's rows::

    from mpi4py import MPI
    import qvt
    from qvt import petsc

    comm = MPI.COMM_WORLD
    net = petsc.grid_block((400, 400), comm.rank, comm.size)
    ...                                  # K, C, x, fixed of this rank's rows
    solver = petsc.Solver(net, comm)
    for dt in steps:
        net.assemble(dt, flow)           # the rows of this rank, as qvt assembles them
        result = solver.solve()          # net.x: this rank's part of the new step

petsc4py and mpi4py are imported when first needed, so ``import qvt.petsc`` works
without them. petsc4py is started with ``sys.argv``: PETSc's own options on the
command line (``-ksp_type cg -pc_type gamg -ksp_monitor ...``) reach every solver,
after the defaults given here.

Default: CG on the symmetric system, preconditioned by step length. A row of I + A
is row i of the backward-Euler system divided by its diagonal ``mySum_i = sum K +
C/dt``, so I + A = W^-1 S with W = diag(mySum) and S = W (I + A): the rows in flow
units, symmetric positive definite for symmetric K (S = D + L, L the weighted graph
Laplacian). The row scaling differs from row to row, so I + A itself is not
symmetric; that is why CG and GAMG failed on it for strongly heterogeneous fields.
The solver builds S instead, from K and ``net.diagonal``, with the fixed cells'
rows made identity rows and their columns moved to the right-hand side so that it
stays symmetric, and runs CG on it:

* short steps (the median free cell's C/dt at least ``STORAGE_SHARE`` = 1 % of its
  diagonal): block Jacobi with ILU(0) per rank. The storage term bounds the
  condition number by about 1 / share, so the iterations stay bounded by the step
  length whatever the grid, and there is nothing to set up;
* long steps and steady states: GAMG (smoothed-aggregation multigrid), whose
  iterations stay nearly constant with the step length and the grid's size, where
  block Jacobi's grow with the grid's width (thousands at 1000 x 1000).

Equal steps reuse the matrix and the multigrid setup. ``system="scaled"`` keeps the
former GMRES with block Jacobi on I + A. bench/petsc_rows.py --compare measures
them side by side; the README has the figures.
"""

from __future__ import annotations

import glob
import hashlib
import importlib
import os
import re
import sys
import time
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np

__all__ = ["block_range", "grid_block", "Solver", "StepResult", "solve_step",
           "gather_x", "network_bytes", "peak_rss_bytes"]

# The system a solver hands to PETSc: "symmetric", S = diag(diagonal) (I + A) in flow
# units with the fixed cells' columns moved to the right-hand side; or "scaled", the
# row-scaled I + A as assembled.
DEFAULT_SYSTEM = "symmetric"
SYSTEMS = ("symmetric", "scaled")
# Defaults of every solver, by system; the options database (the command line)
# overrides them. On S the preconditioner is chosen per step (see STORAGE_SHARE).
DEFAULT_KSP_TYPE = {"symmetric": "cg", "scaled": "gmres"}
DEFAULT_PC_TYPE = {"symmetric": None, "scaled": "bjacobi"}
# On S: block Jacobi with ILU(0) for a step whose storage term C/dt is, in the median
# free cell, at least this share of the diagonal; GAMG for longer steps and steady
# states. The share bounds the condition number (about 1 / share), and so the
# iterations block Jacobi needs, whatever the grid's size; below it they grow with the
# step, above it GAMG's setup costs more than the iterations it saves.
STORAGE_SHARE = 0.01
SHORT_STEP_PC, LONG_STEP_PC = "bjacobi", "gamg"


def _installed_petsc_dirs() -> list[str]:
    """Debian's PETSc builds of real numbers, the newest version last."""
    found = glob.glob("/usr/lib/petscdir/petsc*/*-real")
    return sorted(found, key=lambda d: [int(n) for n in re.findall(r"\d+", d)])


def _no_petsc4py(exc: ImportError) -> str:
    found = _installed_petsc_dirs()
    example = found[-1] if found else "/usr/lib/petscdir/petsc3.18/x86_64-linux-gnu-real"
    given = os.environ.get("PETSC_DIR")
    now = (f"PETSC_DIR is {given!r}, which holds no petsc4py; " if given else "")
    return (f"qvt.petsc needs petsc4py, which this Python cannot import ({exc}). "
            "Debian's python3-petsc4py looks for itself in the PETSc that PETSC_DIR "
            "names, or else under /usr/lib/petsc, a link only the PETSc -dev package "
            f"makes. {now}Start Python with PETSC_DIR set to the installed PETSc, the "
            f"newest /usr/lib/petscdir/petsc*/*-real (PETSC_DIR={example}), or "
            "install the -dev package that makes /usr/lib/petsc (apt-get install "
            "petsc-dev). Elsewhere install petsc4py together with PETSc (see the "
            "README, Scaling out).")


def _petsc() -> Any:
    # petsc4py reads the command line only if started before its first import.
    # Imported by name: petsc4py is optional and has no type information.
    if "petsc4py.PETSc" not in sys.modules:
        try:
            petsc4py = importlib.import_module("petsc4py")
        except ImportError as exc:
            # Debian's package is found only through PETSC_DIR or the -dev link:
            # without them the bare "No module named" says nothing of that.
            raise ImportError(_no_petsc4py(exc), name="petsc4py") from exc
        petsc4py.init(sys.argv)
        try:
            return importlib.import_module("petsc4py.PETSc")
        except ValueError as exc:
            if "numpy.dtype size changed" not in str(exc):
                raise
            import numpy

            raise ImportError(
                f"petsc4py was built against another numpy than this one "
                f"({numpy.__version__}, from {os.path.dirname(numpy.__file__)}): "
                "install with the system's numpy kept (pip install -c "
                "constraints.txt, see the README, Scaling out)",
                name="petsc4py.PETSc") from exc
    return importlib.import_module("petsc4py.PETSc")


def _comm(comm: Any) -> Any:
    """A PETSc communicator from an mpi4py one, a PETSc one or None (the world)."""
    PETSc = _petsc()
    if comm is None:
        return PETSc.COMM_WORLD
    if isinstance(comm, PETSc.Comm):
        return comm
    return PETSc.Comm(comm)


# --------------------------------------------------------------------------
# Blocks of rows
# --------------------------------------------------------------------------
def block_range(n_global: int, rank: int, size: int) -> tuple[int, int]:
    """Rows ``start, stop`` of rank ``rank`` of ``size``: contiguous blocks in rank
    order whose lengths differ by at most one, the longer ones first."""
    if size < 1 or not 0 <= rank < size:
        raise ValueError(f"rank {rank} of {size} ranks")
    if n_global < 0:
        raise ValueError("n_global must not be negative")
    base, extra = divmod(n_global, size)
    start = rank * base + min(rank, extra)
    return start, start + base + (1 if rank < extra else 0)


def grid_block(shape: Sequence[int], rank: int, size: int) -> Any:
    """Rank ``rank``'s block of ``qvt.grid(shape)``: the same rows, cell numbering
    and slot order, built for those rows alone. K, C and x are zero."""
    import qvt

    shape = tuple(int(s) for s in shape)
    if len(shape) not in (2, 3) or min(shape) < 1:
        raise ValueError(f"need a 2-D or 3-D shape of positive sizes, got {shape}")
    n_global = int(np.prod(shape, dtype=np.int64))
    start, stop = block_range(n_global, rank, size)
    net = qvt.Network(stop - start, 2 * len(shape), first_cell=start,
                      n_global=n_global)
    if stop == start:
        return net
    cells = np.arange(start, stop, dtype=np.int64)
    coords = np.unravel_index(cells, shape)
    strides = [int(np.prod(shape[a + 1:], dtype=np.int64)) for a in range(len(shape))]
    # Ascending neighbour number: the lower neighbours along the axes from the
    # slowest, then the upper ones back from the fastest. Missing neighbours
    # (edge cells) are left out and the row is closed with -1.
    steps = [(a, -1) for a in range(len(shape))]
    steps += [(a, +1) for a in reversed(range(len(shape)))]
    candidates = np.empty((cells.size, len(steps)), dtype=np.int64)
    for j, (axis, step) in enumerate(steps):
        inside = (coords[axis] + step >= 0) & (coords[axis] + step < shape[axis])
        candidates[:, j] = np.where(inside, cells + step * strides[axis], -1)
    # Move the missing ones to the end of each row, keeping the others' order.
    order = np.argsort(candidates < 0, axis=1, kind="stable")
    net.indices[...] = np.take_along_axis(candidates, order, axis=1)
    return net


def _check_blocks(net: Any, mpicomm: Any) -> None:
    """Every rank raises the same error when the blocks do not tile the network in
    rank order, so that no rank waits for another in PETSc."""
    layout = mpicomm.allgather((int(net.first_cell), int(net.n_cells),
                                int(net.n_global)))
    expected = 0
    for rank, (first, count, total) in enumerate(layout):
        if total != layout[0][2]:
            raise ValueError(f"rank {rank} holds a block of a network of {total} "
                             f"cells, rank 0 one of {layout[0][2]}")
        if first != expected:
            raise ValueError(f"rank {rank}'s block starts at cell {first}, expected "
                             f"{expected}: blocks must be contiguous in rank order")
        expected += count
    if expected != layout[0][2]:
        raise ValueError(f"the blocks hold {expected} cells of a network of "
                         f"{layout[0][2]}")


# --------------------------------------------------------------------------
# The solve
# --------------------------------------------------------------------------
@dataclass(frozen=True)
class StepResult:
    """How one distributed solve went."""

    iterations: int
    residual_norm: float   # PETSc's residual norm at the end (its norm type)
    initial_norm: float    # 2-norm of the step's residual at its start, in the
                           # solver's system: rhs - S x (flow units), or b - (I + A) x
    reason: str            # PETSc's converged reason, e.g. "CONVERGED_RTOL"
    converged: bool


_REASONS: dict[int, str] = {}


def _reason_name(PETSc: Any, code: int) -> str:
    if not _REASONS:
        for name, value in vars(PETSc.KSP.ConvergedReason).items():
            if name.isupper() and name != "ITERATING":
                _REASONS.setdefault(int(value), name)
    return _REASONS.get(int(code), str(code))


def _rows(net: Any, symmetric: bool) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """This block's rows of S (``symmetric``) or of I + A in CSR form, as
    ``net.csr()`` gives them: int64 row pointers and global columns, float64 values,
    each row sorted by column with repeated columns merged, fixed rows the identity.

    A row of S is diagonal_i at its own column and -K over its links; a link of a cell
    to itself takes its K off the diagonal, as the swept row adds -K/diagonal to 1.
    Columns of fixed cells are kept here: the solver moves them to the right. Both
    are taken under the network's lock."""
    return net._flow_rows() if symmetric else net.csr()


class Solver:
    """Solves the assembled step of a block network with a PETSc KSP.

    Every rank of ``comm`` makes one, for its own block; ``solve()`` is collective.
    Each solve reads the rows as ``net.assemble`` left them into an MPIAIJ matrix,
    solves M d = r for the change d from the current x, with r the step's residual
    at x, and adds d to ``net.x`` in place (never at fixed cells, which keep their
    bits). Solving for the change makes ``rtol`` relative to the step's own residual
    rather than to the size of x: a model whose values are large beside their change
    per step still gets the change to ``rtol``.

    ``system="symmetric"`` (the default) solves in flow units: M = S, the rows
    diag(diagonal) (I + A) built from K and ``net.diagonal``, with the columns of
    fixed cells moved to the right-hand side so that S is symmetric wherever K is;
    ``system="scaled"`` solves I + A (``net.csr()``) and ``net.b`` as assembled.

    With the symmetric system, a step whose matrix and fixed values are those of
    the step before (equal steps of one length) reuses the matrix and the
    preconditioner (``reuses`` counts them): only the first of them pays for the
    multigrid setup.

    ``ksp_type``/``pc_type`` replace the defaults; PETSc options (``-ksp_type``,
    ``-pc_type``, ``-ksp_rtol``, ... after ``options_prefix``) override both.
    """

    def __init__(self, net: Any, comm: Any = None, *, rtol: float = 1e-12,
                 atol: float = 1e-50, max_it: int = 10_000,
                 ksp_type: str | None = None, pc_type: str | None = None,
                 options_prefix: str | None = None, system: str | None = None) -> None:
        system = system or DEFAULT_SYSTEM
        if system not in SYSTEMS:
            raise ValueError(f"system must be one of {', '.join(map(repr, SYSTEMS))}, got {system!r}")
        PETSc = _petsc()
        self._PETSc = PETSc
        self.net = net
        self.system = system
        self.comm = _comm(comm)
        _check_blocks(net, self.comm.tompi4py())
        n, n_global = int(net.n_cells), int(net.n_global)
        limit = int(np.iinfo(PETSc.IntType).max)
        if n_global > limit:
            raise OverflowError(
                f"{n_global} cells exceed this PETSc's {np.dtype(PETSc.IntType).itemsize * 8}"
                f"-bit indices (at most {limit}); use a PETSc built with 64-bit indices")
        self._sizes = ((n, n_global), (n, n_global))
        self.mat: Any = None
        # The network's own memory: b is read and x updated there, with no copy.
        self._b = PETSc.Vec().createWithArray(net.b, size=(n, n_global), comm=self.comm)
        self._x = PETSc.Vec().createWithArray(net.x, size=(n, n_global), comm=self.comm)
        self._r = self._b.duplicate()
        self._d = self._b.duplicate()
        # The symmetric system's right-hand side, and what the fixed cells' columns
        # contributed to it when the matrix was made: rhs_S = diagonal * b - coupling.
        self._rhs = self._b.duplicate()
        self._coupling = np.zeros(n)
        self._made_from: bytes | None = None
        self.reuses = 0

        ksp = PETSc.KSP().create(self.comm)
        if options_prefix:
            ksp.setOptionsPrefix(options_prefix)
        given = PETSc.Options(ksp.getOptionsPrefix() or "")
        ksp.setType(ksp_type or DEFAULT_KSP_TYPE[system])
        chosen = pc_type or DEFAULT_PC_TYPE[system]
        # None: chosen at each solve from the step length, unless the command line
        # names one.
        self._pc_by_step = chosen is None and not given.hasName("pc_type")
        ksp.getPC().setType(chosen or LONG_STEP_PC)
        ksp.setTolerances(rtol=rtol, atol=atol, max_it=max_it)
        ksp.setFromOptions()
        if ksp.getType() == "cg" and not given.hasName("ksp_norm_type"):
            # rtol on the residual itself (flow units), not on the preconditioned
            # one, whose size depends on the preconditioner.
            ksp.setNormType(PETSc.KSP.NormType.UNPRECONDITIONED)
        self.ksp = ksp
        # Time this rank spent in its solves: making the matrix, and in the KSP.
        self.seconds = {"matrix": 0.0, "ksp": 0.0}

    def _matrix(self, indptr: np.ndarray, columns: np.ndarray, values: np.ndarray) -> Any:
        PETSc = self._PETSc
        limit = np.iinfo(PETSc.IntType).max
        if indptr[-1] > limit:
            raise OverflowError(
                f"{int(indptr[-1])} nonzeros on one rank exceed this PETSc's indices; "
                "use more ranks or a PETSc built with 64-bit indices")
        csr = (indptr.astype(PETSc.IntType), columns.astype(PETSc.IntType),
               np.ascontiguousarray(values, dtype=np.float64))
        mat = PETSc.Mat().createAIJ(size=self._sizes, csr=csr, comm=self.comm)
        mat.assemble()
        return mat

    def _digest(self) -> bytes:
        """A digest of everything S and the fixed cells' terms of the right-hand side
        are made from: links, K, diagonal, fixed cells and their values."""
        net = self.net
        fixed = np.asarray(net.fixed, dtype=bool)
        h = hashlib.blake2b(digest_size=20)
        for a in (net.indices, net.K, net.diagonal, fixed, np.asarray(net.x)[fixed]):
            h.update(np.ascontiguousarray(a).data)
        return h.digest()

    def _short_step(self) -> bool:
        """Whether the median free cell's C/dt is at least STORAGE_SHARE of its
        diagonal; the same answer on every rank (the median of the ranks' medians)."""
        net = self.net
        free = ~np.asarray(net.fixed, dtype=bool)
        diagonal = np.asarray(net.diagonal)[free]
        # The diagonal is sum K + C/dt; what is left after the links is the storage.
        used = np.cumprod(np.asarray(net.indices) != -1, axis=1).astype(bool)
        storage = diagonal - np.where(used, np.asarray(net.K), 0.0).sum(axis=1)[free]
        share = float(np.median(storage / diagonal)) if diagonal.size else np.nan
        shares = [v for v in self.comm.tompi4py().allgather(share) if v == v]
        return bool(shares) and float(np.median(shares)) >= STORAGE_SHARE

    def _operators_symmetric(self) -> None:
        net = self.net
        if self._pc_by_step:
            want = SHORT_STEP_PC if self._short_step() else LONG_STEP_PC
            pc = self.ksp.getPC()
            if pc.getType() != want:
                pc.setType(want)
                pc.setFromOptions()
                self._made_from = None  # the new preconditioner is set up from scratch
        digest = self._digest()
        rhs = self._rhs.getArray()
        # In flow units: diagonal * b is H0 C/dt + flow at a free cell, x at a fixed one.
        np.multiply(net.diagonal, net.b, out=rhs)
        same = self._made_from == digest
        if bool(self.comm.tompi4py().allreduce(same, op=_mpi_land())):
            rhs -= self._coupling
            self.reuses += 1
            return
        fixed = np.asarray(net.fixed, dtype=bool)
        if self.mat is not None:
            self.mat.destroy()
        self.mat = self._matrix(*_rows(net, symmetric=True))
        before = rhs.copy()
        rows = (np.nonzero(fixed)[0] + int(net.first_cell)).astype(self._PETSc.IntType)
        # Zeroing the fixed cells' rows and columns (a unit diagonal) keeps S symmetric;
        # the columns' products with the fixed values move into the right-hand side.
        self.mat.zeroRowsColumns(rows, diag=1.0, x=self._x, b=self._rhs)
        self._coupling = before - rhs
        self._made_from = digest
        self.ksp.setOperators(self.mat)

    def solve(self) -> StepResult:
        """Solves the step as assembled now; ``net.x`` holds the result after."""
        PETSc = self._PETSc
        t0 = time.perf_counter()
        if self.system == "symmetric":
            self._operators_symmetric()
            rhs = self._rhs
        else:
            # Values (and the step length in them) change from step to step, so the
            # matrix is made anew; the KSP and its options stay.
            if self.mat is not None:
                self.mat.destroy()
            self.mat = self._matrix(*_rows(self.net, symmetric=False))
            self.ksp.setOperators(self.mat)
            rhs = self._b
        t1 = time.perf_counter()
        self.mat.mult(self._x, self._r)          # r = rhs - M x
        self._r.aypx(-1.0, rhs)
        initial = self._r.norm()
        self._d.set(0.0)
        self.ksp.solve(self._r, self._d)
        free = ~np.asarray(self.net.fixed, dtype=bool)
        x, d = self._x.getArray(), self._d.getArray(readonly=True)
        x[free] += d[free]
        self.seconds["matrix"] += t1 - t0
        self.seconds["ksp"] += time.perf_counter() - t1
        reason = self.ksp.getConvergedReason()
        return StepResult(iterations=int(self.ksp.getIterationNumber()),
                          residual_norm=float(self.ksp.getResidualNorm()),
                          initial_norm=float(initial),
                          reason=_reason_name(PETSc, reason),
                          converged=reason > 0)

    @property
    def ksp_type(self) -> str:
        return str(self.ksp.getType())

    @property
    def pc_type(self) -> str:
        return str(self.ksp.getPC().getType())

    def matrix_info(self) -> dict[str, float]:
        """PETSc's information about this rank's part of the last matrix."""
        if self.mat is None:
            return {}
        info: dict[str, float] = self.mat.getInfo(self._PETSc.Mat.InfoType.LOCAL)
        return info

    def matrix_bytes(self) -> int:
        """Bytes of this rank's rows of the matrix in AIJ storage: a value and a
        column index per nonzero, a row pointer per row (PETSc does not fill in the
        memory field of its matrix information)."""
        info = self.matrix_info()
        if not info:
            return 0
        isize = np.dtype(self._PETSc.IntType).itemsize
        rows = int(self.net.n_cells)
        return int(info["nz_allocated"]) * (8 + isize) + 2 * (rows + 1) * isize

    def destroy(self) -> None:
        for obj in (self.ksp, self.mat, self._b, self._x, self._r, self._d, self._rhs):
            if obj is not None:
                obj.destroy()
        self.mat = None
        self._made_from = None


def _mpi_land() -> Any:
    return importlib.import_module("mpi4py.MPI").LAND


def solve_step(net: Any, comm: Any = None, **options: Any) -> StepResult:
    """One solve of the assembled step with a solver made for it (see ``Solver``
    for the options); for many steps keep a ``Solver``."""
    solver = Solver(net, comm, **options)
    try:
        return solver.solve()
    finally:
        solver.destroy()


# --------------------------------------------------------------------------
# Checks and measurements
# --------------------------------------------------------------------------
def gather_x(net: Any, comm: Any = None, root: int = 0) -> np.ndarray | None:
    """The whole x on rank ``root`` (None elsewhere): for checks and small models,
    since it needs the memory of every rank's block on one."""
    mpicomm = _comm(comm).tompi4py()
    parts = mpicomm.gather(np.array(net.x, copy=True), root=root)
    if parts is None:
        return None
    return np.concatenate(parts)


def network_bytes(net: Any) -> int:
    """Bytes of the network's arrays: x, b, C, fixed per cell; K, A, indices per
    slot."""
    return int(sum(getattr(net, name).nbytes
                   for name in ("x", "b", "C", "fixed", "K", "A", "indices")))


def peak_rss_bytes() -> int:
    """This process's peak resident memory (Linux reports kilobytes, macOS bytes)."""
    import resource  # POSIX only

    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return int(peak) if sys.platform == "darwin" else int(peak) * 1024
