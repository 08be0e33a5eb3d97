// Reference extension for the QVT_solverC benchmark.
//
// Two kinds of floor live here:
//  * no-op functions, one per calling convention and argument count used by
//    the solver, so a solver call can be compared with the least any
//    function of that shape can cost from Python;
//  * a plain C++ Gauss-Seidel sweep over its own copy of the arrays, in the
//    same layout as the solver (flat row-major doubles, int32 neighbour
//    indices, -1 ends a row), so a solver sweep can be compared with the
//    arithmetic alone.
//
// Built by build.py with -O3 -ffp-contract=off so that the sweep rounds
// exactly like the scalar arithmetic it mirrors.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Returned by the float-shaped no-ops. Kept in a mutable global so the
// compiler cannot turn the float allocation into a cached constant.
double g_value = 0.5;

// Forces a value into a register so fetching an argument is not optimised
// away: a real function must load its arguments before it can use them.
template <typename T>
inline void keep(T* p) {
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// The least a METH_VARARGS | METH_KEYWORDS function of N arguments does:
// check the tuple's size, fetch the items, return None. No conversion.
template <Py_ssize_t N>
PyObject* noop_vk(PyObject*, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) != N || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_Format(PyExc_TypeError, "expected exactly %zd positional arguments", N);
        return nullptr;
    }
    for (Py_ssize_t k = 0; k < N; ++k) {
        keep(PyTuple_GET_ITEM(args, k));
    }
    Py_RETURN_NONE;
}

// METH_O shaped like get_x: takes one object, returns a new float.
PyObject* noop_o(PyObject*, PyObject* arg) {
    keep(arg);
    return PyFloat_FromDouble(g_value);
}

// METH_NOARGS shaped like GaussSeidel: returns a new float.
PyObject* noop_noargs(PyObject*, PyObject*) {
    return PyFloat_FromDouble(g_value);
}

// ---- plain C++ sweep -------------------------------------------------------

std::vector<double> f_x;
std::vector<double> f_b;
std::vector<double> f_A;
std::vector<std::int32_t> f_idx;
Py_ssize_t f_cells = 0;
Py_ssize_t f_links = 0;

// floor_load(x, b, A, indices, nr_Links): copies the system into this
// module's own arrays. x and b hold nr_Cells doubles, A nr_Cells*nr_Links
// doubles, indices nr_Cells*nr_Links int32, all C-contiguous.
PyObject* floor_load(PyObject*, PyObject* args) {
    Py_buffer x{}, b{}, A{}, idx{};
    Py_ssize_t links = 0;
    if (!PyArg_ParseTuple(args, "y*y*y*y*n", &x, &b, &A, &idx, &links)) {
        return nullptr;
    }
    PyObject* result = nullptr;
    const Py_ssize_t cells = x.len / static_cast<Py_ssize_t>(sizeof(double));
    if (links < 0 || x.len != cells * static_cast<Py_ssize_t>(sizeof(double)) || b.len != x.len ||
        A.len != cells * links * static_cast<Py_ssize_t>(sizeof(double)) ||
        idx.len != cells * links * static_cast<Py_ssize_t>(sizeof(std::int32_t))) {
        PyErr_SetString(PyExc_ValueError, "floor_load: array sizes do not match nr_Links");
    } else {
        f_cells = cells;
        f_links = links;
        f_x.assign(static_cast<const double*>(x.buf), static_cast<const double*>(x.buf) + cells);
        f_b.assign(static_cast<const double*>(b.buf), static_cast<const double*>(b.buf) + cells);
        f_A.assign(static_cast<const double*>(A.buf), static_cast<const double*>(A.buf) + cells * links);
        f_idx.assign(static_cast<const std::int32_t*>(idx.buf),
                     static_cast<const std::int32_t*>(idx.buf) + cells * links);
        result = Py_None;
        Py_INCREF(result);
    }
    PyBuffer_Release(&x);
    PyBuffer_Release(&b);
    PyBuffer_Release(&A);
    PyBuffer_Release(&idx);
    return result;
}

// floor_sweep(): one forward sweep in place; returns the largest change.
PyObject* floor_sweep(PyObject*, PyObject*) {
    double* const x = f_x.data();
    const double* const b = f_b.data();
    const double* const A = f_A.data();
    const std::int32_t* const idx = f_idx.data();
    const Py_ssize_t cells = f_cells;
    const Py_ssize_t links = f_links;
    double norm = 0.0;
    for (Py_ssize_t i = 0; i < cells; ++i) {
        const Py_ssize_t row = i * links;
        double new_x = b[i];
        for (Py_ssize_t j = 0; j < links; ++j) {
            const std::int32_t n = idx[row + j];
            if (n == -1) {
                break;
            }
            new_x = new_x - (x[n] * A[row + j]);
        }
        const double dx = std::fabs(new_x - x[i]);
        if (dx > norm) {
            norm = dx;
        }
        x[i] = new_x;
    }
    return PyFloat_FromDouble(norm);
}

// floor_x(): the current x as bytes (native doubles).
PyObject* floor_x(PyObject*, PyObject*) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(f_x.data()),
                                     static_cast<Py_ssize_t>(f_x.size() * sizeof(double)));
}

// ---- plain C++ row assembly ----------------------------------------------

std::vector<double> g_K, g_A, g_C, g_H0, g_flow, g_b;
std::vector<std::int32_t> g_idx;
Py_ssize_t g_cells = 0;
Py_ssize_t g_links = 0;

