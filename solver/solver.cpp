// The network solver: element access, row assembly and the Gauss-Seidel sweep.
//
// Every floating-point step is written in the order the results are defined by, one
// rounding per operation; the build forbids contraction into fused multiply-add.
#include "solver/solver.h"

#include "module/module.h"

#include <cmath>

SolverState solver_state;

namespace {

// One unsigned comparison covers both a negative index and one past the end.
inline bool outside(int32_t index, int32_t count) {
    return static_cast<uint32_t>(index) >= static_cast<uint32_t>(count);
}

// Slot position of (i, j): 32-bit signed, as callers computing positions themselves
// expect; callers have checked both operands, so it cannot overflow.
inline int32_t slot_position(int32_t i, int16_t j) {
    return i * static_cast<int32_t>(solver_state.nr_Links) + static_cast<int32_t>(j);
}

PyObject *raise_at(PyObject *type, const char *message, const char *name, int32_t line) {
    PyErr_SetString(type, message);
    add_traceback_entry(name, line);
    return nullptr;
}

PyObject *cell_out_of_range(const char *name, int32_t line) {
    return raise_at(PyExc_IndexError, "cell index out of range", name, line);
}

PyObject *slot_out_of_range(const char *name, int32_t line) {
    return raise_at(PyExc_IndexError, "link slot out of range", name, line);
}

// Zeroed blocks: a read before a write then sees 0.0 rather than heap garbage.
// A size of zero still yields a distinct block, so it is never mistaken for failure.
// The raw allocator is the C heap, reached through the interpreter so that its
// allocation hooks (tracemalloc, fault injection) see the solver's arrays too.
template <typename T>
T *new_array(int64_t count) {
    return static_cast<T *>(
        PyMem_RawCalloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(T)));
}

template <typename T>
void release(T *array) {
    PyMem_RawFree(array);
}

// A neighbour that is neither the marker nor a cell would make the sweep read outside
// x; rows are checked once after `indices` changes, not on every sweep.
bool neighbours_valid(const SolverState &s) {
    const int32_t nr_Cells = s.nr_Cells;
    const int16_t nr_Links = s.nr_Links;
    const int32_t *row = s.indices;
    for (int32_t i = 0; i < nr_Cells; ++i, row += nr_Links) {
        for (int16_t j = 0; j < nr_Links; ++j) {
            const int32_t n = row[j];
            if (n == s.END_OF_ROW) break;
            if (outside(n, nr_Cells)) return false;
        }
    }
    return true;
}

}  // namespace

PyObject *setArraysC_body(int32_t nr_Cells, int16_t nr_Links) {
    const char *const name = qualified_name::SET_ARRAYS_C;
    constexpr int32_t line = source_line::SET_ARRAYS_C;
    if (nr_Cells < 0 || nr_Links < 0)
        return raise_at(PyExc_ValueError, "network size must not be negative", name, line);
    const int64_t nr_Slots = static_cast<int64_t>(nr_Cells) * nr_Links;
    if (nr_Slots > INT32_MAX) return raise_at(PyExc_OverflowError, "network too large", name, line);

    // All five blocks first: on failure the previous network stays whole and usable.
    double *const x = new_array<double>(nr_Cells);
    double *const b = new_array<double>(nr_Cells);
    double *const C = new_array<double>(nr_Cells);
    double *const A = new_array<double>(nr_Slots);
    int32_t *const indices = new_array<int32_t>(nr_Slots);
    if (!x || !b || !C || !A || !indices) {
        release(x);
        release(b);
        release(C);
        release(A);
        release(indices);
        PyErr_NoMemory();
        add_traceback_entry(name, line);
        return nullptr;
    }

    SolverState &s = solver_state;
    release(s.x);
    release(s.b);
    release(s.C);
    release(s.A);
    release(s.indices);
    s.nr_Cells = nr_Cells;
    s.nr_Links = nr_Links;
    s.x = x;
    s.b = b;
    s.C = C;
    s.A = A;
    s.indices = indices;
    // Zeroed rows name cell 0 in every slot, which is a valid neighbour whenever any
    // cell exists.
    s.neighbours_checked = true;
    Py_RETURN_NONE;
}

PyObject *set_x_body(int32_t index, double value) {
    if (outside(index, solver_state.nr_Cells))
        return cell_out_of_range(qualified_name::SET_X, source_line::SET_X);
    solver_state.x[index] = value;
    Py_RETURN_NONE;
}

