// Binding of positional and keyword arguments, and the three conversions.
#include "module/module.h"

#include <climits>

namespace {

// Returns -1 every time, so callers can return its result directly. For set_x with one argument
// the text is "set_x() takes exactly 2 positional arguments (1 given)".
int positional_count_error(const ArgumentList &list, Py_ssize_t given) {
    // Every signature takes 2 to 4 arguments, so the wording never changes.
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 list.function_name, "exactly", list.count, "s", given);
    return -1;
}

// 1 when key names the argument, 0 when not, -1 with an exception set.
int same_name(PyObject *key, PyObject *name) {
    // Identity settles the usual case, where the keyword is the same interned string as the name.
    if (key == name) return 1;
    // A failed length call returns -1, which differs from any real length, so the error check is
    // needed only inside this branch.
    if (PyUnicode_GetLength(key) != PyUnicode_GetLength(name)) {
        if (PyErr_Occurred()) return -1;
        return 0;
    }
    const int order = PyUnicode_Compare(key, name);
    // PyUnicode_Compare also returns -1 for "sorts before", so only a pending exception tells a
    // failure from an ordinary mismatch.
    if (order == -1 && PyErr_Occurred()) return -1;
    return order == 0;
}

// Position in [first, last) of the name that key spells, -1 for none, -2 on error.
Py_ssize_t find_name(const ArgumentList &list, PyObject *key, Py_ssize_t first,
                     Py_ssize_t last) {
    for (Py_ssize_t k = first; k < last; ++k) {
        const int found = same_name(key, *list.names[k]);
        if (found < 0) return -2;
        if (found) return k;
    }
    return -1;
}

// Runs only when the dictionary holds keys that the name lookups did not consume:
// finds the first offending entry in the dictionary's own order.
int keyword_pass(const ArgumentList &list, Py_ssize_t positional, PyObject *kwds,
                 BoundArguments &bound) {
    const Py_ssize_t count = list.count;
    Py_ssize_t position = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(kwds, &position, &key, &value)) {
        bool consumed = false;
        // Identity alone is tested here, which is cheap and runs no Python code. A key that is
        // equal to a name but a different object falls through to find_name.
        for (Py_ssize_t k = positional; k < count && !consumed; ++k)
            consumed = key == *list.names[k];
        if (consumed) continue;

        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                         list.function_name);
            return -1;
        }
        Py_ssize_t k = find_name(list, key, positional, count);
        if (k == -2) return -1;
        if (k >= 0) {
            // The lookup in bind_arguments already filled this slot, so the new reference replaces
            // the old one and bound.owned stays correct.
            Py_INCREF(value);
            Py_SETREF(bound.slot[k], value);
            continue;
        }
        // A match among the names already filled by position is a duplicate: set_x(1, 2, index=3)
        // ends here, since index is slot 0.
        k = find_name(list, key, 0, positional);
        if (k == -2) return -1;
        if (k >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         list.function_name, key);
            return -1;
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     list.function_name, key);
        return -1;
    }
    return 0;
}

int32_t int_to_int32(PyObject *number) {
    long value;
    if (read_small_int(number, &value)) return static_cast<int32_t>(value);
    return long_to_int32_slow(number);
}

// Narrows in two steps. A value past 32 bits fails in the first with that step's message, while
// 40000 passes it and is refused here because it exceeds 32767.
int16_t int_to_int16(PyObject *number) {
    const int32_t value = int_to_int32(number);
    if (value == -1 && PyErr_Occurred()) return -1;
    if (value < INT16_MIN || value > INT16_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to short");
        return -1;
    }
    return static_cast<int16_t>(value);
}

}  // namespace

