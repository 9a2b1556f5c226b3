"""What a host's tools read of the functions: `inspect.signature` and
`help()` show each function, method, bound method and the class as a `def`
with the same parameters and defaults shows, and keep up with later
assignments to `__defaults__` and `__annotations__`."""

from __future__ import annotations

import functools
import inspect
import pydoc

import pytest

import download_window
import informations
import support

reference = support.reference()

FUNCTIONS = ["getUserAndPass", "change_status", "getSchedulesQueueNext", "getAllSchedules",
             "getVodInfosFull", "getVodInfosMultimedia", "getRankCdns"]
METHODS = ["__init__", "getScheduleConfigurations", "checkIfDownloadDayAndTime"]


def pairs():
    """(label, native callable, the def-made callable) for every way a host reaches one."""
    native_class, plain_class = download_window.Download_window, reference["Download_window"]
    native_obj, plain_obj = native_class(), plain_class()
    rows = [(name, getattr(informations, name), reference[name]) for name in FUNCTIONS]
    rows.append(("Download_window", native_class, plain_class))
    for name in METHODS:
        rows.append((f"Download_window.{name}", getattr(native_class, name), getattr(plain_class, name)))
        rows.append((f"bound {name}", getattr(native_obj, name), getattr(plain_obj, name)))
    return rows


PAIRS = pairs()


@pytest.mark.parametrize("native, plain", [p[1:] for p in PAIRS], ids=[p[0] for p in PAIRS])
def test_signature_reads_as_a_defs(native, plain):
    got, expected = inspect.signature(native), inspect.signature(plain)
    assert got == expected and str(got) == str(expected)
    assert [p.kind for p in got.parameters.values()] == [p.kind for p in expected.parameters.values()]


def test_the_signatures_as_a_host_reads_them():
    shown = {label: str(inspect.signature(native)) for label, native, _ in PAIRS}
    assert shown["change_status"] == "(nameVod, status, alertMessage='')"
    assert shown["getAllSchedules"] == "()"
    assert shown["Download_window"] == "(weekday=None, startTime='', finishTime='')"
    assert shown["bound getScheduleConfigurations"] == "()"


@pytest.fixture
def change_status():
    """`informations.change_status` and its def twin; both get back their
    defaults, annotations and attributes afterwards."""
    native, plain = informations.change_status, reference["change_status"]
    saved = [(f, f.__defaults__, dict(f.__annotations__), dict(f.__dict__)) for f in (native, plain)]
    yield native, plain
    for f, defaults, annotations, attributes in saved:
        f.__defaults__, f.__annotations__ = defaults, annotations
        f.__dict__.clear()
        f.__dict__.update(attributes)


class Unusual:
    """A default whose repr is no literal."""


ASSIGNMENTS = {
    "defaults None": dict(__defaults__=None),
    "defaults of any object": dict(__defaults__=(Unusual(), ["x"])),
    "defaults for every parameter": dict(__defaults__=(1, 2, 3)),
    # More defaults than parameters: inspect's own slicing of a def decides.
    "more defaults than parameters": dict(__defaults__=(1, 2, 3, 4)),
    "annotations": dict(__annotations__={"status": int, "return": bool, "other": str}),
    "annotations None": dict(__annotations__=None),
}


@pytest.mark.parametrize("assigned", ASSIGNMENTS.values(), ids=ASSIGNMENTS.keys())
def test_signature_follows_assignments(change_status, assigned):
    native, plain = change_status
    for f in change_status:
        for name, value in assigned.items():
            setattr(f, name, value)
    assert inspect.signature(native) == inspect.signature(plain)
    assert str(inspect.signature(native)) == str(inspect.signature(plain))


def test_an_assigned_signature_is_used_and_can_be_taken_back(change_status):
    native, _ = change_status
    chosen = inspect.Signature([inspect.Parameter("vod", inspect.Parameter.POSITIONAL_ONLY)])
    native.__signature__ = chosen
    assert inspect.signature(native) is chosen
    assert native.__dict__ == {"__signature__": chosen}
    del native.__signature__
    assert str(inspect.signature(native)) == "(nameVod, status, alertMessage='')"
    assert native.__dict__ == {}


def test_a_decorated_function_shows_the_wrapped_signature():
    @functools.wraps(informations.getVodInfosFull)
    def wrapper(*args, **kwargs):
        return informations.getVodInfosFull(*args, **kwargs)

    assert str(inspect.signature(wrapper)) == "(nameVod)"


def test_help_shows_the_signatures():
    module = pydoc.render_doc(informations, renderer=pydoc.plaintext)
    for line in ["change_status(nameVod, status, alertMessage='')", "getAllSchedules()",
                 "getUserAndPass(cdnName)", "getVodInfosMultimedia(idMultimidia)"]:
        assert f"    {line}\n" in module
    assert "(...)" not in module
    window = pydoc.render_doc(download_window.Download_window, renderer=pydoc.plaintext)
    for line in ["Download_window(weekday=None, startTime='', finishTime='')",
                 "__init__(self, weekday=None, startTime='', finishTime='')",
                 "checkIfDownloadDayAndTime(self)", "getScheduleConfigurations(self)"]:
        assert f"|  {line}\n" in window
    function = pydoc.render_doc(informations.getRankCdns, renderer=pydoc.plaintext)
    assert function.splitlines()[2:] == ["getRankCdns(cdnInformations)"]
