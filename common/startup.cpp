// The init mechanics: name from the package context, module table entry,
// prologue, import statements through builtins.__import__, and the removal
// from the module table when a statement fails.
#include "common/startup.hpp"

#include <cstring>
#include <forward_list>
#include <string>

#include "common/error.hpp"
#include "common/function.hpp"

namespace kesp {
namespace {

const Name kName("__name__");
const Name kPackage("__package__");
const Name kSpec("__spec__");
const Name kBuiltins("__builtins__");
const Name kDoc("__doc__");
const Name kCached("__cached__");
const Name kPath("__path__");
const Name kFile("__file__");
const Name kParent("parent");
const Name kImport("__import__");
const Name kInitializing("_initializing");

PyObject* namespace_of(PyObject* module) { return require_borrowed(PyModule_GetDict(module)); }

// The dotted names under which modules were made, kept for the rest of the
// process because the definition points at them.
const char* keep_name(const char* name) {
    static std::forward_list<std::string> kept;
    for (const std::string& known : kept) {
        if (known == name) return known.c_str();
    }
    kept.emplace_front(name);
    return kept.front().c_str();
}

// The builtin __import__, looked up at each statement so that a host's
// replacement is honoured.
Ref call_import(PyObject* name, PyObject* globals, PyObject* locals, PyObject* fromlist) {
    PyObject* builtins = require_borrowed(PyEval_GetBuiltins());
    PyObject* import = PyDict_GetItemWithError(builtins, kImport.get());
    if (import == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        throw PyErrorSet{};
    }
    Ref keep = Ref::borrow(import);
    Ref level = require(PyLong_FromLong(0));
    PyObject* args[] = {name, globals, locals, fromlist, level.get()};
    return require(PyObject_Vectorcall(import, args, 5, nullptr));
}

Ref import_name(PyObject* module, const char* name, PyObject* fromlist) {
    Ref text = require(PyUnicode_FromString(name));
    return call_import(text.get(), namespace_of(module), Py_None, fromlist);
}

[[noreturn]] void cannot_import(PyObject* from, PyObject* name) {
    Ref module_name = Ref::steal(PyObject_GetAttr(from, kName.get()));
    if (!module_name) PyErr_Clear();
    Ref file = Ref::steal(PyObject_GetAttr(from, kFile.get()));
    if (!file) PyErr_Clear();
    Ref shown_name = module_name ? Ref::borrow(module_name.get())
                                 : require(PyUnicode_FromString("<unknown module name>"));
    Ref message = file ? require(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                                      shown_name.get(), file.get()))
                       : require(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                                      name, shown_name.get()));
    PyErr_SetImportError(message.get(), module_name.get(), file.get());
    throw PyErrorSet{};
}

// The package a module belongs to, worked out from its own namespace as a
// relative import would.
Ref package_of(PyObject* module) {
    PyObject* ns = namespace_of(module);
    PyObject* package = PyDict_GetItemWithError(ns, kPackage.get());
    if (package == nullptr && PyErr_Occurred()) throw PyErrorSet{};
    if (package != nullptr && package != Py_None) {
        if (!PyUnicode_Check(package)) {
            PyErr_SetString(PyExc_TypeError, "package must be a string");
            throw PyErrorSet{};
        }
        return Ref::borrow(package);
    }
    PyObject* module_spec = PyDict_GetItemWithError(ns, kSpec.get());
    if (module_spec == nullptr && PyErr_Occurred()) throw PyErrorSet{};
    if (module_spec != nullptr && module_spec != Py_None) {
        Ref parent = require(PyObject_GetAttr(module_spec, kParent.get()));
        if (!PyUnicode_Check(parent.get())) {
            PyErr_SetString(PyExc_TypeError, "__spec__.parent must be a string");
            throw PyErrorSet{};
        }
        return parent;
    }
    PyObject* name = PyDict_GetItemWithError(ns, kName.get());
    if (name == nullptr && PyErr_Occurred()) throw PyErrorSet{};
    if (name == nullptr || !PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be a string");
        throw PyErrorSet{};
    }
    if (require_status(PyDict_Contains(ns, kPath.get()))) return Ref::borrow(name);
    Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), -1);
    if (dot == -2) throw PyErrorSet{};
    return require(PyUnicode_Substring(name, 0, dot < 0 ? 0 : dot));
}

