/* A host application that starts and finalises the interpreter again and again in
   one process, importing QVT_solverC and calling it in every round. Built and run by
   test_import.py; prints one line per round with what that round got:

       round N: get_x 0.5                   the module loaded and works
       round N: ImportError: <message>      the import (or a call) raised
       round N: set_x is <repr>             the module came without working functions

   Usage: embedding_host ROUNDS */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>

static void print_exception(int round) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject *const text = value != NULL ? PyObject_Str(value) : NULL;
    const char *const message = text != NULL ? PyUnicode_AsUTF8(text) : NULL;
    printf("round %d: %s: %s\n", round, ((PyTypeObject *)type)->tp_name,
           message != NULL ? message : "?");
    PyErr_Clear();
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

static void run_round(int round) {
    PyObject *const module = PyImport_ImportModule("QVT_solverC");
    if (module == NULL) {
        print_exception(round);
        return;
    }
    PyObject *const set_x = PyObject_GetAttrString(module, "set_x");
    if (set_x == NULL) {
        print_exception(round);
    } else if (!PyCallable_Check(set_x)) {
        PyObject *const repr = PyObject_Repr(set_x);
        printf("round %d: set_x is %s\n", round, repr != NULL ? PyUnicode_AsUTF8(repr) : "?");
        Py_XDECREF(repr);
        PyErr_Clear();
    } else {
        PyObject *result = PyObject_CallMethod(module, "setArraysC", "ii", 1, 1);
        if (result != NULL) {
            Py_DECREF(result);
            result = PyObject_CallFunction(set_x, "id", 0, 0.5);
        }
        if (result != NULL) {
            Py_DECREF(result);
            result = PyObject_CallMethod(module, "get_x", "i", 0);
        }
        if (result == NULL)
            print_exception(round);
        else
            printf("round %d: get_x %g\n", round, PyFloat_AsDouble(result));
        Py_XDECREF(result);
    }
    Py_XDECREF(set_x);
    Py_DECREF(module);
}

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 3;
    for (int round = 1; round <= rounds; ++round) {
        Py_Initialize();
        run_round(round);
        fflush(stdout);
        if (Py_FinalizeEx() < 0) {
            printf("round %d: finalisation failed\n", round);
            return 1;
        }
    }
    return 0;
}
