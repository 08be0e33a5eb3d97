// Binding layer: module record, interned names, argument binding and conversion,
// traceback entries. Everything a call entry or a solver body needs from this side.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>  // int digits; Python.h includes it itself from 3.11 on
#endif

#include <cstdint>

#if defined(_MSC_VER)
#define QVT_NOINLINE __declspec(noinline)
#else
#define QVT_NOINLINE __attribute__((noinline))
#endif

#define MODULE_NAME "QVT_solverC"
#define SOURCE_FILE_NAME "QVT_solverC"

// Source lines that failures report in their traceback entry. The table is part of
// the module's observable behaviour, so the numbers are fixed here, not taken from
// __LINE__.
namespace source_line {
constexpr int32_t INIT = 1;
constexpr int32_t SET_ARRAYS_C = 20;
constexpr int32_t ARRANGE_MATRIX = 30;
constexpr int32_t ARRANGE_MATRIX_DELTA_T = 42;
constexpr int32_t ARRANGE_MATRIX_DIAGONAL = 46;
constexpr int32_t GAUSS_SEIDEL = 52;
constexpr int32_t GAUSS_SEIDEL_RESULT = 69;
constexpr int32_t SET_X = 71;
constexpr int32_t GET_X = 74;
constexpr int32_t GET_X_RESULT = 75;
constexpr int32_t SET_C = 77;
constexpr int32_t SET_INDICES = 80;
constexpr int32_t SET_A = 83;
}  // namespace source_line

namespace qualified_name {
constexpr const char *INIT = "init " MODULE_NAME;
constexpr const char *SET_ARRAYS_C = MODULE_NAME ".setArraysC";
constexpr const char *ARRANGE_MATRIX = MODULE_NAME ".arrangeMatrix";
constexpr const char *GAUSS_SEIDEL = MODULE_NAME ".GaussSeidel";
constexpr const char *SET_X = MODULE_NAME ".set_x";
constexpr const char *GET_X = MODULE_NAME ".get_x";
constexpr const char *SET_C = MODULE_NAME ".set_C";
constexpr const char *SET_INDICES = MODULE_NAME ".set_indices";
constexpr const char *SET_A = MODULE_NAME ".set_A";
}  // namespace qualified_name

struct ModuleRecord {
    PyObject *module;                 // strong
    PyObject *module_dict;            // strong; globals of every traceback frame
    PyObject *builtins_module;        // borrowed
    PyObject *empty_tuple;            // strong
    PyObject *empty_bytes;            // strong
    void *state;                      // the module's state block as the last exec step saw it
};
extern ModuleRecord module_record;

// Interned, pre-hashed strings: every dictionary key the module uses, so that no
// call builds a name or computes a hash.
struct InternedNames {
    PyObject *module_name;
    PyObject *setArraysC, *arrangeMatrix, *GaussSeidel, *set_x, *get_x, *set_C,
        *set_indices, *set_A;
    PyObject *test;
    PyObject *nr_Cells, *nr_Links, *i, *j, *index, *value, *deltaT, *H0, *flow;
};
extern InternedNames interned;

// One positional-or-keyword signature: the names point into `interned`, which is
// filled only when the module executes.
constexpr Py_ssize_t MAX_ARGUMENTS = 4;
struct ArgumentList {
    const char *function_name;
    Py_ssize_t count;
    PyObject *const *names[MAX_ARGUMENTS];
};

// The objects bound to a call's parameters. Values taken from a keyword dictionary
// are held strongly while the call converts them: an argument's __int__ may run
// arbitrary code, and a C caller's dictionary could lose the entry meanwhile.
struct BoundArguments {
    PyObject *slot[MAX_ARGUMENTS];
    Py_ssize_t owned = 0;
    BoundArguments() = default;
    BoundArguments(const BoundArguments &) = delete;
    BoundArguments &operator=(const BoundArguments &) = delete;
    ~BoundArguments() {
        for (Py_ssize_t k = 0; k < owned; ++k) Py_XDECREF(slot[k]);
    }
};

// Binds the call's tuple and keywords to list's names. 0 on success, -1 with an
// exception set. The entries bind a call without keywords themselves, straight from
// the tuple, and come here for every other call.
int bind_arguments(const ArgumentList &list, PyObject *args, PyObject *kwds,
                   BoundArguments &bound);

// New reference to an int made by the object's own __int__, or null with an
// exception set. Only for objects that are not ints already.
PyObject *coerce_to_int(PyObject *obj);

