"""Every function fed random argument shapes and objects: ints of every size, bools,
special floats, strings, None, subclasses of int and float, objects whose __int__,
__float__ or __index__ raise or return odd types, keyword dictionaries with odd keys.
Each call must do exactly what the plain-Python model in _hardening_model.py
predicts: the same result, the same exception with the same text and traceback
entry, the same warnings, and the same stored values afterwards."""

import warnings

import pytest

import QVT_solverC
from _hardening import DEFINITION_LINE, bits, module_entries, module_entry_problem
from _hardening_model import Network, Raised, SIGNATURES, ambiguous_keywords, predict

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, reject, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

m = QVT_solverC
NR_CELLS, NR_LINKS = 4, 3
FUNCTIONS = sorted(SIGNATURES) + ["get_x", "GaussSeidel"]


class IntSub(int):
    pass


class IntSubWithMethods(int):
    """Its own __int__ and __index__ are never asked: ints are read as they are. Its
    __float__ is, since it is no float."""

    def __int__(self):
        return 999

    def __index__(self):
        return 999

    def __float__(self):
        return -0.5


class FloatSub(float):
    pass


class FloatSubWithMethods(float):
    """Its own __float__ is never asked; its __int__ is."""

    def __float__(self):
        return 999.0

    def __int__(self):
        return 2


class Problem(Exception):
    pass


def answer(result):
    if isinstance(result, BaseException):
        # A fresh instance each time: a raised one would keep its earlier traceback.
        raise type(result)(*result.args)
    return result


class HasInt:
    def __init__(self, result):
        self.result = result

    def __int__(self):
        return answer(self.result)

    def __repr__(self):
        return "HasInt(%r)" % (self.result,)


class HasFloat:
    def __init__(self, result):
        self.result = result

    def __float__(self):
        return answer(self.result)

    def __repr__(self):
        return "HasFloat(%r)" % (self.result,)


class HasIndex:
    def __init__(self, result):
        self.result = result

    def __index__(self):
        return answer(self.result)

    def __repr__(self):
        return "HasIndex(%r)" % (self.result,)


class SpelledStr(str):
    """A key that is a name, but not the str object the module knows."""


class OwnHashStr(str):
    """A key that spells a name but hashes differently, so a lookup misses it."""

    def __hash__(self):
        return 12345


# Values that land in range, on every boundary of int16, int32 and int64, and beyond.
BOUNDARIES = [-2, -1, 0, 1, NR_CELLS - 1, NR_CELLS, NR_LINKS, 2**15 - 1, 2**15, -2**15,
              -2**15 - 1, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**63 - 1, 2**63, -2**63 - 1,
              2**64, 10**30, -10**30]
SPECIAL_FLOATS = [0.0, -0.0, 0.5, 1.0, float("nan"), float("inf"), float("-inf"), 1e308,
                  5e-324, 2.9, -1.5, 2.0**31, -2.0**31 - 1.0]
# What the __int__, __float__ and __index__ of argument objects give back or raise.
RESULTS = (BOUNDARIES[::2] + SPECIAL_FLOATS[::2] + [
    True, False, "7", None, IntSub(3), IntSub(2**40), FloatSub(2.5), FloatSub(float("nan")),
    Problem("broken"), ValueError("bad value"), ZeroDivisionError("zero"),
    OverflowError("too big")])
# Fixed objects, drawn from a list: far cheaper to generate than mapped strategies.
HOSTILE = (BOUNDARIES + SPECIAL_FLOATS + [True, False, "", "1", "abc", None, b"1", [], ()]
           + [cls(v) for cls in (IntSub, IntSubWithMethods) for v in BOUNDARIES[::3]]
           + [cls(v) for cls in (FloatSub, FloatSubWithMethods) for v in SPECIAL_FLOATS[::2]]
           + [cls(r) for cls in (HasInt, HasFloat, HasIndex) for r in RESULTS])
floats = st.one_of(st.sampled_from(SPECIAL_FLOATS), st.floats())


@st.composite
def values(draw):
    # Mostly the listed objects; now and then any int, float or short string.
    kind = draw(st.integers(0, 7))
    if kind < 5:
        return draw(st.sampled_from(HOSTILE))
    return draw((st.integers(), st.floats(), st.text(max_size=3))[kind - 5])


values = values()
ALL_NAMES = sorted({name for params in SIGNATURES.values() for name, _ in params})
keys = st.one_of(
    st.sampled_from(ALL_NAMES + ["k", "", "I", "nr_cells"]),
    st.sampled_from(ALL_NAMES).map(SpelledStr),
    st.sampled_from(ALL_NAMES).map(OwnHashStr),
    st.sampled_from([1, 2.5, b"i", (0,), None]))


# Arguments a caller means: most calls should get past binding and conversion, to
# the range checks and the bodies.
plausible = {
    "int32": st.one_of(st.integers(-1, NR_CELLS), st.floats(-1.0, NR_CELLS + 0.99)),
    "int16": st.integers(-1, NR_LINKS),
    "double": st.one_of(floats, st.integers(-3, 3)),
}


# Strategies are made once, here: making them per draw would cost more than the
# calls they generate.
quarters = st.integers(0, 3)
hostilities = st.sampled_from([0, 1, 3])
functions = st.sampled_from(FUNCTIONS)
key_lists = st.lists(keys, max_size=4)


