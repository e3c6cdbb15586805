// Bodies of the three operations; each receives its argument already bound and tested.
#pragma once

#include <Python.h>

#include "function.hpp"

namespace qor {

PyObject* connect_body(Function* self, PyObject* connection_name) noexcept;
PyObject* verify_snowflake_body(Function* self, PyObject* connection_name) noexcept;
PyObject* verify_salesforce_body(Function* self, PyObject* connection_name) noexcept;

}  // namespace qor
