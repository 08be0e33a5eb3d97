"""The three argument conversions: accepted values, limits and failures."""
import warnings

import pytest

from conftest import bits, fingerprint, innermost, small_network


def files_of(tb):
    files = []
    while tb is not None:
        files.append(tb.tb_frame.f_code.co_filename)
        tb = tb.tb_next
    return files


class IntReturning:
    def __init__(self, result):
        self.result = result

    def __int__(self):
        return self.result


class Truncating(float):
    def __int__(self):
        raise AssertionError("an int subclass's own __int__ is not consulted")


class MyInt(int):
    def __int__(self):
        raise AssertionError("an int subclass's own __int__ is not consulted")


class MyFloat(float):
    pass


class Raises:
    def __int__(self):
        raise KeyError("boom")

    def __float__(self):
        raise KeyError("boom")


@pytest.mark.parametrize("argument,cell", [
    (2, 2), (2.9, 2), (-0.5, 0), (True, 1), (False, 0), (MyInt(1), 1),
    (IntReturning(2), 2), (2 ** 30 - 1 - (2 ** 30 - 3), 2),
])
def test_get_x_index_conversion(m, argument, cell):
    m.setArraysC(3, 0)
    for i in range(3):
        m.set_x(i, 10.0 + i)
    assert m.get_x(argument) == 10.0 + cell


INT32_OVERFLOW = [2 ** 31, -2 ** 31 - 1, 2 ** 40, 2 ** 63, 2 ** 64, -2 ** 100]
SHORT_TEXT = "^value too large to convert to short$"


@pytest.mark.parametrize("value", [2 ** 31 - 1, -2 ** 31, 2 ** 30, -2 ** 30, 2 ** 30 - 1, -1])
def test_int32_limits_convert(m, value):
    # The stored neighbour is not readable back; a full row with it must not refuse
    # the value at conversion (the index error comes later, from the sweep).
    m.setArraysC(1, 1)
    assert m.set_indices(0, 0, value) is None


@pytest.mark.parametrize("value", INT32_OVERFLOW)
@pytest.mark.parametrize("call", [
    lambda m, v: m.set_x(v, 1.0),
    lambda m, v: m.get_x(v),
    lambda m, v: m.set_indices(0, 0, v),
    lambda m, v: m.setArraysC(v, 1),
    lambda m, v: m.set_indices(0, v, 0),  # beyond 32 bits: not the short text
])
def test_int32_overflow(m, call, value):
    m.setArraysC(1, 1)
    with pytest.raises(OverflowError) as info:
        call(m, value)
    assert "short" not in str(info.value)


@pytest.mark.parametrize("value", [32768, -32769, 2 ** 31 - 1, -2 ** 31, 40000.5,
                                   IntReturning(32768)])
@pytest.mark.parametrize("call", [
    lambda m, v: m.set_indices(0, v, 1),
    lambda m, v: m.set_A(0, v, 1.0),
    lambda m, v: m.setArraysC(10, v),
])
def test_int16_overflow(m, call, value):
    count = small_network(m)
    expected = fingerprint(m, count)
    small_network(m)
    with pytest.raises(OverflowError, match=SHORT_TEXT):
        call(m, value)
    assert fingerprint(m, count) == expected


def test_int16_limits_convert(m):
    m.setArraysC(1, 32767)
    m.set_indices(0, 32766, -1)
    m.set_indices(0, -32768 + 32768, 0)
    with pytest.raises(IndexError):
        m.set_A(0, -32768, 1.0)


@pytest.mark.parametrize("argument,exc,message", [
    ("1", TypeError, "^an integer is required$"),
    (None, TypeError, "^an integer is required$"),
    (b"1", TypeError, "^an integer is required$"),
    (object(), TypeError, "^an integer is required$"),
    (IntReturning(1.5), TypeError, r"^__int__ returned non-int \(type float\)$"),
    (IntReturning("1"), TypeError, r"^__int__ returned non-int \(type str\)$"),
    (Raises(), KeyError, "boom"),
    (float("nan"), ValueError, "NaN"),
    (float("inf"), OverflowError, "infinity"),
])
def test_int_conversion_failures(m, argument, exc, message):
    count = small_network(m)
    expected = fingerprint(m, count)
    small_network(m)
    for call in (lambda: m.set_x(argument, 2.0), lambda: m.get_x(argument),
                 lambda: m.set_A(0, argument, 1.0), lambda: m.setArraysC(argument, 1),
                 lambda: m.set_indices(0, 0, argument)):
        with pytest.raises(exc, match=message):
            call()
    assert fingerprint(m, count) == expected


