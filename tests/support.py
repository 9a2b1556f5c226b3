"""Helpers the tests import: expected warning entries, the modules'
interfaces written as Python, the recording stand-in for `requests`, and
writing small package trees."""

from __future__ import annotations

import json
import pathlib
import textwrap
from dataclasses import dataclass, field
from typing import Any


def warning(text: str) -> tuple[str, str, str, tuple]:
    """The entry the failure convention makes for an exception whose text is `text`."""
    return ("WARNING", "root", text, ())


# Both modules' functions and class as `def`s and a class statement: what
# the native ones must read as, down to the interpreter's own messages.
REFERENCE = """
def getUserAndPass(cdnName): pass
def change_status(nameVod, status, alertMessage=""): pass
def getSchedulesQueueNext(): pass
def getAllSchedules(): pass
def getVodInfosFull(nameVod): pass
def getVodInfosMultimedia(idMultimidia): pass
def getRankCdns(cdnInformations): pass

class Download_window:
    def __init__(self, weekday=None, startTime="", finishTime=""): pass
    def getScheduleConfigurations(self): pass
    def checkIfDownloadDayAndTime(self): pass
"""


def reference() -> dict[str, Any]:
    """The reference functions and class, made afresh, so that a test may
    change them."""
    namespace: dict[str, Any] = {}
    exec(REFERENCE, namespace)
    return namespace


def attributes(window: Any) -> tuple:
    """A Download_window's three attributes, in the order a load replaces them."""
    return window.weekday, window.start_time, window.finish_time


def unchanged(window: Any, before: tuple) -> bool:
    """Whether each attribute is still the very object it was."""
    return all(now is then for now, then in zip(attributes(window), before))


@dataclass
class Call:
    args: tuple
    keywords: list[str]  # keyword names in the order they were passed
    kwargs: dict  # the very objects passed


class FakeResponse:
    """A response whose reads are noted in `reads`."""

    def __init__(self, status_code: Any = 200, text: Any = "null") -> None:
        self._status_code = status_code
        self._text = text
        self.reads: list[str] = []

    @property
    def status_code(self) -> Any:
        self.reads.append("status_code")
        return self._status_code

    @property
    def text(self) -> Any:
        self.reads.append("text")
        return self._text

    def json(self) -> Any:
        self.reads.append("json()")
        return json.loads(self._text)


@dataclass
class RecordingRequests:
    """Stands in for the module `requests`: `request` records each call and
    returns `response`, or raises `raises` when that is set."""

    response: FakeResponse = field(default_factory=FakeResponse)
    raises: BaseException | None = None
    calls: list[Call] = field(default_factory=list)

    def request(self, *args: Any, **kwargs: Any) -> FakeResponse:
        self.calls.append(Call(args, list(kwargs), kwargs))
        if self.raises is not None:
            raise self.raises
        return self.response



def write_tree(root: pathlib.Path, files: dict[str, str]) -> pathlib.Path:
    """Writes {relative path: text} under `root` and returns `root`."""
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root
