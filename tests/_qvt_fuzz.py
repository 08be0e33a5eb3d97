"""Random use of qvt networks, hostile where it can be: random sizes and arguments,
arrays of every dtype and shape holding NaN, infinities and -0.0, wild indices written
through the views, pickles round-tripped and crafted, instances made by __new__ alone,
link lists and CSR neighbours good and bad (some long enough for the threaded pass),
networks of no cells and of thousands, edits of K, C, fixed and indices between the
calls, and threads that write indices while another solves.

Run by tests/test_qvt_fuzz.py in a process of its own (under the sanitizers in CI):

    python tests/_qvt_fuzz.py --seed 1 --seconds 10 [--cases N] [--case N]

Every call must return or raise one of the exceptions qvt documents, and a call that
raises must leave the network's stored state as it was. An answer reported as
converged must meet its documented bound on a residual that the fuzz computes itself
with numpy from the network's arrays; what from_links and from_csr build is compared
with rows built by numpy. Anything else (another exception, a wrong answer, a crash,
a sanitizer report) is a failure. Each case draws from a generator seeded by the seed
and its case number, so --case N repeats case N alone; --progress FILE keeps the
number of the case running in FILE, which names the case after a crash. Exits 0 when
the budget of time or cases is spent without a failure."""

import argparse
import copy
import faulthandler
import math
import os
import pickle
import sys
import threading
import time
import traceback

import numpy as np

import qvt

try:
    import scipy.sparse  # noqa: F401
    HAVE_SCIPY = True
except ImportError:
    HAVE_SCIPY = False

# What qvt raises for input it refuses; numpy's own refusals of a view write (an
# out-of-range integer, say) are OverflowError.
ALLOWED = (ValueError, TypeError, IndexError, ZeroDivisionError, FloatingPointError,
           RuntimeError, MemoryError, OverflowError)

SPECIAL_FLOATS = [math.nan, -math.nan, math.inf, -math.inf, -0.0, 0.0, 5e-324, 1e308, -1e308, 1.0]
EDGE_INTS = [0, 1, 2, -1, -2, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**32, 2**53 + 1, 2**62,
             2**63 - 1, 2**63, 2**64, -2**63, -2**64, 10**30]
WILD = [-1, -2, -9, 2**31 - 1, -2**31, 2**30, 0, 1]  # int32 values a view can hold
FIELDS = ["x", "b", "C", "K", "A", "indices", "fixed"]
DTYPES = [np.float16, np.float32, np.float64, np.longdouble, np.int8, np.int16, np.int32,
          np.int64, np.uint8, np.uint32, np.uint64, np.bool_, np.complex128, object, "U3"]
# The arrays whose change after assemble() leaves the assembled system behind them.
ASSEMBLED_FROM = ("K", "C", "fixed", "indices")
EPS = np.finfo(np.float64).eps
TINY = 1e-320  # what rounding among subnormal numbers can leave, whatever their scale
# from_links shares its second pass among threads from this many links on.
THREADED_LINKS = 200_000


class Memo:
    """What the fuzz knows of a network's last assemble(): copies of the arrays that it
    read, or None while it has never been assembled."""

    def __init__(self):
        self.last = None

    def note(self, net):
        self.last = {f: getattr(net, f).copy() for f in ASSEMBLED_FROM}

    def fresh(self, net):
        return self.last is not None and all(
            getattr(net, f).tobytes() == self.last[f].tobytes() for f in ASSEMBLED_FROM)


# --- independent arithmetic -------------------------------------------------------

def used_slots(idx):
    """The slots before each row's first -1: the ones a row's links are in."""
    if idx.shape[1] == 0:
        return np.zeros(idx.shape, bool)
    return np.logical_and.accumulate(idx != -1, axis=1)


def whole(net):
    return net.first_cell == 0 and net.n_global == net.n_cells


def flow_residual(idx, K, fixed, diag, b, x):
    """(r, rhs, scale) over the free cells of the symmetric system in flow units:
    r = rhs - S x, with S_ii = diag_i - K of self links, S_ij = -K_ij to free j and
    rhs = diag b + K_ij x_j to fixed j; scale bounds the magnitudes summed in each row,
    for the rounding margin. None when a used slot of a free row names no cell."""
    n = idx.shape[0]
    free = ~fixed
    rows = used_slots(idx) & free[:, None]
    if ((idx < 0) | (idx >= n))[rows].any():
        return None
    nb = np.where(rows, idx, 0)
    pull = np.where(rows, K * x[nb], 0.0)
    held = np.where(rows & fixed[nb], pull, 0.0)
    r = diag * b - diag * x + pull.sum(axis=1)
    rhs = diag * b + held.sum(axis=1)
    scale = np.abs(diag * b) + np.abs(diag * x) + np.abs(pull).sum(axis=1)
    return r[free], rhs[free], scale[free]


def row_residual(idx, A, fixed, b, x):
    """(r, |A| row sums, scale) over the free cells of the row-scaled system the sweeps
    solve: r = b - (I + A) x."""
    n = idx.shape[0]
    free = ~fixed
    rows = used_slots(idx) & free[:, None]
    if ((idx < 0) | (idx >= n))[rows].any():
        return None
    nb = np.where(rows, idx, 0)
    pull = np.where(rows, A * x[nb], 0.0)
    r = b - x - pull.sum(axis=1)
    weight = np.where(rows, np.abs(A), 0.0).sum(axis=1)
    scale = np.abs(b) + np.abs(x) + np.abs(pull).sum(axis=1)
    return r[free], weight[free], scale[free]


