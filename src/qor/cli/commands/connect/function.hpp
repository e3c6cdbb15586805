// The function type of the module's operations.
//
// The interpreter's built-in function type has neither __globals__ nor __annotations__, so
// the operations are objects of this small type: a name, a qualified name, documentation,
// the owning module's name, annotations held as texts, the module's namespace as globals,
// and a body reached through vectorcall after the argument has been bound and tested.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace qor {

struct Function;

// A body receives the bound `connection_name`, exactly a str, and returns a new reference
// or null with the error set.
using Body = PyObject* (*)(Function* self, PyObject* connection_name);

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Body body;
    const char* c_name;     // for the argument errors
    PyObject* name;         // __name__
    PyObject* qualname;     // __qualname__
    PyObject* doc;          // __doc__
    PyObject* module;       // __module__
    PyObject* annotations;  // __annotations__
    PyObject* globals;      // __globals__, the module's namespace
};

// Readies the type once per process; false with the error set on failure.
bool ready_function_type() noexcept;

// A new operation named `name` with one parameter, connection_name: str, returning int.
Ref make_function(const char* name, const char* doc, PyObject* globals, Body body) noexcept;

}  // namespace qor
