"""The writers of `informations`: `change_status` (PATCH a schedule's status),
`getRankCdns` (POST the CDNs to the peer metric service) and
`getUserAndPass` (the CDN credential pair from the settings).

What goes over the wire is checked with the real `requests` against the
loopback stand-ins; the recording `requests` is used only where the exact
call matters (positional arguments, keyword order, the headers object)."""

from __future__ import annotations

import json
import logging
import re
import sys
from dataclasses import dataclass

import pytest
import requests

import informations
import services
from support import FakeResponse, warning

NAN, INF = float("nan"), float("inf")


@dataclass(frozen=True)
class Writer:
    """A function that sends a JSON body, with where it sends it."""

    name: str
    service: str  # attribute of the Backend
    address: str  # settings attributes of the service address
    port: str
    method: str
    path: str

    def send(self, value):
        """Calls the writer with `value` as the one value of its body."""
        if self.name == "change_status":
            return informations.change_status("film7", value)
        return informations.getRankCdns(value)

    def body(self, value):
        """The dictionary the writer encodes for `value`."""
        if self.name == "change_status":
            return {"status": value, "alert_message": ""}
        return {"cdns": value}


CHANGE = Writer("change_status", "vod", "apiVodIp", "apiVodPort", "PATCH", "/schedule/film7")
RANK = Writer("getRankCdns", "peer", "apiPeerVodIp", "apiPeerMetricPort", "POST", "/metric/cdns")
WRITERS = pytest.mark.parametrize("writer", [CHANGE, RANK], ids=lambda w: w.name)

# The same parameters as a `def`, for the interpreter's own call errors.
REFERENCE: dict = {}
exec(
    "def change_status(nameVod, status, alertMessage=''): pass\n"
    "def getRankCdns(cdnInformations): pass\n"
    "def getUserAndPass(cdnName): pass\n",
    REFERENCE,
)


def url_of(backend, writer, path=None):
    service = getattr(backend, writer.service)
    return f"http://{service.host}:{service.port}{writer.path if path is None else path}"


def encoder_error(value) -> str:
    with pytest.raises((TypeError, ValueError)) as caught:
        json.dumps(value)
    return str(caught.value)


def wire(request) -> tuple:
    return (request.method, request.path, request.headers, request.body)


def without_addresses(text: str) -> str:
    return re.sub(r"0x[0-9a-fA-F]+", "0x?", text)


# --------------------------------------------------------------------------
# The request rows, as the recording `requests` sees them

def test_change_status_request_row(backend, fake_requests, log):
    assert informations.change_status("film7", "done") is True

    [call] = fake_requests.calls
    assert call.args == ("PATCH", url_of(backend, CHANGE))
    assert call.keywords == ["headers", "data", "timeout"]
    headers, data, timeout = (call.kwargs[k] for k in call.keywords)
    assert type(headers) is dict and headers == {"Content-Type": "application/json"}
    assert data == '{"status": "done", "alert_message": ""}' and len(data) == 39
    assert type(timeout) is int and timeout == 1800
    assert log.entries == []


def test_get_rank_cdns_request_row(backend, fake_requests, log):
    fake_requests.response = FakeResponse(200, '[{"name": "b"}, {"name": "a"}]')

    assert informations.getRankCdns([1, 2]) == [{"name": "b"}, {"name": "a"}]

    [call] = fake_requests.calls
    assert call.args == ("POST", url_of(backend, RANK))
    assert call.keywords == ["headers", "data", "timeout"]
    headers, data, timeout = (call.kwargs[k] for k in call.keywords)
    assert type(headers) is dict and headers == {"Content-Type": "application/json"}
    assert data == '{"cdns": [1, 2]}' and len(data) == 16
    assert type(timeout) is int and timeout == 1800
    assert log.entries == []


