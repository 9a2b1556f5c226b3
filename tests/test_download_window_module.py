"""download_window at start-up: its namespace, the class Download_window and
its functions, construction, and what failed and circular imports leave."""

from __future__ import annotations

import pathlib
import shutil
import weakref

import pytest

import download_window
from support import reference, write_tree


# The same class written as a class statement: what the native one must
# match, down to the interpreter's own TypeError messages.
Reference = reference()["Download_window"]

Native = download_window.Download_window
METHODS = ("__init__", "getScheduleConfigurations", "checkIfDownloadDayAndTime")


@pytest.fixture(scope="module")
def library() -> pathlib.Path:
    return pathlib.Path(download_window.__file__)


# --------------------------------------------------------------------------
# Namespace, in a fresh interpreter so nothing has touched it yet

def test_namespace_in_a_fresh_interpreter(fresh):
    result = fresh("""
        import builtins, datetime, sys
        import download_window as m
        result = {
            "names": list(vars(m)),
            "datetime is the class": m.datetime is datetime.datetime,
            "settings": m.settings is sys.modules["kesp.vod.settings"],
            "package": m.__package__,
            "doc and cached": (m.__doc__, m.__cached__),
            "builtins": m.__builtins__ is vars(builtins),
            "module of the class": m.Download_window.__module__,
        }
        # Taken out of the module table and imported again, the module is
        # remade from its kept namespace: the same class, no second body.
        first = m.Download_window
        del sys.modules["download_window"]
        import download_window as again
        result["same class after reimport"] = again is not m and again.Download_window is first
    """)
    assert result == {
        "names": ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__builtins__",
                  "__cached__", "requests", "logging", "json", "datetime", "settings",
                  "Download_window", "__file__"],
        "datetime is the class": True,
        "settings": True,
        "package": "",
        "doc and cached": (None, None),
        "builtins": True,
        "module of the class": "download_window",
        "same class after reimport": True,
    }


def test_imported_from_inside_a_package(fresh, tmp_path, library):
    package = write_tree(tmp_path / "host", {"plugins/__init__.py": ""})
    shutil.copy(library, package / "plugins" / library.name)
    result = fresh("""
        import sys
        import plugins.download_window as m
        C = m.Download_window
        result = (m.__name__, m.__package__, sys.modules["plugins.download_window"] is m,
                  C.__module__, [getattr(C, n).__module__ for n in ("__init__",
                  "getScheduleConfigurations", "checkIfDownloadDayAndTime")])
    """, package)
    assert result == ("plugins.download_window", "plugins", True, "plugins.download_window",
                      ["plugins.download_window"] * 3)


# --------------------------------------------------------------------------
# The class and its functions

def test_class_is_what_a_class_statement_makes():
    assert Native.__bases__ == (object,)
    assert type(Native) is type
    assert Native.__doc__ is None
    assert (Native.__name__, Native.__qualname__) == ("Download_window", "Download_window")
    assert Native.__module__ == download_window.__name__
    # __module__ first, then the three functions, then what `type` adds.
    assert list(vars(Native)) == list(vars(Reference))
    assert list(vars(Native))[:4] == ["__module__", *METHODS]


@pytest.mark.parametrize("name", METHODS)
def test_function_attributes_match_a_def(name):
    native, reference = vars(Native)[name], vars(Reference)[name]
    for attribute in ("__name__", "__qualname__", "__doc__", "__defaults__", "__kwdefaults__",
                      "__annotations__"):
        assert getattr(native, attribute) == getattr(reference, attribute), attribute
    assert native.__qualname__ == "Download_window." + name
    assert native.__module__ == "download_window"


def test_defaults_of_init():
    assert Native.__init__.__defaults__ == (None, "", "")
    assert Native.getScheduleConfigurations.__defaults__ is None
    assert Native.checkIfDownloadDayAndTime.__defaults__ is None


@pytest.mark.parametrize("name", METHODS)
def test_functions_bind_through_an_instance(name):
    obj = Native()
    function = vars(Native)[name]
    bound = getattr(obj, name)
    assert (bound.__self__, bound.__func__) == (obj, function)
    assert getattr(Native, name) is function


