"""Loading the module: create and exec steps, the registry, re-import and refusal."""
import os
import shutil
import subprocess
import sys
import sysconfig

import QVT_solverC
import pytest

from conftest import run_python

HERE = os.path.dirname(os.path.abspath(__file__))

try:
    import _testcapi
except ImportError:
    _testcapi = None

FUNCTIONS = ["setArraysC", "arrangeMatrix", "GaussSeidel", "set_x", "get_x", "set_C",
             "set_indices", "set_A"]


def test_attributes_in_order(m):
    names = [k for k in vars(m) if k in FUNCTIONS or k in ("__builtins__", "__test__")]
    assert names == ["__builtins__"] + FUNCTIONS + ["__test__"]
    assert m.__test__ == {}
    import builtins
    assert m.__builtins__ is builtins
    for name in FUNCTIONS:
        function = getattr(m, name)
        assert function.__name__ == name
        assert function.__module__ == "QVT_solverC"
        assert function.__doc__ is None
        assert function.__self__ is None
    assert m.__doc__ is None
    assert m.__file__ == m.__spec__.origin
    assert not hasattr(m, "__path__")


def test_reimport_yields_the_same_module():
    run_python("""
        import sys, warnings
        warnings.simplefilter("error")
        import QVT_solverC as first
        functions = dict(vars(first))
        del sys.modules["QVT_solverC"]
        import QVT_solverC as second
        assert second is first
        assert sys.modules["QVT_solverC"] is first
        assert all(vars(second)[k] is v for k, v in functions.items() if k in (
            "setArraysC", "GaussSeidel", "set_A", "__test__"))
    """)


# Stand-in import descriptions let the create step be watched without the import system's own
# attribute setting; `origin` must still be readable once for the loader to find the
# file, and SkipOrigin hides it from the create step's read.
SPEC_CASES = {
    "none_values": ("loader = None\nparent = None\nsubmodule_search_locations = None",
                    {"__loader__": None, "__package__": None}, ["__path__"]),
    # A new module object already carries None for these two.
    "missing": ("", {"__loader__": None, "__package__": None}, ["__path__"]),
    "values": ("loader = 'L'\nparent = 'P'\nsubmodule_search_locations = ['D']",
               {"__loader__": "L", "__package__": "P", "__path__": ["D"]}, []),
}


@pytest.mark.parametrize("case", sorted(SPEC_CASES))
def test_create_copies_spec_attributes(case):
    body, present, absent = SPEC_CASES[case]
    run_python(f"""
        import _imp
        origin = {QVT_solverC.__file__!r}
        class Description:
            name = "QVT_solverC"
            origin = origin
{''.join('            ' + line + chr(10) for line in body.splitlines())}
        module = _imp.create_dynamic(Description())
        d = vars(module)
        assert d["__name__"] == "QVT_solverC"
        assert d["__file__"] == origin
        for key, value in {present!r}.items():
            assert d[key] == value, key
        for key in {absent!r}:
            assert key not in d, key
    """)


def test_create_skips_origin_the_spec_lacks():
    run_python(f"""
        import _imp
        class Description:
            name = "QVT_solverC"
            reads = 0
            hide_from = None
            @property
            def origin(self):
                Description.reads += 1
                if Description.reads == Description.hide_from:
                    raise AttributeError("origin")
                return {QVT_solverC.__file__!r}
        module = _imp.create_dynamic(Description())
        assert "__file__" in vars(module)
        # The create step reads origin last, after the loader has found the file:
        # hide it from that read alone.
        Description.hide_from, Description.reads = 2 * Description.reads, Description.reads
        module = _imp.create_dynamic(Description())
        assert "__file__" not in vars(module)
    """)


def test_create_passes_on_other_spec_errors():
    result = run_python(f"""
        import _imp
        class Description:
            name = "QVT_solverC"
            origin = {QVT_solverC.__file__!r}
            @property
            def parent(self):
                raise KeyError("no parent")
        try:
            _imp.create_dynamic(Description())
        except KeyError as e:
            print("KeyError", e)
        # A failed create step records no module: a normal import still works.
        import QVT_solverC
        QVT_solverC.setArraysC(1, 1)
    """)
    assert "KeyError 'no parent'" in result.stdout


@pytest.mark.parametrize("existing", [False, True])
def test_registry_entry_under_the_module_name(existing):
    result = run_python(f"""
        import importlib.util, sys
        sentinel = object()
        if {existing}:
            sys.modules["QVT_solverC"] = sentinel
        spec = importlib.util.spec_from_file_location(
            "outer.QVT_solverC", {QVT_solverC.__file__!r})
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        assert module.__name__ == "outer.QVT_solverC"
        assert module.set_A.__module__ == "QVT_solverC"
        entry = sys.modules.get("QVT_solverC")
        print("sentinel" if entry is sentinel else "module" if entry is module else entry)
    """)
    assert result.stdout.strip() == ("sentinel" if existing else "module")


