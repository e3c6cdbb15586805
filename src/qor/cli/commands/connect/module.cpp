// Load and binding of qor.cli.commands.connect.
//
// The module is made in two steps. The create step refuses a second interpreter and hands
// back the module object recorded by an earlier load; the exec step records the module,
// warns when the interpreter's version is not the one the module was built for, captures
// the built-in print, binds the three outside operations of qor.user and makes the three
// operations. A failed exec step forgets the module, so that the next import starts over.
#include <Python.h>

#include <cstdlib>

#include "function.hpp"
#include "operations.hpp"
#include "runtime.hpp"

// The interpreter version the module is built for; a test build may pretend otherwise.
#ifndef QOR_BUILT_FOR_MAJOR
#define QOR_BUILT_FOR_MAJOR PY_MAJOR_VERSION
#endif
#ifndef QOR_BUILT_FOR_MINOR
#define QOR_BUILT_FOR_MINOR PY_MINOR_VERSION
#endif

namespace qor {
namespace {

constexpr const char kModuleDoc[] = "\nConnect command implementation - verify a connection works.\n";

constexpr const char kConnectDoc[] =
    "\n"
    "    Verify a connection by attempting to connect and perform a basic operation.\n"
    "    \n"
    "    Args:\n"
    "        connection_name: Name of the connection to verify.\n"
    "        \n"
    "    Returns:\n"
    "        Exit code (0 for success, 1 for error).\n"
    "    ";

struct OperationDef {
    const char* name;
    const char* doc;
    Body body;
};

const OperationDef operations[] = {
    {"connect", kConnectDoc, connect_body},
    {"_verify_snowflake", "Verify a Snowflake connection.", verify_snowflake_body},
    {"_verify_salesforce", "Verify a Salesforce connection.", verify_salesforce_body},
};

struct OutsideOperation {
    const char* module;
    const char* name;
};

// Bound in this order; a failure stops the load before the next import.
const OutsideOperation outside_operations[] = {
    {"qor.user.auth", "create_session"},
    {"qor.user.salesforce_auth", "get_salesforce_access_info"},
    {"qor.user.connections", "load_connection"},
};

// Reads "major.minor" off the start of Py_GetVersion(), e.g. "3.9.2 (default, ...)".
bool running_version(int& major, int& minor) noexcept {
    const char* text = Py_GetVersion();
    char* end = nullptr;
    major = static_cast<int>(std::strtol(text, &end, 10));
    if (end == text || *end != '.') {
        return false;
    }
    const char* rest = end + 1;
    minor = static_cast<int>(std::strtol(rest, &end, 10));
    return end != rest;
}

int check_version() noexcept {
    int major = 0;
    int minor = 0;
    if (!running_version(major, minor)) {
        return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                "%s was built for Python %d.%d; the running interpreter reports "
                                "version '%.50s'",
                                kFullName, QOR_BUILT_FOR_MAJOR, QOR_BUILT_FOR_MINOR, Py_GetVersion());
    }
    if (major == QOR_BUILT_FOR_MAJOR && minor == QOR_BUILT_FOR_MINOR) {
        return 0;
    }
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "%s was built for Python %d.%d but is running on Python %d.%d",
                            kFullName, QOR_BUILT_FOR_MAJOR, QOR_BUILT_FOR_MINOR, major, minor);
}

// Imports `module_name` asking for `name`, and reads `name` from it; when the attribute is
// missing, a submodule of that name already loaded is taken instead.
Ref import_name(PyObject* globals, const char* module_name, PyObject* name) noexcept {
    Ref module_text = Ref::steal(PyUnicode_FromString(module_name));
    Ref fromlist = Ref::steal(PyTuple_Pack(1, name));
    if (!module_text || !fromlist) {
        return Ref();
    }
    Ref module = Ref::steal(
        PyImport_ImportModuleLevelObject(module_text.get(), globals, nullptr, fromlist.get(), 0));
    if (!module) {
        return Ref();
    }
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), name));
    if (value) {
        return value;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return Ref();
    }
    PyErr_Clear();
    Ref submodule_name = Ref::steal(PyUnicode_FromFormat("%s.%U", module_name, name));
    if (!submodule_name) {
        return Ref();
    }
    value = Ref::steal(PyImport_GetModule(submodule_name.get()));
    if (value || PyErr_Occurred()) {
        return value;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat("cannot import name %S", name));
    if (message) {
        PyErr_SetImportError(message.get(), module_text.get(), nullptr);
    }
    return Ref();
}

