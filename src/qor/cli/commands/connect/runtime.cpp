/*
 * Carries the data and helpers that the operation bodies share: constants built once at load, name
 * lookup, printing, text joining, item access and the handling of caught errors. The load has to
 * store the captured print and run init_constants before a body uses these helpers, because they
 * read both without a test. Failures travel as an empty Ref or false with the Python error set, so
 * a body can stop at the first one. Handler is the exception to that flow: it takes a pending
 * error, makes it the handled one for as long as the object lives, and puts the earlier state back
 * when it is destroyed.
 */
#include "runtime.hpp"

#include <cstring>

namespace qor {

ProcessState process;
// Static storage starts zeroed, so each slot is null until init_constants fills it; make_text and
// make_tuple rely on that to tell what is still to be made.
Constants constants;

namespace {

// A filled slot is left alone, so a load repeated after a failure keeps the earlier objects
// instead of leaking them.
bool make_text(PyObject*& slot, const char* utf8, bool intern) noexcept {
    if (slot != nullptr) {
        return true;
    }
    slot = intern ? PyUnicode_InternFromString(utf8) : PyUnicode_FromString(utf8);
    return slot != nullptr;
}

// The first null among the optional arguments ends the tuple, so `first` must not be null.
// PyTuple_Pack takes its own references and the caller keeps its own.
bool make_tuple(PyObject*& slot, PyObject* first, PyObject* second = nullptr,
                PyObject* third = nullptr) noexcept {
    if (slot == nullptr) {
        slot = third != nullptr    ? PyTuple_Pack(3, first, second, third)
               : second != nullptr ? PyTuple_Pack(2, first, second)
                                   : PyTuple_Pack(1, first);
    }
    return slot != nullptr;
}

}  // namespace

// Can be called again after a failure: slots already filled stay, and work resumes at the first
// empty one. Texts come before tuples because the keyword-name tuples are packed from them.
bool init_constants() noexcept {
    Constants& c = constants;
    struct Text {
        // A reference to the pointer in Constants, so that filling `slot` through the const table
        // still writes to the shared struct.
        PyObject*& slot;
        const char* utf8;
        bool intern;
    };
    const Text texts[] = {
        {c.load_connection, "load_connection", true},
        {c.create_session, "create_session", true},
        {c.get_salesforce_access_info, "get_salesforce_access_info", true},
        {c.verify_snowflake, "_verify_snowflake", true},
        {c.verify_salesforce, "_verify_salesforce", true},
        {c.get, "get", true},
        {c.lower, "lower", true},
        {c.capitalize, "capitalize", true},
        {c.sql, "sql", true},
        {c.collect, "collect", true},
        {c.close, "close", true},
        {c.raise_for_status, "raise_for_status", true},
        {c.print_exc, "print_exc", true},
        {c.traceback, "traceback", true},
        {c.requests, "requests", true},
        {c.connection_name, "connection_name", true},
        {c.headers, "headers", true},
        {c.timeout, "timeout", true},
        {c.stream, "stream", true},
        {c.connection_type, "connection_type", true},
        {c.snowflake, "snowflake", true},
        {c.salesforce, "salesforce", true},
        {c.access_token, "access_token", true},
        {c.instance_url, "instance_url", true},
        {c.authorization, "Authorization", true},
        {c.content_type, "Content-Type", true},
        {c.application_json, "application/json", false},
        {c.empty, "", false},
        {c.not_available, "N/A", false},
        {c.query_version, "SELECT CURRENT_VERSION()", false},
        {c.query_database, "SELECT CURRENT_DATABASE()", false},
        {c.query_schema, "SELECT CURRENT_SCHEMA()", false},
        {c.separator, "============================================================", false},
        {c.verifying_query, "Verifying connection with query...", false},
        {c.verifying_api, "Verifying connection with API call...", false},
        {c.verified, "\xe2\x9c\x93 Connection verified successfully!", false},
        {c.failed_prefix, "\xe2\x9c\x97 Connection verification failed: ", false},
        {c.error_prefix, "Error verifying connection: ", false},
        {c.version_prefix, "  Snowflake Version: ", false},
        {c.database_prefix, "  Current Database: ", false},
        {c.schema_prefix, "  Current Schema: ", false},
        {c.instance_prefix, "  Instance URL: ", false},
        {c.api_version_line, "  API Version: v58.0", false},
        {c.bearer_prefix, "Bearer ", false},
        {c.sobjects_path, "/services/data/v58.0/sobjects", false},
        {c.subclass_note, "Subclasses of built-in types are refused; pass a plain str", false},
        {c.display_snowflake, "Snowflake", false},
        {c.display_salesforce, "Salesforce", false},
        {c.verifying_word, "Verifying ", false},
        {c.connection_word, " Connection: ", false},
        {c.not_found_prefix, "Error: Connection '", false},
        {c.not_found_suffix, "' not found.", false},
        {c.unknown_prefix, "Error: Unknown connection type '", false},
        {c.unknown_suffix, "'.", false},
    };
    for (const Text& text : texts) {
        if (!make_text(text.slot, text.utf8, text.intern)) {
            return false;
        }
    }
    if (c.zero == nullptr && (c.zero = PyLong_FromLong(0)) == nullptr) {
        return false;
    }
    Ref connect_limit = Ref::steal(PyLong_FromLong(10));
    Ref read_limit = Ref::steal(PyLong_FromLong(60));
    // The && chain stops at the first failure, so a null limit never reaches PyTuple_Pack. The
    // tuple holds its own references to both limits, which lets the local ones be dropped on
    // return.
    return connect_limit && read_limit &&
           make_tuple(c.kwnames_connection_name, c.connection_name) &&
           make_tuple(c.kwnames_get, c.headers, c.timeout, c.stream) &&
           make_tuple(c.request_timeout, connect_limit.get(), read_limit.get());
}

// The namespace is searched first, so a name rebound in the module takes effect at the next call.
// The dictionary lends its value; the added reference keeps it alive even if the entry is replaced
// meanwhile.
Ref lookup_name(PyObject* globals, PyObject* name) noexcept {
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (value != nullptr) {
        return Ref::borrow(value);
    }
    // Null without an error only means the key is absent; an error raised by the lookup itself
    // must not turn into a NameError.
    if (PyErr_Occurred()) {
        return Ref();
    }
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins != nullptr) {
        value = PyDict_GetItemWithError(builtins, name);
        if (value != nullptr) {
            return Ref::borrow(value);
        }
        if (PyErr_Occurred()) {
            return Ref();
        }
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref();
}

// The result of print is dropped at once; only null, meaning that print raised, counts as failure.
bool print_line(PyObject* text) noexcept {
    return Ref::steal(PyObject_CallOneArg(process.print, text)).get() != nullptr;
}

bool print_empty() noexcept {
    return Ref::steal(PyObject_CallNoArgs(process.print)).get() != nullptr;
}

// The test is for exactly str: an instance of a subclass goes through PyObject_Format, so its own
// __format__ is respected.
Ref text_form(PyObject* value) noexcept {
    if (PyUnicode_CheckExact(value)) {
        return Ref::borrow(value);
    }
    return Ref::steal(PyObject_Format(value, constants.empty));
}

Ref join_text(PyObject* prefix, PyObject* value) noexcept {
    Ref text = text_form(value);
    if (!text) {
        return Ref();
    }
    return Ref::steal(PyUnicode_Concat(prefix, text.get()));
}

// Works in two passes: the first finds the total length and the widest character range, the second
// copies into a string of exactly that size. For example, "Error: Connection '", "dev" and "' not
// found." give 19 + 3 + 12 = 34 characters.
Ref join_texts(std::initializer_list<PyObject*> parts) noexcept {
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (PyObject* part : parts) {
        if (!text_ready(part)) {
            return Ref();
        }
        const Py_ssize_t part_length = PyUnicode_GET_LENGTH(part);
        // Compared by subtraction, since adding first could overflow before the test.
        if (part_length > PY_SSIZE_T_MAX - length) {
            PyErr_NoMemory();
            return Ref();
        }
        length += part_length;
        // This is an upper bound for the part's storage form, such as 127 for ASCII, not its
        // actual highest character.
        const Py_UCS4 part_widest = PyUnicode_MAX_CHAR_VALUE(part);
        widest = part_widest > widest ? part_widest : widest;
    }
    Ref joined = Ref::steal(PyUnicode_New(length, widest));
    if (!joined) {
        return Ref();
    }
    const int kind = PyUnicode_KIND(joined.get());
    char* data = static_cast<char*>(PyUnicode_DATA(joined.get()));
    Py_ssize_t at = 0;
    for (PyObject* part : parts) {
        const Py_ssize_t part_length = PyUnicode_GET_LENGTH(part);
        // The kind is the number of bytes per character (1, 2 or 4), so character 3 at kind 2
        // starts at byte 6. A narrower part needs each character widened, which
        // PyUnicode_CopyCharacters does.
        if (PyUnicode_KIND(part) == kind) {
            // same width: the characters are copied as they are
            std::memcpy(data + at * kind, PyUnicode_DATA(part), static_cast<size_t>(part_length) * kind);
        } else if (PyUnicode_CopyCharacters(joined.get(), at, part, 0, part_length) < 0) {
            return Ref();
        }
        at += part_length;
    }
    return joined;
}

Ref first_item(PyObject* sequence) noexcept {
    // Exact lists and tuples answer [0] without the generic item protocol; anything else
    // (and an empty one, for its IndexError) goes through it.
    if (PyList_CheckExact(sequence) && PyList_GET_SIZE(sequence) > 0) {
        return Ref::borrow(PyList_GET_ITEM(sequence, 0));
    }
    if (PyTuple_CheckExact(sequence) && PyTuple_GET_SIZE(sequence) > 0) {
        return Ref::borrow(PyTuple_GET_ITEM(sequence, 0));
    }
    // For a mapping this asks for the key 0, not for the first entry.
    return Ref::steal(PyObject_GetItem(sequence, constants.zero));
}

namespace {

// The code objects of the traceback entries, one per operation, made at first use and kept
// for the process, as a Python function keeps its code.
struct EntryCode {
    const char* function;
    PyObject* code;
};
EntryCode entry_codes[] = {
    {"connect", nullptr},
    {"_verify_snowflake", nullptr},
    {"_verify_salesforce", nullptr},
};

Ref new_entry_code(const char* function) noexcept {
    return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(kEntryFilename, function, 1)));
}

