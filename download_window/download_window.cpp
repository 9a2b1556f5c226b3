// The module `download_window`: the class `Download_window`, which loads the
// host's download window from the VOD API and checks the present moment.
#include <Python.h>

#include "common/error.hpp"
#include "common/function.hpp"
#include "common/service.hpp"
#include "common/startup.hpp"

namespace kesp {
namespace {

const Name apiVodIp("apiVodIp");
const Name apiVodPort("apiVodPort");
const Name timezoneBR("timezoneBR");
const Name weekday("weekday");
const Name start_time("start_time");
const Name finish_time("finish_time");
const Name json_method("json");
const Name strptime("strptime");
const Name now("now");
const Name time_method("time");
const Name weekday_method("weekday");
const Name time_format("%H:%M:%S");
const Name dunder_name("__name__");
const Name dunder_module("__module__");
const Name dunder_qualname("__qualname__");
const Name class_name("Download_window");

const Name kDayNames[] = {Name("Mon."), Name("Tues."), Name("Wed."), Name("Thurs."),
                          Name("Fri."),  Name("Sat."),  Name("Sun.")};

void set(PyObject* obj, const Name& name, PyObject* value) {
    require_status(PyObject_SetAttr(obj, name.get(), value));
}

// `self.<name> <op> other`, the attribute read afresh for each comparison.
bool compare(PyObject* self, const Name& name, int op, PyObject* other) {
    return rich_compare(attribute(self, name).get(), other, op);
}

// `self.<left> <op> self.<right>`, read in that order.
bool compare(PyObject* self, const Name& left, int op, const Name& right) {
    Ref value = attribute(self, left);
    return rich_compare(value.get(), attribute(self, right).get(), op);
}

Ref result(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

Ref call_method(PyObject* obj, const Name& name) {
    PyObject* args[] = {obj};
    return require(PyObject_VectorcallMethod(name.get(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `datetime.strptime(answer[key], "%H:%M:%S").time()`, `datetime` looked up anew.
Ref parse_time(const Call& call, PyObject* answer, const Name& key) {
    Ref parse = attribute(global(call, names::datetime).get(), strptime);
    Ref text = require(PyObject_GetItem(answer, key.get()));
    PyObject* args[] = {text.get(), time_format.get()};
    Ref moment = require(PyObject_Vectorcall(parse.get(), args, 2, nullptr));
    return call_method(moment.get(), time_method);
}

Ref init(const Call& call) {
    PyObject* self = call.arg(0);
    // Only None stands for "no days"; each object gets a list of its own.
    Ref days = call.arg(1) == Py_None ? require(PyList_New(0)) : Ref::borrow(call.arg(1));
    set(self, weekday, days.get());
    set(self, start_time, call.arg(2));
    set(self, finish_time, call.arg(3));
    return Ref::borrow(Py_None);
}

Ref getScheduleConfigurations(const Call& call) {
    return failure_convention(call, [&] {
        PyObject* self = call.arg(0);
        Ref answer;
        {
            Ref url = service_url(call, apiVodIp, apiVodPort, "/schedules/configurations");
            Ref response = request(call, names::GET, url.get(), {});
            // An error answer is no configuration, whatever its body holds.
            require_status_200(response.get(), names::GET, url.get());
            answer = call_method(response.get(), json_method);
        }
        Ref days = require(PyObject_GetItem(answer.get(), weekday.get()));
        Ref start = parse_time(call, answer.get(), start_time);
        Ref finish = parse_time(call, answer.get(), finish_time);
        // All three are made before any is replaced, so a failed load never
        // leaves a window that no configuration held.
        set(self, weekday, days.get());
        set(self, start_time, start.get());
        set(self, finish_time, finish.get());
        return Ref::borrow(Py_True);
    });
}

Ref checkIfDownloadDayAndTime(const Call& call) {
    PyObject* self = call.arg(0);
    Ref weekDaysArray = require(PyList_New(7));
    for (Py_ssize_t i = 0; i < 7; i++) PyList_SET_ITEM(weekDaysArray.get(), i, Py_NewRef(kDayNames[i].get()));
    // One reading of the clock gives both the day and the time of day.
    Ref read_clock = attribute(global(call, names::datetime).get(), now);
    Ref zone = setting(call, timezoneBR);
    Ref dateNow = require(PyObject_CallOneArg(read_clock.get(), zone.get()));

    Ref index = call_method(dateNow.get(), weekday_method);
    Ref today = require(PyObject_GetItem(weekDaysArray.get(), index.get()));
    Ref days = attribute(self, weekday);
    if (!require_status(PySequence_Contains(days.get(), today.get()))) return result(false);

    if (compare(self, start_time, Py_EQ, finish_time)) return result(true);
    Ref timeNow = call_method(dateNow.get(), time_method);
    if (compare(self, start_time, Py_LT, finish_time)) {
        return result(compare(self, start_time, Py_LT, timeNow.get()) &&
                      compare(self, finish_time, Py_GT, timeNow.get()));
    }
    // A start after the finish spans midnight: from the start to the end of
    // the day, and from its beginning to the finish.
    return result(compare(self, start_time, Py_LT, timeNow.get()) ||
                  compare(self, finish_time, Py_GT, timeNow.get()));
}

// The class namespace's functions, in order, with their parameters and defaults.
const FunctionDef kMethods[] = {
    {"__init__", {"self", "weekday", "startTime", "finishTime"},
     {Default::none(), Default::text(""), Default::text("")}, init},
    {"getScheduleConfigurations", {"self"}, {}, getScheduleConfigurations},
    {"checkIfDownloadDayAndTime", {"self"}, {}, checkIfDownloadDayAndTime},
};

// `class Download_window: ...`, as the interpreter runs it: a plain
// namespace, then one call of `type`.
Ref class_statement(PyObject* module) {
    Ref ns = require(PyDict_New());
    require_status(PyDict_SetItem(ns.get(), dunder_module.get(), global(require_borrowed(PyModule_GetDict(module)), require_borrowed(PyEval_GetBuiltins()), dunder_name).get()));
    require_status(PyDict_SetItem(ns.get(), dunder_qualname.get(), class_name.get()));
    for (const FunctionDef& def : kMethods) {
        Ref function = make_function(def, module, "Download_window.");
        require_status(PyDict_SetItemString(ns.get(), def.name, function.get()));
    }
    Ref bases = require(PyTuple_New(0));
    PyObject* args[] = {class_name.get(), bases.get(), ns.get()};
    return require(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), args, 3, nullptr));
}

void body(PyObject* module) {
    import_statement(module, "requests");
    import_statement(module, "logging");
    import_statement(module, "json");
    import_from(module, "datetime", "datetime");
    import_as(module, "kesp.vod.settings", "settings");
    bind_global(module, "Download_window", class_statement(module));
}

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "download_window", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace kesp

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_download_window() {
    return kesp::init_module(kesp::definition, "download_window", kesp::body);
}