@WRITERS
def test_a_new_headers_dict_per_call(writer, fake_requests):
    writer.send([1])
    first = fake_requests.calls[0].kwargs["headers"]
    # What the HTTP library (or anyone) does to one call's headers stays there.
    first["Content-Type"] = "text/plain"
    first["X-Leak"] = "1"
    writer.send([1])

    second = fake_requests.calls[1].kwargs["headers"]
    assert second is not first
    assert second == {"Content-Type": "application/json"}


@WRITERS
def test_body_dict_is_new_and_holds_the_very_arguments(writer, fake_requests, monkeypatch):
    encoded = []

    class RecordingJson:
        loads = staticmethod(json.loads)

        @staticmethod
        def dumps(*args, **kwargs):
            encoded.append((args, kwargs))
            return json.dumps(*args, **kwargs)

    monkeypatch.setattr(informations, "json", RecordingJson)
    value = [{"latency": 3}]
    writer.send(value)
    writer.send(value)

    (args1, kwargs1), (args2, kwargs2) = encoded
    assert kwargs1 == kwargs2 == {} and len(args1) == len(args2) == 1
    assert type(args1[0]) is dict and args1[0] is not args2[0]
    assert list(args1[0]) == list(writer.body(value))
    body_value = args1[0]["status" if writer is CHANGE else "cdns"]
    assert body_value is value  # neither copied nor converted


def test_change_status_keeps_each_argument_unchanged(fake_requests, monkeypatch):
    encoded = []

    def dumps(body):
        encoded.append(body)
        return json.dumps(body)

    monkeypatch.setattr(informations, "json", type("RecordingJson", (), {"dumps": staticmethod(dumps)}))
    status, alert = ["a"], {"k": 1}
    informations.change_status("film7", status, alert)
    [body] = encoded
    assert list(body) == ["status", "alert_message"]
    assert body["status"] is status and body["alert_message"] is alert


@WRITERS
def test_settings_are_read_at_each_call(writer, fake_requests, known_settings):
    setattr(known_settings, writer.port, 81)
    writer.send(1)
    setattr(known_settings, writer.port, "81")  # a text port serves as well
    writer.send(1)
    setattr(known_settings, writer.address, "localhost")
    setattr(known_settings, writer.port, 82)
    writer.send(1)

    urls = [c.args[1] for c in fake_requests.calls]
    assert urls == [
        f"http://127.0.0.1:81{writer.path}",
        f"http://127.0.0.1:81{writer.path}",
        f"http://localhost:82{writer.path}",
    ]


# --------------------------------------------------------------------------
# Calls: by position or by name, and what the interpreter refuses

@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {"nameVod": "film7", "status": "done"}),
        ((), {"status": "done", "nameVod": "film7"}),
        (("film7",), {"status": "done"}),
        (("film7", "done"), {"alertMessage": ""}),
        ((), {"alertMessage": "", "status": "done", "nameVod": "film7"}),
    ],
)
def test_change_status_by_name_is_the_same_request(args, kwargs, fake_requests):
    informations.change_status("film7", "done")
    assert informations.change_status(*args, **kwargs) is True

    by_position, by_name = fake_requests.calls
    assert by_name.args == by_position.args
    assert by_name.keywords == by_position.keywords
    assert by_name.kwargs == by_position.kwargs


def test_get_rank_cdns_by_name_is_the_same_request(fake_requests):
    informations.getRankCdns([1, 2])
    informations.getRankCdns(cdnInformations=[1, 2])

    by_position, by_name = fake_requests.calls
    assert (by_name.args, by_name.kwargs) == (by_position.args, by_position.kwargs)


