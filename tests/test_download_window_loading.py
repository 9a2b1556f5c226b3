"""Download_window.getScheduleConfigurations: loading the window from the
stand-in VOD API, all or nothing."""

from __future__ import annotations

import datetime as dt
import json

import pytest
import requests

import download_window
import services
from support import FakeResponse, RecordingRequests, attributes, unchanged, warning

PATH = "/schedules/configurations"
GOOD = {"weekday": ["Mon.", "Wed."], "start_time": "08:00:00", "finish_time": "17:30:00"}


@pytest.fixture
def vod(backend):
    return backend.vod


@pytest.fixture
def url(vod):
    return vod.url + PATH


@pytest.fixture
def window():
    """An object whose three attributes are distinct objects, so that a
    replacement shows by identity."""
    return download_window.Download_window(["Sun."], dt.time(1, 2, 3), dt.time(4, 5, 6))


@pytest.fixture
def recording(monkeypatch):
    """A RecordingRequests installed as the global `requests` of download_window."""
    fake = RecordingRequests(response=FakeResponse(200, json.dumps(GOOD)))
    monkeypatch.setattr(download_window, "requests", fake)
    return fake


# --------------------------------------------------------------------------
# Success

def test_loads_the_window(vod, window, log):
    vod.answer(path=PATH, json={**GOOD, "extra": 1})
    assert window.getScheduleConfigurations() is True
    assert log.entries == []
    assert window.weekday == ["Mon.", "Wed."] and type(window.weekday) is list
    for value, expected in ((window.start_time, dt.time(8)), (window.finish_time, dt.time(17, 30))):
        assert type(value) is dt.time and value == expected
        assert value.microsecond == 0 and value.tzinfo is None
    assert list(vars(window)) == ["weekday", "start_time", "finish_time"]


@pytest.mark.parametrize("days", ["Mon.,Wed.", None, [], {"Mon.": 1}], ids=repr)
def test_weekday_is_stored_as_delivered(vod, window, log, days):
    vod.answer(path=PATH, json={**GOOD, "weekday": days})
    assert window.getScheduleConfigurations() is True
    assert window.weekday == days and type(window.weekday) is type(days)
    assert log.entries == []


def test_a_one_digit_hour_is_accepted(vod, window):
    vod.answer(path=PATH, json={**GOOD, "start_time": "8:05:00"})
    assert window.getScheduleConfigurations() is True
    assert window.start_time == dt.time(8, 5)


def test_each_load_replaces_the_last(vod, window):
    vod.answer(path=PATH, json=GOOD)
    assert window.getScheduleConfigurations() is True
    vod.answer(path=PATH, json={"weekday": ["Fri."], "start_time": "22:00:00", "finish_time": "06:00:00"})
    assert window.getScheduleConfigurations() is True
    assert attributes(window) == (["Fri."], dt.time(22), dt.time(6))


def test_works_without_the_json_global(vod, window, monkeypatch):
    monkeypatch.delattr(download_window, "json")
    vod.answer(path=PATH, json=GOOD)
    assert window.getScheduleConfigurations() is True


def test_the_decoded_value_itself_is_kept(recording, window):
    days = ["Mon."]

    class Answer(FakeResponse):
        def json(self):
            self.reads.append("json()")
            return {"weekday": days, "start_time": "08:00:00", "finish_time": "09:00:00"}

    recording.response = Answer(200)
    assert window.getScheduleConfigurations() is True
    assert window.weekday is days


# --------------------------------------------------------------------------
# The request

def test_request_on_the_wire(vod, url, window):
    window.getScheduleConfigurations()
    # The library's own request for the method and URL alone is the yardstick.
    requests.request("GET", url, timeout=1800)
    ours, plain = vod.received
    assert (ours.method, ours.path, ours.body) == ("GET", PATH, b"")
    assert ours.headers == plain.headers
    assert ours.header("Content-Type") is None and ours.header("Content-Length") is None


def test_request_call_and_what_is_read_of_the_response(recording, window, known_settings):
    known_settings.apiVodIp, known_settings.apiVodPort = "10.0.0.7", 81
    assert window.getScheduleConfigurations() is True
    [call] = recording.calls
    assert call.args == ("GET", "http://10.0.0.7:81/schedules/configurations")
    assert call.keywords == ["timeout"]
    assert call.kwargs == {"timeout": 1800} and type(call.kwargs["timeout"]) is int
    # The status is tested before the body is decoded; `text` is never read.
    assert recording.response.reads == ["status_code", "json()"]


# --------------------------------------------------------------------------
# Failures: one warning, False, nothing replaced

def strptime_error(value) -> str:
    try:
        dt.datetime.strptime(value, "%H:%M:%S")
    except (TypeError, ValueError) as error:
        return str(error)
    raise AssertionError(f"{value!r} parses")


def without(key):
    return {k: v for k, v in GOOD.items() if k != key}