int32_t long_to_int32_slow(PyObject *obj);
int32_t to_int32_slow(PyObject *obj);
int16_t to_int16_slow(PyObject *obj);

// Value of an int with at most one internal digit, read without calling the
// interpreter. Returns false when the int is larger.
static inline bool read_small_int(PyObject *obj, long *value) {
#if PY_VERSION_HEX >= 0x030C0000
    PyLongObject *const number = reinterpret_cast<PyLongObject *>(obj);
    if (!PyUnstable_Long_IsCompact(number)) return false;
    *value = static_cast<long>(PyUnstable_Long_CompactValue(number));
    return true;
#else
    const Py_ssize_t size = Py_SIZE(obj);
    if (size < -1 || size > 1) return false;
    // A zero int may be allocated without any digit at all.
    if (size == 0) {
        *value = 0;
        return true;
    }
    *value = static_cast<long>(size) *
             static_cast<long>(reinterpret_cast<PyLongObject *>(obj)->ob_digit[0]);
    return true;
#endif
}

// The exact-type test comes first: it is one pointer comparison, while the subclass
// test has to load the type's flags as well.
static inline bool is_int(PyObject *obj) {
    return Py_TYPE(obj) == &PyLong_Type || PyLong_Check(obj);
}

// The conversions. Each stores its value in *out and returns true, or stores the
// failure signal -1 (-1.0) and returns false with an exception pending. The fast
// paths cannot fail, so only a value from a slow path is checked against the signal,
// and a genuine -1 argument costs no PyErr_Occurred call.
static inline bool to_int32(PyObject *obj, int32_t *out) {
    long value;
    if (is_int(obj) && read_small_int(obj, &value)) {
        *out = static_cast<int32_t>(value);
        return true;
    }
    *out = is_int(obj) ? long_to_int32_slow(obj) : to_int32_slow(obj);
    return !(*out == -1 && PyErr_Occurred());
}

static inline bool to_int16(PyObject *obj, int16_t *out) {
    long value;
    if (is_int(obj) && read_small_int(obj, &value) && value >= INT16_MIN && value <= INT16_MAX) {
        *out = static_cast<int16_t>(value);
        return true;
    }
    *out = to_int16_slow(obj);
    return !(*out == -1 && PyErr_Occurred());
}

static inline bool to_double(PyObject *obj, double *out) {
    if (PyFloat_CheckExact(obj)) {
        *out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    *out = PyFloat_AsDouble(obj);
    return !(*out == -1.0 && PyErr_Occurred());
}

// Holds the pending exception while interpreter operations run that must not see
// it; a failure among them replaces it only when that failure raised something.
struct PendingException {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exception = PyErr_GetRaisedException();
    void restore() { PyErr_SetRaisedException(exception); }
    void drop() { Py_XDECREF(exception); }
#else
    PyObject *type, *value, *traceback;
    PendingException() { PyErr_Fetch(&type, &value, &traceback); }
    void restore() { PyErr_Restore(type, value, traceback); }
    void drop() {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
#endif
    void restore_unless_raised() {
        if (PyErr_Occurred())
            drop();
        else
            restore();
    }
};

// Adds one frame "file QVT_solverC, line `line`, in `name`" to the traceback of the
// exception being raised. Requires that exception and module_record.module_dict.
void add_traceback_entry(const char *name, int32_t line);

// Entries the interpreter calls; defined in entries.cpp, registered by module_exec.
PyObject *setArraysC_entry(PyObject *self, PyObject *args, PyObject *kwds);
PyObject *arrangeMatrix_entry(PyObject *self, PyObject *args, PyObject *kwds);
PyObject *GaussSeidel_entry(PyObject *self, PyObject *unused);
PyObject *set_x_entry(PyObject *self, PyObject *args, PyObject *kwds);
PyObject *get_x_entry(PyObject *self, PyObject *index);
PyObject *set_C_entry(PyObject *self, PyObject *args, PyObject *kwds);
PyObject *set_indices_entry(PyObject *self, PyObject *args, PyObject *kwds);
PyObject *set_A_entry(PyObject *self, PyObject *args, PyObject *kwds);

// What module_exec registers, in order: the definition, the key it stands under in
// the module's dictionary, and the line a failure to register it reports.
struct FunctionRegistration {
    PyMethodDef *definition;
    PyObject *const *name;
    int32_t line;
};
extern const FunctionRegistration function_registrations[];
extern const int function_registration_count;

PyObject *module_create(PyObject *spec, PyModuleDef *definition);
int module_exec(PyObject *module);
