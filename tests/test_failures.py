"""The failure convention and the settings look-up, through the readers:
what ends in one warning and False, what passes through, and what each call
reads, in which order, and afresh at every call."""

import builtins
import sys
import types

import pytest
import requests

import informations
import services
from support import FakeResponse, RecordingRequests, warning

READERS = [
    ("getAllSchedules", (), "vod"),
    ("getSchedulesQueueNext", (), "vod"),
    ("getVodInfosFull", ("film7",), "info"),
    ("getVodInfosMultimedia", (42,), "info"),
]
READER_IDS = [r[0] for r in READERS]
ADDRESS = {"vod": ("apiVodIp", "apiVodPort"), "info": ("apiIp", "apiPort")}


def call(name, *args):
    return getattr(informations, name)(*args)


def error_text(thunk):
    try:
        thunk()
    except Exception as e:
        return str(e)
    raise AssertionError("no error")


class NumberFormat:
    def __format__(self, fmt):
        return 10


@pytest.mark.parametrize("name, args, service", READERS, ids=READER_IDS)
class TestBeforeTheRequest:
    @pytest.mark.parametrize("which", [0, 1], ids=["address", "port"])
    def test_missing_setting(self, backend, known_settings, log, name, args, service, which):
        attribute = ADDRESS[service][which]
        delattr(known_settings, attribute)
        assert call(name, *args) is False
        assert log.entries == [warning(error_text(lambda: getattr(known_settings, attribute)))]
        assert backend.received == []

    @pytest.mark.parametrize("which", [0, 1], ids=["address", "port"])
    def test_format_that_gives_a_number(self, known_settings, fake_requests, log, name, args, service, which):
        setattr(known_settings, ADDRESS[service][which], NumberFormat())
        assert call(name, *args) is False
        assert log.entries == [warning(error_text(lambda: format(NumberFormat(), "")))]
        assert fake_requests.calls == []

    def test_address_is_formatted_with_an_empty_format(self, known_settings, fake_requests, name, args, service):
        formats = []

        class Address:
            def __format__(self, fmt):
                formats.append(fmt)
                return "127.0.0.9"

        setattr(known_settings, ADDRESS[service][0], Address())
        call(name, *args)
        assert formats == [""]
        assert fake_requests.calls[0].args[1].startswith("http://127.0.0.9:")


@pytest.mark.parametrize("name, args, service", READERS, ids=READER_IDS)
class TestRequestFailures:
    def test_float_port(self, backend, known_settings, log, fake_requests, monkeypatch, name, args, service):
        address, port = ADDRESS[service]
        setattr(known_settings, port, 81.0)
        call(name, *args)
        url = fake_requests.calls[0].args[1]
        assert url.startswith(f"http://{getattr(known_settings, address)}:81.0/")
        monkeypatch.setattr(informations, "requests", requests)
        assert call(name, *args) is False
        assert log.entries == [warning(error_text(lambda: requests.request("GET", url, timeout=1800)))]
        assert backend.received == []

    def test_unreachable_service(self, known_settings, log, name, args, service):
        port = services.unused_port()
        setattr(known_settings, ADDRESS[service][1], port)
        assert call(name, *args) is False
        (entry,) = log.entries
        level, logger, message, params = entry
        assert (level, logger, params) == ("WARNING", "root", ())
        assert f"port={port}" in message and "Connection refused" in message

    @pytest.mark.parametrize(
        "text", ["100% done", "%s %d %(name)s", "", "line one\nline two"],
        ids=["percent", "formats", "empty", "lines"],
    )
    def test_text_is_logged_unchanged(self, fake_requests, log, name, args, service, text):
        fake_requests.raises = RuntimeError(text)
        assert call(name, *args) is False
        assert log.entries == [warning(text)]
        assert log.records[0].getMessage() == text

    def test_library_errors_are_caught(self, fake_requests, log, name, args, service):
        fake_requests.raises = requests.Timeout("read timed out (1800)")
        assert call(name, *args) is False
        assert log.entries == [warning("read timed out (1800)")]

    @pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, GeneratorExit])
    def test_exceptions_outside_exception_pass_through(self, fake_requests, log, name, args, service, kind):
        fake_requests.raises = raised = kind("stop")
        with pytest.raises(kind) as got:
            call(name, *args)
        assert got.value is raised
        assert log.entries == []

    def test_keyboard_interrupt_while_waiting(self, backend, log, monkeypatch, name, args, service):
        # The interrupt comes from the waiting library call itself.
        def interrupted(*a, **k):
            raise KeyboardInterrupt

        monkeypatch.setattr(informations, "requests", types.SimpleNamespace(request=interrupted))
        with pytest.raises(KeyboardInterrupt):
            call(name, *args)
        assert log.entries == []


class BadText(Exception):
    def __init__(self, str_result):
        super().__init__()
        self.str_result = str_result

    def __str__(self):
        if isinstance(self.str_result, BaseException):
            raise self.str_result
        return self.str_result