// floor_load_rows(K, C, H0, flow, indices, nr_Links): copies the inputs of an
// assembly into this module's own arrays (all C-contiguous, native types).
PyObject* floor_load_rows(PyObject*, PyObject* args) {
    Py_buffer K{}, C{}, H0{}, flow{}, idx{};
    Py_ssize_t links = 0;
    if (!PyArg_ParseTuple(args, "y*y*y*y*y*n", &K, &C, &H0, &flow, &idx, &links)) {
        return nullptr;
    }
    PyObject* result = nullptr;
    const Py_ssize_t cells = C.len / static_cast<Py_ssize_t>(sizeof(double));
    if (links < 0 || H0.len != C.len || flow.len != C.len ||
        K.len != cells * links * static_cast<Py_ssize_t>(sizeof(double)) ||
        idx.len != cells * links * static_cast<Py_ssize_t>(sizeof(std::int32_t))) {
        PyErr_SetString(PyExc_ValueError, "floor_load_rows: array sizes do not match nr_Links");
    } else {
        g_cells = cells;
        g_links = links;
        g_K.assign(static_cast<const double*>(K.buf), static_cast<const double*>(K.buf) + cells * links);
        g_A.assign(static_cast<std::size_t>(cells * links), 0.0);
        g_C.assign(static_cast<const double*>(C.buf), static_cast<const double*>(C.buf) + cells);
        g_H0.assign(static_cast<const double*>(H0.buf), static_cast<const double*>(H0.buf) + cells);
        g_flow.assign(static_cast<const double*>(flow.buf), static_cast<const double*>(flow.buf) + cells);
        g_b.assign(static_cast<std::size_t>(cells), 0.0);
        g_idx.assign(static_cast<const std::int32_t*>(idx.buf),
                     static_cast<const std::int32_t*>(idx.buf) + cells * links);
        result = Py_None;
        Py_INCREF(result);
    }
    PyBuffer_Release(&K);
    PyBuffer_Release(&C);
    PyBuffer_Release(&H0);
    PyBuffer_Release(&flow);
    PyBuffer_Release(&idx);
    return result;
}

// floor_assemble(deltaT): every row assembled from K into A and b, with the same
// arithmetic in the same order as arrangeMatrix, and nothing else: no checks.
PyObject* floor_assemble(PyObject*, PyObject* arg) {
    const double deltaT = PyFloat_AsDouble(arg);
    if (deltaT == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    const Py_ssize_t cells = g_cells;
    const Py_ssize_t links = g_links;
    const std::int32_t* const idx = g_idx.data();
    const double* const K = g_K.data();
    double* const A = g_A.data();
    for (Py_ssize_t i = 0; i < cells; ++i) {
        const Py_ssize_t row = i * links;
        double mySum = 0.0;
        Py_ssize_t used = 0;
        for (; used < links && idx[row + used] != -1; ++used) {
            mySum = K[row + used] + mySum;
        }
        const double D = g_C[i] / deltaT;
        const double numerator = g_H0[i] * D + g_flow[i];
        mySum = mySum + D;
        g_b[i] = numerator / mySum;
        for (Py_ssize_t j = 0; j < used; ++j) {
            A[row + j] = (K[row + j] * -1.0) / mySum;
        }
    }
    Py_RETURN_NONE;
}

// floor_rows(): the assembled (A, b) as bytes (native doubles).
PyObject* floor_rows(PyObject*, PyObject*) {
    return Py_BuildValue("(y#y#)", reinterpret_cast<const char*>(g_A.data()),
                         static_cast<Py_ssize_t>(g_A.size() * sizeof(double)),
                         reinterpret_cast<const char*>(g_b.data()),
                         static_cast<Py_ssize_t>(g_b.size() * sizeof(double)));
}

PyMethodDef methods[] = {
    {"noop_vk2", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(noop_vk<2>)),
     METH_VARARGS | METH_KEYWORDS, "No-op, METH_VARARGS|METH_KEYWORDS, 2 arguments, returns None."},
    {"noop_vk3", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(noop_vk<3>)),
     METH_VARARGS | METH_KEYWORDS, "No-op, METH_VARARGS|METH_KEYWORDS, 3 arguments, returns None."},
    {"noop_vk4", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(noop_vk<4>)),
     METH_VARARGS | METH_KEYWORDS, "No-op, METH_VARARGS|METH_KEYWORDS, 4 arguments, returns None."},
    {"noop_o", noop_o, METH_O, "No-op, METH_O, returns a float."},
    {"noop_noargs", noop_noargs, METH_NOARGS, "No-op, METH_NOARGS, returns a float."},
    {"floor_load", floor_load, METH_VARARGS, "floor_load(x, b, A, indices, nr_Links): copy a system in."},
    {"floor_sweep", floor_sweep, METH_NOARGS, "One plain C++ Gauss-Seidel sweep; returns the largest change."},
    {"floor_x", floor_x, METH_NOARGS, "Current x as bytes."},
    {"floor_load_rows", floor_load_rows, METH_VARARGS,
     "floor_load_rows(K, C, H0, flow, indices, nr_Links): copy an assembly's inputs in."},
    {"floor_assemble", floor_assemble, METH_O, "Plain C++ assembly of every row; returns None."},
    {"floor_rows", floor_rows, METH_NOARGS, "Assembled (A, b) as bytes."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT, "_qvt_bench_noop", "Floors for the QVT_solverC benchmark.", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__qvt_bench_noop(void) {
    return PyModule_Create(&moduledef);
}
