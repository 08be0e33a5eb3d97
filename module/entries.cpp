// Call entries: bind, convert in declared order, then hand plain values to a body.
// Nothing of the solver is touched until every argument has converted.
#include "module/module.h"
#include "module/state.h"

namespace {

// These tables hold the addresses of the interned fields, not the strings, because the fields are
// filled only when the module is executed. The order of the names is the slot order that the
// runners below read.
const ArgumentList SET_ARRAYS_C_ARGS = {"setArraysC", 2, {&interned.nr_Cells, &interned.nr_Links}};
const ArgumentList ARRANGE_MATRIX_ARGS = {
    "arrangeMatrix", 4, {&interned.i, &interned.deltaT, &interned.H0, &interned.flow}};
const ArgumentList SET_X_ARGS = {"set_x", 2, {&interned.index, &interned.value}};
const ArgumentList SET_C_ARGS = {"set_C", 2, {&interned.index, &interned.value}};
const ArgumentList SET_INDICES_ARGS = {"set_indices", 3,
                                       {&interned.i, &interned.j, &interned.index}};
const ArgumentList SET_A_ARGS = {"set_A", 3, {&interned.i, &interned.j, &interned.value}};

// Converts the bound arguments of one function and runs its body.
using Runner = PyObject *(*)(PyObject *const *slot);

// The keyword path, kept out of line so that the positional path carries none of
// its state.
QVT_NOINLINE PyObject *bind_then_run(const ArgumentList &list, PyObject *args,
                                     PyObject *kwds, Runner run, const char *name,
                                     int32_t line) {
    // Lives until run has returned, so the slots stay valid through every conversion and the body.
    BoundArguments bound;
    if (bind_arguments(list, args, kwds, bound) < 0) {
        // Covers binding failures only; a failed conversion gets its traceback entry in the
        // runner, so neither kind is recorded twice.
        add_traceback_entry(name, line);
        return nullptr;
    }
    return run(bound.slot);
}

// Without keywords the tuple's own item array serves as the slots.
template <const ArgumentList &list, Runner run, const char *const &name, int32_t line>
PyObject *entry(PyObject *, PyObject *args, PyObject *kwds) {
    // The caller keeps args alive during the call, so the borrowed items need no extra references.
    // An empty keyword dictionary still takes the other path. The exact size check is what lets a
    // runner index its slots without checking.
    if (kwds == nullptr && PyTuple_GET_SIZE(args) == list.count)
        return run(reinterpret_cast<PyTupleObject *>(args)->ob_item);
    return bind_then_run(list, args, kwds, run, name, line);
}

// A template argument of reference type must name an object with static storage, which a string
// literal cannot be, so these aliases stand for the name pointers.
constexpr const char *const &SET_ARRAYS_C = qualified_name::SET_ARRAYS_C;
constexpr const char *const &ARRANGE_MATRIX = qualified_name::ARRANGE_MATRIX;
constexpr const char *const &SET_X = qualified_name::SET_X;
constexpr const char *const &SET_C = qualified_name::SET_C;
constexpr const char *const &SET_INDICES = qualified_name::SET_INDICES;
constexpr const char *const &SET_A = qualified_name::SET_A;

inline PyObject *setArraysC_run(PyObject *const *slot) {
    // Declared without initialisers ahead of the conversions, because C++ forbids a goto that
    // jumps over an initialised variable. The same layout is used in the other runners.
    int32_t nr_Cells;
    // The link count is 16 bits wide and the cell count 32, so the two arguments accept different
    // ranges.
    int16_t nr_Links;
    if (!to_int32(slot[0], &nr_Cells)) goto error;
    if (!to_int16(slot[1], &nr_Links)) goto error;
    return setArraysC_body(nr_Cells, nr_Links);
error:
    add_traceback_entry(SET_ARRAYS_C, source_line::SET_ARRAYS_C);
    return nullptr;
}

inline PyObject *arrangeMatrix_run(PyObject *const *slot) {
    int32_t i;
    double deltaT, H0, flow;
    // The first failing conversion stops the rest: with a bad i and a bad flow, only the error for
    // i is raised and flow is never converted.
    if (!to_int32(slot[0], &i)) goto error;
    if (!to_double(slot[1], &deltaT)) goto error;
    if (!to_double(slot[2], &H0)) goto error;
    if (!to_double(slot[3], &flow)) goto error;
    return arrangeMatrix_body(i, deltaT, H0, flow);
error:
    add_traceback_entry(ARRANGE_MATRIX, source_line::ARRANGE_MATRIX);
    return nullptr;
}

// set_x and set_C: a cell index and a value.
template <PyObject *(*body)(int32_t, double), const char *const &name, int32_t line>
PyObject *index_value_run(PyObject *const *slot) {
    // The body is a template argument, so set_x and set_C each get their own instantiation, with
    // their own name and line for the traceback.
    int32_t index;
    double value;
    if (!to_int32(slot[0], &index)) goto error;
    if (!to_double(slot[1], &value)) goto error;
    return body(index, value);
error:
    add_traceback_entry(name, line);
    return nullptr;
}

inline PyObject *set_indices_run(PyObject *const *slot) {
    int32_t i, index;
    // The column has the same 16-bit width as nr_Links, while the row and the stored index use 32
    // bits.
    int16_t j;
    if (!to_int32(slot[0], &i)) goto error;
    if (!to_int16(slot[1], &j)) goto error;
    if (!to_int32(slot[2], &index)) goto error;
    return set_indices_body(i, j, index);
error:
    add_traceback_entry(SET_INDICES, source_line::SET_INDICES);
    return nullptr;
}

inline PyObject *set_A_run(PyObject *const *slot) {
    int32_t i;
    int16_t j;
    double value;
    if (!to_int32(slot[0], &i)) goto error;
    if (!to_int16(slot[1], &j)) goto error;
    // The value converts last, so a bad row or column is reported before it is looked at.
    if (!to_double(slot[2], &value)) goto error;
    return set_A_body(i, j, value);
error:
    add_traceback_entry(SET_A, source_line::SET_A);
    return nullptr;
}

}  // namespace

