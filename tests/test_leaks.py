"""No growth per call: every road through both modules, run in rounds of a
thousand calls, leaves the interpreter's objects, the C allocator and the
reference counts of the objects passed in where they were.

The requests never leave the process: a prepared stand-in for `requests`
answers with real `requests.Response` objects, and the root logger's
handlers are swapped for one that only counts, so that nothing outside the
modules keeps what a call made.
"""

from __future__ import annotations

import copy
import ctypes
import inspect
import json
import pickle
from dataclasses import dataclass, field
from datetime import time as clock_time
from typing import Any, Callable

import pytest
import requests

import download_window
import informations
import leakcheck
from leakcheck import PreparedRequests, assert_no_leak, measure, quiet_logging, response

pytestmark = pytest.mark.skipif(
    not leakcheck.meters_work(),
    reason="sys.getallocatedblocks() reads 0 under the system allocator (sanitized run)",
)

ALL_DAYS = ["Mon.", "Tues.", "Wed.", "Thurs.", "Fri.", "Sat.", "Sun."]
ANSWER = {"name": "film7", "tags": ["a", "b"], "size": 1.5, "next": None}
CONFIGURATION = {"weekday": ["Mon.", "Wed."], "start_time": "08:00:00", "finish_time": "17:30:00"}
ANY_BOOL = object()
ANY_INSTANCE = object()


def fresh(text: str) -> str:
    """A text made at run time, so neither interned nor immortal."""
    return "".join(list(text))