// Empty with the error set when it cannot be made.
Ref entry_code(const char* function) noexcept {
    for (EntryCode& entry : entry_codes) {
        if (std::strcmp(entry.function, function) == 0) {
            // If creation fails the slot stays null, so the next error tries again. On success the
            // table keeps one reference and the caller gets another.
            if (entry.code == nullptr) {
                entry.code = new_entry_code(function).release();
            }
            return Ref::borrow(entry.code);
        }
    }
    return new_entry_code(function);
}

}  // namespace

// False means either that nothing was pending or that the error was put back, so the caller must
// leave on a pending error. After true, the object must outlive the handling code, since its
// destructor ends the handled state.
bool Handler::catch_pending(const char* function, PyObject* globals) noexcept {
    Ref error = take_error();
    if (!error) {
        return false;
    }
    if (!PyErr_GivenExceptionMatches(error.get(), PyExc_Exception)) {
        raise_error(std::move(error));
        return false;
    }
    // An error that arose in Python code carries its traceback already, and a C function
    // adds no entry of its own. One raised here or by a C function has none, and would print
    // with no traceback at all: it gets an entry naming the operation.
    Ref traceback = Ref::steal(PyException_GetTraceback(error.get()));
    error_ = traceback ? std::move(error) : add_traceback_entry(std::move(error), globals, entry_code(function));
    // The old state is saved before it is replaced, and `active_` is set last, so the destructor
    // restores only what was really saved.
    previous_ = HandledState::save();
    HandledState::set(error_.get());
    active_ = true;
    return true;
}

// With nothing pending, the caught error ends here; otherwise the pending one is set aside, the
// earlier handled state restored, and the error raised again.
Handler::~Handler() {
    if (!active_) {
        return;
    }
    // An error raised by the handler itself carries the handled one as its context, as
    // it would in an except clause; the interpreter usually links it already.
    Ref raised = take_error();
    // Raising the caught error again leaves the same object pending; making it its own context
    // would form a cycle.
    if (raised && raised.get() != error_.get()) {
        Ref context = Ref::steal(PyException_GetContext(raised.get()));
        if (!context) {
            // PyException_SetContext takes over the reference, hence release(). A context already
            // present is kept.
            PyException_SetContext(raised.get(), error_.release());
        }
    }
    previous_.restore();
    if (raised) {
        raise_error(std::move(raised));
    }
}

}  // namespace qor