BAD_CALLS = [
    ("change_status", (), {}),
    ("change_status", ("film7",), {}),
    ("change_status", (), {"nameVod": "film7", "alertMessage": "x"}),
    ("change_status", ("film7", "done", "", "extra"), {}),
    ("change_status", ("film7", "done"), {"alert_message": "x"}),  # the JSON key, not the parameter
    ("change_status", ("film7", "done"), {"nameVod": "film7"}),
    ("change_status", ("film7", "done", ""), {"alertMessage": ""}),
    ("getRankCdns", (), {}),
    ("getRankCdns", ([1], [2]), {}),
    ("getRankCdns", (), {"cdns": [1]}),
    ("getRankCdns", ([1],), {"cdnInformations": [1]}),
    ("getUserAndPass", (), {}),
    ("getUserAndPass", ("a", "b"), {}),
    ("getUserAndPass", (), {"cdn": "a"}),
    ("getUserAndPass", ("a",), {"cdnName": "a"}),
]


@pytest.mark.parametrize("setting_present", [True, False], ids=["settings", "no-settings"])
@pytest.mark.parametrize("name, args, kwargs", BAD_CALLS)
def test_bad_call_raises_as_a_def_does(name, args, kwargs, setting_present,
                                       fake_requests, log, known_settings):
    if not setting_present:
        del known_settings.cdnUserAndPass
        del known_settings.apiVodIp
        del known_settings.apiPeerVodIp
    with pytest.raises(TypeError) as expected:
        REFERENCE[name](*args, **kwargs)

    with pytest.raises(TypeError) as caught:
        getattr(informations, name)(*args, **kwargs)

    assert type(caught.value) is TypeError
    assert str(caught.value) == str(expected.value)
    assert fake_requests.calls == []
    assert log.entries == []


# --------------------------------------------------------------------------
# Bodies, as the services receive them

@pytest.mark.parametrize(
    "status, alert, body",
    [
        ("done", "", '{"status": "done", "alert_message": ""}'),
        (3, None, '{"status": 3, "alert_message": null}'),
        (True, False, '{"status": true, "alert_message": false}'),
        ("done", "caf\u00e9 \U0001f600", '{"status": "done", "alert_message": "caf\\u00e9 \\ud83d\\ude00"}'),
        ('say "hi"\\\t', "", '{"status": "say \\"hi\\"\\\\\\t", "alert_message": ""}'),
        (NAN, INF, '{"status": NaN, "alert_message": Infinity}'),
        (-INF, [], '{"status": -Infinity, "alert_message": []}'),
        (
            {"z": 1, "a": {"y": [2, {"d": 0, "c": 1}], "b": None}},
            "",
            '{"status": {"z": 1, "a": {"y": [2, {"d": 0, "c": 1}], "b": null}}, "alert_message": ""}',
        ),
    ],
    ids=["done", "null", "booleans", "escapes", "quotes", "nan-inf", "minus-inf", "nested-order"],
)
def test_change_status_body(status, alert, body, backend, log):
    assert informations.change_status("film7", status, alert) is True

    [received] = backend.vod.received
    assert received.body == body.encode("ascii")
    assert log.entries == []


@pytest.mark.parametrize(
    "cdns, body",
    [
        ([1, 2], '{"cdns": [1, 2]}'),
        (None, '{"cdns": null}'),
        ([], '{"cdns": []}'),
        ((1, "a"), '{"cdns": [1, "a"]}'),
        ('[1, 2]', '{"cdns": "[1, 2]"}'),  # a text stays a text, even when it holds JSON
        (["r\u00e9seau"], '{"cdns": ["r\\u00e9seau"]}'),
        ([NAN, INF, -INF], '{"cdns": [NaN, Infinity, -Infinity]}'),
        (
            [{"name": "b", "latency": 9, "zone": {"y": 1, "x": 2}}],
            '{"cdns": [{"name": "b", "latency": 9, "zone": {"y": 1, "x": 2}}]}',
        ),
        ({3: "a", None: "b", True: "c"}, '{"cdns": {"3": "a", "null": "b", "true": "c"}}'),
    ],
    ids=["list", "null", "empty", "tuple", "json-text", "escape", "nan-inf", "nested-order", "keys"],
)
def test_get_rank_cdns_body(cdns, body, backend, log):
    informations.getRankCdns(cdns)

    [received] = backend.peer.received
    assert received.body == body.encode("ascii")
    assert log.entries == []