def test_methods_take_self_by_position_or_by_name():
    obj = Native()
    assert Native.checkIfDownloadDayAndTime(obj) is False
    assert Native.checkIfDownloadDayAndTime(self=obj) is False


def test_instances_take_any_attribute_and_weak_references():
    obj = Native()
    obj.colour = "blue"
    assert obj.colour == "blue"
    assert weakref.ref(obj)() is obj


BAD_CALLS = {
    "class, a fourth positional": lambda C, o: C([], "", "", "x"),
    "class, unknown keyword": lambda C, o: C(days=[]),
    "class, keyword of another case": lambda C, o: C(starttime=""),
    "class, weekday twice": lambda C, o: C([], weekday=[]),
    "init through the class, no self": lambda C, o: C.__init__(),
    "init through the class, keywords only": lambda C, o: C.__init__(weekday=[], startTime=""),
    "init bound, too many": lambda C, o: o.__init__([], "", "", "x"),
    "init bound, self again": lambda C, o: o.__init__(self=o),
    "load bound, an argument": lambda C, o: o.getScheduleConfigurations(1),
    "load bound, a keyword": lambda C, o: o.getScheduleConfigurations(url="x"),
    "load through the class, no self": lambda C, o: C.getScheduleConfigurations(),
    "load through the class, self twice": lambda C, o: C.getScheduleConfigurations(o, self=o),
    "check bound, two arguments": lambda C, o: o.checkIfDownloadDayAndTime(1, 2),
    "check bound, a keyword": lambda C, o: o.checkIfDownloadDayAndTime(now=1),
    "check through the class, no self": lambda C, o: C.checkIfDownloadDayAndTime(),
}