def parameter_kinds(function):
    if function == "get_x":
        return ["int32"]
    return [kind for _, kind in SIGNATURES.get(function, [])]


# How many positional arguments: mostly the right number, otherwise any up to one
# too many.
arg_counts = {f: st.one_of(st.just(len(parameter_kinds(f))), st.just(len(parameter_kinds(f))),
                           st.integers(0, len(parameter_kinds(f)) + 1)) for f in FUNCTIONS}


def argument(draw, kind, hostility):
    """Hostile with a chance of hostility/4, plausible otherwise (one_of would weigh
    each of the many hostile kinds like the plausible one)."""
    return draw(values if draw(quarters) < hostility else plausible[kind])


@st.composite
def calls(draw, function=None):
    if function is None:
        function = draw(functions)
    kinds = parameter_kinds(function)
    # Calls with no, some, or mostly hostile arguments: the last find out which of
    # two failing conversions wins.
    hostility = draw(hostilities)
    args = tuple(argument(draw, kinds[k], hostility) if k < len(kinds) else draw(values)
                 for k in range(draw(arg_counts[function])))
    kwargs = {}
    if draw(quarters) == 0:
        for key in draw(key_lists):
            kwargs[key] = draw(values)
    if function in SIGNATURES and draw(st.booleans()):
        # Pass the rest by name, as callers do.
        params = SIGNATURES[function]
        args = args[:len(params)]
        for name, kind in params[len(args):]:
            kwargs.setdefault(name, argument(draw, kind, hostility))
    return function, args, kwargs


calls_of = {f: st.tuples(calls(f), st.booleans()) for f in FUNCTIONS}


def reset():
    """The same small network in the module and the model."""
    network = Network()
    steps = [("setArraysC", NR_CELLS, NR_LINKS)]
    for i in range(NR_CELLS):
        steps += [("set_C", i, 1.0 + i), ("set_x", i, 0.5 * i),
                  ("set_indices", i, 0, (i + 1) % NR_CELLS), ("set_A", i, 0, 0.25 + i),
                  ("set_indices", i, 1, -1)]
    for name, *args in steps:
        getattr(m, name)(*args)
        getattr(network, name)(*args)
    return network


def too_big(function, network):
    return function == "setArraysC" and (network.nr_Cells > 64 or
                                         network.nr_Cells * network.nr_Links > 4096)


def check_call(network, function, args, kwargs, warnings_are_errors):
    try:
        expected, expected_warnings = predict(network, function, args, kwargs,
                                              warnings_are_errors)
        failure = None
    except Raised as raised:
        failure, expected_warnings = raised, raised.warnings
    if failure is None and too_big(function, network):
        reject()  # a network of this size would cost more than the test is worth
    with warnings.catch_warnings(record=True) as given_warnings:
        warnings.simplefilter("error" if warnings_are_errors else "always")
        try:
            result = getattr(m, function)(*args, **kwargs)
            error = None
        except Exception as exc:  # noqa: B902 - compared with the prediction
            error = exc
    assert [str(w.message) for w in given_warnings] == expected_warnings
    assert all(w.category is DeprecationWarning for w in given_warnings)
    if failure is None:
        assert error is None, "unexpected %r" % (error,)
        if expected is None:
            assert result is None
        else:
            assert bits(result) == bits(expected)
        return
    assert error is not None, "expected %s(%r), got %r" % (
        failure.exc_type.__name__, failure.message, result)
    assert type(error) is failure.exc_type, repr(error)
    if not failure.from_module:
        assert not module_entries(error)
        return
    assert str(error) == failure.message
    line = failure.line or DEFINITION_LINE[function]
    problem = module_entry_problem(error, function, line)
    assert problem is None, problem


def check_state(network, assemble=True):
    """Equal x now; then, after assembling every row and sweeping in both, the same
    outcomes and x: that covers C, A, b and the used neighbours too."""
    n = network.nr_Cells
    assert [bits(m.get_x(i)) for i in range(n)] == [bits(v) for v in network.x]
    with pytest.raises(IndexError):
        m.get_x(n)
    if assemble:
        for i in range(n):
            check_call(network, "arrangeMatrix", (i, 1.0, 1.0, 0.0), {}, False)
    check_call(network, "GaussSeidel", (), {}, False)
    assert [bits(m.get_x(i)) for i in range(n)] == [bits(v) for v in network.x]


SETTINGS = dict(derandomize=True, deadline=None, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much,
                                       HealthCheck.data_too_large])


# Each function on its own, so that each gets its share of odd calls.
@pytest.mark.parametrize("function", FUNCTIONS)
@settings(max_examples=100, **SETTINGS)
@given(data=st.data())
def test_each_call_does_what_the_model_predicts(function, data):
    call, warnings_are_errors = data.draw(calls_of[function])
    if ambiguous_keywords(*call):
        reject()
    network = reset()
    check_call(network, *call, warnings_are_errors)
    check_state(network, assemble=False)


# Calls in a row: what one leaves behind, the next works on.
@settings(max_examples=120, **SETTINGS)
@given(st.lists(st.tuples(calls(), st.booleans()), min_size=2, max_size=5))
def test_call_sequences_do_what_the_model_predicts(sequence):
    network = reset()
    for (function, args, kwargs), warnings_are_errors in sequence:
        if ambiguous_keywords(function, args, kwargs):
            reject()
        check_call(network, function, args, kwargs, warnings_are_errors)
    check_state(network)
