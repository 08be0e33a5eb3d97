// Create and exec steps of the module's multi-phase initialisation.
#include "module/module.h"
#include "module/state.h"

ModuleRecord module_record;
InternedNames interned;

namespace {

#if defined(QVT_HEADERS_MAJOR) && defined(QVT_HEADERS_MINOR)
constexpr int HEADERS_MAJOR = QVT_HEADERS_MAJOR;
constexpr int HEADERS_MINOR = QVT_HEADERS_MINOR;
#else
constexpr int HEADERS_MAJOR = PY_MAJOR_VERSION;
constexpr int HEADERS_MINOR = PY_MINOR_VERSION;
#endif

PyInterpreterState *current_interpreter() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    return PyThreadState_Get()->interp;
#endif
}

// Copies attribute <from> of the import description into the module's dictionary as
// <to>. A missing attribute is skipped; so is None where the import system uses None
// for "not a package".
int copy_spec_attribute(PyObject *spec, PyObject *module_dict, const char *from,
                        const char *to, bool copy_none) {
    PyObject *const value = PyObject_GetAttrString(spec, from);
    if (value == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    int result = 0;
    if (copy_none || value != Py_None) result = PyDict_SetItemString(module_dict, to, value);
    Py_DECREF(value);
    return result;
}

// Only the first and third characters of "major.minor" are compared: a two-digit
// minor version is told apart by its first digit alone, as it always has been.
int check_version() {
    char compiletime[4];
    char runtime[4];
    PyOS_snprintf(compiletime, sizeof compiletime, "%d.%d", HEADERS_MAJOR, HEADERS_MINOR);
    PyOS_snprintf(runtime, sizeof runtime, "%s", Py_GetVersion());
    if (compiletime[0] == runtime[0] && compiletime[2] == runtime[2]) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  compiletime, MODULE_NAME, runtime);
    return PyErr_WarnEx(nullptr, message, 1);
}

int intern_name(PyObject **slot, const char *text) {
    PyObject *const name = PyUnicode_InternFromString(text);
    if (name == nullptr) return -1;
    *slot = name;  // kept for the life of the process
    return PyObject_Hash(name) == -1 ? -1 : 0;
}

int make_interned_names() {
    struct Name {
        PyObject **slot;
        const char *text;
    };
    const Name names[] = {
        {&interned.module_name, MODULE_NAME},
        {&interned.setArraysC, "setArraysC"},
        {&interned.arrangeMatrix, "arrangeMatrix"},
        {&interned.GaussSeidel, "GaussSeidel"},
        {&interned.set_x, "set_x"},
        {&interned.get_x, "get_x"},
        {&interned.set_C, "set_C"},
        {&interned.set_indices, "set_indices"},
        {&interned.set_A, "set_A"},
        {&interned.test, "__test__"},
        {&interned.nr_Cells, "nr_Cells"},
        {&interned.nr_Links, "nr_Links"},
        {&interned.i, "i"},
        {&interned.j, "j"},
        {&interned.index, "index"},
        {&interned.value, "value"},
        {&interned.deltaT, "deltaT"},
        {&interned.H0, "H0"},
        {&interned.flow, "flow"},
    };
    for (const Name &name : names)
        if (intern_name(name.slot, name.text) < 0) return -1;
    return 0;
}

// Set when this exec step put the module into the registry: a failed step takes the
// entry back, so that a later import does not find a half-made module there.
bool registered_by_exec = false;

void unregister_failed_module() {
    if (!registered_by_exec) return;
    registered_by_exec = false;
    PendingException pending;
    // The interned name exists by now (it is made before the module is registered),
    // and deleting by it allocates nothing: this works when memory has run out.
    PyObject *const modules = PyImport_GetModuleDict();  // borrowed
    if (modules != nullptr && PyDict_GetItem(modules, interned.module_name) == module_record.module &&
        PyDict_DelItem(modules, interned.module_name) < 0)
        PyErr_Clear();  // the failure being reported matters more than this one
    pending.restore();
}

// The failure path of module_exec: one traceback entry once the dictionary is known,
// and the module is no longer the recorded one.
int exec_failed(int32_t line) {
    if (module_record.module != nullptr) {
        // Line 0 marks the steps that come before the dictionary is recorded; a
        // dictionary left from an earlier failed import must not be used for them.
        if (line != 0 && module_record.module_dict != nullptr)
            add_traceback_entry(qualified_name::INIT, line);
        unregister_failed_module();
        Py_CLEAR(module_record.module);
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, qualified_name::INIT);
    }
    return -1;
}

// Which interpreter the module belongs to. An interpreter's address says nothing once
// that interpreter has ended: the next one is often allocated in its place (from 3.12
// on the main interpreter is a static one, the same in every runtime), and interpreter
// IDs begin again after a finalisation. So the first interpreter is marked in its own
// per-interpreter dictionary instead. That dictionary is made empty for every new
// interpreter and dies with its interpreter, so the mark is found exactly in the
// interpreter that made it, and in no later one, whatever its address or ID. Only the
// current interpreter's dictionary is read: nothing of an interpreter that may have
// ended, or of an earlier runtime, is ever touched.
bool interpreter_claimed = false;  // process-wide, never cleared

