// The connect command.
//
// What it does, as Python (print is the built-in captured at load; the other names are
// looked up in the module's namespace, then among the built-ins, at every call):
//
//     def connect(connection_name: str) -> int:
//         try:
//             credentials = load_connection(connection_name)
//             if credentials is None:
//                 print(f"Error: Connection '{connection_name}' not found.")
//                 return 1
//             connection_type = credentials.get("connection_type", "snowflake").lower()
//             print("=" * 60)
//             print(f"Verifying {connection_type.capitalize()} Connection: {connection_name}")
//             print("=" * 60)
//             print()
//             if connection_type == "snowflake":
//                 return _verify_snowflake(connection_name)   # exactly an int, or None
//             elif connection_type == "salesforce":
//                 return _verify_salesforce(connection_name)
//             else:
//                 print(f"Error: Unknown connection type '{connection_type}'.")
//                 return 1
//         except Exception as e:
//             print(f"Error verifying connection: {e}")
//             import traceback
//             traceback.print_exc()
//             return 1
//
// The checks are in checks.cpp.
#include "operations.hpp"
#include "runtime.hpp"

namespace qor {
namespace {

bool is_text(PyObject* value, PyObject* expected) noexcept {
    return PyUnicode_Check(value) && PyUnicode_Compare(value, expected) == 0;
}

// A check's result goes back unchanged, but only an int (or None) passes.
Ref run_check(PyObject* globals, PyObject* check_name, PyObject* connection_name) noexcept {
    Ref check = lookup_name(globals, check_name);
    if (!check) {
        return Ref();
    }
    Ref result = Ref::steal(PyObject_CallOneArg(check.get(), connection_name));
    if (!result) {
        return Ref();
    }
    if (result.get() != Py_None && !PyLong_CheckExact(result.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "int", Py_TYPE(result.get())->tp_name);
        return Ref();
    }
    return result;
}

// The guarded region: everything from loading the record to the check's return.
Ref connect_region(PyObject* globals, PyObject* connection_name) noexcept {
    const Constants& c = constants;
    Ref load_connection = lookup_name(globals, c.load_connection);
    if (!load_connection) {
        return Ref();
    }
    Ref credentials = Ref::steal(PyObject_CallOneArg(load_connection.get(), connection_name));
    if (!credentials) {
        return Ref();
    }
    if (credentials.get() == Py_None) {
        Ref line = Ref::steal(PyUnicode_FromFormat("Error: Connection '%U' not found.", connection_name));
        if (!line || !print_line(line.get())) {
            return Ref();
        }
        return Ref::steal(PyLong_FromLong(1));
    }
    Ref stored_type = Ref::steal(
        PyObject_CallMethodObjArgs(credentials.get(), c.get, c.connection_type, c.snowflake, nullptr));
    if (!stored_type) {
        return Ref();
    }
    Ref connection_type = Ref::steal(PyObject_CallMethodNoArgs(stored_type.get(), c.lower));
    if (!connection_type) {
        return Ref();
    }
    if (!print_line(c.separator)) {
        return Ref();
    }
    Ref display_type = Ref::steal(PyObject_CallMethodNoArgs(connection_type.get(), c.capitalize));
    if (!display_type) {
        return Ref();
    }
    Ref display_text = text_form(display_type.get());
    if (!display_text) {
        return Ref();
    }
    Ref header = Ref::steal(
        PyUnicode_FromFormat("Verifying %U Connection: %U", display_text.get(), connection_name));
    if (!header || !print_line(header.get()) || !print_line(c.separator) || !print_empty()) {
        return Ref();
    }
    if (is_text(connection_type.get(), c.snowflake)) {
        return run_check(globals, c.verify_snowflake, connection_name);
    }
    if (is_text(connection_type.get(), c.salesforce)) {
        return run_check(globals, c.verify_salesforce, connection_name);
    }
    Ref type_text = text_form(connection_type.get());
    if (!type_text) {
        return Ref();
    }
    Ref line = Ref::steal(PyUnicode_FromFormat("Error: Unknown connection type '%U'.", type_text.get()));
    if (!line || !print_line(line.get())) {
        return Ref();
    }
    return Ref::steal(PyLong_FromLong(1));
}

}  // namespace

PyObject* connect_body(Function* self, PyObject* connection_name) noexcept {
    Ref result = connect_region(self->globals, connection_name);
    if (result) {
        return result.release();
    }
    Handler handler;
    if (!handler.catch_pending("connect", self->globals)) {
        return nullptr;  // not an Exception: interrupts and exit requests pass untouched
    }
    Ref line = join_text(constants.error_prefix, handler.error());
    if (!line || !print_line(line.get())) {
        return nullptr;
    }
    Ref traceback = Ref::steal(
        PyImport_ImportModuleLevelObject(constants.traceback, self->globals, nullptr, nullptr, 0));
    if (!traceback || !Ref::steal(PyObject_CallMethodNoArgs(traceback.get(), constants.print_exc))) {
        return nullptr;
    }
    return PyLong_FromLong(1);
}

}  // namespace qor