def segment_of(size: int) -> str:
    """A VOD name of `size` bytes in UTF-8 that needs escaping throughout."""
    text = ("Trailer é/2 ação ? #" * (size // 8 + 1)).encode()[:size].decode("utf-8", "ignore")
    return fresh(text)


# ---------------------------------------------------------------------------
# The checker itself must be able to fail.

_kept: list = []
_libc = ctypes.CDLL(None)
_libc.malloc.restype = ctypes.c_void_p
_libc.malloc.argtypes = [ctypes.c_size_t]


class TestChecker:
    watched = object()

    @pytest.mark.parametrize(
        "leaky, meter",
        [
            pytest.param(lambda: _kept.append(object()), "Python objects", id="growing-list"),
            pytest.param(lambda: _libc.malloc(64), "C allocator", id="malloc-never-freed"),
            pytest.param(lambda: _kept.append(TestChecker.watched), "refcount of watched", id="kept-reference"),
        ],
    )
    def test_flags_a_leaky_callable(self, leaky, meter):
        try:
            growth = measure(leaky, {"watched": self.watched}, rounds=3, warmup=10)
        finally:
            _kept.clear()
        assert any(found.startswith(meter) for found in growth.leaks()), growth

    def test_passes_a_callable_that_keeps_nothing(self):
        buffer = ctypes.create_string_buffer(64)
        growth = measure(lambda: [object(), bytes(buffer)], {"buffer": buffer}, rounds=3, warmup=10)
        assert growth.leaks() == [], growth


# ---------------------------------------------------------------------------
# The roads through the modules.


@dataclass
class Road:
    """One way through a function: the call, what it gives or raises, how
    many warnings and requests each call makes, and the objects to watch."""

    call: Callable[[], Any]
    expect: Any  # the result, ANY_BOOL, or an exception class
    records: int = 0
    sends: int = 1
    answer: Any = None
    raises: Callable[[], BaseException] | None = None
    watch: dict[str, Any] = field(default_factory=dict)


def refused_connection() -> BaseException:
    return requests.ConnectionError("connection refused by 127.0.0.1")


def _informations_roads(settings: Any) -> dict[str, Callable[[], Road]]:
    ok = response(200, json.dumps(ANSWER).encode())
    m = informations

    def reader(call, **extra) -> Road:
        return Road(call, ANSWER, answer=ok, watch={"response": ok, **extra.pop("watch", {})}, **extra)

    def name_road(nameVod, **kw):
        return reader(lambda: m.getVodInfosFull(nameVod), watch={"nameVod": nameVod}, **kw)

    def status_road(nameVod, status, alert, **kw):
        watch = {"nameVod": nameVod, "status": status, "alertMessage": alert}
        return Road(lambda: m.change_status(nameVod, status, alert), watch=watch, **kw)

    def credentials() -> Road:
        name, pair = fresh("cdn-a"), settings.cdnUserAndPass
        return Road(lambda: m.getUserAndPass(name), pair, sends=0, watch={"cdnName": name, "pair": pair})

    def without(setting: str, road: Road) -> Road:
        delattr(settings, setting)  # the known_settings fixture puts it back
        return road

    cdns = [{"name": fresh("cdn-a"), "latency": 30}, {"name": fresh("cdn-b"), "latency": 10}]
    circular: list = [1]
    circular.append(circular)
    multimedia_id = 10**12 + 7

    return {
        # no service: the credential pair and its errors
        "credentials": credentials,
        "credentials-bad-call": lambda: Road(lambda: m.getUserAndPass(), TypeError, sends=0),
        "credentials-missing": lambda: without("cdnUserAndPass", Road(
            lambda: m.getUserAndPass("cdn"), AttributeError, sends=0)),
        # readers
        "queue-200": lambda: reader(m.getSchedulesQueueNext),
        "schedules-200": lambda: reader(m.getAllSchedules),
        "schedules-404": lambda: Road(m.getAllSchedules, False, answer=response(404, b'{"error": 1}')),
        "schedules-undecodable": lambda: Road(m.getAllSchedules, False, records=1,
                                              answer=response(200, b"<html>busy</html>", "text/html")),
        "schedules-refused": lambda: Road(m.getAllSchedules, False, records=1, raises=refused_connection),
        "schedules-interrupted": lambda: Road(m.getAllSchedules, KeyboardInterrupt,
                                              raises=KeyboardInterrupt),
        "schedules-bad-call": lambda: Road(lambda: m.getAllSchedules(1), TypeError, sends=0),
        "full-short": lambda: name_road(fresh("film7")),
        "full-1KiB": lambda: name_road(segment_of(1024)),
        "full-headers": lambda: reader(lambda: m.getVodInfosFull("x"), watch={"apiHeaders": settings.apiHeaders}),
        "full-lone-surrogate": lambda: Road(lambda: m.getVodInfosFull(fresh("a\ud800b")), False,
                                            records=1, sends=0),
        "full-dot-segment": lambda: Road(lambda: m.getVodInfosFull(fresh("..")), False, records=1, sends=0),
        "full-missing-setting": lambda: without("apiHeaders", Road(
            lambda: m.getVodInfosFull("x"), False, records=1, sends=0)),
        "multimedia-200": lambda: reader(lambda: m.getVodInfosMultimedia(multimedia_id),
                                         watch={"idMultimidia": multimedia_id}),
        "multimedia-500": lambda: Road(lambda: m.getVodInfosMultimedia(7), False, answer=response(500, b"")),
        # writers
        "status-204": lambda: status_road(fresh("film7"), fresh("done"), fresh("ok"), expect=True,
                                          answer=response(204)),
        "status-1KiB": lambda: status_road(segment_of(1024), fresh("done"), fresh(""), expect=True,
                                           answer=response(200, b"{}")),
        "status-409": lambda: status_road(fresh("film7"), fresh("done"), fresh(""), expect=False,
                                          records=1, answer=response(409, b'{"error": "busy"}')),
        "status-unencodable-body": lambda: status_road(fresh("film7"), {1, 2}, fresh(""), expect=False,
                                                       records=1, sends=0),
        "status-lone-surrogate": lambda: status_road(fresh("\udcff"), fresh("done"), fresh(""),
                                                     expect=False, records=1, sends=0),
        "status-refused": lambda: status_road(fresh("film7"), fresh("done"), fresh(""), expect=False,
                                              records=1, raises=refused_connection),
        "status-bad-call": lambda: Road(lambda: m.change_status(fresh("film7")), TypeError, sends=0),
        "status-float-204": lambda: status_road(fresh("film7"), fresh("done"), fresh(""), expect=True,
                                                answer=response(204.0)),
        "status-float-300": lambda: status_road(fresh("film7"), fresh("done"), fresh(""), expect=False,
                                                records=1, answer=response(300.0)),
        "status-unordered": lambda: status_road(fresh("film7"), fresh("done"), fresh(""), expect=False,
                                                records=1, answer=response(fresh("204"))),
        "rank-200": lambda: reader(lambda: m.getRankCdns(cdns), watch={"cdnInformations": cdns}),
        "rank-circular-body": lambda: Road(lambda: m.getRankCdns(circular), False, records=1, sends=0,
                                           watch={"cdnInformations": circular}),
        "rank-500": lambda: Road(lambda: m.getRankCdns(cdns), False, answer=response(500, b"{}"),
                                 watch={"cdnInformations": cdns}),
    }


def _window_roads(settings: Any) -> dict[str, Callable[[], Road]]:
    Window = download_window.Download_window
    loaded = response(200, json.dumps(CONFIGURATION).encode())
    eight, five = clock_time(8), clock_time(17, 30)

    def load(answer=None, expect=True, records=0, **kw) -> Road:
        window = Window()
        watch = {"self": window} if answer is None else {"self": window, "response": answer}
        return Road(window.getScheduleConfigurations, expect, records=records, answer=answer, watch=watch, **kw)

    def check(days, start, finish, expect=ANY_BOOL) -> Road:
        window = Window(days, start, finish)
        return Road(window.checkIfDownloadDayAndTime, expect, sends=0,
                    watch={"self": window, "weekday": days})

    def construct() -> Road:
        days, start = list(ALL_DAYS), fresh("08:00:00")
        return Road(lambda: Window(days, start, start), ANY_INSTANCE, sends=0,
                    watch={"weekday": days, "startTime": start})

    def bad_time(text: str) -> Road:
        return load(response(200, json.dumps({**CONFIGURATION, "start_time": text}).encode()),
                    expect=False, records=1)

    return {
        "construct": construct,
        "construct-defaults": lambda: Road(Window, ANY_INSTANCE, sends=0),
        "construct-bad-call": lambda: Road(lambda: Window(1, 2, 3, 4), TypeError, sends=0),
        "load-200": lambda: load(loaded),
        "load-404": lambda: load(response(404, json.dumps(CONFIGURATION).encode()), expect=False, records=1),
        "load-float-200": lambda: load(response(200.0, json.dumps(CONFIGURATION).encode())),
        "load-undecodable": lambda: load(response(200, b"<html></html>", "text/html"), expect=False, records=1),
        "load-missing-key": lambda: load(response(200, b'{"weekday": []}'), expect=False, records=1),
        "load-bad-time": lambda: bad_time("24:00:00"),
        "load-time-not-text": lambda: bad_time(None),
        "load-refused": lambda: load(expect=False, records=1, raises=refused_connection),
        "load-bad-call": lambda: Road(lambda: Window().getScheduleConfigurations(1), TypeError, sends=0),
        "check-span": lambda: check(list(ALL_DAYS), eight, five),
        "check-overnight": lambda: check(list(ALL_DAYS), five, eight),
        "check-equal-times": lambda: check(list(ALL_DAYS), eight, eight, True),
        "check-no-day": lambda: check([], eight, five, False),
        "check-days-as-text": lambda: check(fresh(",".join(ALL_DAYS)), fresh(""), fresh(""), True),
        "check-no-container": lambda: check(7, eight, five, TypeError),
        "check-unordered": lambda: check(list(ALL_DAYS), eight, fresh(""), TypeError),
    }


INFORMATIONS_ROADS = list(_informations_roads(None))
WINDOW_ROADS = list(_window_roads(None))


def _is_exception(expect: Any) -> bool:
    return isinstance(expect, type) and issubclass(expect, BaseException)


def _run_road(road: Road, stand_in: PreparedRequests) -> None:
    stand_in.answer, stand_in.raises = road.answer, road.raises
    # pytest adds its own handlers at the start of each test phase, so the
    # swap is made here, in the test's body.
    with quiet_logging() as counter:
        _measure_road(road, stand_in, counter)


def _measure_road(road: Road, stand_in: PreparedRequests, counter) -> None:
    if _is_exception(road.expect):
        def once() -> None:
            try:
                road.call()
            except road.expect:
                pass
            else:
                raise AssertionError(f"{road.expect.__name__} expected")
    else:
        def once() -> None:
            road.call()

    # First make sure the road is the one meant.
    sent, logged = stand_in.count, counter.count
    if _is_exception(road.expect):
        with pytest.raises(road.expect):
            road.call()
    else:
        result = road.call()
        if road.expect is ANY_BOOL:
            assert result is True or result is False
        elif road.expect is ANY_INSTANCE:
            assert isinstance(result, download_window.Download_window)
        else:
            assert result == road.expect and type(result) is type(road.expect)
    assert (stand_in.count - sent, counter.count - logged) == (road.sends, road.records)

    assert_no_leak(once, road.watch)
    calls = leakcheck.WARMUP + leakcheck.ROUNDS * leakcheck.CALLS
    assert stand_in.count - sent == road.sends * (calls + 1)
    assert counter.count - logged == road.records * (calls + 1)


@pytest.fixture
def stand_in(monkeypatch) -> PreparedRequests:
    prepared = PreparedRequests()
    monkeypatch.setattr(informations, "requests", prepared)
    monkeypatch.setattr(download_window, "requests", prepared)
    return prepared


@pytest.mark.parametrize("name", INFORMATIONS_ROADS)
def test_informations_road_keeps_nothing(name, known_settings, stand_in):
    _run_road(_informations_roads(known_settings)[name](), stand_in)


@pytest.mark.parametrize("name", WINDOW_ROADS)
def test_download_window_road_keeps_nothing(name, known_settings, stand_in):
    _run_road(_window_roads(known_settings)[name](), stand_in)


# ---------------------------------------------------------------------------
# A failing handler: the warning cannot be made, and the handler's own error
# leaves the function with the caught one as its context.


@pytest.fixture
def without_logging():
    """Both modules without their global `logging`; the namespaces get back
    their order as well as their entries."""
    saved = [(module, list(vars(module).items())) for module in (informations, download_window)]
    for module, _ in saved:
        del vars(module)["logging"]
    yield
    for module, items in saved:
        namespace = vars(module)
        namespace.clear()
        namespace.update(items)


class _BrokenLogging:
    def warning(self, text: str) -> None:
        raise RuntimeError("log sink full")


def _failing_calls() -> dict[str, Callable[[], Any]]:
    window = download_window.Download_window()
    return {
        "reader": informations.getAllSchedules,
        "writer": lambda: informations.change_status("film7", "done"),
        "load": window.getScheduleConfigurations,
    }


@pytest.mark.parametrize("name", list(_failing_calls()))
def test_missing_logging_keeps_nothing(name, without_logging, stand_in):
    stand_in.raises = refused_connection
    call = _failing_calls()[name]
    with pytest.raises(NameError) as caught:
        call()
    assert isinstance(caught.value.__context__, requests.ConnectionError)

    def once() -> None:
        try:
            call()
        except NameError:
            pass

    assert_no_leak(once, {"stand_in": stand_in})


@pytest.mark.parametrize("name", list(_failing_calls()))
def test_raising_logging_keeps_nothing(name, monkeypatch, stand_in):
    broken = _BrokenLogging()
    monkeypatch.setattr(informations, "logging", broken)
    monkeypatch.setattr(download_window, "logging", broken)
    stand_in.raises = refused_connection
    call = _failing_calls()[name]
    with pytest.raises(RuntimeError, match="log sink full") as caught:
        call()
    assert isinstance(caught.value.__context__, requests.ConnectionError)

    def once() -> None:
        try:
            call()
        except RuntimeError:
            pass

    assert_no_leak(once, {"logging": broken, "stand_in": stand_in})


# ---------------------------------------------------------------------------
# The signatures a host's tools read, made afresh at each read.


@pytest.mark.parametrize("target", ["change_status", "Download_window", "bound method"])
def test_reading_a_signature_keeps_nothing(target):
    callable_ = {
        "change_status": informations.change_status,
        "Download_window": download_window.Download_window,
        "bound method": download_window.Download_window().getScheduleConfigurations,
    }[target]
    assert str(inspect.signature(callable_)) in ("(nameVod, status, alertMessage='')",
                                                 "(weekday=None, startTime='', finishTime='')", "()")
    assert_no_leak(lambda: inspect.signature(callable_), {"callable": callable_})


def test_pickling_and_copying_keep_nothing():
    # A method's qualified name is a text of its own (not an interned,
    # immortal one), so a reference kept to it shows in its count.
    f = download_window.Download_window.getScheduleConfigurations
    assert pickle.loads(pickle.dumps(f)) is f

    def once() -> None:
        pickle.loads(pickle.dumps(f))
        copy.deepcopy([f])

    assert_no_leak(once, {"function": f, "qualname": f.__qualname__})