@pytest.mark.parametrize("name, args, service", READERS, ids=READER_IDS)
class TestTheHandler:
    def test_caught_exception_is_being_handled_while_logging(self, fake_requests, monkeypatch, log, name, args, service):
        fake_requests.raises = raised = RuntimeError("refused")
        seen = []
        monkeypatch.setattr(
            informations, "logging",
            types.SimpleNamespace(warning=lambda *a, **k: seen.append((a, k, sys.exception()))),
        )
        assert call(name, *args) is False
        assert seen == [(("refused",), {}, raised)]
        assert sys.exception() is None

    def test_host_exception_kept(self, fake_requests, log, name, args, service):
        fake_requests.raises = RuntimeError("refused")
        try:
            raise LookupError("the host's own")
        except LookupError as own:
            assert call(name, *args) is False
            assert sys.exception() is own
        assert log.entries == [warning("refused")]

    def test_missing_logging(self, fake_requests, monkeypatch, name, args, service):
        fake_requests.raises = raised = RuntimeError("refused")
        monkeypatch.delitem(vars(informations), "logging")
        with pytest.raises(NameError) as got:
            call(name, *args)
        assert str(got.value) == "name 'logging' is not defined" and got.value.name == "logging"
        assert got.value.__context__ is raised

    def test_logging_from_builtins(self, fake_requests, monkeypatch, name, args, service):
        fake_requests.raises = RuntimeError("refused")
        seen = []
        monkeypatch.delitem(vars(informations), "logging")
        monkeypatch.setattr(builtins, "logging", types.SimpleNamespace(warning=seen.append), raising=False)
        assert call(name, *args) is False
        assert seen == ["refused"]

    @pytest.mark.parametrize(
        "str_result, error",
        [(ZeroDivisionError("str failed"), ZeroDivisionError), (7, TypeError)],
        ids=["raises", "non-text"],
    )
    def test_text_that_cannot_be_made(self, fake_requests, log, name, args, service, str_result, error):
        fake_requests.raises = raised = BadText(str_result)
        with pytest.raises(error) as got:
            call(name, *args)
        with pytest.raises(error) as reference:
            str(raised)
        assert str(got.value) == str(reference.value)
        assert got.value.__context__ is raised
        assert log.entries == []
        assert sys.exception() is None

    def test_error_inside_warning(self, fake_requests, monkeypatch, name, args, service):
        fake_requests.raises = raised = RuntimeError("refused")
        failure = OSError("log disk full")

        def warn(message):
            raise failure

        monkeypatch.setattr(informations, "logging", types.SimpleNamespace(warning=warn))
        try:
            raise LookupError("the host's own")
        except LookupError as own:
            with pytest.raises(OSError) as got:
                call(name, *args)
            assert sys.exception() is own
        assert got.value is failure and failure.__context__ is raised


@pytest.mark.parametrize("name, args, service", READERS, ids=READER_IDS)
class TestGlobals:
    @pytest.mark.parametrize("missing", ["settings", "requests", "json"])
    def test_missing_global(self, backend, monkeypatch, log, name, args, service, missing):
        monkeypatch.delitem(vars(informations), missing)
        assert call(name, *args) is False
        assert log.entries == [warning(f"name '{missing}' is not defined")]
        # Only a missing json lets the request go out: it is read after the answer.
        assert len(backend.received) == (1 if missing == "json" else 0)

    def test_json_is_not_looked_up_without_200(self, backend, monkeypatch, log, name, args, service):
        monkeypatch.delitem(vars(informations), "json")
        getattr(backend, service).answer(status=404, json={"error": "not found"}, path="/*")
        assert call(name, *args) is False
        assert log.entries == []
        assert len(backend.received) == 1

    def test_requests_from_builtins(self, monkeypatch, name, args, service):
        fake = RecordingRequests()
        monkeypatch.delitem(vars(informations), "requests")
        monkeypatch.setattr(builtins, "requests", fake, raising=False)
        call(name, *args)
        assert [c.args[0] for c in fake.calls] == ["GET"]

    def test_settings_from_builtins(self, backend, monkeypatch, known_settings, name, args, service):
        monkeypatch.delitem(vars(informations), "settings")
        monkeypatch.setattr(builtins, "settings", known_settings, raising=False)
        call(name, *args)
        assert len(getattr(backend, service).received) == 1

    def test_module_global_wins_over_builtins(self, fake_requests, monkeypatch, name, args, service):
        stray = RecordingRequests()
        monkeypatch.setattr(builtins, "requests", stray, raising=False)
        call(name, *args)
        assert (len(fake_requests.calls), stray.calls) == (1, [])


