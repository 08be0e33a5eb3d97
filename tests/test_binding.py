"""Binding of positional and keyword arguments: precedence and the exact texts."""
import ctypes

import pytest

from conftest import fingerprint, innermost, small_network


def count_error(name, n, given):
    return f"{name}() takes exactly {n} positional arguments ({given} given)"


# Calls with the very tuple and dictionary given, past the interpreter's own checks
# of keyword names, as a C caller can.
_call = ctypes.pythonapi.PyObject_Call
_call.restype = ctypes.py_object
_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


def call(function, args, kwargs):
    return _call(function, tuple(args), dict(kwargs))


class Key(str):
    """A key equal to an argument name but not the interned object."""


CASES = [
    # wrong counts: without keywords, and too many positional ones
    ("set_A", (1, 2), {}, count_error("set_A", 3, 2)),
    ("set_A", (1, 2, 3, 4), {}, count_error("set_A", 3, 4)),
    ("set_A", (1, 2, 3, 4), {"value": 5.0}, count_error("set_A", 3, 4)),
    ("setArraysC", (), {}, count_error("setArraysC", 2, 0)),
    # the first missing argument in list order decides the given number
    ("set_A", (), {"value": 5.0}, count_error("set_A", 3, 0)),
    ("set_A", (1,), {"value": 5.0}, count_error("set_A", 3, 1)),
    ("set_A", (), {"i": 1, "j": 2}, count_error("set_A", 3, 2)),
    ("arrangeMatrix", (1,), {"deltaT": 0.1, "H0": 0.0}, count_error("arrangeMatrix", 4, 3)),
    ("set_A", (1,), {"i": 1}, count_error("set_A", 3, 1)),
    ("setArraysC", (), {"nr_cells": 4, "nr_Links": 2}, count_error("setArraysC", 2, 0)),
    ("set_A", (1,), {5: 1, "k": 2, "value": 3.0}, count_error("set_A", 3, 1)),
    # keyword errors once every argument is found
    ("set_A", (1,), {"j": 2, "value": 5.0, "i": 1},
     "set_A() got multiple values for keyword argument 'i'"),
    ("set_A", (1, 2, 3), {"i": 1}, "set_A() got multiple values for keyword argument 'i'"),
    ("set_A", (1, 2, 3), {"k": 4}, "set_A() got an unexpected keyword argument 'k'"),
    ("set_A", (1, 2, 3), {5: 4}, "set_A() keywords must be strings"),
    ("set_x", (0, 1.0), {"k": 1, 5: 2}, "set_x() got an unexpected keyword argument 'k'"),
    ("set_x", (0, 1.0), {5: 2, "k": 1}, "set_x() keywords must be strings"),
    ("set_C", (0,), {"value": 1.0, "index": 0},
     "set_C() got multiple values for keyword argument 'index'"),
    ("set_indices", (0, 0), {"index": 1, "value": 2},
     "set_indices() got an unexpected keyword argument 'value'"),
    ("arrangeMatrix", (0, 1.0, 1.0, 1.0), {Key("H0"): 2.0},
     "arrangeMatrix() got multiple values for keyword argument 'H0'"),
]


@pytest.mark.parametrize("name,args,kwargs,message", CASES)
def test_binding_errors(m, name, args, kwargs, message):
    count = small_network(m)
    expected = fingerprint(m, count)
    small_network(m)
    with pytest.raises(TypeError) as info:
        call(getattr(m, name), args, kwargs)
    assert str(info.value) == message
    tb = innermost(info)
    assert tb.tb_frame.f_code.co_name == f"QVT_solverC.{name}"
    assert fingerprint(m, count) == expected


@pytest.mark.parametrize("kwargs", [
    {"i": 2, "j": 1, "value": 0.5},
    {"value": 0.5, "j": 1, "i": 2},
    {Key("i"): 2, Key("j"): 1, "".join(["val", "ue"]): 0.5},
])
def test_keywords_bind_like_positions(m, kwargs):
    count = small_network(m)
    m.set_A(2, 0, 0.5)
    expected = fingerprint(m, count)
    small_network(m)
    m.set_A(**{"i": 2, "j": 0, "value": 0.5})
    assert fingerprint(m, count) == expected
    small_network(m)
    m.set_A(2, 0, **{"value": 0.5})
    assert fingerprint(m, count) == expected
    small_network(m)
    m.set_A(2, 0, 0.5, **{})
    assert fingerprint(m, count) == expected
    small_network(m)
    kwargs = dict(kwargs)
    kwargs[next(k for k in kwargs if k == "j")] = 0
    m.set_A(**kwargs)
    assert fingerprint(m, count) == expected


def test_every_signature_accepts_its_keyword_names(m):
    m.setArraysC(nr_Cells=2, nr_Links=1)
    m.set_x(index=1, value=3.0)
    m.set_C(index=1, value=1.0)
    m.set_indices(i=1, j=0, index=-1)
    m.set_A(i=1, j=0, value=9.0)
    assert m.arrangeMatrix(i=1, deltaT=1.0, H0=2.0, flow=0.5) is None
    m.set_indices(0, 0, -1)
    m.set_C(0, 1.0)
    m.arrangeMatrix(0, 1.0, 0.0, 0.0)
    m.GaussSeidel()
    assert m.get_x(1) == 2.5


def test_empty_keywords_bind_like_none(m):
    m.setArraysC(1, 0)
    assert m.set_x(0, 4.0, **{}) is None
    assert m.get_x(0) == 4.0
    with pytest.raises(TypeError, match=r"^set_A\(\) takes exactly 3 positional arguments \(0 given\)$"):
        m.set_A(**{})


@pytest.mark.parametrize("call", [
    lambda m: m.get_x(),
    lambda m: m.get_x(0, 1),
    lambda m: m.get_x(index=0),
    lambda m: m.GaussSeidel(1),
    lambda m: m.GaussSeidel(x=1),
])
def test_interpreter_refuses_other_call_shapes(m, call):
    m.setArraysC(1, 0)
    with pytest.raises(TypeError) as info:
        call(m)
    assert innermost(info).tb_frame.f_code.co_filename != "QVT_solverC"
