// QVT_solverC: module definition, function table and the exported init function.
#include "module/module.h"

namespace {

template <typename Function>
PyCFunction as_cfunction(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

constexpr int VARARGS_KEYWORDS = METH_VARARGS | METH_KEYWORDS;

// Each definition stands alone: module_exec makes the function objects itself rather
// than leaving it to the module definition's method table.
PyMethodDef setArraysC_def = {"setArraysC", as_cfunction(setArraysC_entry), VARARGS_KEYWORDS, nullptr};
PyMethodDef arrangeMatrix_def = {"arrangeMatrix", as_cfunction(arrangeMatrix_entry), VARARGS_KEYWORDS, nullptr};
PyMethodDef GaussSeidel_def = {"GaussSeidel", as_cfunction(GaussSeidel_entry), METH_NOARGS, nullptr};
PyMethodDef set_x_def = {"set_x", as_cfunction(set_x_entry), VARARGS_KEYWORDS, nullptr};
PyMethodDef get_x_def = {"get_x", as_cfunction(get_x_entry), METH_O, nullptr};
PyMethodDef set_C_def = {"set_C", as_cfunction(set_C_entry), VARARGS_KEYWORDS, nullptr};
PyMethodDef set_indices_def = {"set_indices", as_cfunction(set_indices_entry), VARARGS_KEYWORDS, nullptr};
PyMethodDef set_A_def = {"set_A", as_cfunction(set_A_entry), VARARGS_KEYWORDS, nullptr};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    MODULE_NAME,
    nullptr,  // no docstring
    0,        // all state is process-wide
    no_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

const FunctionRegistration function_registrations[] = {
    {&setArraysC_def, &interned.setArraysC, source_line::SET_ARRAYS_C},
    {&arrangeMatrix_def, &interned.arrangeMatrix, source_line::ARRANGE_MATRIX},
    {&GaussSeidel_def, &interned.GaussSeidel, source_line::GAUSS_SEIDEL},
    {&set_x_def, &interned.set_x, source_line::SET_X},
    {&get_x_def, &interned.get_x, source_line::GET_X},
    {&set_C_def, &interned.set_C, source_line::SET_C},
    {&set_indices_def, &interned.set_indices, source_line::SET_INDICES},
    {&set_A_def, &interned.set_A, source_line::SET_A},
};
const int function_registration_count =
    static_cast<int>(sizeof function_registrations / sizeof function_registrations[0]);

#if defined(__GNUC__) && PY_VERSION_HEX < 0x03090000
// Headers before 3.9 leave the init function's visibility to the build, which hides
// every symbol; it is the one that must be exported.
extern "C" __attribute__((visibility("default"))) PyObject *PyInit_QVT_solverC(void);
#endif

PyMODINIT_FUNC PyInit_QVT_solverC(void) {
    return PyModuleDef_Init(&module_definition);
}
