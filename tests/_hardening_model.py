"""A plain-Python model of the module's calls: argument binding, the three
conversions, and the bodies over a model network. It predicts each call's outcome
for the hostile-argument test, which compares it with what the module does."""

from conftest import Reference

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1
INT16_MIN, INT16_MAX = -2**15, 2**15 - 1
INT64_MIN, INT64_MAX = -2**63, 2**63 - 1

# Parameter names and conversions, in order.
SIGNATURES = {
    "setArraysC": [("nr_Cells", "int32"), ("nr_Links", "int16")],
    "set_x": [("index", "int32"), ("value", "double")],
    "set_C": [("index", "int32"), ("value", "double")],
    "set_indices": [("i", "int32"), ("j", "int16"), ("index", "int32")],
    "set_A": [("i", "int32"), ("j", "int16"), ("value", "double")],
    "arrangeMatrix": [("i", "int32"), ("deltaT", "double"), ("H0", "double"),
                      ("flow", "double")],
}
SUBCLASS_DEPRECATED = (" The ability to return an instance of a strict subclass of %s is "
                       "deprecated, and may be removed in a future version of Python.")


class Raised(Exception):
    """The predicted failure: exception type, message, and whether the module adds
    its entry (False for errors the interpreter raises before the module runs)."""

    def __init__(self, exc_type, message, from_module=True, line=None):
        super().__init__(exc_type, message)
        self.exc_type, self.message = exc_type, message
        self.from_module, self.line = from_module, line


class Conversions:
    """Conversions of one call. Deprecation warnings are collected; when warnings
    are errors, the first one fails the conversion instead."""

    def __init__(self, warnings_are_errors):
        self.warnings_are_errors = warnings_are_errors
        self.warnings = []

    def warn(self, message):
        if self.warnings_are_errors:
            raise Raised(DeprecationWarning, message)
        self.warnings.append(message)

    def integer(self, obj):
        # Ints and their subclasses are read as they are; other objects go through
        # their type's __int__, which must give an int.
        if isinstance(obj, int):
            return int.__int__(obj)
        method = getattr(type(obj), "__int__", None)
        if method is None:
            raise Raised(TypeError, "an integer is required")
        result = self.call(method, obj)
        if type(result) is int:
            return result
        if isinstance(result, int):
            self.warn("__int__ returned non-int (type %s). " % type(result).__name__
                      + SUBCLASS_DEPRECATED % "int")
            return int.__int__(result)
        raise Raised(TypeError, "__int__ returned non-int (type %s)" % type(result).__name__)

    def int32(self, obj):
        value = self.integer(obj)
        if not INT64_MIN <= value <= INT64_MAX:
            raise Raised(OverflowError, "Python int too large to convert to C long")
        if not INT32_MIN <= value <= INT32_MAX:
            raise Raised(OverflowError, "Python int too large to convert to C int")
        return value

    def int16(self, obj):
        value = self.int32(obj)
        if not INT16_MIN <= value <= INT16_MAX:
            raise Raised(OverflowError, "value too large to convert to short")
        return value

    def double(self, obj):
        # float() without its parsing of strings: floats and their subclasses as
        # they are, then the type's __float__, then its __index__.
        if isinstance(obj, float):
            return float.__float__(obj)
        tp = type(obj)
        method = getattr(tp, "__float__", None)
        if method is not None:
            result = self.call(method, obj)
            if type(result) is float:
                return result
            if isinstance(result, float):
                self.warn("%s.__float__ returned non-float (type %s). "
                          % (tp.__name__, type(result).__name__)
                          + SUBCLASS_DEPRECATED % "float")
                return float.__float__(result)
            raise Raised(TypeError, "%s.__float__ returned non-float (type %s)"
                         % (tp.__name__, type(result).__name__))
        method = getattr(tp, "__index__", None)
        if method is None:
            raise Raised(TypeError, "must be real number, not %s" % tp.__name__)
        result = self.call(method, obj)
        if type(result) is not int:
            if not isinstance(result, int):
                raise Raised(TypeError, "__index__ returned non-int (type %s)"
                             % type(result).__name__)
            self.warn("__index__ returned non-int (type %s). " % type(result).__name__
                      + SUBCLASS_DEPRECATED % "int")
            result = int.__int__(result)
        try:
            return float(result)
        except OverflowError:
            raise Raised(OverflowError, "int too large to convert to float")

    @staticmethod
    def call(method, obj):
        try:
            return method(obj)
        except Exception as exc:  # noqa: B902 - the module passes on whatever it gets
            raise Raised(type(exc), str(exc))

    def convert(self, kind, obj):
        return getattr(self, kind)(obj)