def self_holding_list():
    items = [1]
    items.append(items)
    return items


def self_holding_dict():
    items = {"a": 1}
    items["me"] = items
    return items


REFUSED = pytest.mark.parametrize(
    "make",
    [
        lambda: {"cdn-a"},
        lambda: b"cdn-a",
        lambda: [1, {2}],
        self_holding_list,
        self_holding_dict,
        lambda: {(1, 2): "pair"},
        lambda: object(),
    ],
    ids=["set", "bytes", "nested-set", "self-list", "self-dict", "tuple-key", "object"],
)


@WRITERS
@REFUSED
def test_value_json_refuses_logs_the_encoder_message_and_sends_nothing(writer, make, fake_requests, log):
    value = make()
    expected = encoder_error(writer.body(value))

    assert writer.send(value) is False

    assert log.entries == [warning(expected)]
    assert fake_requests.calls == []


@REFUSED
def test_refused_alert_message_sends_nothing(make, fake_requests, log):
    value = make()
    expected = encoder_error({"status": "done", "alert_message": value})

    assert informations.change_status("film7", "done", value) is False

    assert log.entries == [warning(expected)]
    assert fake_requests.calls == []


# --------------------------------------------------------------------------
# The order of failures: URL, then body, then `requests.request`

@WRITERS
@pytest.mark.parametrize("missing", ["address", "port"])
def test_missing_address_is_reported_before_an_unencodable_body(writer, missing, known_settings,
                                                                fake_requests, log):
    attr = getattr(writer, missing)
    delattr(known_settings, attr)
    with pytest.raises(AttributeError) as expected:
        getattr(known_settings, attr)

    assert writer.send({"never encoded"}) is False

    assert log.entries == [warning(str(expected.value))]
    assert fake_requests.calls == []


@pytest.mark.parametrize("name", ["\ud800", ".", ".."], ids=["surrogate", "dot", "dotdot"])
def test_bad_vod_name_is_reported_before_an_unencodable_body(name, fake_requests, log):
    assert informations.change_status(name, {"never encoded"}) is False

    [(level, logger, message, args)] = log.entries
    if name == "\ud800":
        with pytest.raises(UnicodeEncodeError) as expected:
            name.encode("utf-8")
        assert message == str(expected.value)
    else:
        assert repr(name) in message and "JSON" not in message
    assert fake_requests.calls == []


@WRITERS
def test_unencodable_body_is_reported_before_the_request_lookup(writer, monkeypatch, log):
    monkeypatch.setattr(informations, "requests", object())
    assert writer.send({"x"}) is False
    assert log.entries == [warning(encoder_error({"x"}))]


@WRITERS
def test_requests_without_request_is_logged(writer, monkeypatch, log):
    stand_in = object()
    monkeypatch.setattr(informations, "requests", stand_in)
    with pytest.raises(AttributeError) as expected:
        stand_in.request  # noqa: B018

    assert writer.send([1]) is False
    assert log.entries == [warning(str(expected.value))]


@WRITERS
@pytest.mark.parametrize(
    "raised, logged",
    [
        (requests.ConnectionError("refused: 100% done"), "refused: 100% done"),
        (requests.Timeout(""), ""),
        (KeyboardInterrupt(), None),
        (SystemExit(3), None),
    ],
    ids=["connection", "empty-text", "interrupt", "exit"],
)
def test_what_the_request_raises(writer, raised, logged, fake_requests, log):
    fake_requests.raises = raised
    if logged is None:
        with pytest.raises(type(raised)) as caught:
            writer.send([1])
        assert caught.value is raised
        assert log.entries == []
    else:
        assert writer.send([1]) is False
        assert log.entries == [warning(logged)]
    assert len(fake_requests.calls) == 1


