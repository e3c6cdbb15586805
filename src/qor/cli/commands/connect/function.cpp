/*
 * Provides the callable Python object behind the connect operations: it accepts exactly one str,
 * connection_name, and hands it to a C++ body. ready_function_type has to fill in the static type
 * before make_function creates objects of it. Calls arrive by vectorcall, or as a tuple and dict
 * that function_call lays out in the vectorcall form, so both routes end in bind_argument and
 * share its binding rules. The remaining slots serve introspection, pickling and the garbage
 * collector from the fields that make_function sets.
 */
#include "function.hpp"

#include <cstddef>
#include <structmember.h>

#include "runtime.hpp"

namespace qor {

namespace {

// Starts zeroed, so a slot that ready_function_type does not set is null until PyType_Ready runs.
PyTypeObject function_type{};

// `given` counts positional arguments only: for a body named connect, a call with two of them
// gives "connect() takes exactly 1 positional argument (2 given)".
void positional_count_error(const Function* self, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 self->c_name, "exactly", static_cast<Py_ssize_t>(1), "", given);
}

// Binds the one parameter from a vectorcall and tests its type; returns it borrowed, or
// null with the error set.
PyObject* bind_argument(const Function* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    // Past this test nargs is 0 or 1, and when it is 0 there is at least one keyword. A bare call
    // has nargs 0 and nkw 0 and stops here with "(0 given)".
    if (nargs > 1 || (nkw == 0 && nargs != 1)) {
        positional_count_error(self, nargs);  // keywords are not examined then
        return nullptr;
    }
    PyObject* value = nargs == 1 ? args[0] : nullptr;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", self->c_name);
            return nullptr;
        }
        // The pointer comparison is a shortcut for the usual interned key; an equal name held in
        // another string object still matches through PyUnicode_Compare.
        if (key != constants.connection_name &&
            PyUnicode_Compare(key, constants.connection_name) != 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         self->c_name, key);
            return nullptr;
        }
        // Reached when the parameter is already bound, as in connect("a", connection_name="b"):
        // "a" came from args[0], so the keyword is a second value.
        if (value != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         self->c_name, key);
            return nullptr;
        }
        // Vectorcall puts keyword values straight after the positional ones, in kwnames order.
        // With nargs 0 and one keyword, the value is args[0].
        value = args[nargs + i];
    }
    if (value == nullptr) {
        positional_count_error(self, nargs);
        return nullptr;
    }
    // Only an exact str passes, so None and str subclasses are refused. A subclass gets an extra
    // note, since its type name alone may not explain the refusal; %U takes a str object, hence a
    // constant in both cases.
    if (!PyUnicode_CheckExact(value)) {
        const bool subclass = PyUnicode_Check(value);
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U",
                     "connection_name", "str", Py_TYPE(value)->tp_name, subclass ? ". " : "",
                     subclass ? constants.subclass_note : constants.empty);
        return nullptr;
    }
    return value;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
    auto* self = reinterpret_cast<Function*>(callable);
    return call_guarded([&]() -> PyObject* {
        // PyVectorcall_NARGS removes the flag bit that a caller may set in nargsf; the raw value
        // is not a usable count.
        PyObject* value = bind_argument(self, args, PyVectorcall_NARGS(nargsf), kwnames);
        if (value == nullptr) {
            return nullptr;
        }
        // The body gets its own reference, so that nothing it runs can free the argument.
        Ref argument = Ref::borrow(value);
        return self->body(self, argument.get());
    });
}

// A generic call with a positional tuple and a keyword mapping: the mapping is turned into
// names and values in its order, then bound as for vectorcall.
PyObject* function_call(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept {
    return call_guarded([&]() -> PyObject* {
        const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        const Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
        // Without keywords the tuple's own item array already has the vectorcall layout, and the
        // caller keeps the tuple alive during the call, so nothing is copied.
        if (nkw == 0) {
            PyObject* const* items = PySequence_Fast_ITEMS(args);
            return function_vectorcall(callable, items, static_cast<size_t>(nargs), nullptr);
        }
        // For args ("a",) and kwargs {"connection_name": "b"}, stack becomes ("a", "b") and
        // kwnames ("connection_name",). With nargs 1, bind_argument then reports the duplicate
        // value.
        Ref stack = Ref::steal(PyTuple_New(nargs + nkw));
        Ref kwnames = Ref::steal(PyTuple_New(nkw));
        if (!stack || !kwnames) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            PyObject* item = PyTuple_GET_ITEM(args, i);
            // PyTuple_SET_ITEM steals a reference while PyTuple_GET_ITEM only borrows one, so the
            // count goes up first. The same holds for the borrowed key and value from PyDict_Next
            // below.
            Py_INCREF(item);
            PyTuple_SET_ITEM(stack.get(), i, item);
        }
        Py_ssize_t position = 0;
        Py_ssize_t index = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // Nothing here runs Python code, so the mapping cannot change while it is read.
        while (index < nkw && PyDict_Next(kwargs, &position, &key, &value) && key != nullptr) {
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                return nullptr;
            }
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.get(), index, key);
            Py_INCREF(value);
            PyTuple_SET_ITEM(stack.get(), nargs + index, value);
            ++index;
        }
        // Only the positional count is passed; the keyword count comes from kwnames. Both tuples
        // own their items and live until the call returns.
        return function_vectorcall(callable, PySequence_Fast_ITEMS(stack.get()),
                                   static_cast<size_t>(nargs), kwnames.get());
    });
}

