// The function type: attributes as a `def` has them, argument binding with
// the interpreter's own checks and messages, and method binding.
#include "common/function.hpp"

#include <structmember.h>

#include "common/error.hpp"

namespace kesp {

// Each PyObject pointer here is an owned strong reference, except weakrefs, which is the head of
// the interpreter's own list. A new owned field has to be set in make_function, visited in
// function_traverse and released in function_clear or function_dealloc, or it leaks or holds
// garbage.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;         // text
    PyObject* qualname;     // text
    PyObject* module;       // any object, may be null
    PyObject* doc;          // any object, may be null
    PyObject* defaults;     // tuple or null
    // Can be read and assigned as an attribute, but bind never looks at it, because all parameters
    // are positional-or-keyword.
    PyObject* kwdefaults;   // dict or null
    PyObject* annotations;  // dict or null, made on first read
    PyObject* type_params;  // tuple or null for the empty one
    PyObject* dict;         // the attribute dictionary, made on demand
    PyObject* globals;      // the owning module's namespace
    PyObject* builtins;     // the interpreter's builtins namespace
    // Fixed at creation, with no setter. Its length decides how many entries of the locals array a
    // call uses.
    PyObject* parameters;   // tuple of interned texts
    PyObject* weakrefs;
    Body body;
};

// Reached only while object_ is null. The reference is released into object_ and never given back;
// if interning fails, object_ stays null and the next get() tries again.
PyObject* Name::make() const {
    object_ = require(PyUnicode_InternFromString(text_)).release();
    return object_;
}

// Defined here because the header only declares FunctionObject. Both pointers are borrowed from
// the function, so they hold only while it is alive.
PyObject* Call::globals() const { return function_->globals; }
PyObject* Call::builtins() const { return function_->builtins; }

namespace {

// ---- the interpreter's messages for a call that does not fit ----

void too_many_positional(FunctionObject* f, Py_ssize_t given, PyObject* defaults) {
    // For two parameters and three arguments the text reads "takes 2 positional arguments but 3
    // were given"; with one default it reads "takes from 1 to 2 positional arguments but 3 were
    // given". The range form is always plural.
    Py_ssize_t argcount = PyTuple_GET_SIZE(f->parameters);
    Py_ssize_t defcount = defaults == nullptr ? 0 : PyTuple_GET_SIZE(defaults);
    bool plural;
    Ref sig;
    if (defcount) {
        plural = true;
        sig = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", argcount - defcount, argcount));
    } else {
        plural = argcount != 1;
        sig = Ref::steal(PyUnicode_FromFormat("%zd", argcount));
    }
    // The formatting error is already set, and bind returns false whichever error it is.
    if (!sig) return;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%s %s given",
                 f->qualname, sig.get(), plural ? "s" : "", given, "",
                 given == 1 ? "was" : "were");
}

// Called only when at least one name is missing, so the list built below is not empty. A null
// entry in locals means unbound; the last defcount parameters are left out because defaults can
// fill them.
void missing_arguments(FunctionObject* f, Py_ssize_t defcount, PyObject* const* locals) {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return;
    Py_ssize_t end = PyTuple_GET_SIZE(f->parameters) - defcount;
    for (Py_ssize_t i = 0; i < end; i++) {
        // A parameter given by keyword already has its value here, so it is not reported.
        if (locals[i] != nullptr) continue;
        // The repr supplies the quotes around each name in the message.
        Ref name = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(f->parameters, i)));
        if (!name || PyList_Append(names.get(), name.get()) < 0) return;
    }
    Py_ssize_t len = PyList_GET_SIZE(names.get());
    Ref joined;
    // One name stands alone, two give "'a' and 'b'", and three or more give "'a', 'b', and 'c'".
    if (len == 1) {
        joined = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else if (len == 2) {
        joined = Ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.get(), 0),
                                                 PyList_GET_ITEM(names.get(), 1)));
    } else {
        // For a, b, c and d the tail is ", 'c', and 'd'". It is formatted before the slice is
        // deleted because the two items are only borrowed from the list.
        Ref tail = Ref::steal(PyUnicode_FromFormat(", %U, and %U",
                                                   PyList_GET_ITEM(names.get(), len - 2),
                                                   PyList_GET_ITEM(names.get(), len - 1)));
        // Cuts the last two names off, so that the join below covers only the ones before them:
        // "'a', 'b'" in the four-name case.
        if (!tail || PyList_SetSlice(names.get(), len - 2, len, nullptr) < 0) return;
        Ref comma = Ref::steal(PyUnicode_FromString(", "));
        if (!comma) return;
        Ref head = Ref::steal(PyUnicode_Join(comma.get(), names.get()));
        if (!head) return;
        joined = Ref::steal(PyUnicode_Concat(head.get(), tail.get()));
    }
    if (!joined) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", f->qualname,
                 static_cast<int>(len), "positional", len == 1 ? "" : "s", joined.get());
}

