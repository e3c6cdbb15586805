// The few places where interpreter versions differ. The module is built for 3.9 first;
// newer interpreters deprecate the three-part error API, so it is confined here.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include "ref.hpp"

namespace qor {

// Takes the pending error off the thread, normalised and with its traceback attached.
// Empty when no error is pending.
inline Ref take_error() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return Ref();
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr && PyException_SetTraceback(value, traceback) < 0) {
        PyErr_Clear();  // only refused for a traceback of the wrong type; keep the error itself
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

// Makes `error` (a normalised exception) the pending error again.
inline void raise_error(Ref error) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(error.release());
#else
    PyObject* value = error.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// The file name of the traceback entries of the operations. In angle brackets, as for frozen
// code: the operations have no source file, and linecache then looks for none (it would
// otherwise search every sys.path entry on each printed traceback, and could show a line of
// an unrelated file that happened to have this relative name).
inline constexpr const char* kEntryFilename = "<qor.cli.commands.connect>";

// Ready to be read by the PyUnicode_ macros; false with the error set.
inline bool text_ready(PyObject* text) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    static_cast<void>(text);  // always ready
    return true;
#else
    return PyUnicode_READY(text) == 0;
#endif
}

// Adds an entry for an operation, whose empty code object is `code` (empty with the error
// set when it could not be made), to the traceback of `error`, so that a printed traceback
// names the operation.
// The frame carries the module's own namespace, never the caller's.
inline Ref add_traceback_entry(Ref error, PyObject* globals, const Ref& code) noexcept {
    Ref frame;
    if (code) {
        frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals, nullptr)));
    }
    if (!frame) {
        PyErr_Clear();  // the entry is a courtesy; the error itself goes on unchanged
        return error;
    }
    raise_error(std::move(error));
    // On failure (memory) the pending error becomes that failure, with the original error as
    // its context; either way what is pending is what the handler must see.
    const int added = PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
    static_cast<void>(added);
    return take_error();
}

// The exception being handled, as sys.exc_info() reports it.
class HandledState {
public:
    static HandledState save() noexcept {
        HandledState state;
#if PY_VERSION_HEX >= 0x030B0000
        state.value_ = Ref::steal(PyErr_GetHandledException());
#else
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_GetExcInfo(&type, &value, &traceback);
        state.type_ = Ref::steal(type);
        state.value_ = Ref::steal(value);
        state.traceback_ = Ref::steal(traceback);
#endif
        return state;
    }

    // Makes `error` the exception being handled.
    static void set(PyObject* error) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
        PyErr_SetHandledException(error);
#else
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
        Py_INCREF(type);
        Py_INCREF(error);
        PyErr_SetExcInfo(type, error, PyException_GetTraceback(error));
#endif
    }

    void restore() noexcept {
#if PY_VERSION_HEX >= 0x030B0000
        PyErr_SetHandledException(value_.get());
        value_.reset();
#else
        PyErr_SetExcInfo(type_.release(), value_.release(), traceback_.release());
#endif
    }

private:
    Ref value_;
#if PY_VERSION_HEX < 0x030B0000
    Ref type_;
    Ref traceback_;
#endif
};

}  // namespace qor