PyObject *setArraysC_entry(PyObject *self, PyObject *args, PyObject *kwds) {
    return entry<SET_ARRAYS_C_ARGS, setArraysC_run, SET_ARRAYS_C, source_line::SET_ARRAYS_C>(
        self, args, kwds);
}

PyObject *arrangeMatrix_entry(PyObject *self, PyObject *args, PyObject *kwds) {
    return entry<ARRANGE_MATRIX_ARGS, arrangeMatrix_run, ARRANGE_MATRIX,
                 source_line::ARRANGE_MATRIX>(self, args, kwds);
}

// Registered as METH_NOARGS, so the interpreter refuses arguments before this runs and there is
// nothing to bind or convert.
PyObject *GaussSeidel_entry(PyObject *, PyObject *) { return GaussSeidel_body(); }

PyObject *set_x_entry(PyObject *self, PyObject *args, PyObject *kwds) {
    // Name and line are passed twice on purpose: the inner pair labels conversion failures, the
    // outer pair binding failures.
    return entry<SET_X_ARGS, index_value_run<set_x_body, SET_X, source_line::SET_X>, SET_X,
                 source_line::SET_X>(self, args, kwds);
}

// METH_O delivers the single object bare, without a tuple or keywords, so this skips entry() and
// records its own conversion failure.
PyObject *get_x_entry(PyObject *, PyObject *obj) {
    int32_t index;
    if (!to_int32(obj, &index)) {
        add_traceback_entry(qualified_name::GET_X, source_line::GET_X);
        return nullptr;
    }
    return get_x_body(index);
}

PyObject *set_C_entry(PyObject *self, PyObject *args, PyObject *kwds) {
    // Shares its runner template with set_x, but has its own argument list so that count errors
    // name set_C.
    return entry<SET_C_ARGS, index_value_run<set_C_body, SET_C, source_line::SET_C>, SET_C,
                 source_line::SET_C>(self, args, kwds);
}

PyObject *set_indices_entry(PyObject *self, PyObject *args, PyObject *kwds) {
    return entry<SET_INDICES_ARGS, set_indices_run, SET_INDICES, source_line::SET_INDICES>(
        self, args, kwds);
}

PyObject *set_A_entry(PyObject *self, PyObject *args, PyObject *kwds) {
    return entry<SET_A_ARGS, set_A_run, SET_A, source_line::SET_A>(self, args, kwds);
}