def test_exec_refuses_a_second_module_object():
    run_python(f"""
        import _imp
        class Description:
            name = "QVT_solverC"
            origin = {QVT_solverC.__file__!r}
        first = _imp.create_dynamic(Description())
        second = _imp.create_dynamic(Description())
        assert first is not second
        _imp.exec_dynamic(first)
        before = dict(vars(first))
        try:
            _imp.exec_dynamic(second)
        except RuntimeError as e:
            assert str(e) == ("Module 'QVT_solverC' has already been imported. "
                              "Re-initialisation is not supported."), e
            assert e.__traceback__.tb_next is None  # no entry from the module
        else:
            raise AssertionError("second exec accepted")
        assert vars(first) == before
        assert "setArraysC" not in vars(second)
        # The recorded module is still the one the create step hands out.
        assert _imp.create_dynamic(Description()) is first
        first.setArraysC(1, 0)
    """)


def test_second_interpreter_is_refused():
    pytest.importorskip("_testcapi")
    result = run_python("""
        import _testcapi
        import QVT_solverC
        code = _testcapi.run_in_subinterp("import QVT_solverC")
        print("code", code)
    """)
    assert "code -1" in result.stdout
    assert ("ImportError: Interpreter change detected - this module can only be loaded "
            "into one interpreter per process.") in result.stderr


REFUSAL = ("Interpreter change detected - this module can only be loaded into one "
           "interpreter per process.")


@pytest.mark.skipif(not hasattr(_testcapi, "run_in_subinterp"),
                    reason="needs _testcapi.run_in_subinterp")
def test_interpreters_after_an_ended_first_one_are_refused():
    # A new interpreter is likely to be given the ended one's address (nothing may
    # allocate in between, hence no output until the end); it must still be told
    # apart from the first, not handed the first one's dead module.
    result = run_python("""
        import _testcapi
        code = "import QVT_solverC as m; print('got', m.set_x, flush=True)"
        _testcapi.run_in_subinterp("pass")
        codes = [_testcapi.run_in_subinterp(code) for _ in range(4)]
        try:
            import QVT_solverC
        except ImportError as e:
            print("main:", e)
        print(codes)
    """)
    assert result.stdout.splitlines() == [
        "got <built-in function set_x>", "main: " + REFUSAL, "[0, -1, -1, -1]"]
    assert result.stderr.count("ImportError: " + REFUSAL) == 3


def embedding_link_flags(kind):
    """Compiler and linker arguments for a program that embeds this interpreter, or
    None when its library for that kind of linking is not there."""
    config = sysconfig.get_config_var
    libraries = (config("LIBS") or "").split() + (config("SYSLIBS") or "").split()
    if kind == "shared":
        libdir = config("LIBDIR")
        if not config("Py_ENABLE_SHARED") or not libdir or not os.path.isfile(
                os.path.join(libdir, config("LDLIBRARY") or "")):
            return None
        link = ["-L" + libdir, "-lpython" + config("LDVERSION"), "-Wl,-rpath," + libdir]
    else:
        archive = os.path.join(config("LIBPL") or "", config("LIBRARY") or "")
        if not archive.endswith(".a") or not os.path.isfile(archive):
            return None
        # The extension module takes the interpreter's symbols from the program.
        link = [archive] + (config("LINKFORSHARED") or "").split()
    return ["-I" + sysconfig.get_paths()["include"]] + link + libraries


@pytest.mark.skipif(not sys.platform.startswith("linux"),
                    reason="the host's build flags are worked out for Linux")
@pytest.mark.parametrize("kind", ["shared", "static"])
def test_embedding_host_that_restarts_the_runtime(tmp_path, kind):
    compiler = os.environ.get("CC", "").split() or [
        c for c in (shutil.which("cc"), shutil.which("gcc"), shutil.which("clang")) if c][:1]
    if not compiler:
        pytest.skip("no C compiler")
    flags = embedding_link_flags(kind)
    if flags is None:
        pytest.skip(f"this interpreter has no {kind} libpython to embed")
    host = str(tmp_path / "host")
    build = subprocess.run(compiler + [os.path.join(HERE, "embedding_host.c"), "-o", host] + flags,
                           capture_output=True, text=True)
    assert build.returncode == 0, build.stderr[-3000:]
    env = dict(os.environ, PYTHONPATH=os.path.dirname(QVT_solverC.__file__),
               PYTHONHOME=os.pathsep.join(dict.fromkeys([sys.base_prefix, sys.base_exec_prefix])))
    result = subprocess.run([host, "3"], capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    # A runtime started after a finalisation is a new interpreter: refused, never
    # handed the module of the runtime that has ended.
    assert result.stdout.splitlines() == [
        "round 1: get_x 0.5",
        "round 2: ImportError: " + REFUSAL,
        "round 3: ImportError: " + REFUSAL,
    ]


def test_reimport_leaves_no_block_behind():
    # A leak shows in every window; the interpreter's own caches settle in some.
    result = run_python("""
        import gc, sys
        import QVT_solverC
        def reimport(count):
            for _ in range(count):
                del sys.modules["QVT_solverC"]
                import QVT_solverC
        reimport(200)
        growth = []
        for _ in range(3):
            gc.collect()
            before = sys.getallocatedblocks()
            reimport(1000)
            gc.collect()
            growth.append((sys.getallocatedblocks() - before) / 1000)
        print(sys.getallocatedblocks(), min(growth))
    """)
    blocks, growth = result.stdout.split()
    if int(blocks) == 0:
        pytest.skip("the allocator in use counts no blocks")
    assert float(growth) < 0.05, growth
