// The service call conventions, written once for both modules.
#include "common/service.hpp"

namespace kesp {
namespace {

const Name kStatusCode("status_code");
const Name kText("text");
const Name kLoads("loads");
const Name kDumps("dumps");
const Name kRequest("request");
const Name kWarning("warning");
const Name kName("name");
const Name kHeaders("headers");
const Name kData("data");
const Name kTimeout("timeout");
const Name kContentType("Content-Type");
const Name kApplicationJson("application/json");

constexpr long kRequestTimeout = 1800;

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool dot_segment(PyObject* text) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length < 1 || length > 2) return false;
    for (Py_ssize_t i = 0; i < length; i++) {
        if (PyUnicode_READ_CHAR(text, i) != '.') return false;
    }
    return true;
}

// The keyword names of a request call, one tuple per combination in use.
PyObject* keyword_names(const RequestOptions& options) {
    static PyObject* cache[8] = {};
    int key = (options.headers ? 1 : 0) | (options.data ? 2 : 0) | (options.timeout ? 4 : 0);
    if (cache[key] == nullptr) {
        Ref names = require(PyTuple_New(__builtin_popcount(key)));
        Py_ssize_t i = 0;
        if (options.headers) PyTuple_SET_ITEM(names.get(), i++, Py_NewRef(kHeaders.get()));
        if (options.data) PyTuple_SET_ITEM(names.get(), i++, Py_NewRef(kData.get()));
        if (options.timeout) PyTuple_SET_ITEM(names.get(), i++, Py_NewRef(kTimeout.get()));
        cache[key] = names.release();
    }
    return cache[key];
}

PyObject* request_timeout() {
    static PyObject* timeout = nullptr;
    if (timeout == nullptr) timeout = require(PyLong_FromLong(kRequestTimeout)).release();
    return timeout;
}

}  // namespace

Ref global(const Call& call, const Name& name) {
    PyObject* value = PyDict_GetItemWithError(call.globals(), name.get());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        value = PyDict_GetItemWithError(call.builtins(), name.get());
    }
    if (value != nullptr) return Ref::borrow(value);
    if (PyErr_Occurred()) throw PyErrorSet{};
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    // As the interpreter does, the error carries the missing name.
    PyObject* error = PyErr_GetRaisedException();
    if (PyObject_SetAttr(error, kName.get(), name.get()) < 0) PyErr_Clear();
    PyErr_SetRaisedException(error);
    throw PyErrorSet{};
}

Ref attribute(PyObject* obj, const Name& name) { return require(PyObject_GetAttr(obj, name.get())); }

Ref setting(const Call& call, const Name& name) {
    return attribute(global(call, names::settings).get(), name);
}

Ref format_text(PyObject* value) { return require(PyObject_Format(value, nullptr)); }

Ref path_segment(PyObject* text) {
    if (dot_segment(text)) {
        PyErr_Format(PyExc_ValueError, "path parameter %R is a dot segment", text);
        throw PyErrorSet{};
    }
    Ref utf8 = require(PyUnicode_AsUTF8String(text));
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(utf8.get()));
    Py_ssize_t size = PyBytes_GET_SIZE(utf8.get());
    Py_ssize_t length = 0;
    for (Py_ssize_t i = 0; i < size; i++) length += unreserved(bytes[i]) ? 1 : 3;
    if (length == size && PyUnicode_CheckExact(text)) return Ref::borrow(text);

    Ref segment = require(PyUnicode_New(length, 127));
    Py_UCS1* out = PyUnicode_1BYTE_DATA(segment.get());
    static const char hex[] = "0123456789ABCDEF";
    for (Py_ssize_t i = 0; i < size; i++) {
        unsigned char c = bytes[i];
        if (unreserved(c)) {
            *out++ = c;
        } else {
            *out++ = '%';
            *out++ = static_cast<Py_UCS1>(hex[c >> 4]);
            *out++ = static_cast<Py_UCS1>(hex[c & 0xF]);
        }
    }
    return segment;
}

