// The function type of both modules: a named, defaulted parameter list bound
// the way the interpreter binds a `def`, and a C++ body run on the result.
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

#include "common/ref.hpp"

namespace kesp {

// An interned attribute or global name, made on first use and kept for the
// life of the process (interned texts are immortal anyway).
class Name {
public:
    constexpr explicit Name(const char* text) : text_(text) {}
    PyObject* get() const { return object_ != nullptr ? object_ : make(); }  // throws PyErrorSet
    const char* text() const { return text_; }
    // Whether the name starts with "__", as the names of the interpreter's
    // own protocols do.
    bool dunder() const { return text_[0] == '_' && text_[1] == '_'; }

private:
    PyObject* make() const;
    const char* text_;
    mutable PyObject* object_ = nullptr;
};

struct FunctionObject;

// What a body sees of one call: its function and the bound parameters,
// in parameter order (borrowed for the duration of the call).
class Call {
public:
    Call(FunctionObject* function, PyObject* const* arguments)
        : function_(function), arguments_(arguments) {}
    PyObject* arg(std::size_t index) const { return arguments_[index]; }
    PyObject* globals() const;
    PyObject* builtins() const;

private:
    FunctionObject* function_;
    PyObject* const* arguments_;
};

// A body returns the function's result or throws PyErrorSet.
using Body = Ref (*)(const Call&);

// A default value a definition can name: a text, or None.
struct Default {
    static constexpr Default none() { return {nullptr}; }
    static constexpr Default text(const char* value) { return {value}; }
    const char* value;  // null stands for None
};

// One function as a module's table gives it: name, parameters, the defaults
// of the last parameters (none: `__defaults__` is None) and the body.
struct FunctionDef {
    const char* name;
    std::vector<const char*> parameters;  // all positional-or-keyword
    std::vector<Default> defaults;
    Body body;
};

// The largest parameter list a definition may have.
constexpr std::size_t kMaxParameters = 8;

// A new function object for `def`, whose globals are `module`'s namespace and
// whose `__module__` is that namespace's `__name__`; `qualname_prefix`
// (e.g. "Cls.") may be null.
Ref make_function(const FunctionDef& def, PyObject* module, const char* qualname_prefix = nullptr);

}  // namespace kesp