// Binds the arguments of one call into `locals` (borrowed pointers), in the
// order of checks of the interpreter's own frame set-up. False: error set.
bool bind(FunctionObject* f, PyObject* defaults, PyObject* const* args, Py_ssize_t argcount,
          PyObject* kwnames, PyObject** locals) {
    // Needs locals to arrive filled with nulls, since null is what marks a parameter as still
    // unbound in every step below. Errors are reported through the return value and nothing is
    // thrown, so the caller can run this outside guard.
    Py_ssize_t co_argcount = PyTuple_GET_SIZE(f->parameters);
    // Surplus positional arguments are not copied, which keeps the writes inside locals; they are
    // reported only after the keywords have been checked.
    Py_ssize_t n = argcount > co_argcount ? co_argcount : argcount;
    for (Py_ssize_t j = 0; j < n; j++) locals[j] = args[j];

    if (kwnames != nullptr) {
        Py_ssize_t kwcount = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < kwcount; i++) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
            if (keyword == nullptr || !PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
                return false;
            }
            Py_ssize_t j = 0;
            // A first pass by identity: the parameter names are interned, so a keyword written
            // literally in the calling code normally matches without any comparison of text.
            for (; j < co_argcount; j++) {
                if (PyTuple_GET_ITEM(f->parameters, j) == keyword) break;
            }
            if (j == co_argcount) {
                // Falls back to equality for a keyword that is equal but a different object, such
                // as a text built at run time. The comparison can raise, hence the check for a
                // negative result.
                for (j = 0; j < co_argcount; j++) {
                    int cmp = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(f->parameters, j), Py_EQ);
                    if (cmp < 0) return false;
                    if (cmp > 0) break;
                }
            }
            if (j == co_argcount) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             f->qualname, keyword);
                return false;
            }
            // The entry was filled either by a positional argument or by an earlier keyword. With
            // parameters a and b, f(1, a=2) finds locals[0] already set and stops here.
            if (locals[j] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             f->qualname, keyword);
                return false;
            }
            // In the vectorcall layout the keyword values follow all the positional ones, so the
            // index starts from the full argcount and not from the clipped n.
            locals[j] = args[argcount + i];
        }
    }

    // Comes after the keyword loop, so a call with both an unknown keyword and too many positional
    // arguments reports the keyword.
    if (argcount > co_argcount) {
        too_many_positional(f, argcount, defaults);
        return false;
    }

    if (argcount < co_argcount) {
        Py_ssize_t defcount = defaults == nullptr ? 0 : PyTuple_GET_SIZE(defaults);
        // Index of the first parameter that has a default. It goes negative when __defaults__ has
        // been rebound to a tuple longer than the parameter list; the missing loop then does not
        // run.
        Py_ssize_t m = co_argcount - defcount;
        Py_ssize_t missing = 0;
        for (Py_ssize_t i = argcount; i < m; i++) {
            if (locals[i] == nullptr) missing++;
        }
        if (missing) {
            missing_arguments(f, defcount, locals);
            return false;
        }
        // Skips defaults whose parameters were given by position. With parameters a, b, c and
        // defaults (10, 20), m is 1: f(1, 2) starts at i = 1 and sets only c to 20, while f(1,
        // c=5) starts at 0, sets b to 10 and leaves c. With one parameter, three defaults and no
        // arguments, m is -2 and i starts at 2, so the index m + i is 0 and stays in range.
        Py_ssize_t i = n > m ? n - m : 0;
        for (; i < defcount; i++) {
            if (locals[m + i] == nullptr) locals[m + i] = PyTuple_GET_ITEM(defaults, i);
        }
    }
    return true;
}

