"""Floating-point traps. A host may unmask the divide-by-zero, invalid and overflow
exceptions to catch numerical faults where they happen; the module's refusals must
then still arrive as Python exceptions rather than SIGFPE, and a step on finite,
well-posed values must raise no floating-point exception at all. Each case runs in
its own process, since the traps stay enabled for the rest of its life."""

import ctypes
import platform
import sys
import textwrap

import pytest

from _hardening import run_checked, sys_path_line


def glibc_libm():
    # The FE_* values below are x86's; other machines number them differently.
    if not sys.platform.startswith("linux") or platform.machine() not in (
            "x86_64", "i386", "i686"):
        return None
    try:
        libm = ctypes.CDLL("libm.so.6")
    except OSError:
        return None
    return libm if hasattr(libm, "feenableexcept") else None


pytestmark = pytest.mark.skipif(glibc_libm() is None,
                                reason="needs glibc's feenableexcept on x86")

PRELUDE = sys_path_line() + textwrap.dedent("""
    import ctypes
    import QVT_solverC as m
    from _hardening import build_network, fingerprint, innermost
    libm = ctypes.CDLL("libm.so.6")
    FE_INVALID, FE_DIVBYZERO, FE_OVERFLOW = 1, 4, 8
    TRAPS = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW

    def enable_traps():
        libm.feenableexcept(TRAPS)
        assert libm.fegetexcept() == TRAPS

    def refusal(args):
        try:
            m.arrangeMatrix(*args)
        except ZeroDivisionError as e:
            return "%s at %d" % (e, innermost(e)[2])
        return "no refusal"
""")


# Cell 4 of the network has no links: with no capacity its diagonal is zero.
@pytest.mark.parametrize("setup,args,line", [
    ("", (0, 0.0, 1.0, 1.0), 42),
    ("", (0, -0.0, 1.0, 1.0), 42),
    ("m.set_C(4, 0.0)", (4, 1.0, 1.0, 1.0), 46),
])
def test_refused_assembly_raises_no_floating_point_exception(setup, args, line):
    result = run_checked(PRELUDE + textwrap.dedent(f"""
        build_network(m)
        {setup}
        libm.feclearexcept(TRAPS)
        print(refusal({args!r}), libm.fetestexcept(TRAPS))
        enable_traps()
        print(refusal({args!r}))
    """))
    assert result.stdout.splitlines() == [f"float division at {line} 0",
                                          f"float division at {line}"]


def test_time_step_under_traps_is_unchanged():
    result = run_checked(PRELUDE + textwrap.dedent("""
        build_network(m)
        masked = fingerprint(m)
        build_network(m)
        enable_traps()
        print(fingerprint(m) == masked)
    """))
    assert result.stdout.split() == ["True"]


QVT_PRELUDE = sys_path_line() + textwrap.dedent("""
    import ctypes, math
    import numpy as np, qvt
    libm = ctypes.CDLL("libm.so.6")
    FE_INVALID = 1
""")


def test_qvt_ignores_what_it_promises_to_ignore_with_the_invalid_trap_on():
    # A NaN in a slot after a row's -1 and the NaN capacity of a fixed cell are never
    # used; with FE_INVALID unmasked not even a comparison may touch them. The NaN
    # arguments are refused as Python exceptions.
    pytest.importorskip("numpy", reason="qvt needs numpy")
    pytest.importorskip("qvt", reason="the qvt package is not built")
    result = run_checked(QVT_PRELUDE + textwrap.dedent("""
        net = qvt.grid((6, 6))
        net.K[net.indices >= 0] = 1.0
        net.K[0, 3] = math.nan          # cell 0 has two links: slot 2 holds -1
        net.C = 0.5
        net.fixed[7] = True
        net.C[7] = math.nan
        net.x = 1.0
        libm.feenableexcept(FE_INVALID)
        net.assemble(1.0, flow=0.25)
        result = net.solve(1e-12)
        net.sweep()
        net.csr()
        outcome = []
        for call in (lambda: net.solve(math.nan), lambda: net.solve(1e-9, omega=math.nan),
                     lambda: net.assemble(math.nan)):
            try:
                call()
            except ValueError:
                outcome.append("refused")
        print(result.converged, net.x[7], *outcome)
    """))
    assert result.stdout.split() == ["True", "1.0", "refused", "refused", "refused"]