def rows_of_links(n, i, j, K):
    """(indices, K, n_links) as from_links documents its rows: each cell's neighbours in
    ascending order, -1 after the last; n_links the largest number of links."""
    a = np.concatenate([i, j])
    b = np.concatenate([j, i])
    k = np.concatenate([K, K])
    order = np.lexsort((b, a))
    a, b, k = a[order], b[order], k[order]
    degree = np.bincount(a, minlength=n)
    L = int(degree.max()) if a.size else 0
    start = np.concatenate([[0], np.cumsum(degree)[:-1]]).astype(np.int64)
    pos = np.arange(a.size) - start[a]
    idx = np.full((n, L), -1, np.int32)
    KK = np.zeros((n, L))
    idx[a, pos] = b
    KK[a, pos] = k
    return idx, KK, L


def first_refused_link(n, i, j, K):
    """The position of the first link from_links must refuse, or None."""
    outside = (i < 0) | (i >= n) | (j < 0) | (j >= n)
    bad = outside | (i == j) | ~((K >= 0.0) & (K < math.inf))
    usable = np.flatnonzero(~(outside | (i == j)))
    key = np.minimum(i, j)[usable] * max(n, 1) + np.maximum(i, j)[usable]
    _, first = np.unique(key, return_index=True)
    repeat = np.ones(usable.size, bool)
    repeat[first] = False
    bad[usable[repeat]] = True
    return int(np.argmax(bad)) if bad.any() else None


