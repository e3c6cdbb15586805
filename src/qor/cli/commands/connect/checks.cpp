// The two connection checks.
//
// What they do, as Python (print is the built-in captured at load; create_session,
// get_salesforce_access_info and requests are found by name at every call):
//
//     def _verify_snowflake(connection_name: str) -> int:
//         try:
//             session = create_session(connection_name=connection_name)
//             print("Verifying connection with query...")
//             result = session.sql("SELECT CURRENT_VERSION()").collect()
//             version = result[0][0]
//             db_result = session.sql("SELECT CURRENT_DATABASE()").collect()
//             schema_result = session.sql("SELECT CURRENT_SCHEMA()").collect()
//             current_db = db_result[0][0] if db_result else "N/A"
//             current_schema = schema_result[0][0] if schema_result else "N/A"
//             print()
//             print("✓ Connection verified successfully!")
//             print(f"  Snowflake Version: {version}")
//             print(f"  Current Database: {current_db}")
//             print(f"  Current Schema: {current_schema}")
//             print()
//             session.close()
//             return 0
//         except Exception as e:          # the session is dropped unclosed
//             print()
//             print(f"✗ Connection verification failed: {e}")
//             print()
//             return 1
//
//     def _verify_salesforce(connection_name: str) -> int:
//         try:
//             access_info = get_salesforce_access_info(connection_name)
//             print("Verifying connection with API call...")
//             import requests
//             headers = {}
//             headers["Authorization"] = f"Bearer {access_info['access_token']}"
//             headers["Content-Type"] = "application/json"
//             url = f"{access_info['instance_url']}/services/data/v58.0/sobjects"
//             # bounded wait: 10 s to connect, 60 s for the answer to begin; the body is
//             # never read (only the status counts), so a slow or endless one cannot hold
//             # the command or fill its memory
//             response = requests.get(url, headers=headers, timeout=(10, 60), stream=True)
//             response.raise_for_status()
//             print()
//             print("✓ Connection verified successfully!")
//             print(f"  Instance URL: {access_info['instance_url']}")
//             print("  API Version: v58.0")
//             print()
//             return 0
//         except Exception as e:
//             print()
//             print(f"✗ Connection verification failed: {e}")
//             print()
//             return 1
#include "operations.hpp"
#include "runtime.hpp"

