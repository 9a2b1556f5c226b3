"""The four readers over the wire: the request each sends, the path segment
of the info readers, their headers, and what each answer gives back."""

import json
import sys
import types

import pytest
import requests

import informations
from support import FakeResponse, warning

# name, args, service attribute of the backend, path the request goes to.
READERS = [
    ("getAllSchedules", (), "vod", "/schedules"),
    ("getSchedulesQueueNext", (), "vod", "/schedules/queue"),
    ("getVodInfosFull", ("film7",), "info", "/info/full/film7"),
    ("getVodInfosMultimedia", (42,), "info", "/multimedia/42"),
]
READER_IDS = [r[0] for r in READERS]
INFO_READERS = [
    ("getVodInfosFull", "/info/full/"),
    ("getVodInfosMultimedia", "/multimedia/"),
]


def call(name, *args):
    return getattr(informations, name)(*args)


def decoder_message(text):
    try:
        json.loads(text)
    except ValueError as e:
        return str(e)
    raise AssertionError("the text decodes")


@pytest.mark.parametrize("name, args, service, path", READERS, ids=READER_IDS)
class TestRequest:
    def test_sends_one_get_and_returns_the_answer(self, backend, log, name, args, service, path):
        getattr(backend, service).answer(json={"answered": path}, path=path)
        assert call(name, *args) == {"answered": path}
        (received,) = backend.received
        assert (received.method, received.path, received.body) == ("GET", path, b"")
        assert log.entries == []

    def test_call_passes_method_url_and_keywords(self, known_settings, fake_requests, name, args, service, path):
        call(name, *args)
        (made,) = fake_requests.calls
        port = getattr(known_settings, "apiVodPort" if service == "vod" else "apiPort")
        assert made.args == ("GET", f"http://127.0.0.1:{port}{path}")
        keywords = ["timeout"] if service == "vod" else ["headers", "timeout"]
        assert made.keywords == keywords
        assert type(made.kwargs["timeout"]) is int and made.kwargs["timeout"] == 1800


@pytest.mark.parametrize("name, path", [("getAllSchedules", "/schedules"),
                                        ("getSchedulesQueueNext", "/schedules/queue")])
@pytest.mark.parametrize("port", [81, "81"])
def test_schedule_url_from_text_or_number(known_settings, fake_requests, name, path, port):
    known_settings.apiVodIp, known_settings.apiVodPort = "10.0.0.7", port
    call(name)
    assert fake_requests.calls[0].args[1] == "http://10.0.0.7:81" + path


def test_schedule_readers_send_the_library_defaults_only(backend):
    informations.getAllSchedules()
    requests.get(backend.vod.url + "/schedules")
    sent, reference = backend.vod.received
    assert sent.headers == reference.headers


# Text of the path parameter -> the segment that ends the path.
SEGMENTS = [
    ("a b/ç", "a%20b%2F%C3%A7"),
    ("42", "42"),
    ("a.b_c-d~e", "a.b_c-d~e"),
    ("AZaz09", "AZaz09"),
    ("%20", "%2520"),
    ("?", "%3F"),
    ("#", "%23"),
    ("film?x=1#top", "film%3Fx%3D1%23top"),
    ("", ""),
    ("...", "..."),
    ("a/../b", "a%2F..%2Fb"),
    ("./x", ".%2Fx"),
    ("../", "..%2F"),
    ("!$&'()*+,;=:@[]", "%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%40%5B%5D"),
    ('"<>\\^`{|}', "%22%3C%3E%5C%5E%60%7B%7C%7D"),
    ("\r\nX-Injected: 1", "%0D%0AX-Injected%3A%201"),
    ("\x00\x7f", "%00%7F"),
    ("é", "%C3%A9"),
    ("\U0001f3ac", "%F0%9F%8E%AC"),
]