@WRITERS
def test_unreachable_service_logs_the_http_library_message(writer, backend, known_settings, log):
    port = services.unused_port()
    setattr(known_settings, writer.port, port)
    url = f"http://127.0.0.1:{port}{writer.path}"
    with pytest.raises(requests.ConnectionError) as expected:
        requests.request(writer.method, url, data="{}", timeout=1800)

    assert writer.send([1]) is False

    [(level, logger, message, args)] = log.entries
    assert (level, logger, args) == ("WARNING", "root", ())
    assert without_addresses(message) == without_addresses(str(expected.value))


# --------------------------------------------------------------------------
# The VOD name's segment

SEGMENTS = [
    ("a b/\u00e7", "a%20b%2F%C3%A7"),
    ("trailer \u00e9/2", "trailer%20%C3%A9%2F2"),
    (None, "None"),
    (7, "7"),
    ("", ""),
    ("a.b_c-d~e", "a.b_c-d~e"),
    ("%20", "%2520"),
    ("?x#y", "%3Fx%23y"),
    ("...", "..."),
    (".hidden", ".hidden"),
    (2.5, "2.5"),
]


class Formatted:
    """A name whose `format` text differs from its `str`."""

    def __format__(self, how):
        return "by format" if how == "" else "by format " + how

    def __str__(self):
        return "by str"


@pytest.mark.parametrize("name, segment", SEGMENTS + [(Formatted(), "by%20format")],
                         ids=lambda v: repr(v) if not isinstance(v, Formatted) else "format")
def test_vod_name_segment(name, segment, backend, fake_requests):
    assert informations.change_status(name, "done") is True
    [call] = fake_requests.calls
    assert call.args == ("PATCH", url_of(backend, CHANGE, "/schedule/" + segment))


@pytest.mark.parametrize("name, segment", SEGMENTS[:8], ids=repr)
def test_vod_name_segment_over_the_wire(name, segment, backend, log):
    assert informations.change_status(name, "done") is True

    [received] = backend.vod.received
    assert (received.method, received.path) == ("PATCH", "/schedule/" + segment)
    assert log.entries == []


@pytest.mark.parametrize("name", [".", ".."])
def test_dot_segment_is_refused(name, backend, log):
    assert informations.change_status(name, "done") is False

    [(level, logger, message, args)] = log.entries
    assert (level, logger, args) == ("WARNING", "root", ())
    assert repr(name) in message  # names the refused segment
    assert backend.received == []


@pytest.mark.parametrize("name", [".", ".."])
def test_dot_segment_is_refused_with_a_value_error(name, fake_requests, monkeypatch):
    # While the warning is made, the caught exception is the one being handled.
    seen = []

    def record(message):
        seen.append((message, sys.exception()))

    monkeypatch.setattr(informations, "logging", type("L", (), {"warning": staticmethod(record)}))
    assert informations.change_status(name, "done") is False

    [(message, error)] = seen
    assert isinstance(error, ValueError) and message == str(error)
    assert fake_requests.calls == []


class BadFormat:
    def __format__(self, how):
        return 42


def test_vod_name_whose_format_is_no_text(fake_requests, log):
    with pytest.raises(TypeError) as expected:
        format(BadFormat())

    assert informations.change_status(BadFormat(), "done") is False
    assert log.entries == [warning(str(expected.value))]
    assert fake_requests.calls == []


# --------------------------------------------------------------------------
# Statuses

def status_named(message: str, status: int) -> bool:
    return re.search(rf"(?<![0-9]){status}(?![0-9])", message) is not None


@pytest.mark.parametrize("status", [200, 201, 204, 299])
def test_change_status_success_statuses(status, backend, log):
    backend.vod.answer(status=status, method="PATCH", path="/schedule/film7", body=b"not json")

    assert informations.change_status("film7", "done") is True
    assert log.entries == []
    assert len(backend.vod.received) == 1


