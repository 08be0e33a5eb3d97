"""Memory is owned by what uses it: a network's arrays, its hierarchy and the work
vectors of its solves go back to the system when the network goes."""

import sys
import textwrap

import pytest

pytest.importorskip("numpy", reason="qvt needs numpy")
pytest.importorskip("qvt", reason="the qvt package is not built")

from _hardening import SANITIZED, run_code, sys_path_line  # noqa: E402


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the resident size from /proc")
@pytest.mark.skipif(SANITIZED, reason="the sanitizers' allocators keep freed memory in quarantine")
@pytest.mark.parametrize("solve", ["solve_cg", "solve"])
def test_resident_memory_returns_when_the_network_goes(solve):
    # A fresh process, so that nothing of another test's networks is in the figures.
    code = sys_path_line() + "\n" + textwrap.dedent(f"""
        import gc, os
        import numpy as np, qvt

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        def model(side):
            net = qvt.grid((side, side), conductivity=1.0, storage=0.0 if "{solve}" == "solve_cg" else 1.0)
            ring = np.zeros((side, side), bool)
            ring[0, :] = ring[-1, :] = ring[:, 0] = ring[:, -1] = True
            net.fixed = ring.ravel()
            net.assemble(1.0, 1e-3)
            return net

        small = model(40)  # imports, first allocations and the solver's code paths once
        small.{solve}(1e-6) if "{solve}" == "solve" else small.solve_cg()
        del small
        gc.collect()
        before = resident()
        net = model(1000)
        if "{solve}" == "solve":
            net.solve(1e-9, max_sweeps=20)
        else:
            assert net.solve_cg().converged
        held = resident()
        del net
        gc.collect()
        print(before, held, resident())
    """)
    result = run_code(code, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    before, held, after = (int(v) for v in result.stdout.split())
    assert held - before > 100 << 20, "the network is to hold over 100 MB"
    assert after - before < 32 << 20, f"{(after - before) / 2**20:.1f} MiB stayed after the network went"