// The one entry for calls. It is noexcept because the interpreter calls it as a C function: errors
// leave as a null result with the exception set.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Every parameter given by position: the caller's own array already
    // holds them in order, and the caller holds it, and this function, for
    // the length of the call.
    if (kwnames == nullptr && PyVectorcall_NARGS(nargsf) == PyTuple_GET_SIZE(f->parameters)) {
        // Nothing is copied or defaulted on this path; the body reads straight from the caller's
        // array. PyVectorcall_NARGS is needed for the count because nargsf can carry a flag bit
        // besides the number.
        return guard([&] { return f->body(Call(f, args)); });
    }
    // make_function refuses longer parameter lists, so this fixed size is enough. The zero
    // initialisation is what bind relies on to recognise unbound parameters.
    PyObject* locals[kMaxParameters] = {};
    // The body may rebind __defaults__; the values bound here must outlive it.
    Ref defaults = Ref::borrow(f->defaults);
    if (!bind(f, defaults.get(), args, PyVectorcall_NARGS(nargsf), kwnames, locals)) return nullptr;
    // Call reads globals and builtins through the function object, so it is held until the body
    // has returned.
    Ref keep = Ref::borrow(self);
    return guard([&] { return f->body(Call(f, locals)); });
}

// ---- attributes ----

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name);
}

// A null value means the attribute is being deleted, which is refused with the same message. The
// slot therefore holds a text from creation until deallocation, as the %U formats in the messages
// and the repr require.
int set_text(PyObject** slot, PyObject* value, const char* message) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    // The macro stores the new value before it drops the old one, so code run by the old value's
    // destruction finds a valid slot.
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_text(&reinterpret_cast<FunctionObject*>(self)->name, value,
                    "__name__ must be set to a string object");
}

PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(&reinterpret_cast<FunctionObject*>(self)->qualname, value,
                    "__qualname__ must be set to a string object");
}

PyObject* get_or_none(PyObject* value) { return Py_NewRef(value ? value : Py_None); }

// None and deletion both clear; otherwise the value must pass `check`.
// A named slot is audited once the value has passed: rebinding defaults
// changes what later calls receive.
int set_optional(PyObject* self, PyObject** slot, PyObject* value, int (*check)(PyObject*),
                 const char* message, const char* audited = nullptr) {
    // From here on null means clear, which folds assignment of None and deletion into one case; a
    // deletion therefore reaches the audit hooks as a delete event, and so does an assignment of
    // None.
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    // An audit hook can raise to veto the change, so this runs before the slot is touched.
    // __annotations__ passes no name and raises no event.
    if (audited != nullptr &&
        (value != nullptr ? PySys_Audit("object.__setattr__", "OsO", self, audited, value)
                          : PySys_Audit("object.__delattr__", "Os", self, audited)) < 0) {
        return -1;
    }
    Py_XSETREF(*slot, Py_XNewRef(value));
    return 0;
}

// PyTuple_Check and PyDict_Check are macros without an address, so these wrappers give
// set_optional something to point to.
int is_tuple(PyObject* o) { return PyTuple_Check(o); }
int is_dict(PyObject* o) { return PyDict_Check(o); }

PyObject* get_defaults(PyObject* self, void*) {
    return get_or_none(reinterpret_cast<FunctionObject*>(self)->defaults);
}

int set_defaults(PyObject* self, PyObject* value, void*) {
    return set_optional(self, &reinterpret_cast<FunctionObject*>(self)->defaults, value, is_tuple,
                        "__defaults__ must be set to a tuple object", "__defaults__");
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    return get_or_none(reinterpret_cast<FunctionObject*>(self)->kwdefaults);
}

int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    return set_optional(self, &reinterpret_cast<FunctionObject*>(self)->kwdefaults, value, is_dict,
                        "__kwdefaults__ must be set to a dict object", "__kwdefaults__");
}

PyObject* get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // The new dictionary is stored as well as returned, so that an entry the caller adds to it is
    // seen by later reads and by signature().
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    return set_optional(self, &reinterpret_cast<FunctionObject*>(self)->annotations, value, is_dict,
                        "__annotations__ must be set to a dict object");
}

PyObject* get_type_params(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // The empty tuple is not stored; null goes on standing for it. Unlike the optional slots, the
    // setter accepts neither None nor deletion.
    return f->type_params ? Py_NewRef(f->type_params) : PyTuple_New(0);
}

int set_type_params(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->type_params, Py_NewRef(value));
    return 0;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With T_OBJECT a null field reads as None, so a deleted __doc__ or __module__ does not raise
// AttributeError.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---- the type ----

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    // The collector compares these visits with reference counts, so each owned reference is
    // visited exactly once. Py_VISIT skips null fields.
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->type_params);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->parameters);
    return 0;
}