@pytest.mark.parametrize("status", [300, 301, 404, 409, 500])
def test_change_status_failure_statuses(status, backend, log):
    backend.vod.answer(status=status, method="PATCH", path="/schedule/film7",
                       json={"error": "refused"})

    assert informations.change_status("film7", "done") is False

    [(level, logger, message, args)] = log.entries
    assert (level, logger, args) == ("WARNING", "root", ())
    assert status_named(message, status), message
    assert len(backend.vod.received) == 1  # sent once, not retried


@pytest.mark.parametrize(
    "status, result", [(100, False), (199, False), (200, True), (299, True), (300, False), (404, False)]
)
def test_change_status_status_edges_and_no_body_read(status, result, fake_requests, log):
    fake_requests.response = FakeResponse(status, "not json")
    assert informations.change_status("film7", "done") is result
    assert len(log.entries) == (0 if result else 1)
    assert "text" not in fake_requests.response.reads
    assert "json()" not in fake_requests.response.reads


@pytest.mark.parametrize("status", [201, 204, 404, 500])
def test_get_rank_cdns_only_200_counts(status, backend, log):
    backend.peer.answer(status=status, method="POST", path="/metric/cdns", body=b"not json")

    assert informations.getRankCdns([1, 2]) is False
    # A decoded body would have ended in the decoder's warning.
    assert log.entries == []


def test_get_rank_cdns_other_status_leaves_the_text_unread(fake_requests, log):
    fake_requests.response = FakeResponse(201, "[1]")
    assert informations.getRankCdns([1]) is False
    assert "text" not in fake_requests.response.reads
    assert log.entries == []


@pytest.mark.parametrize(
    "answer, result",
    [
        ('[{"name": "z"}, {"name": "a"}, {"name": "m"}]', [{"name": "z"}, {"name": "a"}, {"name": "m"}]),
        ('{"b": 1, "a": 2}', {"b": 1, "a": 2}),
        ("false", False),
        ("null", None),
        ('"r\\u00e9seau"', "r\u00e9seau"),
    ],
    ids=["list", "object", "false", "null", "text"],
)
def test_get_rank_cdns_hands_back_the_decoded_answer(answer, result, backend, log):
    backend.peer.answer(method="POST", path="/metric/cdns", body=answer)

    got = informations.getRankCdns([1, 2])

    assert got == result and type(got) is type(result)
    if isinstance(result, dict):
        assert list(got) == list(result)
    assert log.entries == []


def test_get_rank_cdns_stock_ranking(backend):
    cdns = [{"name": "a", "latency": 30}, {"name": "b", "latency": 10}, {"name": "c", "latency": 20}]
    assert informations.getRankCdns(cdns) == [cdns[1], cdns[2], cdns[0]]


@pytest.mark.parametrize(
    "body, content_type",
    [
        (b"", "application/json"),
        (b"<html><body>ranking unavailable</body></html>", "text/html"),
        (b'{"cdns": ', "application/json"),
    ],
    ids=["empty", "html", "truncated"],
)
def test_get_rank_cdns_non_json_answer(body, content_type, backend, log):
    backend.peer.answer(method="POST", path="/metric/cdns", body=body, content_type=content_type)
    with pytest.raises(ValueError) as expected:
        json.loads(body.decode("latin-1"))

    assert informations.getRankCdns([1, 2]) is False
    assert log.entries == [warning(str(expected.value))]


# --------------------------------------------------------------------------
# Over the wire: the same bytes as the plain library call

@pytest.mark.parametrize(
    "call, writer, reference_body",
    [
        (lambda: informations.change_status("a b/\u00e7", "done", "caf\u00e9"), CHANGE,
         '{"status": "done", "alert_message": "caf\\u00e9"}'),
        (lambda: informations.getRankCdns([{"name": "a"}, 2]), RANK, '{"cdns": [{"name": "a"}, 2]}'),
    ],
    ids=["change_status", "getRankCdns"],
)
def test_wire_request_is_what_requests_sends(call, writer, reference_body, backend, log):
    path = "/schedule/a%20b%2F%C3%A7" if writer is CHANGE else writer.path
    service = getattr(backend, writer.service)
    requests.request(writer.method, url_of(backend, writer, path),
                     headers={"Content-Type": "application/json"}, data=reference_body, timeout=1800)
    call()

    reference, sent = service.received
    assert wire(sent) == wire(reference)
    assert sent.method == writer.method and sent.path == path
    assert sent.header("Content-Type") == "application/json"
    assert log.entries == []


