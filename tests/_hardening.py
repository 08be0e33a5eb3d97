"""Helpers shared by the robustness tests: a network to disturb, a fingerprint of
everything the module stores, and the traceback entries a failure carries.

Kept free of pytest so that the subprocess drivers can import it as well."""

import os
import struct
import subprocess
import sys

MODULE_FILE = "QVT_solverC"
HERE = os.path.dirname(os.path.abspath(__file__))

# Line of the entry a failure reports, per function, for failures in binding,
# conversion and range checks.
DEFINITION_LINE = {
    "setArraysC": 20,
    "arrangeMatrix": 30,
    "GaussSeidel": 52,
    "set_x": 71,
    "get_x": 74,
    "set_C": 77,
    "set_indices": 80,
    "set_A": 83,
}
GET_X_RESULT_LINE = 75
GAUSS_SEIDEL_RESULT_LINE = 69
INIT_NAME = "init QVT_solverC"
INIT_LINES = {1} | set(DEFINITION_LINE.values())

# Under AddressSanitizer or valgrind (set by .ci/sanitize.sh), whose allocators
# reserve and hold back memory their own way: address-space limits and resident
# memory say nothing about the module there.
SANITIZED = os.environ.get("QVT_SANITIZED") == "1"


def bits(value):
    """Exact identity of a double; all NaNs count as one value, since the sign and
    payload of a NaN that arithmetic produces are not defined."""
    if value != value:
        return "nan"
    return struct.pack("<d", value)


# A small network in which every stored value is distinct and every one of them
# reaches the fingerprint: 5 cells, 3 slots per row, rows of every used length.
NR_CELLS = 5
NR_LINKS = 3
ROWS = {0: [1, 2], 1: [0, 2, 3], 2: [1], 3: [2, 4], 4: []}


def build_network(m):
    m.setArraysC(NR_CELLS, NR_LINKS)
    for i, neighbours in ROWS.items():
        for j, n in enumerate(neighbours):
            m.set_indices(i, j, n)
            m.set_A(i, j, 0.25 + i + 0.125 * j)
        if len(neighbours) < NR_LINKS:
            m.set_indices(i, len(neighbours), -1)
            # A value behind the end marker must never be read.
            m.set_A(i, NR_LINKS - 1, 1e300)
        m.set_C(i, 1.0 + 0.5 * i)
        m.set_x(i, 0.75 * i - 1.0)


def fingerprint(m, nr_Cells=NR_CELLS):
    """Assembles every row and sweeps three times. The outcome depends on every x, C,
    A and used neighbour, so two networks with equal fingerprints store equal values.
    It changes A, b and x: take it last."""
    before = [bits(m.get_x(i)) for i in range(nr_Cells)]
    for i in range(nr_Cells):
        m.arrangeMatrix(i, 0.5, 1.0 + i, 0.125 * i)
    norms = [bits(m.GaussSeidel()) for _ in range(3)]
    return before, norms, [bits(m.get_x(i)) for i in range(nr_Cells)]


def undisturbed_fingerprint(m):
    build_network(m)
    return fingerprint(m)


def entries(exc):
    """(co_filename, co_name, line) of every traceback entry, outermost first."""
    result = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        result.append((code.co_filename, code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return result


def module_entries(exc):
    return [e for e in entries(exc) if e[0] == MODULE_FILE]


def innermost(exc):
    found = entries(exc)
    return found[-1] if found else None


def module_entry_problem(exc, function, line):
    """None when exc carries exactly one module entry, for `function` at `line`, with
    nothing inside it but frames of Python code that the call ran (an argument's
    __int__, say); otherwise what is wrong, for the assertion message."""
    found = entries(exc)
    mine = [k for k, e in enumerate(found) if e[0] == MODULE_FILE]
    expected = (MODULE_FILE, "QVT_solverC." + function, line)
    if len(mine) != 1:
        return "expected one module entry %r, got %r" % (expected, found)
    if found[mine[0]] != expected:
        return "expected module entry %r, got %r" % (expected, found[mine[0]])
    inner = found[mine[0] + 1:]
    if any(e[0] == MODULE_FILE or not e[0].endswith(".py") for e in inner):
        return "unexpected entries inside the module's: %r" % (inner,)
    return None


def sys_path_line():
    """A line for subprocess code that makes these helpers importable."""
    return "import sys; sys.path.insert(0, %r)" % HERE


def statm():
    """(virtual size, resident size) of this process in bytes; Linux only."""
    with open("/proc/self/statm") as f:
        size, resident = f.read().split()[:2]
    page = os.sysconf("SC_PAGE_SIZE")
    return int(size) * page, int(resident) * page



def run_code(code, env=None, timeout=300):
    """Runs code in a fresh interpreter, where the module is not imported yet;
    returns the CompletedProcess, with stdout and stderr as text."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=full_env, timeout=timeout)


def run_checked(code, env=None, timeout=300):
    result = run_code(code, env, timeout)
    if result.returncode != 0:
        raise AssertionError("exit %s\nstdout:\n%s\nstderr:\n%s"
                             % (result.returncode, result.stdout, result.stderr))
    return result
