// The service call conventions, written once for both modules.
#include "common/service.hpp"

#include <cstdint>
#include <cstring>
#include <memory>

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

constexpr bool unreserved(unsigned c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the escape table is laid out little-endian");

constexpr char kHex[] = "0123456789ABCDEF";

// For each byte: how many characters it takes in a segment (itself, or
// "%XX"), and those characters as the low bytes of one word, so that a
// byte is written with a single 4-byte store.
struct EscapeTable {
    unsigned char width[256] = {};
    std::uint32_t code[256] = {};
    constexpr EscapeTable() {
        for (unsigned b = 0; b < 256; b++) {
            if (b < 0x80 && unreserved(b)) {
                width[b] = 1;
                code[b] = b;
            } else {
                width[b] = 3;
                code[b] = '%' | static_cast<std::uint32_t>(kHex[b >> 4]) << 8 |
                          static_cast<std::uint32_t>(kHex[b & 0xF]) << 16;
            }
        }
    }
};
constexpr EscapeTable kEscape;

bool dot_segment(PyObject* text) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length < 1 || length > 2) return false;
    for (Py_ssize_t i = 0; i < length; i++) {
        if (PyUnicode_READ_CHAR(text, i) != '.') return false;
    }
    return true;
}

// For every code point below 0x800, whose UTF-8 is one or two bytes: its
// width in a segment and up to six characters in one 8-byte word, so that
// the letters of most names, accented ones included, take one load and
// one store each.
struct ShortCodePoints {
    unsigned char width[0x800] = {};
    std::uint64_t code[0x800] = {};
    constexpr ShortCodePoints() {
        for (unsigned c = 0; c < 0x800; c++) {
            if (c < 0x80) {
                width[c] = kEscape.width[c];
                code[c] = kEscape.code[c];
            } else {
                width[c] = 6;
                code[c] = kEscape.code[0xC0 | (c >> 6)] | std::uint64_t{kEscape.code[0x80 | (c & 0x3F)]} << 24;
            }
        }
    }
};
constexpr ShortCodePoints kShort;

// One UTF-8 byte, written with one 4-byte store that may pass the byte's
// own characters; whatever follows overwrites them.
inline unsigned char* put_byte(unsigned char* out, unsigned b) {
    std::memcpy(out, &kEscape.code[b], 4);
    return out + kEscape.width[b];
}

