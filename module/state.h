// Network solver: the process-wide arrays and the bodies of the eight functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

struct SolverState {
    int32_t nr_Cells;
    int16_t nr_Links;      // row width: link slots per cell
    int32_t END_OF_ROW;    // -1 once the module has executed
    double *x, *b, *C;     // nr_Cells each
    double *A;             // nr_Cells * nr_Links, row-major
    int32_t *indices;      // nr_Cells * nr_Links, row-major
    void *block;           // the one allocation the five arrays live in
    // False whenever `indices` may hold a used slot whose neighbour is not a cell
    // index; the sweep checks the rows once before it trusts them again.
    bool neighbours_checked;
};
extern SolverState solver_state;

// Each body takes converted arguments and returns a new reference (None or a float),
// or null after raising and adding the failure's traceback entry.
PyObject *setArraysC_body(int32_t nr_Cells, int16_t nr_Links);
PyObject *arrangeMatrix_body(int32_t i, double deltaT, double H0, double flow);
PyObject *GaussSeidel_body();
PyObject *set_x_body(int32_t index, double value);
PyObject *get_x_body(int32_t index);
PyObject *set_C_body(int32_t index, double value);
PyObject *set_indices_body(int32_t i, int16_t j, int32_t index);
PyObject *set_A_body(int32_t i, int16_t j, double value);
