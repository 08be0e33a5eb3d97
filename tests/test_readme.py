"""The README's Python examples run as shown, each in a fresh interpreter (the
module's network is process-wide)."""

import re
from pathlib import Path

import pytest

from conftest import run_python

README = Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.M | re.S)


def test_readme_has_examples():
    assert len(BLOCKS) >= 2


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{k}" for k in range(len(BLOCKS))])
def test_readme_example_runs(code):
    if "import qvt" in code:
        pytest.importorskip("numpy", reason="the qvt example needs numpy")
    if "from mpi4py" in code:
        for name in ("mpi4py", "petsc4py"):
            pytest.importorskip(name, reason=f"the PETSc example needs {name} (see .ci/mpi.sh)")
    result = run_python(code)
    assert result.stderr == ""
    if "QVT_solverC" in code:
        # Each element example prints the two-cell result it states in a comment.
        assert re.search(r"0\.66666666666\d*,? 0\.33333333333\d*", result.stdout), result.stdout
    else:
        assert result.stdout.strip(), "the example prints its result"