// Steps 3 to 10 of the exec step, on a module already recorded. `entered` tells whether
// this load put the module into sys.modules itself.
int exec_steps(PyObject* module, bool& entered) noexcept {
    if (check_version() < 0) {
        return -1;
    }
    Ref full_name = Ref::steal(PyUnicode_FromString(kFullName));
    if (!full_name) {
        return -1;
    }
    Ref existing = Ref::steal(PyImport_GetModule(full_name.get()));
    if (!existing) {
        if (PyErr_Occurred()) {
            return -1;
        }
        PyObject* modules = PyImport_GetModuleDict();
        if (PyObject_SetItem(modules, full_name.get(), module) < 0) {
            return -1;
        }
        entered = true;
    }

    Ref print_name = Ref::steal(PyUnicode_InternFromString("print"));
    if (!print_name) {
        return -1;
    }
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* print = builtins != nullptr ? PyDict_GetItemWithError(builtins, print_name.get()) : nullptr;
    if (print == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", print_name.get());
        }
        return -1;
    }
    Py_INCREF(print);
    Py_XSETREF(process.print, print);

    if (!init_constants() || !ready_function_type()) {
        return -1;
    }
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr) {
        return -1;
    }
    for (const OutsideOperation& outside : outside_operations) {
        Ref name = Ref::steal(PyUnicode_InternFromString(outside.name));
        if (!name) {
            return -1;
        }
        Ref value = import_name(globals, outside.module, name.get());
        if (!value || PyDict_SetItem(globals, name.get(), value.get()) < 0) {
            return -1;
        }
    }
    for (const OperationDef& operation : operations) {
        Ref function = make_function(operation.name, operation.doc, globals, operation.body);
        if (!function || PyDict_SetItemString(globals, operation.name, function.get()) < 0) {
            return -1;
        }
    }
    Ref test_table = Ref::steal(PyDict_New());
    if (!test_table || PyDict_SetItemString(globals, "__test__", test_table.get()) < 0) {
        return -1;
    }
    return 0;
}

// Takes the module out of sys.modules again after a failed load that put it there.
void forget_entry(PyObject* module) noexcept {
    Ref error = take_error();
    Ref full_name = Ref::steal(PyUnicode_FromString(kFullName));
    if (full_name) {
        Ref current = Ref::steal(PyImport_GetModule(full_name.get()));
        if (current.get() == module) {
            PyObject* modules = PyImport_GetModuleDict();
            if (PyObject_DelItem(modules, full_name.get()) < 0) {
                PyErr_Clear();
            }
        }
    }
    PyErr_Clear();
    if (error) {
        raise_error(std::move(error));
    }
}

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
    return call_guarded([&]() -> PyObject* {
        PyInterpreterState* interpreter = PyInterpreterState_Get();
        const std::int64_t id = PyInterpreterState_GetID(interpreter);
        if (id == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        if (!process.interpreter_recorded) {
            process.interpreter_recorded = true;
            process.interpreter_id = id;
        } else if (process.interpreter_id != id) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into "
                            "one interpreter per process.");
            return nullptr;
        }
        if (process.module != nullptr) {
            Py_INCREF(process.module);
            return process.module;
        }
        Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
        if (!name) {
            return nullptr;
        }
        return PyModule_NewObject(name.get());
    });
}

int exec_module(PyObject* module) noexcept {
    PyObject* result = call_guarded([&]() -> PyObject* {
        if (process.module != nullptr) {
            if (process.module == module) {
                return Py_None;  // a reload or a second import: nothing runs again
            }
            PyErr_SetString(PyExc_RuntimeError,
                            "Module 'connect' has already been imported. Re-initialisation is "
                            "not supported.");
            return nullptr;
        }
        Py_INCREF(module);
        process.module = module;
        bool entered = false;
        if (exec_steps(module, entered) < 0) {
            Py_CLEAR(process.module);
            if (entered) {
                forget_entry(module);
            }
            return nullptr;
        }
        return Py_None;
    });
    return result != nullptr ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace qor

PyMODINIT_FUNC PyInit_connect(void) {
    PyModuleDef& def = qor::module_def;
    def.m_name = "connect";                    // last component of the full name
    def.m_doc = qor::kModuleDoc;               // module documentation
    def.m_size = 0;                            // no per-module state: it is process-wide
    def.m_methods = nullptr;                   // operations are made by the exec step
    def.m_slots = qor::module_slots;           // create and exec steps
    def.m_traverse = nullptr;
    def.m_clear = nullptr;
    def.m_free = nullptr;
    return PyModuleDef_Init(&def);
}