# --------------------------------------------------------------------------
# The CDN credential pair

def test_credentials_are_the_settings_object_for_every_name(known_settings, fake_requests, log):
    pair = ("cdn-test-user", "cdn-test-password")
    known_settings.cdnUserAndPass = pair

    for name in ["akamai", "fastly", 7, None, object(), ""]:
        assert informations.getUserAndPass(name) is pair
    assert informations.getUserAndPass(cdnName="akamai") is pair
    assert fake_requests.calls == []
    assert log.entries == []


def test_credentials_replaced_are_used_at_the_next_call(known_settings):
    known_settings.cdnUserAndPass = ("first-user", "first-password")
    informations.getUserAndPass("akamai")
    replaced = ["not", "a", "pair"]  # returned as held: no copy, no test of its form
    known_settings.cdnUserAndPass = replaced
    assert informations.getUserAndPass("akamai") is replaced


def test_credentials_missing_raise_attribute_error(known_settings, fake_requests, caplog):
    caplog.set_level(logging.DEBUG)
    del known_settings.cdnUserAndPass
    with pytest.raises(AttributeError) as expected:
        known_settings.cdnUserAndPass  # noqa: B018

    with pytest.raises(AttributeError) as caught:
        informations.getUserAndPass("akamai")

    assert type(caught.value) is AttributeError
    assert str(caught.value) == str(expected.value)
    assert caplog.records == []
    assert fake_requests.calls == []


def test_credentials_through_the_settings_module_getattr(known_settings):
    del known_settings.cdnUserAndPass
    pair = ("lazy-user", "lazy-password")

    def lazy(name):
        if name == "cdnUserAndPass":
            return pair
        raise AttributeError(name)

    known_settings.__getattr__ = lazy
    assert informations.getUserAndPass("akamai") is pair


def test_credentials_error_of_the_settings_reaches_the_caller(known_settings):
    del known_settings.cdnUserAndPass
    failure = LookupError("vault sealed")

    def refuse(name):
        raise failure

    known_settings.__getattr__ = refuse
    with pytest.raises(LookupError) as caught:
        informations.getUserAndPass("akamai")
    assert caught.value is failure


def test_credentials_never_reach_a_log_record(known_settings, caplog):
    caplog.set_level(logging.DEBUG)
    known_settings.cdnUserAndPass = ("user-xq7", "pass-xq7")
    informations.getUserAndPass("akamai")
    # Failing writers log their errors; none of them may carry the pair.
    known_settings.apiVodPort = services.unused_port()
    informations.change_status("film7", "done")
    informations.getRankCdns({1})
    del known_settings.cdnUserAndPass
    with pytest.raises(AttributeError):
        informations.getUserAndPass("akamai")

    assert [r.name for r in caplog.records if r.name == "root"] == ["root", "root"]
    for record in caplog.records:
        assert "xq7" not in record.getMessage()


def test_credentials_without_settings_global(fresh):
    result = fresh(
        """
        import builtins
        import informations
        del informations.settings

        def reference():
            return settings.cdnUserAndPass

        outcome = []
        for function in (reference, lambda: informations.getUserAndPass("akamai")):
            try:
                function()
            except NameError as error:
                outcome.append((type(error).__name__, str(error), error.name))
        builtins.settings = type("Settings", (), {"cdnUserAndPass": ("b-user", "b-pass")})
        outcome.append(informations.getUserAndPass("akamai"))
        result = outcome
        """
    )
    reference, got, from_builtins = result
    assert got == reference == ("NameError", "name 'settings' is not defined", "settings")
    assert from_builtins == ("b-user", "b-pass")
