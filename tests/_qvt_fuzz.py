"""Random use of qvt networks, hostile where it can be: random sizes and arguments,
arrays of every dtype and shape holding NaN, infinities and -0.0, wild indices written
through the views, pickles round-tripped and crafted, instances made by __new__ alone,
and threads that write indices while another solves.

Run by tests/test_qvt_fuzz.py in a process of its own (under the sanitizers in CI):

    python tests/_qvt_fuzz.py --seed 1 --seconds 10 [--cases N]

Every call must return or raise one of the exceptions qvt documents, and a call that
raises must leave the network's stored state as it was. Anything else (another
exception, a crash, a sanitizer report) is a failure; the seed and the case number
reproduce it. Exits 0 when the budget of time or cases is spent without one."""

import argparse
import copy
import math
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


class Fuzz:
    def __init__(self, seed):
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

    # --- networks -------------------------------------------------------------

    def network(self):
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
        if self.chance(0.6):
            try:
                net.assemble(float(self.rng.uniform(0.1, 5.0)), flow=self.floats(n))
            except ALLOWED:
                pass
        return net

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

    def call(self, net):
        """One random call; returns (name, thunk)."""
        r = int(self.rng.integers(12))
        if r == 0:
            field = self.pick(FIELDS)
            value = self.array_for(net, field)
            return "assign " + field, lambda: setattr(net, field, value)
        if r == 1:
            dt = self.scalar() if self.chance(0.3) else float(self.rng.uniform(0.0, 5.0))
            flow = self.scalar() if self.chance(0.5) else self.array_for(net, "x")
            H0 = None if self.chance(0.5) else (self.scalar() if self.chance(0.3) else self.array_for(net, "x"))
            return "assemble", lambda: net.assemble(dt, flow, H0)
        if r == 2:
            return "sweep", net.sweep
        if r == 3:
            tol = self.scalar() if self.chance(0.2) else float(self.rng.choice([0.0, 1e-12, 1e-6]))
            sweeps = self.pick([1, 5, 50, 0, -1, 2.5, None, 2**63]) if self.chance(0.2) else int(self.rng.integers(1, 60))
            omega = self.scalar() if self.chance(0.2) else float(self.rng.choice([1.0, 1.5, 0.7]))
            return "solve", lambda: net.solve(tol, sweeps, omega)
        if r == 4:
            return "csr", net.csr
        if r == 5 and HAVE_SCIPY:
            symmetric = self.pick([False, True, True, 1, None])
            return "to_scipy", lambda: net.to_scipy(symmetric)
        if r == 6:
            return "reads", lambda: (repr(net), net.diagonal.sum(), net.n_global)
        return "view write", lambda: self.view_write(net)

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

    def checked(self, net, name, thunk):
        # Compared as pickles: the bits of every float, NaN included.
        before = pickle.dumps(net.__getstate__())
        try:
            thunk()
        except ALLOWED as exc:
            self.counts[type(exc).__name__] = self.counts.get(type(exc).__name__, 0) + 1
            if name != "view write":
                if pickle.dumps(net.__getstate__()) != before:
                    raise AssertionError(f"{name} raised {type(exc).__name__}: {exc} and changed the network")

    # --- cases ----------------------------------------------------------------

    def case_calls(self):
        net = self.network()
        for _ in range(int(self.rng.integers(1, 25))):
            name, thunk = self.call(net)
            self.checked(net, name, thunk)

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
            name, thunk = self.call(net)
            self.checked(net, name, thunk)

    def case_pickle(self):
        net = self.network()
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
            name, thunk = self.call(blank)
            self.checked(blank, name, thunk)

    def case_uninitialised(self):
        blank = qvt.Network.__new__(qvt.Network)
        uses = [lambda: blank.x, lambda: blank.indices, blank.sweep, lambda: blank.solve(1.0),
                lambda: blank.assemble(1.0), blank.csr, lambda: blank.to_scipy(), lambda: repr(blank),
                lambda: pickle.dumps(blank), lambda: setattr(blank, "K", 1.0), lambda: blank.n_cells,
                lambda: copy.copy(blank), blank.__getstate__]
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
        kind = self.pick(["solve", "sweeps", "exports"])
        omega = self.pick([1.0, 1.5])

        def work():
            try:
                if kind == "solve":
                    net.solve(0.0, 20_000, omega)
                elif kind == "sweeps":
                    for _ in range(2000):
                        net.sweep()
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
    args = parser.parse_args()
    np.seterr(all="ignore")  # numpy's warnings about NaN in the fuzz's own sums
    fuzz = Fuzz(args.seed)
    cases = [fuzz.case_calls] * 6 + [fuzz.case_constructor, fuzz.case_pickle, fuzz.case_pickle,
                                     fuzz.case_uninitialised, fuzz.case_threads]
    start = time.monotonic()
    done = 0
    while done < args.cases and time.monotonic() - start < args.seconds:
        case = fuzz.pick(cases)
        try:
            case()
        except Exception:
            print(f"seed {args.seed}, case {done} ({case.__name__}) failed:", flush=True)
            traceback.print_exc()
            return 1
        done += 1
    print(f"seed {args.seed}: {done} cases in {time.monotonic() - start:.1f} s, refusals {fuzz.counts}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