@pytest.mark.parametrize("name, path", INFO_READERS)
class TestSegment:
    @pytest.mark.parametrize("text, segment", SEGMENTS, ids=[repr(t) for t, _ in SEGMENTS])
    def test_text_is_one_encoded_segment(self, backend, log, name, path, text, segment):
        backend.info.answer(json="found", path=path + segment)
        assert call(name, text) == "found"
        assert [r.path for r in backend.info.received] == [path + segment]
        assert log.entries == []

    def test_lone_surrogate(self, backend, log, name, path):
        text = "film\udc80"
        with pytest.raises(UnicodeEncodeError) as reference:
            text.encode("utf-8")
        assert call(name, text) is False
        assert log.entries == [warning(str(reference.value))]
        assert backend.received == []

    @pytest.mark.parametrize("text", [".", ".."])
    def test_dot_segment_is_refused(self, backend, log, monkeypatch, name, path, text):
        # The HTTP library would resolve "." or ".." against the path and
        # reach another resource; the call refuses instead.
        caught = []

        def warn(message):
            caught.append(sys.exception())
            informations_logging.warning(message)

        informations_logging = informations.logging
        monkeypatch.setattr(informations, "logging", types.SimpleNamespace(warning=warn))
        assert call(name, text) is False
        assert backend.received == []
        (record,) = log.records
        assert (record.levelname, record.name, record.args) == ("WARNING", "root", ())
        assert f"'{text}'" in record.msg or f'"{text}"' in record.msg
        assert type(caught[0]) is ValueError and str(caught[0]) == record.msg

    @pytest.mark.parametrize("value, text", [(42, "42"), (4.0, "4.0"), (True, "True"), (None, "None")])
    def test_other_values_use_their_text(self, backend, name, path, value, text):
        call(name, value)
        assert [r.path for r in backend.info.received] == [path + text]


class Labelled:
    """Formats and converts to different texts, and notes each format asked for."""

    def __init__(self, formatted="by format", stringified="by/str"):
        self.formatted, self.stringified, self.formats = formatted, stringified, []

    def __format__(self, fmt):
        self.formats.append(fmt)
        return self.formatted

    def __str__(self):
        return self.stringified


class TestFormatAgainstStr:
    def test_full_info_sends_the_format_text(self, backend):
        name = Labelled()
        informations.getVodInfosFull(name)
        assert [r.path for r in backend.info.received] == ["/info/full/by%20format"]
        assert name.formats == [""]

    def test_multimedia_sends_the_str_text(self, backend):
        item = Labelled()
        informations.getVodInfosMultimedia(item)
        assert [r.path for r in backend.info.received] == ["/multimedia/by%2Fstr"]
        assert item.formats == []

    @pytest.mark.parametrize(
        "name, bad, convert",
        [
            ("getVodInfosFull", Labelled(formatted=7), lambda v: format(v, "")),
            ("getVodInfosMultimedia", Labelled(stringified=7), str),
        ],
        ids=["format", "str"],
    )
    def test_conversion_that_gives_no_text(self, backend, log, name, bad, convert):
        with pytest.raises(TypeError) as reference:
            convert(bad)
        assert call(name, bad) is False
        assert log.entries == [warning(str(reference.value))]
        assert backend.received == []


@pytest.mark.parametrize("name, path", INFO_READERS)
class TestApiHeaders:
    def test_the_very_object_is_passed(self, known_settings, fake_requests, name, path):
        headers = known_settings.apiHeaders
        before = dict(headers)
        call(name, "film7")
        (made,) = fake_requests.calls
        assert made.kwargs["headers"] is headers
        assert headers == before

    def test_any_value_is_handed_over_unchanged(self, known_settings, fake_requests, name, path):
        known_settings.apiHeaders = odd = object()
        call(name, "film7")
        assert fake_requests.calls[0].kwargs["headers"] is odd

    def test_headers_reach_the_service(self, backend, known_settings, name, path):
        known_settings.apiHeaders = {"X-Api-Key": "k-123", "Accept-Language": "pt-BR"}
        call(name, "film7")
        (received,) = backend.info.received
        assert received.header("X-Api-Key") == "k-123"
        assert received.header("Accept-Language") == "pt-BR"

    def test_missing(self, backend, known_settings, log, name, path):
        del known_settings.apiHeaders
        with pytest.raises(AttributeError) as reference:
            known_settings.apiHeaders
        assert call(name, "film7") is False
        assert log.entries == [warning(str(reference.value))]
        assert backend.received == []

    def test_none_sends_the_library_defaults(self, backend, known_settings, name, path):
        known_settings.apiHeaders = None
        call(name, "film7")
        requests.get(backend.info.url + path + "film7")
        sent, reference = backend.info.received
        assert sent.headers == reference.headers

    def test_value_the_library_refuses(self, backend, known_settings, log, name, path):
        known_settings.apiHeaders = 42
        with pytest.raises(Exception) as reference:
            requests.request("GET", backend.info.url + path + "film7", headers=42, timeout=1800)
        assert call(name, "film7") is False
        assert log.entries == [warning(str(reference.value))]
        assert backend.received == []


