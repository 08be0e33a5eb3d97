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
    is in use: dataclasses look their module up there as it executes.  The script's
    folder is on sys.path meanwhile, as when it is run, for the modules beside it."""
    path = ROOT / relative
    found = importlib.util.spec_from_file_location(name, path)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module
    sys.path.insert(0, str(path.parent))
    try:
        found.loader.exec_module(module)
        yield module
    finally:
        sys.path.remove(str(path.parent))
        del sys.modules[found.name]