def same_name(key, name):
    """Keys are matched by their characters, whatever their class says."""
    return str.__eq__(key, name) is True


def bind(function, args, kwargs):
    """The objects bound to function's parameters, in order, or Raised."""
    params = [name for name, _ in SIGNATURES[function]]
    count, given = len(params), len(args)
    prefix = "%s() " % function
    if given > count:
        raise Raised(TypeError, prefix + "takes exactly %d positional arguments (%d given)"
                     % (count, given))
    bound = list(args)
    for k in range(given, count):
        # A dictionary lookup: a key of another hash is not the name, even if it
        # spells it.
        if params[k] not in kwargs:
            raise Raised(TypeError, prefix + "takes exactly %d positional arguments (%d given)"
                         % (count, k))
        bound.append(kwargs[params[k]])
    if len(kwargs) > count - given:
        for key, value in kwargs.items():
            if not isinstance(key, str):
                raise Raised(TypeError, prefix + "keywords must be strings")
            keyword = [k for k in range(given, count) if same_name(key, params[k])]
            if keyword:
                bound[keyword[0]] = value
                continue
            if any(same_name(key, params[k]) for k in range(given)):
                raise Raised(TypeError, prefix + "got multiple values for keyword argument '%s'"
                             % str.__str__(key))
            raise Raised(TypeError, prefix + "got an unexpected keyword argument '%s'"
                         % str.__str__(key))
    return bound


def ambiguous_keywords(function, args, kwargs):
    """True when two keys spell the same keyword-bound name (possible only with a key
    of its own hash): which value wins is no part of the calling rules."""
    params = [name for name, _ in SIGNATURES.get(function, [])]
    spelled = [str.__str__(key) for key in kwargs if isinstance(key, str)]
    return any(spelled.count(name) > 1 for name in params[len(args):])


class Network(Reference):
    """The stored arrays and the bodies, with the module's own checks in front."""

    def __init__(self):
        super().__init__(0, 0)

    def resize(self, nr_Cells, nr_Links):
        Reference.__init__(self, nr_Cells, nr_Links)

    def cell(self, index):
        if not 0 <= index < self.nr_Cells:
            raise Raised(IndexError, "cell index out of range")

    def slot(self, i, j):
        self.cell(i)
        if not 0 <= j < self.nr_Links:
            raise Raised(IndexError, "link slot out of range")
        return i * self.nr_Links + j

    def setArraysC(self, nr_Cells, nr_Links):
        if nr_Cells < 0 or nr_Links < 0:
            raise Raised(ValueError, "network size must not be negative")
        if nr_Cells * nr_Links > INT32_MAX:
            raise Raised(OverflowError, "network too large")
        self.resize(nr_Cells, nr_Links)

    def set_x(self, index, value):
        self.cell(index)
        self.x[index] = value

    def get_x(self, index):
        self.cell(index)
        return self.x[index]

    def set_C(self, index, value):
        self.cell(index)
        self.C[index] = value

    def set_indices(self, i, j, index):
        self.indices[self.slot(i, j)] = index

    def set_A(self, i, j, value):
        self.A[self.slot(i, j)] = value

    def arrangeMatrix(self, i, deltaT, H0, flow):
        self.cell(i)
        try:
            super().arrangeMatrix(i, deltaT, H0, flow)
        except ZeroDivisionError:
            raise Raised(ZeroDivisionError, "float division",
                         line=42 if deltaT == 0.0 else 46) from None

    def GaussSeidel(self):
        for i in range(self.nr_Cells):
            for k in self.used_slots(i):
                if not 0 <= self.indices[k] < self.nr_Cells:
                    raise Raised(IndexError, "neighbour index out of range")
        return super().GaussSeidel()


def predict(network, function, args, kwargs, warnings_are_errors):
    """(result, warnings) of the call, changing `network` as the module would; or
    Raised, with the warnings given before it in .warnings."""
    conversions = Conversions(warnings_are_errors)
    try:
        if function == "GaussSeidel":
            if args or kwargs:
                raise Raised(TypeError, None, from_module=False)
            return network.GaussSeidel(), []
        if function == "get_x":
            if kwargs or len(args) != 1:
                raise Raised(TypeError, None, from_module=False)
            return network.get_x(conversions.int32(args[0])), conversions.warnings
        bound = bind(function, args, kwargs)
        values = [conversions.convert(kind, obj)
                  for (_, kind), obj in zip(SIGNATURES[function], bound)]
        getattr(network, function)(*values)
        return None, conversions.warnings
    except Raised as raised:
        raised.warnings = conversions.warnings
        raise
