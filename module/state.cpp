// The network solver: element access, row assembly and the Gauss-Seidel sweep.
//
// Every floating-point step is written in the order the results are defined by, one
// rounding per operation; the build forbids contraction into fused multiply-add.
#include "module/state.h"

#include "module/module.h"
#include "solver/kernels.h"

#include <cstddef>

SolverState solver_state;

namespace {

// One unsigned comparison covers both a negative index and one past the end.
inline bool outside(int32_t index, int32_t count) {
    return static_cast<uint32_t>(index) >= static_cast<uint32_t>(count);
}

// Slot position of (i, j) in 32-bit signed arithmetic. Both operands are checked
// against the counts first, and the counts' product fits 32 bits, so it cannot
// overflow.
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

// All five arrays share one zeroed block: one allocation and one release per
// resize instead of five, and a read before a write sees 0.0 rather than heap
// garbage. The raw allocator is the C heap, reached through the interpreter so that
// its allocation hooks (tracemalloc, fault injection) see the solver's arrays too.
struct Arrays {
    void *block;
    double *x, *b, *C, *A;
    int32_t *indices;
};

constexpr uint64_t ALIGNMENT = 64;  // each array starts on its own cache line

uint64_t aligned_bytes(uint64_t count, uint64_t size) {
    return (count * size + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
}

bool allocate(int32_t nr_Cells, int32_t nr_Slots, Arrays *arrays) {
    const uint64_t cells = aligned_bytes(static_cast<uint64_t>(nr_Cells), sizeof(double));
    const uint64_t slots = aligned_bytes(static_cast<uint64_t>(nr_Slots), sizeof(double));
    const uint64_t neighbours = aligned_bytes(static_cast<uint64_t>(nr_Slots), sizeof(int32_t));
    const uint64_t total = 3 * cells + slots + neighbours + ALIGNMENT;
    if (total > static_cast<uint64_t>(PY_SSIZE_T_MAX)) return false;
    void *const block = PyMem_RawCalloc(static_cast<size_t>(total), 1);
    if (block == nullptr) return false;
    // The allocator promises less alignment than a cache line: start on the next one.
    const uintptr_t base = (reinterpret_cast<uintptr_t>(block) + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
    char *const start = reinterpret_cast<char *>(base);
    arrays->block = block;
    arrays->x = reinterpret_cast<double *>(start);
    arrays->b = reinterpret_cast<double *>(start + cells);
    arrays->C = reinterpret_cast<double *>(start + 2 * cells);
    arrays->A = reinterpret_cast<double *>(start + 3 * cells);
    arrays->indices = reinterpret_cast<int32_t *>(start + 3 * cells + slots);
    return true;
}

kernels::System system_of(const SolverState &s) {
    return {s.x, s.b, s.A, s.indices, nullptr, s.nr_Cells, s.nr_Links, s.END_OF_ROW};
}

void negate(double *row, std::ptrdiff_t used) {
    for (std::ptrdiff_t j = 0; j < used; ++j) row[j] = row[j] * -1.0;
}

}  // namespace

PyObject *setArraysC_body(int32_t nr_Cells, int16_t nr_Links) {
    const char *const name = qualified_name::SET_ARRAYS_C;
    constexpr int32_t line = source_line::SET_ARRAYS_C;
    if (nr_Cells < 0 || nr_Links < 0)
        return raise_at(PyExc_ValueError, "network size must not be negative", name, line);
    const int64_t nr_Slots = static_cast<int64_t>(nr_Cells) * nr_Links;
    if (nr_Slots > INT32_MAX) return raise_at(PyExc_OverflowError, "network too large", name, line);

    // The new block first: on failure the previous network stays whole and usable.
    Arrays arrays;
    if (!allocate(nr_Cells, static_cast<int32_t>(nr_Slots), &arrays)) {
        PyErr_NoMemory();
        add_traceback_entry(name, line);
        return nullptr;
    }

    SolverState &s = solver_state;
    PyMem_RawFree(s.block);
    s.block = arrays.block;
    s.nr_Cells = nr_Cells;
    s.nr_Links = nr_Links;
    s.x = arrays.x;
    s.b = arrays.b;
    s.C = arrays.C;
    s.A = arrays.A;
    s.indices = arrays.indices;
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
    // Assembly in place: the raw coefficients are read from A and replaced there.
    const kernels::Rows rows = {s.indices, s.A, s.A, s.C, &H0, 0, &flow, 0,
                                s.b, nullptr, s.x, s.nr_Links, s.END_OF_ROW};
    const kernels::AssemblyResult result = kernels::assemble_rows(rows, i, i + 1, deltaT);
    if (result.status == kernels::RowStatus::ok) Py_RETURN_NONE;

    // A refused row is left with its used slots negated, and after a zero diagonal
    // with the numerator in b[i]: the states a caller can see after each failure.
    negate(s.A + slot_position(i, 0), result.used);
    if (result.status == kernels::RowStatus::zero_step)
        return raise_at(PyExc_ZeroDivisionError, "float division", qualified_name::ARRANGE_MATRIX,
                        source_line::ARRANGE_MATRIX_DELTA_T);
    s.b[i] = result.numerator;
    return raise_at(PyExc_ZeroDivisionError, "float division", qualified_name::ARRANGE_MATRIX,
                    source_line::ARRANGE_MATRIX_DIAGONAL);
}

PyObject *GaussSeidel_body() {
    SolverState &s = solver_state;
    if (!s.neighbours_checked) {
        int32_t cell;
        std::ptrdiff_t slot;
        if (!kernels::neighbours_valid(s.indices, s.nr_Cells, s.nr_Links, s.nr_Cells,
                                       s.END_OF_ROW, &cell, &slot))
            return raise_at(PyExc_IndexError, "neighbour index out of range",
                            qualified_name::GAUSS_SEIDEL, source_line::GAUSS_SEIDEL);
        s.neighbours_checked = true;
    }

    const double norm = kernels::sweep<kernels::Sweep::plain>(system_of(s), 1.0).norm;
    PyObject *const result = PyFloat_FromDouble(norm);
    if (result == nullptr)
        add_traceback_entry(qualified_name::GAUSS_SEIDEL, source_line::GAUSS_SEIDEL_RESULT);
    return result;
}
