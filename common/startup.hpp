// The init mechanics both modules share: the module's name, the module
// table, the prologue and the statements a module body is made of.
#pragma once

#include <Python.h>

#include "common/ref.hpp"

namespace kesp {

// The module body: statements run on the new module; throws PyErrorSet.
using ModuleBody = void (*)(PyObject* module);

// Everything an init entry does. `def` is the module's one static
// definition; `bare_name` its name when imported at top level.
PyObject* init_module(PyModuleDef& def, const char* bare_name, ModuleBody body) noexcept;

// `import NAME`, for a name without dots.
void import_statement(PyObject* module, const char* name);

// `import DOTTED as ALIAS`: each component after the first is taken from
// the object before it.
void import_as(PyObject* module, const char* dotted, const char* alias);

// `from MODULE import NAME`, for a top-level module.
void import_from(PyObject* module, const char* module_name, const char* name);

// Binds `value` under `name` in the module's namespace.
void bind_global(PyObject* module, const char* name, Ref value);

}  // namespace kesp