// Clears what can take part in a cycle; the texts stay for repr and messages.
int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->type_params);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Untracking comes first so that a collection started by the releases below cannot traverse a
    // partly cleared object.
    PyObject_GC_UnTrack(self);
    // Done while the fields are still intact, because weak reference callbacks can run arbitrary
    // code.
    if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->parameters);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<FunctionObject*>(self)->qualname,
                                self);
}

// ---- the signature ----

const Name kInspect("inspect");
const Name kParameter("Parameter");
const Name kSignature("Signature");
const Name kPositionalOrKeyword("POSITIONAL_OR_KEYWORD");
const Name kEmpty("empty");
const Name kReturn("return");
const Name kDefault("default");
const Name kAnnotation("annotation");
const Name kReturnAnnotation("return_annotation");
const Name kSignatureAttribute("__signature__");

Ref get(PyObject* obj, const Name& name) { return require(PyObject_GetAttr(obj, name.get())); }

// The annotation of `key`, or `empty`.
Ref annotation(PyObject* annotations, PyObject* key, PyObject* empty) {
    // The lookup returns null both for an absent key and for a failure; only the error indicator
    // tells them apart.
    PyObject* found = annotations ? PyDict_GetItemWithError(annotations, key) : nullptr;
    if (found == nullptr && PyErr_Occurred()) throw PyErrorSet{};
    return Ref::borrow(found ? found : empty);
}

// What `inspect.signature` gives for a `def` with these parameters and the
// function's current defaults and annotations, made as inspect lays a
// `def` out.
Ref signature(FunctionObject* f) {
    Ref inspect = require(PyImport_Import(kInspect.get()));
    Ref parameter = get(inspect.get(), kParameter);
    Ref kind = get(parameter.get(), kPositionalOrKeyword);
    Ref empty = get(parameter.get(), kEmpty);
    // Held for the length of the call: reading a default may run code that
    // rebinds them.
    Ref defaults = Ref::borrow(f->defaults);
    Ref annotations = Ref::borrow(f->annotations);
    Py_ssize_t count = PyTuple_GET_SIZE(f->parameters);
    Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    // The names before `split` have no default. Like inspect's slicing of a
    // def's names, more defaults than names count the split from the end.
    Py_ssize_t split = count - defcount;
    // With 3 names and 5 defaults split is -2 and becomes 1, so the second and third names get the
    // first two defaults. With 2 names and 5 defaults it is -3, which would give -1 and is raised
    // to 0.
    if (split < 0) split = count + split > 0 ? count + split : 0;

    Ref kwnames = require(PyTuple_Pack(2, kDefault.get(), kAnnotation.get()));
    Ref list = require(PyList_New(0));
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject* name = PyTuple_GET_ITEM(f->parameters, i);
        // A default is taken from the tuple held above, not from the function, so rebinding
        // __defaults__ in mid-loop has no effect on this signature.
        Ref value = Ref::borrow(i >= split ? PyTuple_GET_ITEM(defaults.get(), i - split) : empty.get());
        Ref note = annotation(annotations.get(), name, empty.get());
        // Name and kind are the two positional arguments; the last two match kwnames in order,
        // default and then annotation. Reordering one without the other would swap them.
        PyObject* args[] = {name, kind.get(), value.get(), note.get()};
        Ref made = require(PyObject_Vectorcall(parameter.get(), args, 2, kwnames.get()));
        require_status(PyList_Append(list.get(), made.get()));
    }
    // The return annotation sits in the same dictionary under "return", which is a keyword and so
    // cannot clash with a parameter name of a def.
    Ref returns = annotation(annotations.get(), kReturn.get(), empty.get());
    Ref signature_type = get(inspect.get(), kSignature);
    PyObject* args[] = {list.get(), returns.get()};
    Ref return_kwnames = require(PyTuple_Pack(1, kReturnAnnotation.get()));
    return require(PyObject_Vectorcall(signature_type.get(), args, 1, return_kwnames.get()));
}

// A `def` has no attribute __signature__: inspect reads its code instead.
// This type has no code to read, so a missing __signature__ is made on
// demand from the parameters. One assigned by the host lives in the
// attribute dictionary and is found first, as for a `def`.
PyObject* function_getattro(PyObject* self, PyObject* name) noexcept {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    // Only an AttributeError leads on to the made signature; any other error from the lookup is
    // passed on as it is.
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    return guard([&] {
        int match = PyUnicode_Check(name) ? PyUnicode_Compare(name, kSignatureAttribute.get()) : -1;
        if (match != 0) throw PyErrorSet{};  // the AttributeError stays
        // The AttributeError has to go before signature() runs, because its C API calls must start
        // with no error set and annotation() tests the indicator.
        PyErr_Clear();
        return signature(reinterpret_cast<FunctionObject*>(self));
    });
}