// Fills bound.slot in the order of list.names and returns 0, or -1 with an exception set.
// bound.owned is raised only for slots that hold a reference of their own; slots filled straight
// from the tuple are borrowed.
int bind_arguments(const ArgumentList &list, PyObject *args, PyObject *kwds,
                   BoundArguments &bound) {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    const Py_ssize_t count = list.count;
    if (kwds == nullptr && positional == count) {
        for (Py_ssize_t k = 0; k < count; ++k) bound.slot[k] = PyTuple_GET_ITEM(args, k);
        return 0;
    }
    // Past this line kwds is not null and positional is at most count, which the loops below rely
    // on.
    if (kwds == nullptr || positional > count) return positional_count_error(list, positional);

    for (Py_ssize_t k = 0; k < positional; ++k) bound.slot[k] = PyTuple_GET_ITEM(args, k);
    // Counts the keywords not yet matched to a name; whatever is left after the lookups is a
    // duplicate or unknown key.
    Py_ssize_t remaining = PyDict_Size(kwds);
    if (remaining == 0 && positional == count) return 0;

    // Converting an argument can run Python code that changes the dictionary, so keyword values
    // need their own references. The positional slots take one too, so that the owned slots form
    // an unbroken run from slot 0.
    for (Py_ssize_t k = 0; k < positional; ++k) Py_INCREF(bound.slot[k]);
    bound.owned = positional;
    for (Py_ssize_t k = positional; k < count; ++k) {
        PyObject *const value = PyDict_GetItemWithError(kwds, *list.names[k]);  // borrowed
        if (value == nullptr) {
            if (PyErr_Occurred()) return -1;
            // k counts the arguments found before the first gap, keywords included: set_indices(1,
            // j=2) lacks index at k = 2 and reports "2 given".
            return positional_count_error(list, k);
        }
        Py_INCREF(value);
        bound.slot[k] = value;
        // Raised one slot at a time, so a failure in a later round leaves owned covering exactly
        // the filled slots.
        bound.owned = k + 1;
        --remaining;
    }
    if (remaining > 0) return keyword_pass(list, positional, kwds, bound);
    return 0;
}

// Returns a new reference to an int, or null with an exception set. Only nb_int is consulted, so
// the float 2.7 becomes 2, while a str has no such slot and raises TypeError.
PyObject *coerce_to_int(PyObject *obj) {
    const PyNumberMethods *const methods = Py_TYPE(obj)->tp_as_number;
    if (methods == nullptr || methods->nb_int == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    PyObject *const result = methods->nb_int(obj);
    if (result == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    if (PyLong_CheckExact(result)) return result;
    if (PyLong_Check(result)) {
        // A warning filter can turn this warning into an exception; the result is then dropped and
        // the call fails. Otherwise the subclass instance is accepted.
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an "
                             "instance of a strict subclass of int is deprecated, and may be "
                             "removed in a future version of Python.",
                             Py_TYPE(result)->tp_name) < 0) {
            Py_DECREF(result);
            return nullptr;
        }
        return result;
    }
    PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                 Py_TYPE(result)->tp_name);
    Py_DECREF(result);
    return nullptr;
}

// The result -1 is ambiguous: it is a valid value as well as the failure mark, so callers must
// also check for a pending exception.
int32_t long_to_int32_slow(PyObject *obj) {
    const long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred()) return -1;
#if LONG_MAX > INT32_MAX
    // A 64-bit long accepts more than the 32 bits every index and count has.
    if (value < INT32_MIN || value > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return -1;
    }
#endif
    return static_cast<int32_t>(value);
}

int32_t to_int32_slow(PyObject *obj) {
    PyObject *const number = coerce_to_int(obj);
    if (number == nullptr) return -1;
    const int32_t value = int_to_int32(number);
    // Released on failure too, since value has already been read out and -1 passes on unchanged.
    Py_DECREF(number);
    return value;
}

int16_t to_int16_slow(PyObject *obj) {
    // An int, including a subclass instance or a bool, is read directly, without calling its
    // __int__.
    if (PyLong_Check(obj)) return int_to_int16(obj);
    PyObject *const number = coerce_to_int(obj);
    if (number == nullptr) return -1;
    const int16_t value = int_to_int16(number);
    Py_DECREF(number);
    return value;
}
