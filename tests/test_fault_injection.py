"""Allocation failures, injected with _testcapi.set_nomemory one allocation at a time
(or every one from some point on) during the import and during each kind of call.
Whatever fails, the process goes on, the failure is a clean exception carrying at
most the module's own entry, and the module's state is as if the failed call had
never been made. The attempts run in _hardening_faults.py, in their own processes;
the judging is here."""

import json
import os
import re
import subprocess
import sys

import pytest

import QVT_solverC
from _hardening import (DEFINITION_LINE, GAUSS_SEIDEL_RESULT_LINE, GET_X_RESULT_LINE, HERE,
                        INIT_LINES, INIT_NAME, MODULE_FILE, undisturbed_fingerprint)

_testcapi = pytest.importorskip("_testcapi")
pytestmark = pytest.mark.skipif(not hasattr(_testcapi, "set_nomemory"),
                                reason="this interpreter's _testcapi cannot make allocations fail")

DRIVER = os.path.join(HERE, "_hardening_faults.py")


def drive(*arguments):
    """Runs the driver; returns its records and its summary."""
    result = subprocess.run([sys.executable, DRIVER] + list(arguments), capture_output=True,
                            text=True, timeout=600, cwd=HERE)
    assert result.returncode == 0, result.stderr[-4000:]
    records = [json.loads(line) for line in result.stdout.splitlines()]
    assert records and "summary" in records[-1], result.stdout[-4000:]
    return records[:-1], records[-1]["summary"]


@pytest.fixture(scope="module")
def reference():
    return repr(undisturbed_fingerprint(QVT_solverC))


def module_entries(error):
    return [tuple(e) for e in error["entries"] if e[0] == MODULE_FILE]


def crash_outside_module(where):
    """True when the interpreter's own import code crashed, not the module: the
    innermost frame is importlib's, other than the one that calls the loader's C
    steps. CPython 3.13.0 does so in its module locks when an allocation fails."""
    frames = re.findall(r'File "([^"]*)", line \d+ in (\S+)', where)
    if not frames:
        return False
    file_name, function = frames[0]
    return file_name.startswith("<frozen importlib") and function != "_call_with_frames_removed"


def import_problems(record, mode, reference):
    if "crash" in record:
        if mode == "statement" and crash_outside_module(record["where"]):
            return []
        return ["crashed (status %s):\n%s" % (record["crash"], record["where"])]
    if "driver" in record:
        return ["driver failed: " + record["driver"]]
    problems = []
    error = record["error"]
    if error is not None:
        internal_lock = (error["type"] == "RuntimeError"
                         and error["message"] == "can't allocate lock")
        if error["type"] not in ("MemoryError", "ImportError") and not internal_lock:
            problems.append("unclean failure %s" % (error,))
        mine = module_entries(error)
        if len(mine) > 1:
            problems.append("several module entries %r" % (mine,))
        for entry in mine:
            if entry[1] != INIT_NAME or entry[2] not in INIT_LINES:
                problems.append("module entry %r" % (entry,))
        if mine and tuple(error["entries"][-1]) != mine[0]:
            problems.append("module entry not innermost: %r" % (error["entries"],))
    if "retry" in record:
        problems.append("import after the failure: %r" % (record["retry"],))
    elif not record["functions"] or record["fingerprint"] != reference:
        problems.append("module after the failure does not work: %r" % (record,))
    return problems


# statement: the import statement, the failure anywhere in the import system;
# single and from: the loader's own steps, which are all the module's code.
@pytest.mark.skipif(not hasattr(os, "fork"), reason="each attempt runs in a forked child")
@pytest.mark.parametrize("mode", ["statement", "single", "from"])
def test_import_survives_every_failed_allocation(reference, mode):
    records, summary = drive("import", mode)
    assert not summary.get("gave up"), summary
    problems = ["k=%s: %s" % (r["k"], p) for r in records
                for p in import_problems(r, mode, reference)]
    assert not problems, "\n".join(problems[:20])
    # Single failures inside the module's exec leave room for its entry: some came
    # from its first steps, some from registering the functions.
    if mode == "single":
        lines = {e[2] for r in records if r.get("error")
                 for e in module_entries(r["error"])}
        assert 1 in lines and lines - {1}, lines
    print("%s: %d allocations failed in turn" % (mode, summary["failed"]))


def allowed_lines(function):
    lines = {DEFINITION_LINE[function]}
    lines |= {"arrangeMatrix": {42, 46}, "GaussSeidel": {GAUSS_SEIDEL_RESULT_LINE},
              "get_x": {GET_X_RESULT_LINE}}.get(function, set())
    return lines


def call_problems(record):
    if "crash" in record:
        return ["crashed (status %s):\n%s" % (record["crash"], record["where"])]
    if "driver" in record:
        return ["driver failed: " + record["driver"]]
    problems = []
    error, clean = record["error"], record["clean"]
    if not clean["state_ok"]:
        problems.append("the call changed stored values without any fault")
    if not record["state_ok"]:
        problems.append("stored values changed: %r" % (error,))
    if error is None:
        if clean["error"] is not None:
            problems.append("succeeded, though it fails without faults")
        if record["warnings"] != clean["warnings"]:
            problems.append("warnings %r" % (record["warnings"],))
        return problems
    if error["type"] != "MemoryError":
        # Before 3.9 an exception whose message cannot be made is raised without it.
        if clean["error"] is None or error["type"] != clean["error"]["type"] or (
                error["message"] not in (clean["error"]["message"], "")):
            problems.append("unclean failure %r" % (error,))
        elif module_entries(error) != module_entries(clean["error"]):
            problems.append("entries %r" % (error["entries"],))
        return problems
    mine = module_entries(error)
    expected_name = "QVT_solverC." + record["function"]
    if len(mine) > 1 or any(e[1] != expected_name or e[2] not in allowed_lines(
            record["function"]) for e in mine):
        problems.append("module entries %r" % (mine,))
    return problems


@pytest.mark.skipif(not hasattr(os, "fork"), reason="each call runs in a forked child")
def test_calls_survive_every_failed_allocation():
    records, summary = drive("calls")
    problems = ["%s, k=%s: %s" % (r["label"], r.get("k"), p) for r in records
                for p in call_problems(r)]
    assert not problems, "\n".join(problems[:20])
    labels = {r["label"] for r in records}
    assert len(labels) == summary["calls"]
    # Converting through __int__ and raising both allocate: the failures reached
    # the module's binding, conversion and error paths, not only its callers.
    assert {e[2] for r in records if r["error"] for e in module_entries(r["error"])} >= {
        20, 30, 42, 52, 71, 74, 77, 80, 83}
    print("calls: %d allocations failed in turn over %d calls"
          % (summary["failed"], summary["calls"]))


def test_result_float_failure():
    """With the float free list drained, the only allocation get_x and GaussSeidel
    make is their result: it fails after the work is done, which for the sweep
    means x is already updated."""
    records, _ = drive("results")
    by_function = {r["function"]: r for r in records}
    for function, line in [("get_x", GET_X_RESULT_LINE),
                           ("GaussSeidel", GAUSS_SEIDEL_RESULT_LINE)]:
        record = by_function[function]
        error = record["error"]
        assert error is not None and error["type"] == "MemoryError", record
        assert tuple(error["entries"][-1]) == (MODULE_FILE, "QVT_solverC." + function, line)
        assert module_entries(error) == [tuple(error["entries"][-1])]
        assert record["x"] == record["expected_x"]