// Pickled and copied by reference, as a `def` and a builtin function are:
// the qualified name is found again through `__module__` on loading, and
// `copy` hands back the object itself.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Through an instance a function becomes a method of it; through the class,
// or with no instance, it stays itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// The head is the one field that needs its initialiser; the rest start
// zeroed and are named below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject function_type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_getattro = function_getattro;
    t.tp_setattro = PyObject_GenericSetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    t.tp_methods = function_methods;
    t.tp_members = function_members;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    return t;
}();
#pragma GCC diagnostic pop

}  // namespace

Ref make_function(const FunctionDef& def, PyObject* module, const char* qualname_prefix) {
    // The first test protects the fixed locals array of function_vectorcall. The second holds only
    // for the definition, since __defaults__ can later be set to a tuple of another length.
    if (def.parameters.size() > kMaxParameters || def.defaults.size() > def.parameters.size()) {
        PyErr_SetString(PyExc_SystemError, "a function definition does not fit its parameters");
        throw PyErrorSet{};
    }
    Ref defaults;
    // With no defaults the Ref stays null, which is how __defaults__ comes to read as None.
    if (!def.defaults.empty()) {
        defaults = require(PyTuple_New(static_cast<Py_ssize_t>(def.defaults.size())));
        for (std::size_t i = 0; i < def.defaults.size(); i++) {
            const char* text = def.defaults[i].value;
            // The tuple takes over each reference. If a text cannot be made, the Ref drops the
            // tuple, whose unfilled slots are still null.
            PyTuple_SET_ITEM(defaults.get(), static_cast<Py_ssize_t>(i),
                             text ? require(PyUnicode_FromString(text)).release() : Py_NewRef(Py_None));
        }
    }
    // The type has to be ready before the first object is allocated from it; the flag makes later
    // calls skip the work.
    if (!(function_type.tp_flags & Py_TPFLAGS_READY)) require_status(PyType_Ready(&function_type));

    PyObject* globals = require_borrowed(PyModule_GetDict(module));
    Ref name = require(PyUnicode_InternFromString(def.name));
    // The prefix "Cls." and the name "run" give "Cls.run". Without a prefix both attributes share
    // one text object, with a reference each.
    Ref qualname = qualname_prefix
                       ? require(PyUnicode_FromFormat("%s%s", qualname_prefix, def.name))
                       : Ref::borrow(name.get());
    Ref parameters = require(PyTuple_New(static_cast<Py_ssize_t>(def.parameters.size())));
    for (std::size_t i = 0; i < def.parameters.size(); i++) {
        // Interning is what lets the identity pass in bind succeed.
        PyTuple_SET_ITEM(parameters.get(), static_cast<Py_ssize_t>(i),
                         require(PyUnicode_InternFromString(def.parameters[i])).release());
    }
    static const Name dunder_name("__name__");
    // A borrowed pointer, null without an error when the namespace has no __name__; the module
    // field then stays null.
    PyObject* module_name = PyDict_GetItemWithError(globals, dunder_name.get());
    if (module_name == nullptr && PyErr_Occurred()) throw PyErrorSet{};

    // The allocation sets up only the object head, so every other field holds garbage until it is
    // assigned below. The texts and tuples are made beforehand so that a failure in making them
    // leaves no half-filled object.
    auto* f = PyObject_GC_New(FunctionObject, &function_type);
    if (f == nullptr) throw PyErrorSet{};
    f->vectorcall = function_vectorcall;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = Py_XNewRef(module_name);
    f->doc = Py_NewRef(Py_None);
    f->defaults = defaults.release();
    f->kwdefaults = nullptr;
    f->annotations = nullptr;
    f->type_params = nullptr;
    f->dict = nullptr;
    // The function keeps the namespace dictionary itself, not the module object, so the body's
    // global lookups see later changes to the module.
    f->globals = Py_NewRef(globals);
    f->builtins = Py_NewRef(require_borrowed(PyEval_GetBuiltins()));
    f->parameters = parameters.release();
    f->weakrefs = nullptr;
    f->body = def.body;
    // Tracking comes last: from here a collection may call function_traverse, which reads all the
    // owned fields.
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace kesp
