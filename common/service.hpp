// The service call conventions: settings look-up, request URL and path
// segment, request call, JSON body, reader result and the failure rule.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <new>
#include <utility>

#include "common/error.hpp"
#include "common/function.hpp"
#include "common/ref.hpp"

namespace kesp {

namespace names {
inline const Name settings("settings");
inline const Name requests("requests");
inline const Name json("json");
inline const Name logging("logging");
inline const Name datetime("datetime");
inline const Name GET("GET");
inline const Name PATCH("PATCH");
inline const Name POST("POST");
}  // namespace names

// A module global of the calling function's module, else a builtin, else
// NameError as the interpreter words it.
Ref global(const Call& call, const Name& name);

// The same look-up in the given namespaces.
Ref global(PyObject* globals, PyObject* builtins, const Name& name);

// `getattr(obj, name)`.
Ref attribute(PyObject* obj, const Name& name);

// An attribute of the module global `settings`, looked up afresh.
Ref setting(const Call& call, const Name& name);

// `format(value, "")`.
Ref format_text(PyObject* value);

// "http://" address ":" port path, from the two texts.
Ref join_url(PyObject* address_text, PyObject* port_text, const char* path);

// "http://" address ":" port path, from two settings attributes.
Ref service_url(const Call& call, const Name& address, const Name& port, const char* path);

// `prefix` followed by `text` as one path segment: UTF-8, every byte but
// A-Z a-z 0-9 - . _ ~ percent-encoded. "." and ".." are refused, since they
// would climb out of the row's path.
Ref append_segment(const Ref& prefix, PyObject* text);

// The keywords of one request call; passed in the order headers, data, timeout.
struct RequestOptions {
    PyObject* headers = nullptr;
    PyObject* data = nullptr;
    bool timeout = true;  // the request time-out of 1800 seconds
};

// `requests.request`, looked up afresh.
Ref request_function(const Call& call);

// Calls `request(method, url, **options)` once.
Ref send(PyObject* request, const Name& method, PyObject* url, const RequestOptions& options);

// Looks up `requests.request` and sends.
Ref request(const Call& call, const Name& method, PyObject* url, const RequestOptions& options);

// `json.dumps` of a new dictionary holding `entries` in order.
Ref json_body(const Call& call, std::initializer_list<std::pair<const Name*, PyObject*>> entries);

// A new {"Content-Type": "application/json"}.
Ref json_headers();

// The decoded answer of a response with status 200, else False.
Ref reader_result(const Call& call, PyObject* response);

// The interpreter's `left <op> right` and the truth of its result.
bool rich_compare(PyObject* left, PyObject* right, int op);

// Raise, for the failure rule, unless the response's `status_code == 200`
// (`require_status_200`) or `200 <= status_code < 300` (`require_status_2xx`)
// holds; the message names the method, the URL and the status.
void require_status_200(PyObject* response, const Name& method, PyObject* url);
void require_status_2xx(PyObject* response, const Name& method, PyObject* url);

// Takes the pending exception if it is an `Exception`: logs its text as one
// warning and gives False. Anything else is rethrown untouched.
Ref fail(const Call& call);

// Runs a service function's whole body under the failure rule.
template <class Body>
Ref failure_convention(const Call& call, Body&& body) {
    try {
        return body();
    } catch (const PyErrorSet&) {
        return fail(call);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return fail(call);
    }
}

}  // namespace kesp
