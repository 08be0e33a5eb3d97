"""The README's Python examples, and the one `help(qvt)` shows, run as shown, each in a
fresh interpreter (the module's network is process-wide)."""

import re
import textwrap
from pathlib import Path

import pytest

from conftest import run_python

README = Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.M | re.S)


def third_party_warnings_dropped(stderr):
    """stderr without what installed packages print about themselves: each line that
    names a file in site-packages, and the source line a warning prints under it."""
    kept, under_warning = [], False
    for line in stderr.splitlines():
        if "site-packages" in line:
            under_warning = "Warning:" in line
            continue
        if under_warning and line.startswith("  "):
            under_warning = False
            continue
        under_warning = False
        kept.append(line)
    return "\n".join(kept)


def test_readme_has_examples():
    assert len(BLOCKS) >= 2


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{k}" for k in range(len(BLOCKS))])
def test_readme_example_runs(code):
    if "import qvt" in code:
        pytest.importorskip("numpy", reason="the qvt example needs numpy")
    flopy_block = "import flopy" in code
    if flopy_block:
        pytest.importorskip("flopy", reason="the MODFLOW 6 example builds its model with flopy (the mf6 group)")
    if "from mpi4py" in code:
        for name in ("mpi4py", "petsc4py"):
            pytest.importorskip(name, reason=f"the PETSc example needs {name} (see .ci/mpi.sh)")
    result = run_python(code)
    # flopy imports matplotlib, whose older releases warn about pyparsing's renamed
    # functions on some interpreters: their warnings, not the example's.
    assert (third_party_warnings_dropped(result.stderr) if flopy_block else result.stderr) == ""
    if "QVT_solverC" in code:
        # Each element example prints the two-cell result it states in a comment.
        assert re.search(r"0\.66666666666\d*,? 0\.33333333333\d*", result.stdout), result.stdout
    else:
        assert result.stdout.strip(), "the example prints its result"


def printed_as_commented(code, stdout):
    """Each `print(...)  # text` of the code printed that text, in order; "..." in a
    comment stands for whatever the README leaves out."""
    wanted = [line.split("#", 1)[1].strip() for line in code.splitlines()
              if line.lstrip().startswith("print(") and "#" in line]
    got = stdout.splitlines()
    assert len(got) == len(wanted), stdout
    for text, line in zip(wanted, got):
        assert re.fullmatch(".*".join(map(re.escape, text.split("..."))), line), (text, line)


def test_readme_nan_example_prints_what_it_says():
    # The example stands for every loop that trusts the returned change: it must
    # show that loop ending "converged" on NaN, and the bounded solve refusing.
    (code,) = [block for block in BLOCKS if "what a bare loop would miss" in block.lower()]
    result = run_python(code)
    assert result.stderr == ""
    printed_as_commented(code, result.stdout)
    assert "nan nan" in result.stdout and "NaN or infinite" in result.stdout


def docstring_example(doc):
    """The first indented block of a docstring, dedented."""
    lines = doc.splitlines()
    start = next(k for k, line in enumerate(lines) if line.startswith("    "))
    block = []
    for line in lines[start:]:
        if line.strip() and not line.startswith("    "):
            break
        block.append(line)
    return textwrap.dedent("\n".join(block))


def test_package_docstring_example_pastes_and_runs():
    qvt = pytest.importorskip("qvt", reason="the qvt package is not built")
    code = docstring_example(qvt.__doc__)
    assert "import numpy as np" in code and "net.solve" in code
    result = run_python(code)
    assert result.stderr == ""
    printed_as_commented(code, result.stdout)