PyObject *get_x_body(int32_t index) {
    if (outside(index, solver_state.nr_Cells))
        return cell_out_of_range(qualified_name::GET_X, source_line::GET_X);
    PyObject *const result = PyFloat_FromDouble(solver_state.x[index]);
    if (result == nullptr) add_traceback_entry(qualified_name::GET_X, source_line::GET_X_RESULT);
    return result;
}

PyObject *set_C_body(int32_t index, double value) {
    if (outside(index, solver_state.nr_Cells))
        return cell_out_of_range(qualified_name::SET_C, source_line::SET_C);
    solver_state.C[index] = value;
    Py_RETURN_NONE;
}

PyObject *set_indices_body(int32_t i, int16_t j, int32_t index) {
    SolverState &s = solver_state;
    if (outside(i, s.nr_Cells))
        return cell_out_of_range(qualified_name::SET_INDICES, source_line::SET_INDICES);
    if (outside(j, s.nr_Links))
        return slot_out_of_range(qualified_name::SET_INDICES, source_line::SET_INDICES);
    s.indices[slot_position(i, j)] = index;
    s.neighbours_checked = false;
    Py_RETURN_NONE;
}

PyObject *set_A_body(int32_t i, int16_t j, double value) {
    SolverState &s = solver_state;
    if (outside(i, s.nr_Cells)) return cell_out_of_range(qualified_name::SET_A, source_line::SET_A);
    if (outside(j, s.nr_Links)) return slot_out_of_range(qualified_name::SET_A, source_line::SET_A);
    s.A[slot_position(i, j)] = value;
    Py_RETURN_NONE;
}

PyObject *arrangeMatrix_body(int32_t i, double deltaT, double H0, double flow) {
    SolverState &s = solver_state;
    if (outside(i, s.nr_Cells))
        return cell_out_of_range(qualified_name::ARRANGE_MATRIX, source_line::ARRANGE_MATRIX);
    const int16_t nr_Links = s.nr_Links;
    const int32_t end_of_row = s.END_OF_ROW;
    const int32_t *const row_indices = s.indices + slot_position(i, 0);
    double *const row = s.A + slot_position(i, 0);

    // Raw coefficients are negated in place as they are summed; a failure below
    // leaves them negated, which callers restore with set_A.
    double mySum = 0.0;
    int16_t used = 0;
    for (; used < nr_Links; ++used) {
        if (row_indices[used] == end_of_row) break;
        const double a = row[used];
        row[used] = a * -1.0;
        mySum = a + mySum;
    }
    if (deltaT == 0.0)
        return raise_at(PyExc_ZeroDivisionError, "float division", qualified_name::ARRANGE_MATRIX,
                        source_line::ARRANGE_MATRIX_DELTA_T);
    const double D = s.C[i] / deltaT;
    const double numerator = H0 * D + flow;
    s.b[i] = numerator;
    mySum = mySum + D;
    if (mySum == 0.0)
        return raise_at(PyExc_ZeroDivisionError, "float division", qualified_name::ARRANGE_MATRIX,
                        source_line::ARRANGE_MATRIX_DIAGONAL);
    s.b[i] = numerator / mySum;
    // A true division per slot: a reciprocal multiply would round differently.
    for (int16_t j = 0; j < used; ++j) row[j] = row[j] / mySum;
    Py_RETURN_NONE;
}

PyObject *GaussSeidel_body() {
    SolverState &s = solver_state;
    if (!s.neighbours_checked) {
        if (!neighbours_valid(s))
            return raise_at(PyExc_IndexError, "neighbour index out of range",
                            qualified_name::GAUSS_SEIDEL, source_line::GAUSS_SEIDEL);
        s.neighbours_checked = true;
    }

    const int32_t nr_Cells = s.nr_Cells;
    const int16_t nr_Links = s.nr_Links;
    const int32_t end_of_row = s.END_OF_ROW;
    double *const x = s.x;
    const double *const b = s.b;
    const double *row = s.A;
    const int32_t *row_indices = s.indices;

    double norm = 0.0;
    for (int32_t i = 0; i < nr_Cells; ++i, row += nr_Links, row_indices += nr_Links) {
        double new_x = b[i];
        for (int16_t j = 0; j < nr_Links; ++j) {
            const int32_t n = row_indices[j];
            if (n == end_of_row) break;
            new_x = new_x - x[n] * row[j];
        }
        // x[i] still holds the value from before this cell's update.
        const double dx = std::fabs(new_x - x[i]);
        if (dx > norm) norm = dx;
        x[i] = new_x;
    }

    PyObject *const result = PyFloat_FromDouble(norm);
    if (result == nullptr)
        add_traceback_entry(qualified_name::GAUSS_SEIDEL, source_line::GAUSS_SEIDEL_RESULT);
    return result;
}