@pytest.mark.parametrize("call", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_bad_calls_are_refused_as_a_def_refuses_them(call, backend):
    with pytest.raises(TypeError) as expected:
        call(Reference, Reference())
    obj = Native(["Mon."], "a", "b")
    before = dict(vars(obj))
    with pytest.raises(TypeError) as raised:
        call(Native, obj)
    assert str(raised.value) == str(expected.value)
    # Refused before the body: nothing set, nothing sent.
    assert vars(obj) == before and all(vars(obj)[k] is before[k] for k in before)
    assert backend.vod.received == []


# --------------------------------------------------------------------------
# Construction

@pytest.mark.parametrize("make", [
    lambda: Native(),
    lambda: Native(None),
    lambda: Native(weekday=None),
    lambda: Native(None, "", ""),
], ids=["no arguments", "None", "None by name", "defaults spelled out"])
def test_defaults(make):
    obj = make()
    assert list(vars(obj)) == ["weekday", "start_time", "finish_time"]
    assert type(obj.weekday) is list and obj.weekday == []
    assert (obj.start_time, obj.finish_time) == ("", "")


def test_each_object_gets_a_list_of_its_own():
    first, second = Native(), Native()
    first.weekday.append("Mon.")
    assert second.weekday == []
    assert Native().weekday == []


def test_arguments_are_kept_as_given():
    days = ["Mon."]
    obj = Native(finishTime="17:00:00", startTime="08:00:00", weekday=days)
    assert obj.weekday is days
    days.append("Wed.")
    assert obj.weekday == ["Mon.", "Wed."]
    # Nothing is parsed: texts stay texts.
    assert (obj.start_time, obj.finish_time) == ("08:00:00", "17:00:00")
    start, finish = object(), object()
    positional = Native(days, start, finish)
    assert (positional.weekday, positional.start_time, positional.finish_time) == (days, start, finish)
    assert positional.start_time is start and positional.finish_time is finish


@pytest.mark.parametrize("value", ["", (), False, 0, {}], ids=repr)
def test_false_values_other_than_none_are_kept(value):
    assert Native(value).weekday is value


def test_init_returns_none_and_sets_through_setattr():
    order = []

    class Watched(Native):
        def __setattr__(self, name, value):
            order.append(name)
            super().__setattr__(name, value)

    obj = Watched()
    assert order == ["weekday", "start_time", "finish_time"]
    assert Native.__init__(obj, ["Sun."]) is None
    assert obj.weekday == ["Sun."]


# --------------------------------------------------------------------------
# Failed and circular imports, each in a fresh interpreter

def test_without_requests_the_import_fails_and_can_be_tried_again(fresh, tmp_path, library):
    # A copy of the module on a path that holds the standard library alone.
    hidden = tmp_path / "alone"
    hidden.mkdir()
    shutil.copy(library, hidden / library.name)
    result = fresh(f"""
        import builtins, sys
        seen = []
        real_import = builtins.__import__
        def recording(name, globals=None, *rest):
            if globals is not None and globals.get("__name__") == "download_window":
                seen.append(name)
            return real_import(name, globals, *rest)
        builtins.__import__ = recording

        full_path = list(sys.path)
        sys.path[:] = [{str(hidden)!r}] + [p for p in sys.path
                       if p.startswith(sys.base_prefix) and "site-packages" not in p]
        sys.modules.pop("requests", None)
        errors = []
        for attempt in range(2):
            try:
                import download_window
            except ModuleNotFoundError as error:
                errors.append((str(error), error.name, "download_window" in sys.modules))
        # Once requests can be found, the next import runs the whole body.
        sys.path[:] = [{str(hidden)!r}] + full_path
        import download_window
        result = (errors, seen, download_window.__file__, hasattr(download_window, "Download_window"))
    """)
    errors, seen, path, complete = result
    assert errors == [("No module named 'requests'", "requests", False)] * 2
    assert seen == ["requests", "requests", "requests", "logging", "json", "datetime",
                    "kesp.vod.settings"]
    assert path == str(hidden / library.name) and complete


@pytest.mark.parametrize("file, location", [
    ("/srv/shadow/datetime.py", "/srv/shadow/datetime.py"),
    (None, "unknown location"),
], ids=["with a file", "without a file"])
def test_a_datetime_module_without_the_name(fresh, file, location):
    result = fresh(f"""
        import builtins, sys, types
        import requests, logging, json  # the real datetime is theirs to load
        shadow = types.ModuleType("datetime")
        if {file!r} is not None:
            shadow.__file__ = {file!r}
        sys.modules["datetime"] = shadow
        namespaces = []
        real_import = builtins.__import__
        def recording(name, globals=None, *rest):
            if globals is not None and globals.get("__name__") == "download_window":
                namespaces.append(globals)
            return real_import(name, globals, *rest)
        builtins.__import__ = recording
        try:
            import download_window
        except ImportError as error:
            left = [k for k in namespaces[0] if not k.startswith("__")]
            result = (type(error).__name__, str(error), error.name, "download_window" in sys.modules, left)
    """)
    assert result == (
        "ImportError",
        f"cannot import name 'datetime' from 'datetime' ({location})",
        "datetime",
        False,
        ["requests", "logging", "json"],
    )


def test_a_circular_import_from_the_settings_module(fresh, tmp_path):
    host = write_tree(tmp_path / "host", {
        "kesp/__init__.py": "",
        "kesp/vod/__init__.py": "",
        "kesp/vod/settings.py": """
            import download_window
            seen = [k for k in vars(download_window) if not k.startswith("__")]
            module_seen = download_window
        """,
    })
    result = fresh("""
        import sys
        import download_window
        s = download_window.settings
        result = (s.seen, s.module_seen is download_window, s is sys.modules["kesp.vod.settings"],
                  hasattr(download_window, "Download_window"))
    """, host)
    assert result == (["requests", "logging", "json", "datetime"], True, True, True)


def test_import_hook_sees_five_calls(fresh):
    result = fresh("""
        import builtins, sys
        calls = []
        real_import = builtins.__import__
        def recording(*args, **kwargs):
            globals = args[1] if len(args) > 1 else kwargs.get("globals")
            if globals is not None and globals.get("__name__") == "download_window":
                calls.append((len(args), kwargs, args[0], args[2], args[3], args[4], globals))
            return real_import(*args, **kwargs)
        builtins.__import__ = recording
        import download_window
        namespace = vars(download_window)
        result = [(n, kw, name, loc, fromlist, level, g is namespace)
                  for n, kw, name, loc, fromlist, level, g in calls]
    """)
    assert result == [
        (5, {}, "requests", None, None, 0, True),
        (5, {}, "logging", None, None, 0, True),
        (5, {}, "json", None, None, 0, True),
        (5, {}, "datetime", None, ("datetime",), 0, True),
        (5, {}, "kesp.vod.settings", None, None, 0, True),
    ]
