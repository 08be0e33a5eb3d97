"""The extra traceback entry that every failure carries."""
import pytest

from conftest import innermost, run_python

FAILURES = [
    ("setArraysC", lambda m: m.setArraysC("a", 1), 20),
    ("setArraysC", lambda m: m.setArraysC(1), 20),
    ("arrangeMatrix", lambda m: m.arrangeMatrix(0, "a", 0.0, 0.0), 30),
    ("set_x", lambda m: m.set_x(0, "a"), 71),
    ("get_x", lambda m: m.get_x("a"), 74),
    ("set_C", lambda m: m.set_C(0, value=None), 77),
    ("set_indices", lambda m: m.set_indices(0, 0, index="a"), 80),
    ("set_A", lambda m: m.set_A(0, 0, "a"), 83),
    ("set_A", lambda m: m.set_A(0, 0, 1.0, k=1), 83),
]


@pytest.mark.parametrize("name,call,line", FAILURES)
def test_entry_names_file_function_and_line(m, name, call, line):
    m.setArraysC(1, 1)
    with pytest.raises(Exception) as info:
        call(m)
    tb = innermost(info)
    code = tb.tb_frame.f_code
    assert code.co_filename == "QVT_solverC"
    assert code.co_name == f"QVT_solverC.{name}"
    assert tb.tb_lineno == line
    assert tb.tb_frame.f_globals is m.__dict__
    # Exactly one entry from the module.
    files = []
    tb = info.tb
    while tb is not None:
        files.append(tb.tb_frame.f_code.co_filename)
        tb = tb.tb_next
    assert files.count("QVT_solverC") == 1


def test_failures_at_one_line_share_a_code_object(m):
    m.setArraysC(1, 1)
    codes = []
    for _ in range(2):
        with pytest.raises(TypeError) as info:
            m.set_A(0, 0, "a")
        codes.append(innermost(info).tb_frame.f_code)
    assert codes[0] is codes[1]


def test_cache_is_keyed_by_line_alone(m):
    # Two functions never share a line, so every line keeps its first name.
    m.setArraysC(1, 1)
    seen = {}
    for name, call, line in FAILURES:
        with pytest.raises(Exception) as info:
            call(m)
        code = innermost(info).tb_frame.f_code
        assert seen.setdefault(line, code) is code


@pytest.mark.parametrize("args,line", [((0, 0.0, 1.0, 1.0), 42), ((0, 1.0, 1.0, 1.0), 46)])
def test_assembly_failures_report_their_own_lines(m, args, line):
    m.setArraysC(1, 1)
    m.set_indices(0, 0, -1)
    m.set_C(0, 0.0)
    with pytest.raises(ZeroDivisionError) as info:
        m.arrangeMatrix(*args)
    tb = innermost(info)
    assert (tb.tb_frame.f_code.co_name, tb.tb_lineno) == ("QVT_solverC.arrangeMatrix", line)


def test_interpreter_refusals_carry_no_entry(m):
    with pytest.raises(TypeError) as info:
        m.GaussSeidel(1)
    assert innermost(info).tb_frame.f_code.co_filename != "QVT_solverC"


def test_formatted_traceback_shows_the_entry():
    result = run_python("""
        import traceback, QVT_solverC as m
        m.setArraysC(1, 1)
        try:
            m.set_A(0, 0, "x")
        except TypeError:
            traceback.print_exc()
    """)
    assert 'File "QVT_solverC", line 83, in QVT_solverC.set_A' in result.stderr
