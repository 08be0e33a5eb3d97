"""Example and benchmark scripts loaded as modules by the tests that call their
functions."""

from __future__ import annotations

import contextlib
import importlib.util
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


@contextlib.contextmanager
def loaded(relative: str, name: str):
    """The script at ROOT / relative as a module called name, in sys.modules while it
    is in use: dataclasses look their module up there as it executes."""
    found = importlib.util.spec_from_file_location(name, ROOT / relative)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module
    try:
        found.loader.exec_module(module)
        yield module
    finally:
        del sys.modules[found.name]
