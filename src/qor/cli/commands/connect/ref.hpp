// Owned reference to a Python object.
//
// Ownership rules, once for the whole module:
//   Ref::steal(p)   takes over a new reference, as returned by most API calls; p may be null
//                   (a failed call), and then the Ref is empty with the Python error set.
//   Ref::borrow(p)  takes a borrowed reference and adds one of its own.
//   release()       hands the reference to the caller (typically the interpreter); the Ref
//                   is left empty.
//   get()           lends the pointer; the Ref keeps its reference.
// The destructor drops the reference. Copies add a reference, moves transfer it, and
// assignment takes hold of the new object before the old one is dropped, so that a
// destructor run by the drop never sees a half-updated Ref.
#pragma once

#include <Python.h>

#include <utility>

namespace qor {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    ~Ref() { Py_XDECREF(object_); }

    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;  // `other` now holds the old object and drops it on leaving
    }

    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    void reset() noexcept { Ref().swap(*this); }
    void swap(Ref& other) noexcept { std::swap(object_, other.object_); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace qor