// Takes `name` from an imported object; for a package, falls back on its
// submodule of that name.
Ref take_name(PyObject* from, PyObject* name, PyObject* globals) {
    Ref value = Ref::steal(PyObject_GetAttr(from, name));
    if (value) return value;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
    PyErr_Clear();
    if (!PyModule_Check(from)) cannot_import(from, name);

    Ref package = package_of(from);
    if (PyUnicode_GET_LENGTH(package.get()) > 0) {
        Ref full = require(PyUnicode_FromFormat("%U.%U", package.get(), name));
        Ref empty = require(PyTuple_New(0));
        PyObject* args[] = {full.get(), globals, globals, empty.get()};
        try {
            call_import(args[0], args[1], args[2], args[3]);
            Ref found = Ref::steal(PyImport_GetModule(full.get()));
            if (found) return found;
            PyErr_Clear();
        } catch (const PyErrorSet&) {
            PyErr_Clear();
        }
    }
    value = Ref::steal(PyObject_GetAttr(from, name));
    if (value) return value;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
    PyErr_Clear();
    cannot_import(from, name);
}

void set_entry(PyObject* ns, const Name& key, PyObject* value) {
    require_status(PyDict_SetItem(ns, key.get(), value));
}

// The standard attributes, set before the first statement.
void prologue(PyObject* module) {
    PyObject* ns = namespace_of(module);
    PyObject* name = PyDict_GetItemWithError(ns, kName.get());
    if (name == nullptr && PyErr_Occurred()) throw PyErrorSet{};
    if (name != nullptr && PyUnicode_Check(name)) {
        Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), -1);
        if (dot == -2) throw PyErrorSet{};
        if (dot >= 0) set_entry(ns, kPackage, require(PyUnicode_Substring(name, 0, dot)).get());
    }
    if (!require_status(PyDict_Contains(ns, kBuiltins.get()))) {
        set_entry(ns, kBuiltins, require_borrowed(PyEval_GetBuiltins()));
    }
    // Marked as initialising, the provisional __spec__ makes an import of this
    // module on another thread wait for this one to end.
    Ref bootstrap = require(PyImport_ImportModule("importlib._bootstrap"));
    Ref module_spec = require(PyObject_CallMethod(bootstrap.get(), "_spec_from_module", "O", module));
    require_status(PyObject_SetAttr(module_spec.get(), kInitializing.get(), Py_True));
    set_entry(ns, kSpec, module_spec.get());
    set_entry(ns, kDoc, Py_None);
    set_entry(ns, kCached, Py_None);
}

// Takes a failed module out of the module table; errors of the removal are
// dropped so that the statement's own exception is what the import raises.
void forget(PyObject* module) {
    PyObject* raised = PyErr_GetRaisedException();
    PyObject* ns = PyModule_GetDict(module);
    PyObject* name = ns ? PyDict_GetItemWithError(ns, kName.get()) : nullptr;
    if (name != nullptr && PyObject_DelItem(PyImport_GetModuleDict(), name) < 0) PyErr_Clear();
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
}

}  // namespace

PyObject* init_module(PyModuleDef& def, const char* bare_name, ModuleBody body) noexcept {
    return guard([&] {
        // PyModule_Create2 substitutes the package context for a name equal
        // to its last component, so the bare name goes in each time.
        def.m_name = bare_name;
        Ref module = require(PyModule_Create2(&def, 1013));
        const char* name = PyModule_GetName(module.get());
        if (name == nullptr) throw PyErrorSet{};
        if (std::strcmp(name, bare_name) != 0) def.m_name = keep_name(name);

        Ref key = require(PyUnicode_FromString(name));
        require_status(PyObject_SetItem(PyImport_GetModuleDict(), key.get(), module.get()));
        try {
            prologue(module.get());
            body(module.get());
        } catch (const PyErrorSet&) {
            forget(module.get());
            throw;
        }
        return module;
    });
}

void bind_global(PyObject* module, const char* name, Ref value) {
    require_status(PyDict_SetItemString(namespace_of(module), name, value.get()));
}

void import_statement(PyObject* module, const char* name) {
    bind_global(module, name, import_name(module, name, Py_None));
}

void import_as(PyObject* module, const char* dotted, const char* alias) {
    Ref value = import_name(module, dotted, Py_None);
    PyObject* globals = namespace_of(module);
    for (const char* part = std::strchr(dotted, '.'); part != nullptr; part = std::strchr(part, '.')) {
        part++;
        const char* end = std::strchr(part, '.');
        Ref component = require(PyUnicode_FromStringAndSize(
            part, end ? end - part : static_cast<Py_ssize_t>(std::strlen(part))));
        value = take_name(value.get(), component.get(), globals);
    }
    bind_global(module, alias, std::move(value));
}

void import_from(PyObject* module, const char* module_name, const char* name) {
    Ref text = require(PyUnicode_FromString(name));
    Ref fromlist = require(PyTuple_Pack(1, text.get()));
    Ref imported = import_name(module, module_name, fromlist.get());
    bind_global(module, name, take_name(imported.get(), text.get(), namespace_of(module)));
}

}  // namespace kesp
