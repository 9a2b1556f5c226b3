// The module `informations`: clients of the VOD API, the info API and the
// peer metric service, each one short body over the shared conventions.
#include <Python.h>

#include "common/error.hpp"
#include "common/function.hpp"
#include "common/service.hpp"
#include "common/startup.hpp"

namespace kesp {
namespace {

// Gives Python a set of HTTP client functions whose URLs, headers and credentials come from the
// `settings` global at call time. The functions that send a request run inside
// `failure_convention`, so an `Exception` raised while the URL is built, the request sent or the
// answer decoded ends as a logged warning and False. `body` must bind the imported modules, since
// the shared helpers look them up in this module's namespace on each call.
const Name apiVodIp("apiVodIp");
const Name apiVodPort("apiVodPort");
const Name apiIp("apiIp");
const Name apiPort("apiPort");
const Name apiHeaders("apiHeaders");
const Name apiPeerVodIp("apiPeerVodIp");
const Name apiPeerMetricPort("apiPeerMetricPort");
const Name cdnUserAndPass("cdnUserAndPass");
const Name status("status");
const Name alert_message("alert_message");
const Name cdns("cdns");

// The pair lives in the deployment's settings alone.
Ref getUserAndPass(const Call& call) { return setting(call, cdnUserAndPass); }

Ref change_status(const Call& call) {
    return failure_convention(call, [&] {
        Ref prefix = service_url(call, apiVodIp, apiVodPort, "/schedule/");
        // Encoding keeps the name to one segment: "a b/c" gives "/schedule/a%20b%2Fc", not a
        // deeper path.
        Ref url = append_segment(prefix, format_text(call.arg(0)).get());
        Ref payload = json_body(call, {{&status, call.arg(1)}, {&alert_message, call.arg(2)}});
        Ref headers = json_headers();
        Ref response = request(call, names::PATCH, url.get(), {headers.get(), payload.get()});
        // A refused change must not read as a made one.
        require_status_2xx(response.get(), names::PATCH, url.get());
        // A 204 gets here; a 304 raises above and the caller receives False.
        return Ref::borrow(Py_True);
    });
}

// The two schedule readers differ in their path alone.
template <const char* path>
Ref schedule_reader(const Call& call) {
    return failure_convention(call, [&] {
        Ref url = service_url(call, apiVodIp, apiVodPort, path);
        Ref response = request(call, names::GET, url.get(), {});
        return reader_result(call, response.get());
    });
}

// Named arrays with static storage, because a string literal cannot be a template argument.
constexpr char kQueuePath[] = "/schedules/queue";
constexpr char kSchedulesPath[] = "/schedules";

// An info API read of `url`, with the host's configured headers.
Ref info_read(const Call& call, const Ref& url) {
    // Errors thrown here reach the `failure_convention` of the calling function, so call this only
    // from inside one.
    Ref function = request_function(call);
    Ref headers = setting(call, apiHeaders);
    Ref response = send(function.get(), names::GET, url.get(), {headers.get()});
    return reader_result(call, response.get());
}

Ref getVodInfosFull(const Call& call) {
    return failure_convention(call, [&] {
        // Both settings are formatted before the argument, so a missing setting is the error
        // logged even if the argument cannot be formatted either.
        Ref address = format_text(setting(call, apiIp).get());
        Ref port = format_text(setting(call, apiPort).get());
        Ref name = format_text(call.arg(0));
        Ref prefix = join_url(address.get(), port.get(), "/info/full/");
        return info_read(call, append_segment(prefix, name.get()));
    });
}

Ref getVodInfosMultimedia(const Call& call) {
    return failure_convention(call, [&] {
        Ref prefix = service_url(call, apiIp, apiPort, "/multimedia/");
        // Uses `str()`, not `format()`, so a type with its own `__format__` may give different
        // text here than in the other paths.
        Ref id = require(PyObject_Str(call.arg(0)));
        return info_read(call, append_segment(prefix, id.get()));
    });
}

Ref getRankCdns(const Call& call) {
    return failure_convention(call, [&] {
        Ref url = service_url(call, apiPeerVodIp, apiPeerMetricPort, "/metric/cdns");
        // A value `json.dumps` cannot encode raises here, before anything is sent.
        Ref payload = json_body(call, {{&cdns, call.arg(0)}});
        Ref headers = json_headers();
        Ref response = request(call, names::POST, url.get(), {headers.get(), payload.get()});
        // Only status 200 counts, even for this POST: a 201 gives False, unlike in
        // `change_status`.
        return reader_result(call, response.get());
    });
}

// Name, parameters, defaults and body of each function, in binding order.
const FunctionDef kFunctions[] = {
    {"getUserAndPass", {"cdnName"}, {}, getUserAndPass},
    {"change_status", {"nameVod", "status", "alertMessage"}, {Default::text("")}, change_status},
    {"getSchedulesQueueNext", {}, {}, schedule_reader<kQueuePath>},
    {"getAllSchedules", {}, {}, schedule_reader<kSchedulesPath>},
    {"getVodInfosFull", {"nameVod"}, {}, getVodInfosFull},
    {"getVodInfosMultimedia", {"idMultimidia"}, {}, getVodInfosMultimedia},
    {"getRankCdns", {"cdnInformations"}, {}, getRankCdns},
};

void body(PyObject* module) {
    import_statement(module, "json");
    import_statement(module, "logging");
    import_statement(module, "requests");
    import_as(module, "kesp.vod.settings", "settings");
    for (const FunctionDef& def : kFunctions) bind_global(module, def.name, make_function(def, module));
}

// Static and not const: the module keeps pointing at it, and `init_module` writes its `m_name`.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "informations", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace kesp

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_informations() {
    return kesp::init_module(kesp::definition, "informations", kesp::body);
}