class Fuzz:
    def __init__(self, seed):
        self.seed = seed
        self.rng = np.random.default_rng(seed)
        self.counts = {}

    def chance(self, p):
        return self.rng.random() < p

    def pick(self, seq):
        return seq[int(self.rng.integers(len(seq)))]

    # --- values ---------------------------------------------------------------

    def floats(self, shape):
        v = self.rng.uniform(-2.0, 2.0, size=shape)
        if self.chance(0.5):
            mask = self.rng.random(shape) < 0.1
            v[mask] = self.rng.choice(SPECIAL_FLOATS, size=int(mask.sum()))
        return v

    def indices(self, n, L, total=None):
        total = n if total is None else total
        idx = self.rng.integers(-3, total + 3, size=(n, L))
        for i in range(n):
            used = int(self.rng.integers(0, L + 1))
            idx[i, :used] = self.rng.integers(0, max(total, 1), size=used) if total else -1
            if used < L:
                idx[i, used] = -1
        if self.chance(0.2) and idx.size:
            idx.flat[int(self.rng.integers(idx.size))] = self.pick(WILD + [total, total + 1])
        return idx

    def scalar(self):
        kind = int(self.rng.integers(8))
        if kind == 0:
            return self.pick(SPECIAL_FLOATS)
        if kind == 1:
            return self.pick(EDGE_INTS)
        if kind == 2:
            return self.pick(["1.0", None, 1j, [1.0], b"x", object()])
        if kind == 3:
            return self.pick(DTYPES[:12])(self.pick([0, 1, 7]))
        if kind == 4:
            return np.longdouble(1) + np.longdouble(2) ** -60
        return float(self.rng.uniform(-3.0, 3.0))

    def array_for(self, net, field):
        shape = (net.n_cells, net.n_links) if field in ("K", "A", "indices") else (net.n_cells,)
        roll = self.rng.random()
        if roll < 0.1:
            shape = tuple(s + int(self.rng.integers(-1, 2)) for s in shape)  # maybe wrong
        elif roll < 0.15:
            shape = shape[::-1]
        elif roll < 0.2:
            return self.scalar()
        if any(s < 0 for s in shape):
            shape = (0,)
        if field == "indices":
            base = self.indices(shape[0], shape[1] if len(shape) > 1 else 1, net.n_global)
            base = base.reshape(shape) if base.size == int(np.prod(shape)) else np.zeros(shape, int)
        elif field == "fixed":
            base = self.rng.random(shape) < 0.2
        else:
            base = self.floats(shape)
        dtype = self.pick(DTYPES) if self.chance(0.3) else None
        if dtype is None:
            return base
        with np.errstate(all="ignore"):
            try:
                if dtype == "U3" or dtype is object:
                    return base.astype(dtype)
                if np.issubdtype(dtype, np.integer):
                    return np.nan_to_num(np.asarray(base, float), nan=0, posinf=0, neginf=0).astype(dtype)
                return base.astype(dtype)
            except (ValueError, OverflowError):
                return base

    def zones(self, n):
        roll = self.rng.random()
        if roll < 0.55:
            return self.rng.integers(0, self.pick([1, 2, 5, 40]), size=n).astype(self.pick([np.int64, np.int32, np.uint8]))
        if roll < 0.7:  # ids too wide for a lookup table
            return self.rng.choice(np.array([-2**62, -7, 0, 3, 2**40, 2**63 - 1]), size=n)
        if roll < 0.75:
            return np.arange(n, dtype=np.int64)  # beyond 2048 zones on the larger networks
        if roll < 0.8:
            return np.zeros(n, np.int64)
        return self.pick([np.zeros(max(n - 1, 0), np.int64), np.zeros(n + 1, np.int64), np.zeros(n),
                          np.zeros((n, 1), np.int64), list(range(n)), np.full(n, 2**64 - 1, np.uint64),
                          np.zeros(n, bool), "0", 3, None])

    # --- networks -------------------------------------------------------------

    def network(self):
        """(network, memo): a small hostile one, a small symmetric one or, now and then,
        one with enough free cells for a multigrid hierarchy."""
        roll = self.rng.random()
        if roll < 0.45:
            net = self.hostile_network()
        elif roll < 0.85:
            net = self.symmetric(int(self.rng.integers(0, 40)))
        elif roll < 0.93:
            net = self.symmetric(int(self.rng.integers(400, 3000)), reach=self.pick([3, 8, 40]))
        else:
            side = int(self.rng.integers(21, 50))
            net = qvt.grid((side, side))
            used = used_slots(net.indices)
            net.K[used] = 1.0 if self.chance(0.5) else 10.0 ** self.rng.uniform(-3, 3, int(used.sum()))
            self.fill_cells(net)
        memo = Memo()
        if self.chance(0.7):
            self.checked(net, "assemble", self.sane_assemble(net), after=lambda _: memo.note(net))
        return net, memo

    def hostile_network(self):
        n = int(self.rng.integers(0, 40))
        L = int(self.rng.integers(0, 7))
        if self.chance(0.15):
            first = int(self.rng.integers(0, 5))
            net = qvt.Network(n, L, first_cell=first, n_global=first + n + int(self.rng.integers(0, 5)))
        else:
            net = qvt.Network(n, L)
        net.indices = self.indices(n, L, net.n_global)
        net.K = np.abs(self.floats((n, L))) if self.chance(0.7) else self.floats((n, L))
        net.C = np.abs(self.rng.uniform(0.0, 2.0, n)) if self.chance(0.7) else self.floats(n)
        net.x = self.floats(n)
        net.fixed = self.rng.random(n) < 0.15
        return net

    def links(self, n, reach=None):
        """Distinct pairs i < j of n cells: near ones within reach, or any."""
        if n < 2:
            return np.zeros(0, np.int64), np.zeros(0, np.int64)
        if reach is None:
            m = int(self.rng.integers(0, 3 * n))
            i, j = self.rng.integers(0, n, m), self.rng.integers(0, n, m)
        else:
            i = np.repeat(np.arange(n), 3)
            j = i + self.rng.integers(1, reach + 1, i.size)
        keep = (i != j) & (np.maximum(i, j) < n)
        key = np.unique(np.minimum(i, j)[keep] * n + np.maximum(i, j)[keep])
        return key // n, key % n

    def symmetric(self, n, reach=None):
        """Every link in both rows with the same K, in random row order, maybe with a
        self link, slots to spare and junk after a row's -1."""
        i, j = self.links(n, reach)
        k = self.rng.uniform(0.0, 2.0, i.size) if self.chance(0.8) else 10.0 ** self.rng.uniform(-6, 6, i.size)
        a, b, kk = np.concatenate([i, j]), np.concatenate([j, i]), np.concatenate([k, k])
        if n and self.chance(0.2):
            s = self.rng.integers(0, n, 2)
            a, b, kk = np.concatenate([a, s]), np.concatenate([b, s]), np.concatenate([kk, self.rng.uniform(0, 1, 2)])
        order = np.lexsort((self.rng.random(a.size), a)) if self.chance(0.5) else np.lexsort((b, a))
        a, b, kk = a[order], b[order], kk[order]
        degree = np.bincount(a, minlength=n)
        L = (int(degree.max()) if a.size else 0) + int(self.rng.integers(0, 3))
        L = min(L, 32767)
        pos = np.arange(a.size) - np.concatenate([[0], np.cumsum(degree)[:-1]]).astype(np.int64)[a] if a.size else a
        idx = np.full((n, L), -1, np.int64)
        K = np.zeros((n, L))
        if self.chance(0.3) and idx.size:  # ignored: after each row's first -1
            idx[:] = self.rng.integers(-3, n + 3, idx.shape)
            K[:] = self.floats(K.shape)
            idx[np.arange(n)[degree < L], degree[degree < L]] = -1
        idx[a, pos] = b
        K[a, pos] = kk
        net = qvt.Network(n, L)
        net.indices = idx
        net.K = K
        self.fill_cells(net)
        return net

    def fill_cells(self, net):
        n = net.n_cells
        roll = self.rng.random()
        net.C = 0.0 if roll < 0.3 else self.rng.uniform(0.0, 2.0, n) * (self.rng.random(n) < 0.8 if roll < 0.5 else 1)
        net.fixed = self.rng.random(n) < self.pick([0.0, 0.02, 0.1, 0.5, 1.0])
        net.x = self.rng.uniform(-5.0, 5.0, n) if self.chance(0.7) else self.floats(n)

    def sane_assemble(self, net):
        dt = self.pick([1.0, 0.1, 3.0, 1e6])
        flow = self.rng.uniform(-1.0, 1.0, net.n_cells) if self.chance(0.7) else 0.0
        H0 = None if self.chance(0.7) else self.rng.uniform(-5.0, 5.0, net.n_cells)
        return lambda: net.assemble(dt, flow, H0)

    def grid(self):
        side = int(self.rng.integers(8, 24))
        net = qvt.grid((side, side))
        net.K[net.indices >= 0] = self.rng.uniform(0.1, 2.0, int((net.indices >= 0).sum()))
        net.C = self.rng.uniform(0.01, 1.0, net.n_cells)
        net.fixed[:side] = True
        net.x = self.rng.uniform(-1.0, 1.0, net.n_cells)
        net.assemble(float(self.rng.uniform(0.1, 10.0)), flow=self.rng.uniform(-1, 1, net.n_cells))
        return net

    # --- single calls ---------------------------------------------------------

    def call(self, net, memo=None):
        """One random call: (name, thunk, check of what it returned or None). memo is
        None for a network whose history the fuzz does not know."""
        r = int(self.rng.integers(22))
        if r == 0:
            field = self.pick(FIELDS)
            value = self.array_for(net, field)
            return "assign " + field, lambda: setattr(net, field, value), None
        note = None if memo is None else (lambda _: memo.note(net))
        if r == 1:
            dt = self.scalar() if self.chance(0.3) else float(self.rng.uniform(0.0, 5.0))
            flow = self.scalar() if self.chance(0.5) else self.array_for(net, "x")
            H0 = None if self.chance(0.5) else (self.scalar() if self.chance(0.3) else self.array_for(net, "x"))
            return "assemble", lambda: net.assemble(dt, flow, H0), note
        if r == 2:
            return "assemble", self.sane_assemble(net), note
        if r == 3:
            return "sweep", net.sweep, None
        if r == 4:
            return self.solve(net, memo)
        if r == 5:
            return "csr", net.csr, None
        if r == 6 and HAVE_SCIPY:
            symmetric = self.pick([False, True, True, True, 1, None])
            check = None if memo is None or symmetric is not True else lambda out: self.check_to_scipy(net, memo, out)
            return "to_scipy", lambda: net.to_scipy(symmetric), check
        if r == 7:
            return "reads", lambda: (repr(net), net.diagonal.sum(), net.n_global), None
        if r in (8, 9, 10):
            return self.solve_cg(net, memo)
        if r == 11:
            check = None if memo is None else lambda out: self.check_residual(net, memo, out)
            return "residual", net.residual, check
        if r == 12:
            return "multigrid_info", net.multigrid_info, self.check_info
        if r == 13:
            check = None if memo is None else lambda out: self.check_link_flows(net, memo, out)
            return "link_flows", net.link_flows, check
        if r == 14:
            zones = None if self.chance(0.3) else self.zones(net.n_cells)
            by_name = self.chance(0.5)
            return "budget", lambda: net.budget(zones=zones) if by_name else net.budget(zones), \
                lambda out: self.check_budget(out, zones)
        if r in (15, 16, 17):
            return "edit", lambda: self.edit(net), None
        return "view write", lambda: self.view_write(net), None

    def solve(self, net, memo):
        tol = self.scalar() if self.chance(0.2) else float(self.rng.choice([0.0, 1e-12, 1e-6, 1e-3]))
        sweeps = self.pick([1, 5, 50, 0, -1, 2.5, None, 2**63]) if self.chance(0.2) else int(self.rng.integers(1, 60))
        omega = self.scalar() if self.chance(0.2) else float(self.rng.choice([1.0, 1.5, 0.7]))

        def run():
            x0, fixed0 = net.x.copy(), net.fixed.copy()
            return net.solve(tol, sweeps, omega), fixed0, x0
        return "solve", run, lambda out: self.check_solve(net, memo, out, tol, omega)

    def solve_cg(self, net, memo):
        if self.chance(0.15):
            rtol, atol = self.scalar(), self.scalar()
            maxiter = self.pick([0, -1, 2**63, 2.0, None, 3])
            pre = self.pick(["amg", "AMG", "", None, 1, b"amg", "jacobi"])
        else:
            rtol = self.pick([1e-8, 1e-10, 1e-6, 1e-3, 0.0, 1e-14])
            atol = self.pick([0.0, 0.0, 1e-12, 1e-6])
            maxiter = self.pick([500, 100, 20, 1, 0])
            pre = self.pick(["amg", "amg", "jacobi", None])

        def run():
            x0, fixed0 = net.x.copy(), net.fixed.copy()
            return net.solve_cg(rtol, atol, maxiter, pre), x0, fixed0
        return "solve_cg", run, lambda out: self.check_cg(net, memo, out, rtol, atol)

    def edit(self, net):
        """A change between calls that keeps a symmetric network symmetric, or not,
        through the views or by whole assignment."""
        n, L = net.n_cells, net.n_links
        kind = int(self.rng.integers(7))
        if kind == 0:
            f = self.pick([0.1, 10.0, 0.5, 0.0])
            if self.chance(0.5):
                view = net.K
                view *= f
            else:
                net.K = net.K * f
        elif kind == 1 and n and L:  # one link, both ways
            idx = net.indices
            rows, slots = np.nonzero(used_slots(idx) & (idx >= 0) & (idx < n))
            if rows.size:
                p = int(self.rng.integers(rows.size))
                i, j = int(rows[p]), int(idx[rows[p], slots[p]])
                k = self.pick([0.0, float(self.rng.uniform(0, 3)), -1.0, math.nan])
                back = np.flatnonzero(used_slots(idx[j:j + 1])[0] & (idx[j] == i))
                net.K[i, slots[p]] = k
                if back.size and self.chance(0.9):
                    net.K[j, back[0]] = k
        elif kind == 2 and n:
            if self.chance(0.5):
                net.C[int(self.rng.integers(n))] = self.pick([0.0, 1.0, 1e-3, -1.0])
            else:
                net.C = self.rng.uniform(0.0, 1.0, n)
        elif kind == 3 and n:
            if self.chance(0.5):
                c = int(self.rng.integers(n))
                net.fixed[c] = not net.fixed[c]
            else:
                net.fixed = self.rng.random(n) < 0.1
        elif kind == 4 and n and L:  # another symmetric layout of the same size
            i, j = self.links(n)
            degree = np.bincount(np.concatenate([i, j]), minlength=n)
            ok = np.ones(i.size, bool)
            for p in np.flatnonzero((degree[i] > L) | (degree[j] > L)):  # drop links until the rows fit
                if degree[i[p]] > L or degree[j[p]] > L:
                    ok[p] = False
                    degree[i[p]] -= 1
                    degree[j[p]] -= 1
            idx, K, m = rows_of_links(n, i[ok], j[ok], self.rng.uniform(0, 2, int(ok.sum())))
            idx = np.pad(idx, ((0, 0), (0, L - m)), constant_values=-1)
            K = np.pad(K, ((0, 0), (0, L - m)))
            if self.chance(0.5):
                net.indices, net.K = idx, K
            else:
                net.indices[:] = idx
                net.K[:] = K
        elif kind == 5 and n and L:  # a row cut short
            net.indices[int(self.rng.integers(n)), int(self.rng.integers(L))] = -1
        elif kind == 6:
            net.x = self.rng.uniform(-5.0, 5.0, n)

    def view_write(self, net):
        field = self.pick(FIELDS)
        view = getattr(net, field)
        if view.size == 0:
            return
        k = int(self.rng.integers(view.size))
        value = self.pick(WILD + [net.n_global]) if field == "indices" else self.pick(SPECIAL_FLOATS)
        if field == "fixed":
            value = bool(self.rng.integers(2))
        view.reshape(-1)[k] = value

    def checked(self, net, name, thunk, after=None):
        # Compared as pickles: the bits of every float, NaN included.
        before = pickle.dumps(net.__getstate__())
        try:
            out = thunk()
        except ALLOWED as exc:
            self.counts[type(exc).__name__] = self.counts.get(type(exc).__name__, 0) + 1
            if name != "view write":
                if pickle.dumps(net.__getstate__()) != before:
                    raise AssertionError(f"{name} raised {type(exc).__name__}: {exc} and changed the network")
            return
        # Outside the try: a fault the check finds must not pass for a refusal.
        if after is not None:
            after(out)

    # --- checks of answers ----------------------------------------------------

    def check_cg(self, net, memo, out, rtol, atol):
        result, x0, fixed0 = out
        x = net.x
        assert result.converged == (result.reason == "converged"), f"converged and reason disagree: {result!r}"
        assert len(result.history) == result.iterations + 1, f"history of {len(result.history)} for {result!r}"
        assert x[fixed0].tobytes() == x0[fixed0].tobytes(), "solve_cg moved a fixed cell"
        if result.reason == "non-finite":
            assert x.tobytes() == x0.tobytes(), "solve_cg gave up on a non-finite value and changed x"
        if memo is None or not result.converged:
            return
        assert memo.last is not None, "solve_cg answered on a network never assembled"
        # The system assemble() made: K, fixed and indices as it read them, with the
        # diagonal it left, b and the fixed cells' x as they are now.
        last = memo.last
        got = flow_residual(last["indices"], last["K"], last["fixed"], net.diagonal, net.b, x)
        assert got is not None, "solve_cg converged on a network with a bad neighbour"
        r, rhs, scale = got
        bound = max(float(rtol) * float(np.linalg.norm(rhs)), float(atol))
        margin = 16 * (net.n_links + 3) * (EPS * float(np.linalg.norm(scale)) + TINY)
        if not math.isfinite(margin):
            return  # magnitudes beyond float64: numpy's residual says nothing
        norm = float(np.linalg.norm(r))
        stale = "" if memo.fresh(net) else " (after " + ", ".join(
            f for f in ASSEMBLED_FROM if getattr(net, f).tobytes() != last[f].tobytes()) + " changed, unassembled)"
        assert norm <= bound * (1 + 1e-9) + margin, (
            f"solve_cg reported {result!r}{stale}, but rhs - S x of the assembled system has 2-norm "
            f"{norm!r} > max(rtol ||rhs||, atol) = {bound!r} (rounding margin {margin:.3g})")

    def check_solve(self, net, memo, out, tol, omega):
        result, fixed, x0 = out
        x = net.x
        assert x[fixed].tobytes() == x0[fixed].tobytes(), "solve moved a fixed cell"
        if not result.converged:
            return
        if memo is not None:
            assert memo.last is not None, "solve answered on a network never assembled"
        tol, omega = float(tol), float(omega)
        assert result.change <= tol, f"solve reported {result!r} at tol {tol!r}"
        if not whole(net):
            return
        # The last sweep moved each cell by at most change, so each row's residual is
        # at most change times the sum of its |A| (plus |1 - omega| / omega of it for
        # the cell's own over-relaxed step).
        got = row_residual(net.indices, net.A, fixed, net.b, x)
        assert got is not None, "solve converged on a network with a bad neighbour"
        r, weight, scale = got
        bound = (weight + abs(1.0 - omega) / omega) * tol
        margin = 16 * (net.n_links + 3) * (EPS * scale / min(omega, 1.0) + TINY)
        judge = (scale < 1e300) & np.isfinite(bound)
        bad = judge & ~(np.abs(r) <= bound + margin)
        assert not bad.any(), (
            f"solve reported {result!r} at tol {tol!r}, omega {omega!r}, but b - (I + A) x is "
            f"{r[bad][:3]!r} in free rows {np.flatnonzero(~fixed)[bad][:3]!r}, beyond "
            f"{(bound + margin)[bad][:3]!r}")

    def check_residual(self, net, memo, out):
        if not memo.fresh(net) or not whole(net):
            return
        got = flow_residual(net.indices, net.K, net.fixed, net.diagonal, net.b, net.x)
        assert got is not None, "residual() answered with a bad neighbour"
        r, _, scale = got
        assert out.shape == (net.n_cells,) and not out[net.fixed].any(), "residual() is not 0.0 at fixed cells"
        # Beside float64's largest, one order of summing overflows where another does not.
        ok = ~(np.abs(out[~net.fixed] - r) > 16 * (net.n_links + 3) * (EPS * scale + TINY)) | ~(scale < 1e300)
        assert ok.all(), f"residual() {out[~net.fixed][~ok][:3]!r} against numpy's {r[~ok][:3]!r}"

    def check_to_scipy(self, net, memo, out):
        if not memo.fresh(net):
            return
        S, rhs = out
        n, fixed, x = net.n_cells, net.fixed, net.x
        assert S.shape == (n, n) and rhs.shape == (n,), f"to_scipy(symmetric=True) shapes {S.shape}, {rhs.shape}"
        assert rhs[fixed].tobytes() == x[fixed].tobytes(), "to_scipy(symmetric=True): rhs of a fixed cell is not x"
        got = flow_residual(net.indices, net.K, fixed, net.diagonal, net.b, x)
        if got is None or not n:
            return
        r, want_rhs, scale = got
        margin = 32 * (net.n_links + 3) * (EPS * scale + TINY)
        mine = (rhs - S @ x)[~fixed]
        ok = (~(np.abs(mine - r) > margin) & ~(np.abs(rhs[~fixed] - want_rhs) > margin)) | ~(scale < 1e300)
        assert ok.all(), f"to_scipy(symmetric=True) disagrees with numpy's system in free rows {np.flatnonzero(~fixed)[~ok][:3]}"

    def check_link_flows(self, net, memo, out):
        if not memo.fresh(net) or not whole(net):
            return
        idx, K, x = net.indices, net.K, net.x
        used = used_slots(idx)
        want = np.where(used, K * (x[:, None] - x[np.where(used, idx, 0)]), 0.0)
        close = (out == want) | (np.abs(out - want) <= 4 * EPS * np.abs(want)) | (np.isnan(out) & np.isnan(want))
        assert out.shape == want.shape and close.all(), f"link_flows() {out[~close][:3]!r}, want {want[~close][:3]!r}"

    def check_budget(self, out, zones):
        if zones is None:
            assert isinstance(out, qvt.Budget), f"budget() gave {type(out).__name__}"
            return
        ids = np.unique(np.asarray(zones))
        assert isinstance(out, qvt.ZoneBudget) and out.zones.tolist() == ids.tolist(), "budget(zones) has other zones"
        e = out.exchange
        assert e.shape == (ids.size, ids.size) and (e.T == -e)[~np.isnan(e)].all(), "zone exchange is not antisymmetric"

    @staticmethod
    def check_info(info):
        keys = {"levels", "operator_complexity", "setup_seconds", "builds", "coarse_updates", "reuses", "bytes",
                "direct_bottom"}
        assert keys <= set(info), f"multigrid_info() lacks {keys - set(info)}"

    # --- cases ----------------------------------------------------------------

    def case_calls(self):
        net, memo = self.network()
        for _ in range(int(self.rng.integers(1, 25 if net.n_cells < 100 else 10))):
            self.checked(net, *self.call(net, memo))

    def case_empty(self):
        """Networks of no cells, by every way there is to make one."""
        make = self.pick([lambda: qvt.Network(0, int(self.rng.integers(0, 4))),
                          lambda: qvt.from_links(0, [], [], 1.0),
                          lambda: qvt.from_links(0, np.zeros(0, np.int32), np.zeros(0, np.int32), []),
                          lambda: qvt.from_csr([0], [], 1.0),
                          lambda: qvt.from_csr(np.zeros(1, np.int64), np.zeros(0, np.int64), np.zeros(0))])
        net = make()
        assert net.n_cells == 0, f"a network of no cells has {net.n_cells}"
        memo = Memo()
        if self.chance(0.8):
            self.checked(net, "assemble", self.sane_assemble(net), after=lambda _: memo.note(net))
        for _ in range(int(self.rng.integers(1, 8))):
            self.checked(net, *self.call(net, memo))

    def link_list(self, large):
        """(n, i, j, K): a link list, maybe long enough for the threaded pass, maybe
        with something to refuse in it."""
        if large:
            kind = self.pick(["grid", "grid", "cube", "dense", "repeats"])
            if kind in ("grid", "cube"):
                side = int(self.rng.integers(317, 340)) if kind == "grid" else int(self.rng.integers(41, 46))
                shape = (side, side) if kind == "grid" else (side, side, side)
                cell = np.arange(int(np.prod(shape))).reshape(shape)
                pairs = [(np.moveaxis(cell, a, 0)[:-1].ravel(), np.moveaxis(cell, a, 0)[1:].ravel())
                         for a in range(len(shape))]
                n = cell.size
                i = np.concatenate([p[0] for p in pairs])
                j = np.concatenate([p[1] for p in pairs])
            elif kind == "dense":  # few cells, long rows: every thread reads every block
                n = int(self.rng.integers(640, 700))
                i, j = np.triu_indices(n, 1)
                keep = self.rng.random(i.size) < THREADED_LINKS / i.size + 0.02
                i, j = i[keep], j[keep]
            else:  # fewer cells than threads would be, and every link many times
                n = int(self.rng.integers(2, 100))
                i = self.rng.integers(0, n, THREADED_LINKS)
                j = (i + self.rng.integers(1, max(n, 2), i.size)) % n
            if self.chance(0.5):
                p = self.rng.permutation(i.size)
                i, j = i[p], j[p]
            if self.chance(0.5):
                i, j = np.where(self.rng.random(i.size) < 0.5, (i, j), (j, i))
        else:
            n = int(self.rng.integers(0, 60))
            i, j = self.links(n, self.pick([None, 2, 5]))
            p = self.rng.permutation(i.size)
            i, j = i[p], j[p]
        i, j = i.astype(np.int64), j.astype(np.int64)
        K = self.rng.uniform(0.0, 2.0, i.size) if self.chance(0.8) else np.full(i.size, float(self.rng.uniform(0, 2)))
        if self.chance(0.3) and i.size:
            p = int(self.rng.integers(i.size)) if self.chance(0.5) else i.size - 1 - int(self.rng.integers(min(i.size, 3)))
            what = self.pick(["outside", "self", "repeat", "K"])
            if what == "outside":
                i[p] = self.pick([n, -1, n + 7, 2**40, -2**62])
            elif what == "self":
                j[p] = i[p]
            elif what == "repeat":
                q = int(self.rng.integers(i.size))
                i[p], j[p] = (i[q], j[q]) if self.chance(0.5) else (j[q], i[q])
            else:
                K[p] = self.pick([-1.0, math.nan, math.inf, -5e-324])
        return n, i, j, K

    def case_links(self):
        """from_links and from_csr against rows that numpy builds, then calls."""
        large = self.chance(0.012)
        n, i, j, K = self.link_list(large)
        bad = first_refused_link(n, i, j, K)
        want = None if bad is not None else rows_of_links(n, i, j, K)
        scalar_K = want is not None and i.size and self.chance(0.2) and (K == K[0]).all()
        use_csr = want is not None and self.chance(0.3)
        if use_csr:
            idx, KK, L = want
            used = used_slots(idx)
            counts = used.sum(axis=1)
            indptr = np.concatenate([[0], np.cumsum(counts)])
            order = np.argsort(self.rng.random(idx.shape), axis=1) if self.chance(0.5) else np.arange(L)[None, :]
            cols = np.take_along_axis(idx, np.broadcast_to(order, idx.shape), 1)
            vals = np.take_along_axis(KK, np.broadcast_to(order, idx.shape), 1)
            keep = cols >= 0
            cols, vals = cols[keep].astype(np.int64), vals[keep]
            spoiled = cols.size and self.chance(0.3)
            if spoiled:
                p = int(self.rng.integers(cols.size))
                what = self.pick(["drop", "K", "twice", "self", "outside", "indptr"])
                if what == "drop":
                    cols, vals = np.delete(cols, p), np.delete(vals, p)
                    indptr = indptr - (np.arange(indptr.size) > np.searchsorted(indptr, p, side="right") - 1)
                elif what == "K":
                    vals = vals.copy()
                    vals[p] += 1.0
                elif what == "twice":
                    row = int(np.searchsorted(indptr, p, side="right") - 1)
                    cols, vals = np.insert(cols, p, cols[p]), np.insert(vals, p, vals[p])
                    indptr = indptr + (np.arange(indptr.size) > row)
                elif what == "self":
                    cols = cols.copy()
                    cols[p] = np.searchsorted(indptr, p, side="right") - 1
                elif what == "outside":
                    cols = cols.copy()
                    cols[p] = self.pick([-1, n, 2**40])
                else:
                    indptr = indptr.copy()
                    indptr[-1] += 1
            one = scalar_K and (vals == vals[0]).all()
            make = lambda: qvt.from_csr(indptr, cols, vals[0] if one else vals)  # noqa: E731
        else:
            spoiled = False
            conv = self.pick([np.int64, np.int64, np.int32, np.uint32, list]) if not large else np.int64
            ii, jj = (i.tolist(), j.tolist()) if conv is list else (i, j)
            if conv not in (list, np.int64):
                with np.errstate(all="ignore"):
                    fit = (i.astype(conv) == i).all() and (j.astype(conv) == j).all()
                if fit:
                    ii, jj = i.astype(conv), j.astype(conv)
            make = lambda: qvt.from_links(n, ii, jj, K[0] if scalar_K else K)  # noqa: E731
        try:
            net = make()
        except ValueError as exc:
            if bad is None and not spoiled:
                raise AssertionError(f"a sound link list of {i.size} links was refused: {exc}") from None
            if bad is not None:
                assert str(exc).startswith(f"link {bad} (cells {i[bad]} and {j[bad]})"), \
                    f"the first refused link is {bad} ({i[bad]}, {j[bad]}), but: {exc}"
            self.counts["ValueError"] = self.counts.get("ValueError", 0) + 1
            return
        assert bad is None and not spoiled, f"a link list with link {bad} to refuse made a network"
        idx, KK, L = want
        used = used_slots(idx)
        assert net.n_cells == n and net.n_links == L, f"({net.n_cells}, {net.n_links}) cells and links, want ({n}, {L})"
        assert (net.indices == idx).all(), "the rows differ from the ascending neighbours of each cell"
        assert (net.K[used] == KK[used]).all(), "the K of the rows differ from the list's"
        assert not net.C.any() and not net.x.any(), "C and x do not start at zero"
        self.fill_cells(net)
        memo = Memo()
        if self.chance(0.8):
            self.checked(net, "assemble", self.sane_assemble(net), after=lambda _: memo.note(net))
        for _ in range(int(self.rng.integers(1, 4 if large else 12))):
            self.checked(net, *self.call(net, memo))

    def case_constructor(self):
        args = [self.pick(EDGE_INTS + [3, 4, 2.0, None, "2", np.int64(3)]) for _ in range(int(self.rng.integers(1, 5)))]
        if len(args) < 2:
            args.append(1)
        # Sizes that would pass every check and then really be allocated stay small.
        try:
            ok = all(isinstance(a, (int, np.integer)) and 0 <= int(a) for a in args[:2]) and \
                int(args[0]) * max(int(args[1]), 1) < 10**6
        except (TypeError, ValueError):
            ok = False
        big_valid = all(isinstance(a, int) for a in args[:2]) and 0 <= args[0] <= 2**31 - 1 and \
            0 <= args[1] <= 32767 and not ok
        if big_valid and args[0] * max(args[1], 1) < 2**40:
            args[0] = 3  # would allocate for real: keep the fuzz's memory small
        try:
            net = qvt.Network(*args)
        except ALLOWED:
            return
        if net.n_cells * max(net.n_links, 1) < 10**6:
            self.checked(net, *self.call(net, Memo()))

    def case_pickle(self):
        net, memo = self.network()
        if self.chance(0.5) and net.n_global == net.n_cells:
            try:
                net.assemble(float(self.rng.uniform(0.1, 2.0)))
            except ALLOWED:
                pass
        state = net.__getstate__()
        same = pickle.dumps(state)
        twin = pickle.loads(pickle.dumps(net))
        assert pickle.dumps(twin.__getstate__()) == same, "pickle round trip changed the state"
        assert pickle.dumps(copy.deepcopy(net).__getstate__()) == same, "deepcopy changed the state"
        crafted = list(state)
        for _ in range(int(self.rng.integers(1, 4))):
            k = int(self.rng.integers(len(crafted) + 1))
            roll = self.rng.random()
            if k == len(crafted):
                crafted.append(0) if roll < 0.5 else crafted.pop()
                continue
            if roll < 0.4:
                crafted[k] = self.pick(EDGE_INTS)
            elif roll < 0.7 and isinstance(crafted[k], bytes):
                size = max(0, len(crafted[k]) + int(self.rng.integers(-9, 9)))
                crafted[k] = bytes(self.rng.integers(0, 256, size=size, dtype=np.uint8))
            else:
                crafted[k] = self.pick([None, "s", 1.5, True, b"", (), math.nan])
        blank = qvt.Network.__new__(qvt.Network)
        try:
            blank.__setstate__(tuple(crafted))
        except ALLOWED:
            try:
                blank.sweep()
            except TypeError:
                return
            raise AssertionError("a refused state left a usable network")
        for _ in range(3):
            self.checked(blank, *self.call(blank))

    def case_uninitialised(self):
        blank = qvt.Network.__new__(qvt.Network)
        uses = [lambda: blank.x, lambda: blank.indices, blank.sweep, lambda: blank.solve(1.0),
                lambda: blank.assemble(1.0), blank.csr, lambda: blank.to_scipy(), lambda: repr(blank),
                lambda: pickle.dumps(blank), lambda: setattr(blank, "K", 1.0), lambda: blank.n_cells,
                lambda: copy.copy(blank), blank.__getstate__, blank.solve_cg, blank.residual,
                blank.multigrid_info, blank.link_flows, blank.budget, lambda: blank.budget(np.zeros(0, np.int64)),
                lambda: blank.to_scipy(True)]
        use = self.pick(uses)
        try:
            use()
        except TypeError as exc:
            if "without __init__" in str(exc):
                return
            raise
        raise AssertionError("a use of an instance made by __new__ alone did not raise TypeError")

    def case_threads(self):
        net = self.grid()
        view = net.indices
        side = int(round(math.sqrt(net.n_cells)))
        errors = []
        kind = self.pick(["solve", "sweeps", "exports", "cg", "reads"])
        omega = self.pick([1.0, 1.5])
        pre = self.pick(["amg", "jacobi", None])

        def work():
            try:
                if kind == "solve":
                    net.solve(0.0, 20_000, omega)
                elif kind == "sweeps":
                    for _ in range(2000):
                        net.sweep()
                elif kind == "cg":
                    for _ in range(30):
                        net.solve_cg(0.0, 0.0, 50, pre)
                elif kind == "reads":
                    for _ in range(100):
                        net.residual()
                        net.link_flows()
                        net.budget(np.arange(net.n_cells) % 3)
                else:
                    for _ in range(50):
                        net.assemble(1.0)
                        net.csr()
            except ALLOWED as exc:
                errors.append(exc)
            except BaseException as exc:  # noqa: BLE001 - reported below
                errors.append(AssertionError(f"{type(exc).__name__}: {exc}"))

        t = threading.Thread(target=work)
        t.start()
        for _ in range(int(self.rng.integers(1, 6))):
            time.sleep(float(self.rng.uniform(0.0, 0.003)))
            view[int(self.rng.integers(view.shape[0])), int(self.rng.integers(view.shape[1]))] = \
                self.pick(WILD + [net.n_cells])
        # Last, a wild index in a used slot of a free cell, which stops any sweep.
        view[side + side // 2, 0] = self.pick([-9, -2, 2**31 - 1, net.n_cells])
        t.join(120)
        assert not t.is_alive(), "a solve did not stop"
        for exc in errors:
            if isinstance(exc, AssertionError):
                raise exc


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--cases", type=int, default=10**9)
    parser.add_argument("--case", type=int, default=None, help="run this case alone")
    parser.add_argument("--progress", default=None, help="file to hold the number of the case running")
    args = parser.parse_args()
    np.seterr(all="ignore")  # numpy's warnings about NaN in the fuzz's own sums
    faulthandler.enable()  # a crash shows the call that made it
    fuzz = Fuzz(args.seed)
    cases = [fuzz.case_calls] * 6 + [fuzz.case_links] * 2 + [
        fuzz.case_empty, fuzz.case_constructor, fuzz.case_pickle, fuzz.case_pickle, fuzz.case_uninitialised,
        fuzz.case_threads]
    progress = os.open(args.progress, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if args.progress else None
    numbers = range(args.case, args.case + 1) if args.case is not None else range(args.cases)
    start = time.monotonic()
    done = 0
    for number in numbers:
        if args.case is None and time.monotonic() - start >= args.seconds:
            break
        if progress is not None:
            os.pwrite(progress, f"{number:<20d}\n".encode(), 0)
        fuzz.rng = np.random.default_rng([args.seed, number])
        case = fuzz.pick(cases)
        try:
            case()
        except Exception:
            print(f"seed {args.seed}, case {number} ({case.__name__}) failed "
                  f"(--seed {args.seed} --case {number} repeats it):", flush=True)
            traceback.print_exc()
            return 1
        done += 1
    print(f"seed {args.seed}: {done} cases in {time.monotonic() - start:.1f} s, refusals {fuzz.counts}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
