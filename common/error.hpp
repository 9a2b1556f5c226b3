// "A Python error is set" as a C++ exception, and the guard that turns it
// back into the C API's NULL at each entry point.
#pragma once

#include <Python.h>

#include <new>

#include "common/ref.hpp"

namespace kesp {

// Thrown only while the interpreter's error indicator is set; it carries
// nothing because the error itself lives in the interpreter.
struct PyErrorSet {};

// A C API call that returned a new reference or NULL.
inline Ref require(PyObject* p) {
    if (p == nullptr) throw PyErrorSet{};
    return Ref::steal(p);
}

// A C API call that returned a borrowed reference or NULL.
inline PyObject* require_borrowed(PyObject* p) {
    if (p == nullptr) throw PyErrorSet{};
    return p;
}

// A C API call that returned -1 on error (0/1 otherwise).
inline int require_status(int status) {
    if (status < 0) throw PyErrorSet{};
    return status;
}

// Runs `body` at a C entry point: the marker becomes NULL with the error
// left set, and running out of C++ memory becomes MemoryError.
template <class Body>
PyObject* guard(Body&& body) noexcept {
    try {
        return body().release();
    } catch (const PyErrorSet&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
        return nullptr;
    }
}

}  // namespace kesp