BAD_ANSWERS = {
    "no weekday": (dict(json=without("weekday")), "'weekday'"),
    "no start_time": (dict(json=without("start_time")), "'start_time'"),
    "no finish_time": (dict(json=without("finish_time")), "'finish_time'"),
    "start without seconds": (dict(json={**GOOD, "start_time": "08:00"}), strptime_error("08:00")),
    "start with a fraction": (dict(json={**GOOD, "start_time": "08:00:00.5"}), strptime_error("08:00:00.5")),
    "start at 24:00:00": (dict(json={**GOOD, "start_time": "24:00:00"}), strptime_error("24:00:00")),
    "start a number": (dict(json={**GOOD, "start_time": 800}), strptime_error(800)),
    "start null": (dict(json={**GOOD, "start_time": None}), strptime_error(None)),
    "finish bad after a good start": (dict(json={**GOOD, "finish_time": "17:30:61"}),
                                      strptime_error("17:30:61")),
    "finish a list": (dict(json={**GOOD, "finish_time": ["17:30:00"]}), strptime_error(["17:30:00"])),
    "missing start named before a bad finish": (dict(json={"weekday": [], "finish_time": "x"}),
                                                "'start_time'"),
    "an array": (dict(json=[GOOD]), "list indices must be integers or slices, not str"),
    "a JSON text": (dict(json="Mon."), "string indices must be integers, not 'str'"),
    "a number": (dict(json=5), "'int' object is not subscriptable"),
}


@pytest.mark.parametrize("answer, message", BAD_ANSWERS.values(), ids=BAD_ANSWERS.keys())
def test_a_bad_configuration_replaces_nothing(vod, window, log, answer, message):
    vod.answer(path=PATH, **answer)
    before = attributes(window)
    assert window.getScheduleConfigurations() is False
    assert log.entries == [warning(message)]
    assert unchanged(window, before)


@pytest.mark.parametrize("body", [
    "<html><body>Service unavailable</body></html>",
    "",
    '{"weekday": ["Mon."]',
], ids=["HTML", "empty", "cut short"])
def test_a_body_that_is_not_json(vod, url, window, log, body):
    vod.answer(path=PATH, body=body, content_type="text/html")
    with pytest.raises(requests.JSONDecodeError) as expected:
        requests.request("GET", url, timeout=1800).json()
    before = attributes(window)
    assert window.getScheduleConfigurations() is False
    assert log.entries == [warning(str(expected.value))]
    assert unchanged(window, before)


@pytest.mark.parametrize("status", [404, 500, 201, 204])
def test_an_answer_other_than_200_is_a_failure_whatever_its_body(vod, url, window, log, status):
    vod.answer(path=PATH, status=status, json=GOOD)
    before = attributes(window)
    assert window.getScheduleConfigurations() is False
    [(level, logger, message, args)] = log.entries
    assert (level, logger, args) == ("WARNING", "root", ())
    assert str(status) in message and url in message
    assert unchanged(window, before)
    assert len(vod.received) == 1


def test_a_refused_connection(window, log, known_settings):
    known_settings.apiVodPort = services.unused_port()
    before = attributes(window)
    assert window.getScheduleConfigurations() is False
    [(level, _, message, _)] = log.entries
    assert level == "WARNING" and str(known_settings.apiVodPort) in message
    assert unchanged(window, before)


@pytest.mark.parametrize("error", [
    requests.exceptions.ReadTimeout("read timed out after 1800 s"),
    requests.exceptions.ConnectTimeout("connect timed out"),
], ids=["read", "connect"])
def test_a_time_out_is_a_failure_of_the_request(recording, window, log, error):
    recording.raises = error
    before = attributes(window)
    assert window.getScheduleConfigurations() is False
    assert log.entries == [warning(str(error))]
    assert unchanged(window, before)


def test_an_interruption_passes_through_with_nothing_replaced(recording, window, log):
    recording.raises = KeyboardInterrupt()
    before = attributes(window)
    with pytest.raises(KeyboardInterrupt):
        window.getScheduleConfigurations()
    assert log.entries == []
    assert unchanged(window, before)


@pytest.mark.parametrize("remove, message", [
    (lambda m, s: m.delattr(download_window, "datetime"), "name 'datetime' is not defined"),
    (lambda m, s: m.delattr(download_window, "requests"), "name 'requests' is not defined"),
    (lambda m, s: m.delattr(download_window, "settings"), "name 'settings' is not defined"),
    (lambda m, s: m.delattr(s, "apiVodPort"),
     "module 'kesp.vod.settings' has no attribute 'apiVodPort'"),
], ids=["datetime", "requests", "settings", "apiVodPort"])
def test_a_missing_global_or_setting(vod, window, log, monkeypatch, known_settings, remove, message):
    vod.answer(path=PATH, json=GOOD)
    remove(monkeypatch, known_settings)
    before = attributes(window)
    assert window.getScheduleConfigurations() is False
    assert log.entries == [warning(message)]
    assert unchanged(window, before)


def test_a_failure_after_a_good_load_keeps_the_loaded_window(vod, window, log):
    vod.answer(path=PATH, json=GOOD)
    assert window.getScheduleConfigurations() is True
    loaded = attributes(window)
    vod.answer(path=PATH, json={"weekday": ["Sat."], "start_time": "10:00:00"})
    assert window.getScheduleConfigurations() is False
    assert unchanged(window, loaded)
    assert log.entries == [warning("'finish_time'")]


class ReadOnlyDays(download_window.Download_window):
    @property
    def weekday(self):
        return ["Mon."]


def test_an_object_that_refuses_an_attribute(vod, log):
    with pytest.raises(AttributeError) as refused:
        ReadOnlyDays()
    # The object the constructor could not finish still loads: the refusal is
    # the load's one warning, and nothing else is replaced.
    obj = ReadOnlyDays.__new__(ReadOnlyDays)
    obj.start_time, obj.finish_time = before = (dt.time(1), dt.time(2))
    vod.answer(path=PATH, json=GOOD)
    assert obj.getScheduleConfigurations() is False
    assert log.entries == [warning(str(refused.value))]
    assert (obj.start_time, obj.finish_time) == before and obj.weekday == ["Mon."]
    assert len(vod.received) == 1