namespace qor {
namespace {

// sequence[0][0]
Ref first_value(PyObject* rows) noexcept {
    Ref row = first_item(rows);
    if (!row) {
        return Ref();
    }
    return first_item(row.get());
}

// sequence[0][0] when the sequence is true, else "N/A"
Ref first_value_or_na(PyObject* rows) noexcept {
    const int truth = PyObject_IsTrue(rows);
    if (truth < 0) {
        return Ref();
    }
    if (truth == 0) {
        return Ref::borrow(constants.not_available);
    }
    return first_value(rows);
}

// session.sql(query).collect(); the query object is dropped at once.
Ref collect(PyObject* session, PyObject* query) noexcept {
    Ref statement = Ref::steal(PyObject_CallMethodOneArg(session, constants.sql, query));
    if (!statement) {
        return Ref();
    }
    return Ref::steal(PyObject_CallMethodNoArgs(statement.get(), constants.collect));
}

bool print_joined(PyObject* prefix, PyObject* value) noexcept {
    Ref line = join_text(prefix, value);
    return line && print_line(line.get());
}

// The failure block of both checks, printed by the handler.
PyObject* report_failure(const Handler& handler) noexcept {
    if (!print_empty() || !print_joined(constants.failed_prefix, handler.error()) || !print_empty()) {
        return nullptr;
    }
    return PyLong_FromLong(1);
}

// The guarded region of the Snowflake check. `session` outlives it, so that a session on
// which the check failed is dropped only when the check returns.
Ref snowflake_region(PyObject* globals, PyObject* connection_name, Ref& session) noexcept {
    const Constants& c = constants;
    Ref create_session = lookup_name(globals, c.create_session);
    if (!create_session) {
        return Ref();
    }
    PyObject* args[] = {connection_name};
    session = Ref::steal(PyObject_Vectorcall(create_session.get(), args, 0, c.kwnames_connection_name));
    if (!session || !print_line(c.verifying_query)) {
        return Ref();
    }
    Ref result = collect(session.get(), c.query_version);
    if (!result) {
        return Ref();
    }
    Ref version = first_value(result.get());
    if (!version) {
        return Ref();
    }
    Ref db_result = collect(session.get(), c.query_database);
    if (!db_result) {
        return Ref();
    }
    Ref schema_result = collect(session.get(), c.query_schema);
    if (!schema_result) {
        return Ref();
    }
    Ref current_db = first_value_or_na(db_result.get());
    if (!current_db) {
        return Ref();
    }
    Ref current_schema = first_value_or_na(schema_result.get());
    if (!current_schema) {
        return Ref();
    }
    if (!print_empty() || !print_line(c.verified) ||
        !print_joined(c.version_prefix, version.get()) ||
        !print_joined(c.database_prefix, current_db.get()) ||
        !print_joined(c.schema_prefix, current_schema.get()) || !print_empty()) {
        return Ref();
    }
    if (!Ref::steal(PyObject_CallMethodNoArgs(session.get(), c.close))) {
        return Ref();
    }
    return Ref::steal(PyLong_FromLong(0));
}

Ref salesforce_region(PyObject* globals, PyObject* connection_name) noexcept {
    const Constants& c = constants;
    Ref get_access_info = lookup_name(globals, c.get_salesforce_access_info);
    if (!get_access_info) {
        return Ref();
    }
    Ref access_info = Ref::steal(PyObject_CallOneArg(get_access_info.get(), connection_name));
    if (!access_info || !print_line(c.verifying_api)) {
        return Ref();
    }
    Ref requests = Ref::steal(PyImport_ImportModuleLevelObject(c.requests, globals, nullptr, nullptr, 0));
    if (!requests) {
        return Ref();
    }
    Ref headers = Ref::steal(PyDict_New());
    if (!headers) {
        return Ref();
    }
    Ref token = Ref::steal(PyObject_GetItem(access_info.get(), c.access_token));
    if (!token) {
        return Ref();
    }
    Ref authorization = join_text(c.bearer_prefix, token.get());
    if (!authorization || PyDict_SetItem(headers.get(), c.authorization, authorization.get()) < 0 ||
        PyDict_SetItem(headers.get(), c.content_type, c.application_json) < 0) {
        return Ref();
    }
    Ref instance_url = Ref::steal(PyObject_GetItem(access_info.get(), c.instance_url));
    if (!instance_url) {
        return Ref();
    }
    Ref instance_text = text_form(instance_url.get());
    if (!instance_text) {
        return Ref();
    }
    Ref url = Ref::steal(PyUnicode_Concat(instance_text.get(), c.sobjects_path));
    if (!url) {
        return Ref();
    }
    Ref get = Ref::steal(PyObject_GetAttr(requests.get(), c.get));
    if (!get) {
        return Ref();
    }
    PyObject* args[] = {url.get(), headers.get(), c.request_timeout, Py_True};
    Ref response = Ref::steal(PyObject_Vectorcall(get.get(), args, 1, c.kwnames_get));
    if (!response || !Ref::steal(PyObject_CallMethodNoArgs(response.get(), c.raise_for_status))) {
        return Ref();
    }
    if (!print_empty() || !print_line(c.verified)) {
        return Ref();
    }
    Ref instance_again = Ref::steal(PyObject_GetItem(access_info.get(), c.instance_url));
    if (!instance_again || !print_joined(c.instance_prefix, instance_again.get()) ||
        !print_line(c.api_version_line) || !print_empty()) {
        return Ref();
    }
    return Ref::steal(PyLong_FromLong(0));
}

}  // namespace

PyObject* verify_snowflake_body(Function* self, PyObject* connection_name) noexcept {
    Ref session;
    Ref result = snowflake_region(self->globals, connection_name, session);
    if (result) {
        return result.release();
    }
    Handler handler;
    if (!handler.catch_pending("_verify_snowflake", self->globals)) {
        return nullptr;
    }
    return report_failure(handler);
}

PyObject* verify_salesforce_body(Function* self, PyObject* connection_name) noexcept {
    Ref result = salesforce_region(self->globals, connection_name);
    if (result) {
        return result.release();
    }
    Handler handler;
    if (!handler.catch_pending("_verify_salesforce", self->globals)) {
        return nullptr;
    }
    return report_failure(handler);
}

}  // namespace qor
