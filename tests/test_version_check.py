"""The import-time comparison of the headers' version with the running interpreter.

The module is built here a second time, with the test hook that makes it claim
other headers, into a folder of its own.
"""
import concurrent.futures
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import run_python

ROOT = pathlib.Path(__file__).resolve().parents[1]
RUNTIME = sys.version[:3]


def matching_headers():
    # Only the major digit and the first digit of the minor version are compared:
    # 3.12 headers match a 3.13 interpreter, 3.8 headers one of 3.80 if it existed.
    minor = sys.version_info.minor
    return f"3.{minor + 1 if minor >= 10 and minor < 19 else minor * 10 + 1}"


def build(version, target):
    tool = shutil.which("cmake")
    if tool is None or shutil.which("ninja") is None:
        pytest.skip("cmake and ninja are needed to build the module variant")
    build_dir = target / "build"
    subprocess.run([tool, "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                    f"-DPython_EXECUTABLE={sys.executable}",
                    f"-DQVT_HEADERS_VERSION={version}", "-DQVT_PACKAGE=OFF"],
                   check=True, capture_output=True)
    subprocess.run([tool, "--build", str(build_dir)], check=True, capture_output=True)
    built = next(build_dir.glob("QVT_solverC*.so"), None) or next(build_dir.glob("QVT_solverC*.pyd"))
    site = target / "site"
    site.mkdir()
    shutil.copy(built, site)
    return site


@pytest.fixture(scope="module")
def variants(tmp_path_factory):
    if os.environ.get("QVT_SANITIZED"):
        pytest.skip("the variants are built without the sanitizers")
    versions = {"old": "3.6", "matching": matching_headers()}
    with concurrent.futures.ThreadPoolExecutor() as pool:
        futures = {key: pool.submit(build, version, tmp_path_factory.mktemp(key))
                   for key, version in versions.items()}
        return {key: str(future.result()) for key, future in futures.items()}


def run_variant(site, code, check=True):
    return run_python(code, env={"PYTHONPATH": site}, check=check)


def test_mismatch_warns_once(variants):
    result = run_variant(variants["old"], f"""
        import sys, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import QVT_solverC as first
            assert first.__file__.startswith({variants["old"]!r}), first.__file__
            del sys.modules["QVT_solverC"]
            import QVT_solverC as second
        assert second is first
        for w in caught:
            print(w.category.__name__, "|", w.message)
    """)
    assert result.stdout.splitlines() == [
        f"RuntimeWarning | compiletime version 3.6 of module 'QVT_solverC' does not match "
        f"runtime version {RUNTIME}"]


def test_mismatch_as_error_fails_the_import_cleanly(variants):
    run_variant(variants["old"], f"""
        import sys, warnings
        warnings.simplefilter("error", RuntimeWarning)
        try:
            import QVT_solverC
        except RuntimeWarning as e:
            assert str(e).startswith("compiletime version 3.6 of module 'QVT_solverC'"), e
            tb = e.__traceback__
            while tb is not None:
                assert tb.tb_frame.f_code.co_filename != "QVT_solverC"
                tb = tb.tb_next
        else:
            raise AssertionError("import succeeded")
        assert "QVT_solverC" not in sys.modules
        warnings.simplefilter("ignore", RuntimeWarning)
        import QVT_solverC
        QVT_solverC.setArraysC(1, 0)
    """)


def test_failed_import_still_binds_the_interpreter(variants):
    pytest.importorskip("_testcapi")
    result = run_variant(variants["old"], """
        import _testcapi, warnings
        warnings.simplefilter("error", RuntimeWarning)
        try:
            import QVT_solverC
        except RuntimeWarning:
            pass
        print("code", _testcapi.run_in_subinterp("import QVT_solverC"))
    """)
    assert "code -1" in result.stdout
    assert "Interpreter change detected" in result.stderr


def test_matching_first_digits_do_not_warn(variants):
    run_variant(variants["matching"], f"""
        import warnings
        warnings.simplefilter("error")
        import QVT_solverC
        assert QVT_solverC.__file__.startswith({variants["matching"]!r})
    """)