// Visits each object reference the struct owns. A function stored in the namespace that its
// globals field points to forms a cycle, which the collector can find only through these visits. A
// new owned field must be added here and in function_clear.
int function_traverse(PyObject* object, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<Function*>(object);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    Py_VISIT(self->doc);
    Py_VISIT(self->module);
    Py_VISIT(self->annotations);
    Py_VISIT(self->globals);
    return 0;
}

// Py_CLEAR sets the field to null before dropping the reference, so code run by that drop cannot
// reach a freed object through it.
int function_clear(PyObject* object) {
    auto* self = reinterpret_cast<Function*>(object);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    Py_CLEAR(self->doc);
    Py_CLEAR(self->module);
    Py_CLEAR(self->annotations);
    Py_CLEAR(self->globals);
    return 0;
}

void function_dealloc(PyObject* object) {
    // Untracking comes first so that a collection started while the fields are being released does
    // not traverse a half-cleared object.
    PyObject_GC_UnTrack(object);
    function_clear(object);
    PyObject_GC_Del(object);
}

PyObject* function_repr(PyObject* object) noexcept {
    auto* self = reinterpret_cast<Function*>(object);
    return PyUnicode_FromFormat("<function %U at %p>", self->qualname, object);
}

// inspect.signature() asks for this first: (connection_name: 'str') -> 'int', built from
// the annotations as they stand.
PyObject* function_signature(PyObject* object, void*) noexcept {
    auto* self = reinterpret_cast<Function*>(object);
    return call_guarded([&]() -> PyObject* {
        Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
        if (!inspect) {
            return nullptr;
        }
        Ref parameter_class = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
        Ref signature_class = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
        if (!parameter_class || !signature_class) {
            return nullptr;
        }
        Ref kind = Ref::steal(PyObject_GetAttrString(parameter_class.get(), "POSITIONAL_OR_KEYWORD"));
        // inspect uses one marker object for both Signature.empty and Parameter.empty, so this one
        // also stands for a missing parameter annotation.
        Ref empty = Ref::steal(PyObject_GetAttrString(signature_class.get(), "empty"));
        if (!kind || !empty) {
            return nullptr;
        }
        // The lookup returns null both for an absent key and for an error, so PyErr_Occurred tells
        // them apart. Absence is possible because __annotations__ is read-only as an attribute,
        // yet its dict can still be changed.
        PyObject* parameter_annotation = PyDict_GetItemWithError(self->annotations, constants.connection_name);
        if (parameter_annotation == nullptr && PyErr_Occurred()) {
            return nullptr;
        }
        Ref return_key = Ref::steal(PyUnicode_FromString("return"));
        if (!return_key) {
            return nullptr;
        }
        PyObject* return_annotation = PyDict_GetItemWithError(self->annotations, return_key.get());
        if (return_annotation == nullptr && PyErr_Occurred()) {
            return nullptr;
        }
        // Parameter takes annotation by keyword only, as Signature does return_annotation, hence
        // the separate dicts.
        Ref parameter_kwargs = Ref::steal(Py_BuildValue(
            "{s:O}", "annotation", parameter_annotation != nullptr ? parameter_annotation : empty.get()));
        Ref parameter_args = Ref::steal(PyTuple_Pack(2, constants.connection_name, kind.get()));
        if (!parameter_kwargs || !parameter_args) {
            return nullptr;
        }
        Ref parameter = Ref::steal(
            PyObject_Call(parameter_class.get(), parameter_args.get(), parameter_kwargs.get()));
        if (!parameter) {
            return nullptr;
        }
        // "([O])" builds a one-element tuple holding a one-element list: Signature expects a
        // sequence of parameters as its first argument.
        Ref signature_args = Ref::steal(Py_BuildValue("([O])", parameter.get()));
        Ref signature_kwargs = Ref::steal(Py_BuildValue(
            "{s:O}", "return_annotation", return_annotation != nullptr ? return_annotation : empty.get()));
        if (!signature_args || !signature_kwargs) {
            return nullptr;
        }
        return PyObject_Call(signature_class.get(), signature_args.get(), signature_kwargs.get());
    });
}