class Reads:
    """A settings object and collaborators that note what is read, in order."""

    def __init__(self, settings):
        self.log = []
        log = self.log
        target = settings

        class Settings:
            def __getattr__(self, attribute):
                log.append(attribute)
                return getattr(target, attribute)

        self.settings = Settings()
        self.response = FakeResponse(200, "[]")
        response = self.response

        class Requests:
            def __getattr__(self, attribute):
                log.append("requests." + attribute)

                def request(*args, **kwargs):
                    log.append("call")
                    return response
                return request

        self.requests = Requests()

        class Json:
            def __getattr__(self, attribute):
                log.append("json." + attribute)
                return lambda text: (log.append("decode"), [])[1]

        self.json = Json()

        class Argument:
            def __format__(self, fmt):
                log.append("format(arg)")
                return "film7"

            def __str__(self):
                log.append("str(arg)")
                return "42"

        self.argument = Argument()


READ_ORDER = {
    "getAllSchedules": ["apiVodIp", "apiVodPort", "requests.request", "call"],
    "getSchedulesQueueNext": ["apiVodIp", "apiVodPort", "requests.request", "call"],
    "getVodInfosFull": ["apiIp", "apiPort", "format(arg)", "requests.request", "apiHeaders", "call"],
    "getVodInfosMultimedia": ["apiIp", "apiPort", "str(arg)", "requests.request", "apiHeaders", "call"],
}


@pytest.mark.parametrize("name", READ_ORDER)
@pytest.mark.parametrize("status", [200, 404])
def test_order_of_reads(monkeypatch, known_settings, name, status):
    reads = Reads(known_settings)
    reads.response._status_code = status
    for global_name in ("settings", "requests", "json"):
        monkeypatch.setattr(informations, global_name, getattr(reads, global_name))
    args = (reads.argument,) if name.startswith("getVod") else ()
    call(name, *args)
    answer = ["json.loads", "decode"] if status == 200 else []
    assert reads.log == READ_ORDER[name] + answer
    assert reads.response.reads == (["status_code", "text"] if status == 200 else ["status_code"])


@pytest.mark.parametrize("name, args, service", READERS, ids=READER_IDS)
class TestSettingsAtEachCall:
    def test_port_changed_between_calls(self, backend, known_settings, name, args, service):
        attribute = ADDRESS[service][1]
        call(name, *args)
        other = backend.peer if service == "vod" else backend.vod
        setattr(known_settings, attribute, other.port)
        call(name, *args)
        assert (len(getattr(backend, service).received), len(other.received)) == (1, 1)

    def test_address_changed_between_calls(self, known_settings, fake_requests, name, args, service):
        call(name, *args)
        setattr(known_settings, ADDRESS[service][0], "localhost")
        call(name, *args)
        first, second = (c.args[1] for c in fake_requests.calls)
        assert first.startswith("http://127.0.0.1:") and second.startswith("http://localhost:")

    def test_requests_replaced_between_calls(self, fake_requests, monkeypatch, name, args, service):
        call(name, *args)
        replacement = RecordingRequests()
        monkeypatch.setattr(informations, "requests", replacement)
        call(name, *args)
        assert (len(fake_requests.calls), len(replacement.calls)) == (1, 1)

    def test_settings_looked_up_for_each_read(self, known_settings, fake_requests, monkeypatch, name, args, service):
        # Formatting the address rebinds the module global; the port must
        # come from the new object.
        address, port = ADDRESS[service]
        elsewhere = types.SimpleNamespace(**{k: getattr(known_settings, k) for k in ADDRESS[service]},
                                          apiHeaders=None)
        setattr(elsewhere, port, 9999)

        class Switching:
            def __format__(self, fmt):
                informations.settings = elsewhere
                return "127.0.0.1"

        monkeypatch.setattr(informations, "settings", informations.settings)
        setattr(known_settings, address, Switching())
        call(name, *args)
        assert fake_requests.calls[0].args[1].startswith("http://127.0.0.1:9999/")


@pytest.mark.parametrize("name", ["getVodInfosFull", "getVodInfosMultimedia"])
def test_headers_changed_between_calls(known_settings, fake_requests, name):
    first, second = {"X-Api-Key": "one"}, {"X-Api-Key": "two"}
    known_settings.apiHeaders = first
    call(name, "film7")
    known_settings.apiHeaders = second
    call(name, "film7")
    assert [c.kwargs["headers"] for c in fake_requests.calls] == [first, second]
    assert fake_requests.calls[1].kwargs["headers"] is second


def test_conversion_comes_after_the_address(known_settings, log):
    # The port is read before the argument is turned into text.
    class Unconvertible:
        def __format__(self, fmt):
            raise RuntimeError("argument conversion")

        __str__ = lambda self: self.__format__("")  # noqa: E731

    del known_settings.apiPort
    message = error_text(lambda: known_settings.apiPort)
    for name in ("getVodInfosFull", "getVodInfosMultimedia"):
        assert call(name, Unconvertible()) is False
    assert log.entries == [warning(message)] * 2
