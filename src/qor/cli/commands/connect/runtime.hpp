// What the operations share: the process-wide state of the module, the texts made once at
// load, and the small helpers every body uses (name lookup, printing, text form, the
// handler of a guarded region).
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>

#include "compat.hpp"
#include "ref.hpp"

namespace qor {

inline constexpr const char* kFullName = "qor.cli.commands.connect";

// Process-wide state; one of each per process, never freed (the module cannot be unloaded,
// and a destructor running after the interpreter has finalised must not touch objects).
struct ProcessState {
    PyObject* module = nullptr;      // the recorded module object, a strong reference
    bool interpreter_recorded = false;
    std::int64_t interpreter_id = 0;  // the interpreter that first created the module
    PyObject* print = nullptr;       // the built-in print captured at load
};
extern ProcessState process;

// Texts and values used on every call, made at the first load and kept for the process.
struct Constants {
    // names looked up in the module's namespace or read as attributes
    PyObject* load_connection;
    PyObject* create_session;
    PyObject* get_salesforce_access_info;
    PyObject* verify_snowflake;
    PyObject* verify_salesforce;
    PyObject* get;
    PyObject* lower;
    PyObject* capitalize;
    PyObject* sql;
    PyObject* collect;
    PyObject* close;
    PyObject* raise_for_status;
    PyObject* print_exc;
    PyObject* traceback;
    PyObject* requests;
    PyObject* connection_name;
    PyObject* headers;
    PyObject* timeout;
    PyObject* stream;
    // keys and values
    PyObject* connection_type;
    PyObject* snowflake;
    PyObject* salesforce;
    PyObject* access_token;
    PyObject* instance_url;
    PyObject* authorization;
    PyObject* content_type;
    PyObject* application_json;
    PyObject* empty;
    PyObject* zero;
    PyObject* not_available;
    // queries and report texts
    PyObject* query_version;
    PyObject* query_database;
    PyObject* query_schema;
    PyObject* separator;
    PyObject* verifying_query;
    PyObject* verifying_api;
    PyObject* verified;
    PyObject* failed_prefix;
    PyObject* error_prefix;
    PyObject* version_prefix;
    PyObject* database_prefix;
    PyObject* schema_prefix;
    PyObject* instance_prefix;
    PyObject* api_version_line;
    PyObject* bearer_prefix;
    PyObject* sobjects_path;
    PyObject* subclass_note;
    PyObject* display_snowflake;   // "snowflake".capitalize()
    PyObject* display_salesforce;  // "salesforce".capitalize()
    PyObject* verifying_word;
    PyObject* connection_word;
    PyObject* not_found_prefix;
    PyObject* not_found_suffix;
    PyObject* unknown_prefix;
    PyObject* unknown_suffix;
    // call shapes
    PyObject* kwnames_connection_name;  // ("connection_name",)
    PyObject* kwnames_get;              // ("headers", "timeout", "stream")
    PyObject* request_timeout;          // (10, 60): connect and read limits of the REST call
};
extern Constants constants;

// Makes the constants once; false with the error set when memory runs out.
bool init_constants() noexcept;

// Looks `name` up in `globals`, then among the built-in names; NameError when neither has it.
Ref lookup_name(PyObject* globals, PyObject* name) noexcept;

// One call of the captured print with one text, or with none for an empty line.
bool print_line(PyObject* text) noexcept;
bool print_empty() noexcept;

// The text form of a value: a text unchanged, anything else formatted with no options.
Ref text_form(PyObject* value) noexcept;

// prefix + text form of value
Ref join_text(PyObject* prefix, PyObject* value) noexcept;

// The texts (each a str) one after the other, made in one allocation.
Ref join_texts(std::initializer_list<PyObject*> parts) noexcept;

// element 0 with the interpreter's item access, obj[0]
Ref first_item(PyObject* sequence) noexcept;

// The handler of a guarded region. catch_pending() takes the pending error when it is an
// Exception (or derived) and makes it the exception being handled, so that code run by the
// handler sees it in sys.exc_info() and an error raised there gets it as its context. Any
// other error (interrupts, exit requests) is left pending, untouched. The destructor puts
// the previously handled exception back.
class Handler {
public:
    Handler() = default;
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    ~Handler();

    // `function` (a name that lives for the process) names the operation, with `globals` its
    // namespace, in the traceback of the caught error.
    bool catch_pending(const char* function, PyObject* globals) noexcept;
    PyObject* error() const noexcept { return error_.get(); }

private:
    Ref error_;
    HandledState previous_;
    bool active_ = false;
};

// Runs a body for the interpreter: no C++ exception leaves it.
template <class Body>
PyObject* call_guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_Format(PyExc_SystemError, "%s: internal error: %s", kFullName, error.what());
    } catch (...) {
        PyErr_Format(PyExc_SystemError, "%s: internal error", kFullName);
    }
    return nullptr;
}

}  // namespace qor
