"""The status tests behind a call's result, all decided by the interpreter's
own comparisons: a reader decodes when `status_code == 200`, a window load
goes on when `status_code == 200`, and `change_status` counts a change made
when `200 <= status_code < 300`."""

from __future__ import annotations

import datetime as dt
import json
from decimal import Decimal
from fractions import Fraction

import pytest

import download_window
import informations
from support import FakeResponse, RecordingRequests, attributes, unchanged, warning

CONFIGURATION = {"weekday": ["Mon."], "start_time": "08:00:00", "finish_time": "17:00:00"}


def outcome(expression):
    """What the interpreter makes of `expression()`: ("value", truth) or ("raises", text)."""
    try:
        return "value", bool(expression())
    except Exception as error:  # noqa: BLE001  (the text is what is compared)
        return "raises", str(error)


@pytest.fixture
def answers(monkeypatch):
    """Installs one recording `requests` in both modules; `answers(status)`
    sets the status of the answer both give."""
    fake = RecordingRequests()
    monkeypatch.setattr(informations, "requests", fake)
    monkeypatch.setattr(download_window, "requests", fake)

    def answer(status):
        fake.response = FakeResponse(status, json.dumps(CONFIGURATION))
        fake.calls.clear()
        return fake
    return answer


def window():
    return download_window.Download_window(["Sun."], dt.time(1), dt.time(2))


STATUSES = [199, 200, 204, 299, 300, 404, 200.0, 204.0, 299.5, 300.0, True,
            Decimal("200"), Decimal("250"), Fraction(599, 2), "200", None, 2**70]


@pytest.mark.parametrize("status", STATUSES, ids=repr)
class TestAgainstTheInterpreter:
    def test_change_status(self, answers, log, status):
        fake = answers(status)
        expected = outcome(lambda: 200 <= status < 300)
        result = informations.change_status("film7", "done")
        url = fake.calls[0].args[1]
        if expected == ("value", True):
            assert (result, log.entries) == (True, [])
        elif expected[0] == "value":
            assert (result, log.entries) == (False, [warning(f"PATCH {url} answered with status {status}")])
        else:
            assert (result, log.entries) == (False, [warning(expected[1])])
        assert len(fake.calls) == 1

    def test_window_load_and_readers_agree(self, answers, log, status):
        answers(status)
        accepted = status == 200
        loading = window()
        before = attributes(loading)
        assert loading.getScheduleConfigurations() is accepted
        assert unchanged(loading, before) is not accepted
        if not accepted:
            [entry] = log.entries
            assert entry[2].startswith("GET ") and entry[2].endswith(f" answered with status {status}")
        log.clear()
        # The readers test the same comparison and decode when it holds.
        assert informations.getAllSchedules() == (CONFIGURATION if accepted else False)
        assert log.entries == []


class Status:
    """A status_code that answers the comparisons it is asked with the values
    it was given, and notes each one; a value that is an exception is raised."""

    def __init__(self, **answers):
        self.answers = answers
        self.asked: list[tuple[str, object]] = []

    def _answer(self, name, other):
        self.asked.append((name, other))
        value = self.answers[name]
        if isinstance(value, BaseException):
            raise value
        return value

    def __ge__(self, other):
        return self._answer("ge", other)

    def __lt__(self, other):
        return self._answer("lt", other)

    def __eq__(self, other):
        return self._answer("eq", other)

    __hash__ = None

    def __str__(self):
        return "S"


class Truthless:
    def __bool__(self):
        raise LookupError("no truth value")


@pytest.mark.parametrize("status, accepted, asked", [
    (Status(ge=True, lt=True), True, [("ge", 200), ("lt", 300)]),
    (Status(ge=1, lt="yes"), True, [("ge", 200), ("lt", 300)]),
    # The chain stops at the first comparison that does not hold.
    (Status(ge=False, lt=True), False, [("ge", 200)]),
    (Status(ge=[], lt=True), False, [("ge", 200)]),
    (Status(ge=True, lt=0), False, [("ge", 200), ("lt", 300)]),
], ids=["both", "truthy", "below", "falsy", "above"])
def test_change_status_asks_the_chain_in_order(answers, log, status, accepted, asked):
    fake = answers(status)
    assert informations.change_status("film7", "done") is accepted
    assert status.asked == asked
    expected = [] if accepted else [warning(f"PATCH {fake.calls[0].args[1]} answered with status S")]
    assert log.entries == expected


@pytest.mark.parametrize("status, message", [
    (Status(ge=LookupError("no order")), "no order"),
    (Status(ge=True, lt=ArithmeticError("no upper bound")), "no upper bound"),
    (Status(ge=Truthless()), "no truth value"),
], ids=["first-raises", "second-raises", "truth-raises"])
def test_change_status_comparison_errors_are_failures(answers, log, status, message):
    answers(status)
    assert informations.change_status("film7", "done") is False
    assert log.entries == [warning(message)]


@pytest.mark.parametrize("status, message", [
    (Status(eq=LookupError("no equality")), "no equality"),
    (Status(eq=Truthless()), "no truth value"),
], ids=["raises", "truth-raises"])
def test_window_load_comparison_errors_are_failures(answers, log, status, message):
    answers(status)
    loading = window()
    before = attributes(loading)
    assert loading.getScheduleConfigurations() is False
    assert log.entries == [warning(message)]
    assert unchanged(loading, before)
    assert status.asked == [("eq", 200)]


@pytest.mark.parametrize("call", [
    lambda: informations.change_status("film7", "done"),
    lambda: window().getScheduleConfigurations(),
], ids=["change_status", "load"])
def test_an_interruption_in_a_comparison_passes_through(answers, log, call):
    answers(Status(ge=KeyboardInterrupt(), eq=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        call()
    assert log.entries == []