# Answer over the wire -> (result, whether a warning is written).
ANSWERS = [
    (dict(json=[]), []),
    (dict(json=None), None),
    (dict(json=False), False),
    (dict(json={"queue": [{"name": "film7"}]}), {"queue": [{"name": "film7"}]}),
    (dict(body=b"\"\\u00e9\""), "é"),
]
REFUSED = [
    dict(status=201, json=[1]),
    dict(status=204),
    dict(status=404, json={"error": "not found"}),
    dict(status=500, body=b"<html>oops</html>", content_type="text/html"),
]
UNDECODABLE = [b"", b"<!DOCTYPE html><html><body>maintenance</body></html>", b"[1,"]


@pytest.mark.parametrize("name, args, service, path", READERS, ids=READER_IDS)
class TestResult:
    @pytest.mark.parametrize("answer, result", ANSWERS, ids=[repr(a) for a, _ in ANSWERS])
    def test_status_200_gives_the_decoded_body(self, backend, log, name, args, service, path, answer, result):
        getattr(backend, service).answer(path=path, **answer)
        got = call(name, *args)
        assert got == result and type(got) is type(result)
        assert log.entries == []

    @pytest.mark.parametrize("answer", REFUSED, ids=[str(a["status"]) for a in REFUSED])
    def test_other_statuses_give_false(self, backend, log, name, args, service, path, answer):
        getattr(backend, service).answer(path=path, **answer)
        assert call(name, *args) is False
        assert log.entries == []
        assert [r.path for r in backend.received] == [path]

    @pytest.mark.parametrize("body", UNDECODABLE, ids=["empty", "html", "cut"])
    def test_undecodable_body(self, backend, log, name, args, service, path, body):
        getattr(backend, service).answer(path=path, body=body, content_type="text/html")
        assert call(name, *args) is False
        assert log.entries == [warning(decoder_message(body.decode()))]


class StatusCompare:
    """A status code with an equality of its own."""

    def __init__(self, equal):
        self.equal = equal

    def __eq__(self, other):
        if isinstance(self.equal, BaseException):
            raise self.equal
        return self.equal

    __hash__ = None


class Truthless:
    def __bool__(self):
        raise LookupError("no truth value")


@pytest.mark.parametrize("name, args, service, path", READERS, ids=READER_IDS)
class TestStatusComparison:
    @pytest.mark.parametrize(
        "status, decoded",
        [(200, True), (200.0, True), (True, False), ("200", False), (None, False),
         (StatusCompare(True), True), (StatusCompare(False), False)],
        ids=["200", "200.0", "True", "'200'", "None", "says-equal", "says-unequal"],
    )
    def test_compared_with_200(self, fake_requests, log, name, args, service, path, status, decoded):
        fake_requests.response = response = FakeResponse(status, '{"a": 1}')
        assert call(name, *args) == ({"a": 1} if decoded else False)
        assert response.reads == (["status_code", "text"] if decoded else ["status_code"])
        assert log.entries == []

    @pytest.mark.parametrize(
        "status, message",
        [(StatusCompare(RuntimeError("compare failed")), "compare failed"),
         (StatusCompare(Truthless()), "no truth value")],
        ids=["raises", "truth-raises"],
    )
    def test_comparison_that_raises(self, fake_requests, log, name, args, service, path, status, message):
        fake_requests.response = FakeResponse(status, "[]")
        assert call(name, *args) is False
        assert log.entries == [warning(message)]

    def test_decoded_value_is_handed_over_as_made(self, fake_requests, monkeypatch, name, args, service, path):
        made = object()
        monkeypatch.setattr(informations, "json", types.SimpleNamespace(loads=lambda text: made))
        assert call(name, *args) is made