// 1 when the module belongs to the current interpreter (claimed for it if it is the
// first to ask), 0 when it belongs to another one, -1 with an exception set.
int claim_interpreter() {
    PyObject *const dict = PyInterpreterState_GetDict(current_interpreter());  // borrowed
    // Null without an exception when the dictionary could not be made.
    if (dict == nullptr) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return -1;
    }
    // The key names this copy of the library, so that another copy loaded from a
    // different file keeps a mark of its own.
    PyObject *const key = PyUnicode_FromFormat(MODULE_NAME " interpreter %p",
                                               static_cast<void *>(&module_record));
    if (key == nullptr) return -1;
    int result;
    if (!interpreter_claimed) {
        result = PyDict_SetItem(dict, key, Py_True) < 0 ? -1 : 1;
        if (result == 1) interpreter_claimed = true;
    } else if (PyDict_GetItemWithError(dict, key) != nullptr) {
        result = 1;
    } else {
        result = PyErr_Occurred() ? -1 : 0;
    }
    Py_DECREF(key);
    return result;
}

// Each import after the first hands the recorded module out again. The import system
// then sets the module's state pointer to null and has the exec step allocate a new
// state block of size 0, leaving the block the module had before referenced by
// nothing: it is released here, or every re-import would leak one block.
void release_replaced_state(PyObject *module) {
    void *const state = PyModule_GetState(module);
    if (state == module_record.state) return;
    PyMem_Free(module_record.state);
    module_record.state = state;
}

}  // namespace

PyObject *module_create(PyObject *spec, PyModuleDef *) {
    const int ours = claim_interpreter();
    if (ours < 0) return nullptr;
    if (ours == 0) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (module_record.module != nullptr) {
        Py_INCREF(module_record.module);
        return module_record.module;
    }

    PyObject *const name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) return nullptr;
    PyObject *const module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (module == nullptr) return nullptr;

    PyObject *const module_dict = PyModule_GetDict(module);  // borrowed
    if (module_dict == nullptr ||
        copy_spec_attribute(spec, module_dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, module_dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, module_dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, module_dict, "submodule_search_locations", "__path__",
                            false) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

int module_exec(PyObject *module) {
    if (module_record.module != nullptr) {
        if (module_record.module == module) {
            release_replaced_state(module);
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '" MODULE_NAME
                        "' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    if (check_version() < 0) return exec_failed(0);

    module_record.empty_tuple = PyTuple_New(0);
    if (module_record.empty_tuple == nullptr) return exec_failed(0);
    module_record.empty_bytes = PyBytes_FromStringAndSize("", 0);
    if (module_record.empty_bytes == nullptr) return exec_failed(0);

    Py_INCREF(module);
    module_record.module = module;

    PyObject *const module_dict = PyModule_GetDict(module);  // borrowed
    if (module_dict == nullptr) return exec_failed(0);
    Py_INCREF(module_dict);
    module_record.module_dict = module_dict;

    module_record.builtins_module = PyImport_AddModule("builtins");  // borrowed
    if (module_record.builtins_module == nullptr) return exec_failed(source_line::INIT);
    if (PyObject_SetAttrString(module, "__builtins__", module_record.builtins_module) < 0)
        return exec_failed(source_line::INIT);
    if (make_interned_names() < 0) return exec_failed(source_line::INIT);

    PyObject *const modules = PyImport_GetModuleDict();  // borrowed
    if (modules == nullptr) return exec_failed(source_line::INIT);
    if (PyDict_GetItemString(modules, MODULE_NAME) == nullptr) {
        if (PyDict_SetItemString(modules, MODULE_NAME, module) < 0)
            return exec_failed(source_line::INIT);
        registered_by_exec = true;
    }

    solver_state.END_OF_ROW = -1;

    for (int k = 0; k < function_registration_count; ++k) {
        const FunctionRegistration &entry = function_registrations[k];
        PyObject *const function =
            PyCFunction_NewEx(entry.definition, nullptr, interned.module_name);
        if (function == nullptr) return exec_failed(entry.line);
        const int stored = PyDict_SetItem(module_dict, *entry.name, function);
        Py_DECREF(function);  // the dictionary holds the only reference from here on
        if (stored < 0) return exec_failed(entry.line);
    }

    PyObject *const test = PyDict_New();
    if (test == nullptr) return exec_failed(source_line::INIT);
    const int stored = PyDict_SetItem(module_dict, interned.test, test);
    Py_DECREF(test);
    if (stored < 0) return exec_failed(source_line::INIT);
    registered_by_exec = false;
    module_record.state = PyModule_GetState(module);
    return 0;
}
