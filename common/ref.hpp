// The owning reference to an interpreter object.
//
// Ownership rules:
//  1. A `Ref` owns exactly one strong reference, or nothing (null).
//  2. It is made by naming what happens to the count at the call site:
//     `Ref::steal(p)` takes over a new reference the C API returned;
//     `Ref::borrow(p)` adds one to a borrowed pointer.
//  3. It moves and never copies; a moved-from `Ref` is null, so a reference
//     is released exactly once, by the destructor or by `release()`.
//  4. There is no implicit conversion to `PyObject*`: `get()` lends the
//     pointer, `release()` gives the reference away (to a C API that steals
//     it, or back to the interpreter as a result).
//  5. Borrowed pointers stay plain `PyObject*`; they are valid only while an
//     owner keeps the object alive.
#pragma once

#include <Python.h>

#include <utility>

namespace kesp {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace kesp