// Writes the UTF-8 of `s[0..n)` as a segment; null at a surrogate, which
// UTF-8 cannot encode. Stores pass the end by up to seven bytes.
template <class Char>
unsigned char* write_segment(const Char* s, Py_ssize_t n, unsigned char* out) {
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_UCS4 c = s[i];
        if (c < 0x800) {
            std::memcpy(out, &kShort.code[c], 8);
            out += kShort.width[c];
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF) return nullptr;
            out = put_byte(out, 0xE0 | (c >> 12));
            out = put_byte(out, 0x80 | ((c >> 6) & 0x3F));
            out = put_byte(out, 0x80 | (c & 0x3F));
        } else {
            out = put_byte(out, 0xF0 | (c >> 18));
            out = put_byte(out, 0x80 | ((c >> 12) & 0x3F));
            out = put_byte(out, 0x80 | ((c >> 6) & 0x3F));
            out = put_byte(out, 0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A text's segment, encoded in one pass over its code points into room
// for the longest it could be: on the stack, unless the text is long.
class Segment {
public:
    explicit Segment(PyObject* text) {
        if (dot_segment(text)) {
            PyErr_Format(PyExc_ValueError, "path parameter %R is a dot segment", text);
            throw PyErrorSet{};
        }
        Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        int kind = PyUnicode_KIND(text);
        // At most 6 characters per code point below 256, 9 in the BMP and
        // 12 beyond; plus the seven that the last store may pass.
        std::size_t per = kind == PyUnicode_1BYTE_KIND ? 6 : kind == PyUnicode_2BYTE_KIND ? 9 : 12;
        std::size_t room = static_cast<std::size_t>(n) * per + 7;
        if (room > sizeof stack_) heap_.reset(new unsigned char[room]);
        unsigned char* begin = heap_ ? heap_.get() : stack_;
        const void* data = PyUnicode_DATA(text);
        unsigned char* end;
        switch (kind) {
            case PyUnicode_1BYTE_KIND: end = write_segment(static_cast<const Py_UCS1*>(data), n, begin); break;
            case PyUnicode_2BYTE_KIND: end = write_segment(static_cast<const Py_UCS2*>(data), n, begin); break;
            default: end = write_segment(static_cast<const Py_UCS4*>(data), n, begin); break;
        }
        if (end == nullptr) {
            // The codec's own error, message and all.
            Ref utf8 = require(PyUnicode_AsUTF8String(text));
            PyErr_SetString(PyExc_SystemError, "a surrogate passed the UTF-8 codec");
            throw PyErrorSet{};
        }
        begin_ = begin;
        length_ = end - begin;
    }

    Py_ssize_t length() const { return length_; }

    // Copies the segment's characters to `out`.
    void write(Py_UCS1* out) const { std::memcpy(out, begin_, static_cast<std::size_t>(length_)); }

private:
    unsigned char stack_[8192];
    std::unique_ptr<unsigned char[]> heap_;
    const unsigned char* begin_ = nullptr;
    Py_ssize_t length_ = 0;
};

// Copies an ASCII text's characters to `out`.
Py_UCS1* put(Py_UCS1* out, PyObject* ascii) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(ascii);
    std::memcpy(out, PyUnicode_1BYTE_DATA(ascii), static_cast<std::size_t>(n));
    return out + n;
}

Py_UCS1* put(Py_UCS1* out, const char* text, std::size_t n) {
    std::memcpy(out, text, n);
    return out + n;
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

// The interpreter's integer `value`, made once and kept.
template <long value>
PyObject* integer() {
    static PyObject* made = nullptr;
    if (made == nullptr) made = require(PyLong_FromLong(value)).release();
    return made;
}

// `status_code == 200` and its truth value; the one object that passes
// the identity test first is 200 itself, which equals 200.
bool equals_200(PyObject* status) {
    return require_status(PyObject_RichCompareBool(status, integer<200>(), Py_EQ));
}

[[noreturn]] void refused(const Name& method, PyObject* url, PyObject* status) {
    PyErr_Format(PyExc_RuntimeError, "%U %U answered with status %S", method.get(), url, status);
    throw PyErrorSet{};
}

}  // namespace

Ref global(PyObject* globals, PyObject* builtins, const Name& name) {
    PyObject* value = PyDict_GetItemWithError(globals, name.get());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        value = PyDict_GetItemWithError(builtins, name.get());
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

Ref global(const Call& call, const Name& name) { return global(call.globals(), call.builtins(), name); }

Ref attribute(PyObject* obj, const Name& name) {
    // For a plain module and a name that the module type does not define
    // (none of ours starts with "__"), getattr finds the value in the
    // module's namespace or falls back on the module's __getattr__; the
    // namespace is read here directly, afresh, and everything else is left
    // to getattr.
    if (Py_IS_TYPE(obj, &PyModule_Type) && !name.dunder()) {
        PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(obj), name.get());
        if (value != nullptr) return Ref::borrow(value);
        if (PyErr_Occurred()) throw PyErrorSet{};
    }
    return require(PyObject_GetAttr(obj, name.get()));
}

Ref setting(const Call& call, const Name& name) {
    return attribute(global(call, names::settings).get(), name);
}

Ref format_text(PyObject* value) { return require(PyObject_Format(value, nullptr)); }

Ref join_url(PyObject* address_text, PyObject* port_text, const char* path) {
    if (!PyUnicode_IS_ASCII(address_text) || !PyUnicode_IS_ASCII(port_text)) {
        return require(PyUnicode_FromFormat("http://%U:%U%s", address_text, port_text, path));
    }
    static constexpr char scheme[] = "http://";
    std::size_t path_length = std::strlen(path);
    Ref url = require(PyUnicode_New(static_cast<Py_ssize_t>(sizeof scheme - 1 + 1 + path_length) +
                                        PyUnicode_GET_LENGTH(address_text) + PyUnicode_GET_LENGTH(port_text),
                                    127));
    Py_UCS1* out = PyUnicode_1BYTE_DATA(url.get());
    out = put(out, scheme, sizeof scheme - 1);
    out = put(out, address_text);
    *out++ = ':';
    out = put(out, port_text);
    put(out, path, path_length);
    return url;
}

Ref service_url(const Call& call, const Name& address, const Name& port, const char* path) {
    Ref address_text = format_text(setting(call, address).get());
    Ref port_text = format_text(setting(call, port).get());
    return join_url(address_text.get(), port_text.get(), path);
}

Ref append_segment(const Ref& prefix, PyObject* text) {
    Segment segment(text);
    if (!PyUnicode_IS_ASCII(prefix.get())) {
        Ref written = require(PyUnicode_New(segment.length(), 127));
        segment.write(PyUnicode_1BYTE_DATA(written.get()));
        return require(PyUnicode_Concat(prefix.get(), written.get()));
    }
    Ref url = require(PyUnicode_New(PyUnicode_GET_LENGTH(prefix.get()) + segment.length(), 127));
    segment.write(put(PyUnicode_1BYTE_DATA(url.get()), prefix.get()));
    return url;
}

Ref request_function(const Call& call) { return attribute(global(call, names::requests).get(), kRequest); }

Ref send(PyObject* request, const Name& method, PyObject* url, const RequestOptions& options) {
    PyObject* args[5] = {method.get(), url};
    std::size_t n = 2;
    if (options.headers) args[n++] = options.headers;
    if (options.data) args[n++] = options.data;
    if (options.timeout) args[n++] = integer<kRequestTimeout>();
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

bool rich_compare(PyObject* left, PyObject* right, int op) {
    Ref result = require(PyObject_RichCompare(left, right, op));
    return require_status(PyObject_IsTrue(result.get()));
}

Ref reader_result(const Call& call, PyObject* response) {
    Ref status = attribute(response, kStatusCode);
    if (!equals_200(status.get())) return Ref::borrow(Py_False);
    Ref json = global(call, names::json);
    Ref loads = attribute(json.get(), kLoads);
    Ref text = attribute(response, kText);
    return require(PyObject_CallOneArg(loads.get(), text.get()));
}

void require_status_200(PyObject* response, const Name& method, PyObject* url) {
    Ref status = attribute(response, kStatusCode);
    if (!equals_200(status.get())) refused(method, url, status.get());
}

void require_status_2xx(PyObject* response, const Name& method, PyObject* url) {
    Ref status = attribute(response, kStatusCode);
    // `200 <= status_code < 300`: each comparison's truth taken once, the
    // second made only when the first holds.
    if (!(rich_compare(integer<200>(), status.get(), Py_LE) &&
          rich_compare(status.get(), integer<300>(), Py_LT))) {
        refused(method, url, status.get());
    }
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