Ref service_url(const Call& call, const Name& address, const Name& port, const char* path) {
    Ref address_text = format_text(setting(call, address).get());
    Ref port_text = format_text(setting(call, port).get());
    return require(PyUnicode_FromFormat("http://%U:%U%s", address_text.get(), port_text.get(), path));
}

Ref append_segment(const Ref& prefix, PyObject* text) {
    Ref segment = path_segment(text);
    return require(PyUnicode_Concat(prefix.get(), segment.get()));
}

Ref request_function(const Call& call) { return attribute(global(call, names::requests).get(), kRequest); }

Ref send(PyObject* request, const Name& method, PyObject* url, const RequestOptions& options) {
    PyObject* args[5] = {method.get(), url};
    std::size_t n = 2;
    if (options.headers) args[n++] = options.headers;
    if (options.data) args[n++] = options.data;
    if (options.timeout) args[n++] = request_timeout();
    PyObject* kwnames = keyword_names(options);
    return require(PyObject_Vectorcall(request, args, 2, PyTuple_GET_SIZE(kwnames) ? kwnames : nullptr));
}

Ref request(const Call& call, const Name& method, PyObject* url, const RequestOptions& options) {
    Ref function = request_function(call);
    return send(function.get(), method, url, options);
}

Ref json_body(const Call& call, std::initializer_list<std::pair<const Name*, PyObject*>> entries) {
    Ref json = global(call, names::json);
    Ref body = require(PyDict_New());
    for (const auto& [key, value] : entries) require_status(PyDict_SetItem(body.get(), key->get(), value));
    Ref dumps = attribute(json.get(), kDumps);
    return require(PyObject_CallOneArg(dumps.get(), body.get()));
}

Ref json_headers() {
    Ref headers = require(PyDict_New());
    require_status(PyDict_SetItem(headers.get(), kContentType.get(), kApplicationJson.get()));
    return headers;
}

Ref reader_result(const Call& call, PyObject* response) {
    static PyObject* ok = nullptr;  // 200 is one of the interpreter's cached small integers
    if (ok == nullptr) ok = require(PyLong_FromLong(200)).release();
    Ref status = attribute(response, kStatusCode);
    Ref equal = require(PyObject_RichCompare(status.get(), ok, Py_EQ));
    if (!require_status(PyObject_IsTrue(equal.get()))) return Ref::borrow(Py_False);
    Ref json = global(call, names::json);
    Ref loads = attribute(json.get(), kLoads);
    Ref text = attribute(response, kText);
    return require(PyObject_CallOneArg(loads.get(), text.get()));
}

void require_status_range(PyObject* response, long low, long high, const Name& method, PyObject* url) {
    Ref status = attribute(response, kStatusCode);
    if (PyLong_Check(status.get())) {
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(status.get(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw PyErrorSet{};
        if (!overflow && value >= low && value <= high) return;
    }
    PyErr_Format(PyExc_RuntimeError, "%U %U answered with status %S", method.get(), url, status.get());
    throw PyErrorSet{};
}

Ref fail(const Call& call) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyErrorSet{};
    Ref caught = Ref::steal(PyErr_GetRaisedException());
    // While the warning is made, the caught exception is the one being
    // handled, so an error raised here gets it as its __context__.
    Ref previous = Ref::steal(PyErr_GetHandledException());
    PyErr_SetHandledException(caught.get());
    bool logged = false;
    try {
        Ref warning = attribute(global(call, names::logging).get(), kWarning);
        Ref text = require(PyObject_Str(caught.get()));
        require(PyObject_CallOneArg(warning.get(), text.get()));
        logged = true;
    } catch (const PyErrorSet&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    PyErr_SetHandledException(previous.get());
    if (!logged) throw PyErrorSet{};
    return Ref::borrow(Py_False);
}

}  // namespace kesp