def deprecation(type_name):
    return (rf"^__int__ returned non-int \(type {type_name}\)\.  The ability to return an "
            r"instance of a strict subclass of int is deprecated, and may be removed "
            r"in a future version of Python\.$")


DEPRECATION = deprecation("bool")


class PlainSubclass(int):
    pass


def test_int_subclass_from_int_warns_then_converts(m):
    m.setArraysC(3, 1)
    m.set_x(1, 5.0)
    m.set_x(2, 6.0)
    with pytest.warns(DeprecationWarning, match=DEPRECATION):
        assert m.get_x(IntReturning(True)) == 5.0
    with pytest.warns(DeprecationWarning, match=deprecation("PlainSubclass")):
        assert m.get_x(IntReturning(PlainSubclass(2))) == 6.0
    with pytest.warns(DeprecationWarning, match=deprecation("PlainSubclass")):
        with pytest.raises(OverflowError, match=SHORT_TEXT):
            m.set_A(0, IntReturning(PlainSubclass(40000)), 1.0)


def test_int_subclass_warning_as_error_fails_the_call(m):
    count = small_network(m)
    expected = fingerprint(m, count)
    small_network(m)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match=DEPRECATION) as info:
            m.set_x(IntReturning(True), 99.0)
    assert innermost(info).tb_frame.f_code.co_name == "QVT_solverC.set_x"
    assert innermost(info).tb_lineno == 71
    assert fingerprint(m, count) == expected


@pytest.mark.parametrize("value", [
    0.25, -0.0, 0.0, float("inf"), float("-inf"), 5e-324, -1.7976931348623157e308,
    -1.0, -1, 7, True, MyFloat(0.125), 2 ** 60 + 1,
])
def test_values_travel_bit_for_bit(m, value):
    m.setArraysC(2, 0)
    m.set_x(1, value)
    got = m.get_x(1)
    assert type(got) is float
    assert bits(got) == bits(float(value))
    assert str(got) == str(float(value))


def test_nan_travels(m):
    m.setArraysC(1, 0)
    nan = float("nan")
    m.set_x(0, nan)
    got = m.get_x(0)
    assert got != got
    import struct
    assert struct.pack("<d", got) == struct.pack("<d", nan)


@pytest.mark.parametrize("value,exc", [
    ("2", TypeError), (None, TypeError), (2 ** 1100, OverflowError), (Raises(), KeyError),
    (1j, TypeError),
])
def test_double_conversion_failures(m, value, exc):
    count = small_network(m)
    expected = fingerprint(m, count)
    small_network(m)
    for call in (lambda: m.set_x(0, value), lambda: m.set_C(0, value),
                 lambda: m.set_A(0, 0, value), lambda: m.arrangeMatrix(0, 1.0, value, 0.0)):
        with pytest.raises(exc) as info:
            call()
        # The module's entry stands right outside the frame of a failing __float__.
        assert "QVT_solverC" in files_of(info.tb)
    assert fingerprint(m, count) == expected


def test_only_the_first_failing_argument_is_reported(m):
    m.setArraysC(1, 1)
    with pytest.raises(TypeError, match="^an integer is required$"):
        m.set_A("a", 32768, "b")
    with pytest.raises(OverflowError, match=SHORT_TEXT):
        m.set_A(0, 32768, "b")
    with pytest.raises(TypeError, match="must be real number"):
        m.set_A(0, 0, "b")


def test_conversion_runs_in_argument_order(m):
    order = []

    class Logged:
        def __init__(self, name, result):
            self.name, self.result = name, result

        def __int__(self):
            order.append(self.name)
            return self.result

        def __float__(self):
            order.append(self.name)
            return float(self.result)

    m.setArraysC(1, 1)
    m.set_A(value=Logged("value", 1), j=Logged("j", 0), i=Logged("i", 0))
    assert order == ["i", "j", "value"]
    order.clear()
    m.set_C(0, 1.0)
    m.set_indices(0, 0, -1)
    m.arrangeMatrix(flow=Logged("flow", 0), H0=Logged("H0", 0), deltaT=Logged("deltaT", 1),
                    i=Logged("i", 0))
    assert order == ["i", "deltaT", "H0", "flow"]