// Pickled by reference, as functions are: the qualified name in the owning module.
PyObject* function_reduce(PyObject* object, PyObject*) noexcept {
    auto* self = reinterpret_cast<Function*>(object);
    // The caller receives a new reference, so the field keeps its own.
    Py_INCREF(self->qualname);
    return self->qualname;
}

// T_OBJECT reads a null field as None, so these attributes still answer after function_clear. The
// empty last entry ends the table.
PyMemberDef function_members[] = {
    {const_cast<char*>("__name__"), T_OBJECT, offsetof(Function, name), READONLY, nullptr},
    {const_cast<char*>("__qualname__"), T_OBJECT, offsetof(Function, qualname), READONLY, nullptr},
    {const_cast<char*>("__doc__"), T_OBJECT, offsetof(Function, doc), READONLY, nullptr},
    {const_cast<char*>("__module__"), T_OBJECT, offsetof(Function, module), READONLY, nullptr},
    {const_cast<char*>("__annotations__"), T_OBJECT, offsetof(Function, annotations), READONLY, nullptr},
    {const_cast<char*>("__globals__"), T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// With no setter, assigning to __signature__ raises AttributeError.
PyGetSetDef function_getset[] = {
    {const_cast<char*>("__signature__"), function_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool ready_function_type() noexcept {
    PyTypeObject& type = function_type;
    // PyType_Ready sets this flag, so a repeated call leaves the finished type as it is.
    if (type.tp_flags & Py_TPFLAGS_READY) {
        return true;
    }
    Py_SET_REFCNT(&type, 1);  // a static type is never freed
    type.tp_name = "qor.cli.commands.connect.function";
    type.tp_basicsize = sizeof(Function);
    type.tp_itemsize = 0;
    type.tp_dealloc = function_dealloc;
    // Tells the interpreter where in each object to find the vectorcall pointer; it works together
    // with the HAVE_VECTORCALL flag below.
    type.tp_vectorcall_offset = offsetof(Function, vectorcall);
    type.tp_repr = function_repr;
    type.tp_call = function_call;
    type.tp_getattro = PyObject_GenericGetAttr;
    // Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python.
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    type.tp_doc = "Operation of the qor connect command.";
    type.tp_traverse = function_traverse;
    type.tp_clear = function_clear;
    type.tp_methods = function_methods;
    type.tp_members = function_members;
    type.tp_getset = function_getset;
    return PyType_Ready(&type) == 0;
}

// Returns an empty Ref with the error set on failure. `name` is kept as a bare pointer in c_name
// for error messages, so it must outlive the function; a string literal does.
Ref make_function(const char* name, const char* doc, PyObject* globals, Body body) noexcept {
    Ref name_text = Ref::steal(PyUnicode_InternFromString(name));
    Ref doc_text = Ref::steal(PyUnicode_FromString(doc));
    Ref module_name = Ref::steal(PyUnicode_InternFromString(kFullName));
    Ref annotations = Ref::steal(PyDict_New());
    if (!name_text || !doc_text || !module_name || !annotations) {
        return Ref();
    }
    // The annotations hold the texts "str" and "int", not the types, which is why the signature
    // shows them in quotes.
    Ref str_text = Ref::steal(PyUnicode_InternFromString("str"));
    Ref int_text = Ref::steal(PyUnicode_InternFromString("int"));
    if (!str_text || !int_text ||
        PyDict_SetItem(annotations.get(), constants.connection_name, str_text.get()) < 0 ||
        PyDict_SetItemString(annotations.get(), "return", int_text.get()) < 0) {
        return Ref();
    }
    // The new object's own fields are uninitialised. Everything that can fail is therefore done
    // beforehand, and the assignments below run without an early exit.
    Function* self = PyObject_GC_New(Function, &function_type);
    if (self == nullptr) {
        return Ref();
    }
    self->vectorcall = function_vectorcall;
    self->body = body;
    self->c_name = name;
    // The copy gives qualname its own reference to the same string; it must be made before the
    // next line empties name_text.
    self->qualname = Ref(name_text).release();
    self->name = name_text.release();
    self->doc = doc_text.release();
    self->module = module_name.release();
    self->annotations = annotations.release();
    Py_INCREF(globals);
    self->globals = globals;
    // Tracking comes last, because the collector may call function_traverse from here on and would
    // otherwise follow unset pointers.
    PyObject_GC_Track(self);
    return Ref::steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace qor
