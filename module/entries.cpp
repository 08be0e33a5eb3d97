// Call entries: bind, convert in declared order, then hand plain values to a body.
// Nothing of the solver is touched until every argument has converted.
#include "module/module.h"
#include "solver/solver.h"

namespace {

const ArgumentList SET_ARRAYS_C_ARGS = {"setArraysC", 2, {&interned.nr_Cells, &interned.nr_Links}};
const ArgumentList ARRANGE_MATRIX_ARGS = {
    "arrangeMatrix", 4, {&interned.i, &interned.deltaT, &interned.H0, &interned.flow}};
const ArgumentList SET_X_ARGS = {"set_x", 2, {&interned.index, &interned.value}};
const ArgumentList SET_C_ARGS = {"set_C", 2, {&interned.index, &interned.value}};
const ArgumentList SET_INDICES_ARGS = {"set_indices", 3,
                                       {&interned.i, &interned.j, &interned.index}};
const ArgumentList SET_A_ARGS = {"set_A", 3, {&interned.i, &interned.j, &interned.value}};

inline bool failed(int32_t value) { return value == -1 && PyErr_Occurred(); }
inline bool failed(double value) { return value == -1.0 && PyErr_Occurred(); }

}  // namespace

PyObject *setArraysC_entry(PyObject *, PyObject *args, PyObject *kwds) {
    BoundArguments bound;
    int32_t nr_Cells;
    int16_t nr_Links;
    if (bind_arguments(SET_ARRAYS_C_ARGS, args, kwds, bound) < 0) goto error;
    nr_Cells = to_int32(bound.slot[0]);
    if (failed(nr_Cells)) goto error;
    nr_Links = to_int16(bound.slot[1]);
    if (failed(nr_Links)) goto error;
    return setArraysC_body(nr_Cells, nr_Links);
error:
    add_traceback_entry(qualified_name::SET_ARRAYS_C, source_line::SET_ARRAYS_C);
    return nullptr;
}

PyObject *arrangeMatrix_entry(PyObject *, PyObject *args, PyObject *kwds) {
    BoundArguments bound;
    int32_t i;
    double deltaT, H0, flow;
    if (bind_arguments(ARRANGE_MATRIX_ARGS, args, kwds, bound) < 0) goto error;
    i = to_int32(bound.slot[0]);
    if (failed(i)) goto error;
    deltaT = to_double(bound.slot[1]);
    if (failed(deltaT)) goto error;
    H0 = to_double(bound.slot[2]);
    if (failed(H0)) goto error;
    flow = to_double(bound.slot[3]);
    if (failed(flow)) goto error;
    return arrangeMatrix_body(i, deltaT, H0, flow);
error:
    add_traceback_entry(qualified_name::ARRANGE_MATRIX, source_line::ARRANGE_MATRIX);
    return nullptr;
}

PyObject *GaussSeidel_entry(PyObject *, PyObject *) { return GaussSeidel_body(); }

PyObject *set_x_entry(PyObject *, PyObject *args, PyObject *kwds) {
    BoundArguments bound;
    int32_t index;
    double value;
    if (bind_arguments(SET_X_ARGS, args, kwds, bound) < 0) goto error;
    index = to_int32(bound.slot[0]);
    if (failed(index)) goto error;
    value = to_double(bound.slot[1]);
    if (failed(value)) goto error;
    return set_x_body(index, value);
error:
    add_traceback_entry(qualified_name::SET_X, source_line::SET_X);
    return nullptr;
}

PyObject *get_x_entry(PyObject *, PyObject *obj) {
    const int32_t index = to_int32(obj);
    if (failed(index)) {
        add_traceback_entry(qualified_name::GET_X, source_line::GET_X);
        return nullptr;
    }
    return get_x_body(index);
}

PyObject *set_C_entry(PyObject *, PyObject *args, PyObject *kwds) {
    BoundArguments bound;
    int32_t index;
    double value;
    if (bind_arguments(SET_C_ARGS, args, kwds, bound) < 0) goto error;
    index = to_int32(bound.slot[0]);
    if (failed(index)) goto error;
    value = to_double(bound.slot[1]);
    if (failed(value)) goto error;
    return set_C_body(index, value);
error:
    add_traceback_entry(qualified_name::SET_C, source_line::SET_C);
    return nullptr;
}

PyObject *set_indices_entry(PyObject *, PyObject *args, PyObject *kwds) {
    BoundArguments bound;
    int32_t i, index;
    int16_t j;
    if (bind_arguments(SET_INDICES_ARGS, args, kwds, bound) < 0) goto error;
    i = to_int32(bound.slot[0]);
    if (failed(i)) goto error;
    j = to_int16(bound.slot[1]);
    if (failed(j)) goto error;
    index = to_int32(bound.slot[2]);
    if (failed(index)) goto error;
    return set_indices_body(i, j, index);
error:
    add_traceback_entry(qualified_name::SET_INDICES, source_line::SET_INDICES);
    return nullptr;
}

PyObject *set_A_entry(PyObject *, PyObject *args, PyObject *kwds) {
    BoundArguments bound;
    int32_t i;
    int16_t j;
    double value;
    if (bind_arguments(SET_A_ARGS, args, kwds, bound) < 0) goto error;
    i = to_int32(bound.slot[0]);
    if (failed(i)) goto error;
    j = to_int16(bound.slot[1]);
    if (failed(j)) goto error;
    value = to_double(bound.slot[2]);
    if (failed(value)) goto error;
    return set_A_body(i, j, value);
error:
    add_traceback_entry(qualified_name::SET_A, source_line::SET_A);
    return nullptr;
}
