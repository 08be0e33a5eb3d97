"""Fault-injection driver, run as a script in its own interpreter by
test_fault_injection.py: `_testcapi.set_nomemory` makes chosen allocations fail, here
the k-th one after it is armed, for k = 0, 1, ... until the code under test finishes
before the armed allocation comes. Prints one JSON line per attempt and a final
{"summary": ...} line; the test judges them.

    _hardening_faults.py import statement  # `import`, only allocation k failing
    _hardening_faults.py import single     # the loader's steps, only allocation k failing
    _hardening_faults.py import from       # the loader's steps, all from k on failing
    _hardening_faults.py calls             # each call of CALLS, allocation k failing
    _hardening_faults.py results           # get_x's and GaussSeidel's result float
"""

import faulthandler
import json
import os
import signal
import sys
import warnings

import _imp
import _testcapi

from _hardening import NR_CELLS, bits, build_network, entries, fingerprint

MODULE = "QVT_solverC"
# A child that hangs counts as crashed: a wait with no end is no clean failure.
CHILD_SECONDS = 60
MAX_ATTEMPTS = 20000


def emit(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def describe(exc):
    if exc is None:
        return None
    return {"type": type(exc).__name__, "message": str(exc)[:200],
            "entries": entries(exc)}


# ---------------------------------------------------------------------------
# Import: each attempt in a forked child, so that every one meets a process in
# which the module was never imported. Needs os.fork, as do the calls below.

def import_attempt(k, mode, spec):
    single = mode != "from"
    armed = False
    _testcapi.set_nomemory(k, k + 1 if single else 0)
    # Nothing between arming and disarming may call a Python function (under
    # 3.8-3.10 its frame could not be had, and the hooks would stay on) or re-raise
    # (3.12 and 3.13 loop forever re-raising when nothing can be allocated).
    try:
        try:
            if mode == "statement":
                import QVT_solverC  # noqa: F401
                exc = None
            else:
                # The loader's two C steps alone: the exec step registers the
                # module itself, and must take the entry back when it fails.
                module = _imp.create_dynamic(spec)
                try:
                    _imp.exec_dynamic(module)
                    exc = None
                except BaseException as caught:  # noqa: B902
                    exc = caught
        except BaseException as caught:  # noqa: B902 - every kind is judged by the test
            exc = caught
        # Still armed if the next allocations fail: the code under test finished
        # before the failure came.
        try:
            [object() for _ in range(20)]
        except MemoryError:
            armed = True
    finally:
        _testcapi.remove_mem_hooks()
    record = {"k": k, "error": describe(exc), "armed": armed}
    # With memory back, a plain import must give a working module, whatever the
    # failed attempt left behind.
    try:
        import QVT_solverC as m
        names = ["setArraysC", "arrangeMatrix", "GaussSeidel", "set_x", "get_x", "set_C",
                 "set_indices", "set_A"]
        record["functions"] = all(callable(getattr(m, name, None)) for name in names)
        build_network(m)
        record["fingerprint"] = repr(fingerprint(m))
    except BaseException as caught:  # noqa: B902
        record["retry"] = describe(caught)
    return record


def read_all(fd):
    chunks = []
    while True:
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(fd)
    return chunks


def forked(work):
    """Runs work() in a forked child; returns its exit status, the text it returned
    and, after a crash, where the child was."""
    read_end, write_end = os.pipe()
    crash_read, crash_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.close(crash_read)
        # Says where a crash happened, without allocating.
        faulthandler.enable(file=crash_write, all_threads=False)
        signal.alarm(CHILD_SECONDS)
        try:
            data = work().encode()
        except BaseException as caught:  # noqa: B902
            data = json.dumps({"driver": repr(caught)}).encode()
        os.write(write_end, data)
        os._exit(0)
    os.close(write_end)
    os.close(crash_write)
    output = b"".join(read_all(read_end)).decode()
    _, status = os.waitpid(pid, 0)
    crash_report = b"".join(read_all(crash_read)).decode(errors="replace")
    return status, output, crash_report


def run_import(mode):
    import importlib.util

    spec = importlib.util.find_spec(MODULE)
    k = 0
    while True:
        status, output, crash_report = forked(
            lambda: json.dumps(import_attempt(k, mode, spec)))
        if status != 0 or not output:
            # Go on: the test reports every attempt that crashed, not the first.
            emit({"k": k, "crash": status, "where": crash_report})
        else:
            record = json.loads(output)
            record.setdefault("k", k)
            emit(record)
            if "driver" in record or (record["error"] is None and record["armed"]):
                emit({"summary": {"failed": k}})
                return
        k += 1
        if k == MAX_ATTEMPTS:
            emit({"summary": {"failed": k, "gave up": True}})
            return


# ---------------------------------------------------------------------------
# Calls: every attempt in a forked child, which imports the module afresh and
# builds the network.

class Int:
    """Converts through __int__, which runs Python code that allocates."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return int(str(self.value))


class Float:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return float(str(self.value))


class IntSubclassInt:
    def __int__(self):
        return True


BAD_NEIGHBOUR = [("set_indices", (2, 0, 77), {})]
RESTORE_NEIGHBOUR = [("set_indices", (2, 0, 1), {})]

# (label, setup calls, the call, calls before the fingerprint). The setup runs
# before the failure is armed.
CALLS = [
    ("setArraysC", [], ("setArraysC", (7, 2), {}), []),
    ("setArraysC converted", [], ("setArraysC", (), {"nr_Cells": Int(7), "nr_Links": 2.0}), []),
    ("setArraysC too large", [], ("setArraysC", (2**31 - 1, 2), {}), []),
    ("setArraysC negative", [], ("setArraysC", (-1, 0), {}), []),
    ("setArraysC overflow", [], ("setArraysC", (2**40, 1), {}), []),
    ("set_x", [], ("set_x", (1, 2.5), {}), []),
    ("set_x converted", [], ("set_x", (), {"value": Float(2.5), "index": Int(1)}), []),
    ("set_x out of range", [], ("set_x", (99, 1.0), {}), []),
    ("set_x not an integer", [], ("set_x", ("a", 1.0), {}), []),
    ("set_x deprecated __int__", [], ("set_x", (IntSubclassInt(), 1.0), {}), []),
    ("set_x too many", [], ("set_x", (1, 2.5, 3), {}), []),
    ("set_x missing", [], ("set_x", (1,), {"index": 2}), []),
    ("set_x unexpected", [], ("set_x", (1,), {"value": 2.0, "k": 3}), []),
    ("set_x non-string key", [], ("set_x", (), {"index": 1, "value": 2.0, 1: 2}), []),
    ("get_x", [], ("get_x", (2,), {}), []),
    ("get_x converted", [], ("get_x", (Int(2),), {}), []),
    ("get_x out of range", [], ("get_x", (-1,), {}), []),
    ("get_x not an integer", [], ("get_x", (None,), {}), []),
    ("set_C", [], ("set_C", (3, 4.5), {}), []),
    ("set_C converted", [], ("set_C", (Int(3),), {"value": Float(4.5)}), []),
    ("set_C not a number", [], ("set_C", (3, "x"), {}), []),
    ("set_indices", [], ("set_indices", (4, 0, 3), {}), []),
    ("set_indices converted", [], ("set_indices", (), {"i": 1, "j": Int(2), "index": 4.0}),
     []),
    ("set_indices short overflow", [], ("set_indices", (0, 40000, 1), {}), []),
    ("set_indices slot out of range", [], ("set_indices", (0, 3, 1), {}), []),
    ("set_indices multiple values", [], ("set_indices", (1, 2), {"index": 3, "i": 4}), []),
    ("set_A", [], ("set_A", (0, 1, 8.5), {}), []),
    ("set_A converted", [], ("set_A", (Int(0), Int(1), Float(8.5)), {}), []),
    ("set_A not a number", [], ("set_A", (0, 1, None), {}), []),
    ("arrangeMatrix", [], ("arrangeMatrix", (1, 0.5, 1.0, 0.25), {}), []),
    ("arrangeMatrix converted", [],
     ("arrangeMatrix", (), {"i": Int(1), "deltaT": Float(0.5), "H0": 1, "flow": True}), []),
    ("arrangeMatrix deltaT zero", [], ("arrangeMatrix", (1, 0.0, 1.0, 0.0), {}), []),
    ("arrangeMatrix out of range", [], ("arrangeMatrix", (5, 0.5, 1.0, 0.0), {}), []),
    ("GaussSeidel", [], ("GaussSeidel", (), {}), []),
    ("GaussSeidel bad neighbour", BAD_NEIGHBOUR, ("GaussSeidel", (), {}), RESTORE_NEIGHBOUR),
    ("GaussSeidel rows rechecked", BAD_NEIGHBOUR + RESTORE_NEIGHBOUR, ("GaussSeidel", (), {}),
     []),
]
# Calls that change stored values before the point where their last allocation can
# fail: a failure may leave either state. The sweep makes its result last; a zero
# deltaT is found after the row's coefficients were negated.
CHANGES_BEFORE_FAILING = {"GaussSeidel", "GaussSeidel rows rechecked",
                          "arrangeMatrix deltaT zero"}


def apply(m, steps):
    for name, args, kwargs in steps:
        getattr(m, name)(*args, **kwargs)


def attempt_call(m, call, k):
    """Runs call, with allocation k failing when k is not None. Returns the error
    (described, or None), the warnings it gave, and whether the failure was still to
    come."""
    name, args, kwargs = call
    function = getattr(m, name)
    armed = False
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if k is not None:
            _testcapi.set_nomemory(k, k + 1)
        try:
            try:
                function(*args, **kwargs)
                exc = None
            except BaseException as error:  # noqa: B902
                exc = error
            if k is not None:
                try:
                    [object() for _ in range(20)]
                except MemoryError:
                    armed = True
        finally:
            _testcapi.remove_mem_hooks()
    described = describe(exc)
    if exc is not None:
        # From 3.12 on, a MemoryError that cannot be allocated is one static
        # instance, raised again and again: its entries would pile up.
        exc.__traceback__ = None
    return described, [str(w.message) for w in caught], armed


def count_cells(m, limit=64):
    for i in range(limit):
        try:
            m.get_x(i)
        except IndexError:
            return i
    return limit


def observe(m):
    """The fingerprint of the network built here, or, when a call replaced it, the
    size and values of the one that replaced it."""
    nr_Cells = count_cells(m)
    if nr_Cells != NR_CELLS:
        return repr(("replaced", nr_Cells, [bits(m.get_x(i)) for i in range(nr_Cells)]))
    try:
        return repr(fingerprint(m))
    except BaseException as error:  # noqa: B902
        return "fingerprint failed: %r" % (error,)


def state_after(m, setup, call, teardown, k):
    """Builds the network, runs setup, call (unless None) with allocation k failing,
    and teardown; returns the call's outcome and what the network then holds."""
    build_network(m)
    apply(m, setup)
    exc, given, armed = attempt_call(m, call, k) if call else (None, [], False)
    apply(m, teardown)
    return exc, given, armed, observe(m)


def fresh_attempt(setup, call, teardown, k):
    """One attempt in a process where the module was just imported: its traceback
    entries meet an empty cache of code objects, so that making them is among the
    allocations that fail in turn."""
    import QVT_solverC as m

    exc, given, armed, state = state_after(m, setup, call, teardown, k)
    return json.dumps({"error": exc, "warnings": given, "armed": armed, "state": state})


def run_calls():
    total = 0
    for label, setup, call, teardown in CALLS:
        outcomes = {}
        for key, attempt_call_too in [("untouched", False), ("clean", True)]:
            _, output, _ = forked(lambda: fresh_attempt(
                setup, call if attempt_call_too else None, teardown, None))
            outcomes[key] = json.loads(output)
        clean, untouched = outcomes["clean"], outcomes["untouched"]["state"]
        clean["state_ok"] = (clean["state"] == untouched or clean["error"] is None
                             or label in CHANGES_BEFORE_FAILING)
        allowed = {untouched}
        if label in CHANGES_BEFORE_FAILING:
            allowed.add(clean["state"])
        k = 0
        while True:
            status, output, crash_report = forked(
                lambda: fresh_attempt(setup, call, teardown, k))
            record = {"label": label, "function": call[0], "k": k}
            if status != 0 or not output:
                record.update(crash=status, where=crash_report)
                emit(record)
            else:
                record.update(json.loads(output))
                if "driver" not in record:
                    state = record.pop("state")
                    record["clean"] = clean
                    record["state_ok"] = (state == clean["state"] if record["error"] is None
                                          else state in allowed)
                emit(record)
                if record.get("armed") or "driver" in record:
                    break
            k += 1
            if k == MAX_ATTEMPTS:
                emit({"label": label, "function": call[0], "driver": "gave up"})
                break
        total += k
    emit({"summary": {"failed": total, "calls": len(CALLS)}})


# ---------------------------------------------------------------------------
# Result floats: with the float free list drained, the first allocation a call makes
# is its result's, after everything else it does.

def run_results():
    import QVT_solverC as m

    build_network(m)
    for i in range(5):
        m.arrangeMatrix(i, 0.5, 1.0, 0.0)
    before = [m.get_x(i).hex() for i in range(5)]
    m.GaussSeidel()
    swept = [m.get_x(i).hex() for i in range(5)]
    m.setArraysC(0, 0)

    for name in ["get_x", "GaussSeidel"]:
        build_network(m)
        for i in range(5):
            m.arrangeMatrix(i, 0.5, 1.0, 0.0)
        function = getattr(m, name)
        args = (3,) if name == "get_x" else ()
        keep = [k * 0.5 for k in range(300)]  # every float made here stays alive
        _testcapi.set_nomemory(0, 1)
        try:
            function(*args)
            exc = None
        except BaseException as error:  # noqa: B902
            exc = error
        finally:
            _testcapi.remove_mem_hooks()
        del keep
        emit({"function": name, "error": describe(exc),
              "x": [m.get_x(i).hex() for i in range(5)],
              "expected_x": before if name == "get_x" else swept})
    emit({"summary": {"calls": 2}})


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "import":
        run_import(sys.argv[2])
    elif what == "calls":
        run_calls()
    elif what == "results":
        run_results()
    else:
        raise SystemExit("unknown mode %r" % what)
