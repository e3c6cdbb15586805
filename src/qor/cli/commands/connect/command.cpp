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
    return value == expected || (PyUnicode_Check(value) && PyUnicode_Compare(value, expected) == 0);
}

// credentials.get("connection_type", "snowflake"); an exact dict is read directly.
Ref stored_connection_type(PyObject* credentials) noexcept {
    const Constants& c = constants;
    if (PyDict_CheckExact(credentials)) {
        PyObject* value = PyDict_GetItemWithError(credentials, c.connection_type);
        if (value != nullptr) {
            return Ref::borrow(value);
        }
        return PyErr_Occurred() ? Ref() : Ref::borrow(c.snowflake);
    }
    return Ref::steal(
        PyObject_CallMethodObjArgs(credentials, c.get, c.connection_type, c.snowflake, nullptr));
}

// The known type a text names exactly ("snowflake" or "salesforce"), else null. For these,
// str.lower() and str.capitalize() are known without calling them.
PyObject* known_type(PyObject* text) noexcept {
    const Constants& c = constants;
    if (text == c.snowflake || text == c.salesforce) {
        return text;
    }
    if (!PyUnicode_CheckExact(text)) {
        return nullptr;  // a subclass may answer lower() in its own way
    }
    if (PyUnicode_Compare(text, c.snowflake) == 0) {
        return c.snowflake;
    }
    if (PyUnicode_Compare(text, c.salesforce) == 0) {
        return c.salesforce;
    }
    return nullptr;
}

// "Expected int, got {type name}", the name cut to 200 characters (not bytes: %.200s of the
// UTF-8 name could split a character).
void raise_wrong_result_type(PyObject* result) noexcept {
    Ref name = Ref::steal(PyUnicode_FromString(Py_TYPE(result)->tp_name));
    if (!name) {
        return;
    }
    if (PyUnicode_GetLength(name.get()) > 200) {
        name = Ref::steal(PyUnicode_Substring(name.get(), 0, 200));
        if (!name) {
            return;
        }
    }
    PyErr_Format(PyExc_TypeError, "Expected %s, got %U", "int", name.get());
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
        raise_wrong_result_type(result.get());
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
        Ref line = join_texts({c.not_found_prefix, connection_name, c.not_found_suffix});
        if (!line || !print_line(line.get())) {
            return Ref();
        }
        return Ref::steal(PyLong_FromLong(1));
    }
    Ref stored_type = stored_connection_type(credentials.get());
    if (!stored_type) {
        return Ref();
    }
    PyObject* known = known_type(stored_type.get());
    Ref connection_type = known != nullptr
                              ? Ref::borrow(known)
                              : Ref::steal(PyObject_CallMethodNoArgs(stored_type.get(), c.lower));
    if (!connection_type) {
        return Ref();
    }
    if (!print_line(c.separator)) {
        return Ref();
    }
    Ref display_text;
    if (known != nullptr) {
        display_text = Ref::borrow(known == c.snowflake ? c.display_snowflake : c.display_salesforce);
    } else {
        Ref display_type = Ref::steal(PyObject_CallMethodNoArgs(connection_type.get(), c.capitalize));
        if (!display_type) {
            return Ref();
        }
        display_text = text_form(display_type.get());
        if (!display_text) {
            return Ref();
        }
    }
    Ref header = join_texts({c.verifying_word, display_text.get(), c.connection_word, connection_name});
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
    Ref line = join_texts({c.unknown_prefix, type_text.get(), c.unknown_suffix});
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
