"""Compile and load the benchmark's reference extension (noop.cpp).

Built at bench time with the system C++ compiler and the running Python's
headers, into a cache directory keyed by everything that affects the
binary, so a fresh machine needs only g++ and the Python headers and a
second run starts at once.
"""

from __future__ import annotations

import hashlib
import importlib.machinery
import importlib.util
import os
import shlex
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "noop.cpp"
MODULE_NAME = "_qvt_bench_noop"
# -ffp-contract=off: the C++ sweep must round like the scalar arithmetic it
# mirrors, with no fused multiply-add, so bitwise comparison is meaningful.
FLAGS = ["-O3", "-ffp-contract=off", "-std=c++17", "-fPIC", "-shared"]


def compiler() -> list[str]:
    return shlex.split(os.environ.get("CXX", "g++"))


def command(output: Path) -> list[str]:
    include = sysconfig.get_paths()["include"]
    return [*compiler(), *FLAGS, f"-I{include}", str(SOURCE), "-o", str(output)]


def cache_dir() -> Path:
    root = os.environ.get("QVT_BENCH_CACHE")
    return Path(root) if root else Path(tempfile.gettempdir()) / "qvt_bench_build"


def load(verbose: bool = False):
    """Return the imported reference extension, building it if needed."""
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    key = hashlib.sha256()
    key.update(SOURCE.read_bytes())
    key.update(repr((compiler(), FLAGS, sysconfig.get_paths()["include"], suffix, sys.version)).encode())
    target = cache_dir() / key.hexdigest()[:16] / f"{MODULE_NAME}{suffix}"
    if not target.exists():
        target.parent.mkdir(parents=True, exist_ok=True)
        # Build under a private name and rename, so a concurrent run never
        # imports a half-written library.
        partial = target.with_name(f".{os.getpid()}.{target.name}")
        cmd = command(partial)
        if verbose:
            print("building reference extension:", shlex.join(cmd), file=sys.stderr)
        proc = subprocess.run(cmd, capture_output=True, text=True)
        if proc.returncode != 0:
            raise RuntimeError(
                f"building {SOURCE.name} failed ({shlex.join(cmd)}):\n{proc.stdout}{proc.stderr}"
            )
        os.replace(partial, target)
    found = importlib.util.spec_from_file_location(MODULE_NAME, target)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    module.__build_command__ = shlex.join(command(target))
    return module


if __name__ == "__main__":
    mod = load(verbose=True)
    print(mod.__file__)
