"""The modules' function type side by side with a plain `def` of the same
parameters and defaults: writing and deleting its attributes, binding after
its defaults change, keywords that are equal but not the same object, and
what the garbage collector and weak references see of it."""

import builtins
import gc
import json
import sys
import textwrap
import urllib.parse

import pytest

import download_window
import informations
from support import reference


Native = download_window.Download_window

# (native, matching def); the test names the pair by its key.
PAIRS = {
    "change_status": lambda: (informations.change_status, reference()["change_status"]),
    "getSchedulesQueueNext": lambda: (informations.getSchedulesQueueNext,
                                      reference()["getSchedulesQueueNext"]),
    "Download_window.__init__": lambda: (vars(Native)["__init__"],
                                         vars(reference()["Download_window"])["__init__"]),
}

# --------------------------------------------------------------------------
# Attributes: each row is a list of steps, run on both functions in turn

def snapshot(value):
    # A dictionary read back is the live one; later steps may change it.
    return dict(value) if type(value) is dict else value


def assign(name, value):
    def step(f):
        setattr(f, name, value)
        # What reads back, and whether it is the very object assigned.
        back = getattr(f, name)
        return snapshot(back), back is value
    step.__qualname__ = f"{name} = {value!r}"
    return step


def delete(name):
    def step(f):
        delattr(f, name)
    step.__qualname__ = f"del {name}"
    return step


def read(name):
    def step(f):
        return snapshot(getattr(f, name))
    step.__qualname__ = name
    return step


def outcome(f, steps):
    """Per step: ("ok", what it gave) or ("raised", type, message)."""
    results = []
    for step in steps:
        try:
            results.append((step.__qualname__, "ok", step(f)))
        except Exception as e:
            results.append((step.__qualname__, "raised", type(e), str(e)))
    return results


class Note:
    """An attribute value that is none of the types the setters look for."""

    def __repr__(self):
        return "Note()"


NOTE = Note()

ATTRIBUTE_ROWS = {
    # __name__ and __qualname__: texts only, and never deleted.
    "__name__ text": [assign("__name__", "renamed"), read("__qualname__")],
    "__name__ text subclass": [assign("__name__", type("Text", (str,), {})("renamed"))],
    "__name__ non-text": [assign("__name__", b"renamed"), read("__name__")],
    "__name__ None": [assign("__name__", None), read("__name__")],
    "del __name__": [delete("__name__"), read("__name__")],
    "__qualname__ text": [assign("__qualname__", "Host.renamed"), read("__name__")],
    "__qualname__ non-text": [assign("__qualname__", 7), read("__qualname__")],
    "__qualname__ None": [assign("__qualname__", None), read("__qualname__")],
    "del __qualname__": [delete("__qualname__"), read("__qualname__")],
    # __defaults__: a tuple, or None or deletion for none.
    "__defaults__ tuple": [assign("__defaults__", ("x", NOTE))],
    "__defaults__ empty tuple": [assign("__defaults__", ())],
    "__defaults__ None": [assign("__defaults__", None)],
    "__defaults__ non-tuple": [assign("__defaults__", ["x"]), read("__defaults__")],
    "del __defaults__": [delete("__defaults__"), read("__defaults__"), delete("__defaults__")],
    # __kwdefaults__: a dict, or None or deletion for none.
    "__kwdefaults__ dict": [assign("__kwdefaults__", {"x": 1})],
    "__kwdefaults__ None": [assign("__kwdefaults__", {"x": 1}), assign("__kwdefaults__", None)],
    "__kwdefaults__ non-dict": [assign("__kwdefaults__", [("x", 1)]), read("__kwdefaults__")],
    "del __kwdefaults__": [assign("__kwdefaults__", {"x": 1}), delete("__kwdefaults__"),
                           read("__kwdefaults__")],
    # __annotations__: a dict; None or deletion drop it and the next read
    # makes an empty one.
    "__annotations__ dict": [assign("__annotations__", {"return": int})],
    "__annotations__ None": [assign("__annotations__", {"return": int}), assign("__annotations__", None)],
    "__annotations__ non-dict": [assign("__annotations__", NOTE), read("__annotations__")],
    "del __annotations__": [assign("__annotations__", {"return": int}), delete("__annotations__"),
                            read("__annotations__")],
    # __dict__: a dict only, never deleted.
    "__dict__ dict": [assign("__dict__", {"note": NOTE}), read("note")],
    "__dict__ non-dict": [assign("__dict__", [("note", 1)]), read("__dict__")],
    "__dict__ None": [assign("__dict__", None), read("__dict__")],
    "del __dict__": [delete("__dict__"), read("__dict__")],
    # __module__ and __doc__: any object; deletion reads back as None.
    "__module__ any": [assign("__module__", NOTE)],
    "del __module__": [delete("__module__"), read("__module__")],
    "__doc__ any": [assign("__doc__", NOTE)],
    "del __doc__": [delete("__doc__"), read("__doc__")],
    # __type_params__: a tuple, never deleted; () until one is given.
    "__type_params__": [read("__type_params__")],
    "__type_params__ tuple": [assign("__type_params__", (NOTE,)), read("__dict__")],
    "__type_params__ non-tuple": [assign("__type_params__", [NOTE]), read("__type_params__")],
    "__type_params__ None": [assign("__type_params__", None), read("__type_params__")],
    "del __type_params__": [assign("__type_params__", (NOTE,)), delete("__type_params__"),
                            read("__type_params__")],
    # Any other name lives in __dict__; the error names the type 'function'.
    "any attribute": [assign("note", NOTE), read("__dict__"), delete("note"), read("note"),
                      delete("note"), read("__dict__")],
    "absent attribute": [read("absent"), delete("absent")],
}


@pytest.mark.parametrize("pair", PAIRS)
@pytest.mark.parametrize("steps", ATTRIBUTE_ROWS.values(), ids=ATTRIBUTE_ROWS.keys())
def test_attribute_steps_come_out_as_for_a_def(keep, pair, steps):
    native, plain = PAIRS[pair]()
    keep(native)
    assert outcome(native, steps) == outcome(plain, steps)


def test_rebinding_defaults_is_audited_as_for_a_def(fresh):
    # Audit hooks stay for the life of a process, so this one runs apart.
    events = fresh("""
        import sys
        import informations

        def change_status(nameVod, status, alertMessage=""):
            pass

        seen = []
        sys.addaudithook(lambda event, args: seen.append((event, args[1:]))
                         if event.startswith("object.") else None)

        def steps(f):
            del seen[:]
            for name, value in [("__defaults__", ("x",)), ("__defaults__", None), ("__defaults__", 5),
                                ("__kwdefaults__", {"x": 1}), ("__kwdefaults__", None),
                                ("__kwdefaults__", 5), ("__annotations__", {}), ("__name__", "g")]:
                try:
                    setattr(f, name, value)
                except TypeError:
                    pass
            del f.__defaults__
            return list(seen)

        result = {"native": steps(informations.change_status), "def": steps(change_status)}
    """)
    assert events["native"] == events["def"] != []


# --------------------------------------------------------------------------
# Binding after the defaults change

def bound_by_change_status(fake_requests, args, kwargs):
    """What change_status bound, read off the request it made, or how it failed."""
    fake_requests.calls.clear()
    try:
        assert informations.change_status(*args, **kwargs) is True
    except TypeError as e:
        return TypeError, str(e)
    (sent,) = fake_requests.calls
    name = urllib.parse.unquote(sent.args[1].rpartition("/")[2])
    body = json.loads(sent.kwargs["data"])
    return name, body["status"], body["alert_message"]


def bound_by_def(args, kwargs, defaults):
    namespace = {}
    exec("def change_status(nameVod, status, alertMessage=''):\n"
         "    return nameVod, status, alertMessage", namespace)
    f = namespace["change_status"]
    f.__defaults__ = defaults
    try:
        return f(*args, **kwargs)
    except TypeError as e:
        return TypeError, str(e)


DEFAULTS = [None, (), ("late",), ("done", "late"), ("film7", "done", "late"),
            # More defaults than parameters: the interpreter takes the last ones.
            ("w", "x", "y", "z")]
CALLS = [
    ((), {}),
    (("film1",), {}),
    (("film1", "ready"), {}),
    (("film1", "ready", "soon"), {}),
    (("film1", "ready", "soon", "extra"), {}),
    ((), {"status": "ready"}),
    ((), {"alertMessage": "soon", "nameVod": "film1"}),
    (("film1",), {"alertMessage": "soon"}),
]


@pytest.mark.parametrize("defaults", DEFAULTS, ids=repr)
def test_calls_bind_the_changed_defaults_as_a_def_does(keep, fake_requests, defaults):
    keep(informations.change_status).__defaults__ = defaults
    got = [bound_by_change_status(fake_requests, args, kwargs) for args, kwargs in CALLS]
    assert got == [bound_by_def(args, kwargs, defaults) for args, kwargs in CALLS]


def test_without_defaults_all_three_are_missing_until_they_return(keep, fake_requests):
    f = keep(informations.change_status)
    plain = reference()["change_status"]
    original = f.__defaults__
    f.__defaults__ = plain.__defaults__ = None
    with pytest.raises(TypeError) as expected:
        plain()
    with pytest.raises(TypeError) as got:
        f()
    assert str(got.value) == str(expected.value) == (
        "change_status() missing 3 required positional arguments: "
        "'nameVod', 'status', and 'alertMessage'")
    f.__defaults__ = original
    assert bound_by_change_status(fake_requests, ("film7", "done"), {}) == ("film7", "done", "")


# --------------------------------------------------------------------------
# Keywords equal to a parameter's name but not the interned text

def made(*parts):
    """A text built at run time, never the interned one that the compiler
    and the modules use."""
    return "".join(parts)


class Folded(str):
    """A keyword that equals a parameter's name in any case."""

    def __eq__(self, other):
        return isinstance(other, str) and self.casefold() == other.casefold()

    __hash__ = str.__hash__


class Unequal(str):
    """A keyword whose comparison fails."""

    def __eq__(self, other):
        raise LookupError(f"no comparing {str(self)!r}")

    __hash__ = str.__hash__


# The defs give back what they bound.
ECHOES = {
    "getVodInfosFull": "def getVodInfosFull(nameVod): return (nameVod,)",
    "getUserAndPass": "def getUserAndPass(cdnName): return (cdnName,)",
    "getRankCdns": "def getRankCdns(cdnInformations): return (cdnInformations,)",
    "change_status": "def change_status(nameVod, status, alertMessage=''):"
                     " return (nameVod, status, alertMessage)",
}


def echo(name):
    namespace = {}
    exec(ECHOES[name], namespace)
    return namespace[name]


# function, and its keywords (made afresh for each call).
KEYWORD_CALLS = {
    "one keyword": ("getVodInfosFull", lambda: {made("name", "Vod"): "film7"}),
    "all three, out of order": ("change_status", lambda: {
        made("alert", "Message"): "soon", made("sta", "tus"): "ready", made("name", "Vod"): "film1"}),
    "default left": ("change_status", lambda: {made("sta", "tus"): "ready", made("name", "Vod"): "film1"}),
    "folded case": ("change_status", lambda: {Folded("NAMEVOD"): "film1", Folded("Status"): "ready"}),
    "unknown": ("getVodInfosFull", lambda: {made("name", "vod"): "film7"}),
    "unknown besides known ones": ("change_status", lambda: {
        made("name", "Vod"): "film1", made("sta", "tus"): "ready", made("alert", "_message"): ""}),
    "given twice": ("getUserAndPass", lambda: {made("cdn", "Name"): "cdnA", Folded("CDNNAME"): "cdnB"}),
    "comparison fails": ("getRankCdns", lambda: {Unequal("cdnInformations"): []}),
}


def call_outcome(f, kwargs):
    try:
        return "ok", f(**kwargs)
    except Exception as e:
        return type(e), str(e)


@pytest.mark.parametrize("name, keywords", KEYWORD_CALLS.values(), ids=KEYWORD_CALLS.keys())
def test_run_time_keyword_binds_as_for_a_def(known_settings, fake_requests, name, keywords):
    plain = echo(name)
    for keyword in keywords():
        if type(keyword) is str and keyword in plain.__code__.co_varnames:
            assert keyword is not sys.intern(keyword), keyword
    expected = call_outcome(plain, keywords())
    got = call_outcome(getattr(informations, name), keywords())
    if expected[0] != "ok":
        assert got == expected
        assert fake_requests.calls == []
        return
    # The native call ran; what it bound shows in the request it made.
    assert got[0] == "ok", got
    if name == "getUserAndPass":
        assert (got[1], expected[1]) == (known_settings.cdnUserAndPass, ("cdnA",))
        return
    (sent,) = fake_requests.calls
    bound = (urllib.parse.unquote(sent.args[1].rpartition("/")[2]),)
    if name == "change_status":
        body = json.loads(sent.kwargs["data"])
        bound += (body["status"], body["alert_message"])
    assert bound == expected[1]


# --------------------------------------------------------------------------
# Life: what the collector sees, and what dying releases

def test_collector_sees_every_object_the_function_holds(keep):
    f = keep(informations.change_status)
    # Fresh objects of its own for each attribute, so that a match cannot
    # come from anywhere else.
    held = {
        "__name__": made("change_", "status"),
        "__qualname__": made("Host.change_", "status"),
        "__module__": made("inform", "ations"),
        "__doc__": Note(),
        "__defaults__": (Note(),),
        "__kwdefaults__": {"x": Note()},
        "__annotations__": {"return": Note()},
        "__type_params__": (Note(),),
        "__dict__": {"note": Note()},
    }
    for name, value in held.items():
        setattr(f, name, value)
    referents = gc.get_referents(f)
    seen = {name: any(r is value for r in referents) for name, value in held.items()}
    seen["globals"] = any(r is vars(informations) for r in referents)
    seen["builtins"] = any(r is vars(builtins) for r in referents)
    seen["parameters"] = ("nameVod", "status", "alertMessage") in referents
    assert seen == dict.fromkeys(seen, True)


# Run in a fresh interpreter, on a method taken out of the class, so that
# nothing but this code holds it; the same steps on a def in a plain class
# must come out the same.
LIFE_PREAMBLE = """
    import builtins, gc, sys, weakref
    import download_window

    class Plain:
        def getScheduleConfigurations(self):
            pass

    def take(cls):
        f = cls.__dict__["getScheduleConfigurations"]
        del cls.getScheduleConfigurations
        # Only the caller's name and the argument hold it now.
        assert sys.getrefcount(f) == 2, sys.getrefcount(f)
        return f

    class Marker:
        pass

    def parameter_names(f):
        # What holds the names: a def's code; the native function keeps a
        # tuple of them, which only the collector shows.
        if hasattr(f, "__code__"):
            return f.__code__
        (names,) = [r for r in gc.get_referents(f) if r == ("self",)]
        return names

    def life(cls):
        gc.collect()
        gc.disable()
        try:
            return scenario(take(cls))
        finally:
            gc.enable()
"""

LIFE = {
    "weak references are called back": """
        def scenario(f):
            assert sys.getrefcount(f) == 2
            called = []
            plain = weakref.ref(f)
            with_callback = weakref.ref(f, called.append)
            del f
            return {"called back": called == [with_callback], "dead": (plain(), with_callback())}
    """,
    "everything it held is released": """
        def scenario(f):
            # Its namespace, the builtins and its texts, counted; the rest,
            # objects of this run's own, watched by weak reference (the
            # collector is off, so only a real release clears one).
            counted = {"namespace": vars(sys.modules[f.__module__]), "builtins": vars(builtins),
                       "__name__": "".join(["renamed", "_here"]),
                       "__qualname__": "".join(["Host.", "renamed"]),
                       "parameters": parameter_names(f)}
            f.__name__, f.__qualname__ = counted["__name__"], counted["__qualname__"]
            held = {name: Marker() for name in ("__dict__", "__module__", "__doc__", "__defaults__",
                                                "__kwdefaults__", "__annotations__",
                                                "__type_params__")}
            f.note = held["__dict__"]
            f.__module__ = held["__module__"]
            f.__doc__ = held["__doc__"]
            f.__defaults__ = (held["__defaults__"],)
            f.__kwdefaults__ = {"x": held["__kwdefaults__"]}
            f.__annotations__ = {"x": held["__annotations__"]}
            f.__type_params__ = (held["__type_params__"],)
            watched = {name: weakref.ref(value) for name, value in held.items()}
            del held
            alive = all(w() is not None for w in watched.values())
            counts = {name: sys.getrefcount(value) for name, value in counted.items()}
            del f
            return {"alive while held": alive,
                    "released": [name for name, w in watched.items() if w() is None],
                    "let go": {name: counts[name] - sys.getrefcount(value)
                               for name, value in counted.items()}}
    """,
    "a cycle through the defaults is collected": """
        def scenario(f):
            class Holder:
                pass

            holder = Holder()
            holder.f = f
            f.__defaults__ = (holder,)
            kind, name = type(f), f.__qualname__
            function, held = weakref.ref(f), weakref.ref(holder)
            del f, holder
            alive = function() is not None and held() is not None
            found = gc.collect()
            # The collector clears weak references to all it finds before it
            # breaks the cycle, so look for survivors among what it tracks.
            left = [type(o).__name__ for o in gc.get_objects()
                    if type(o) is Holder or type(o) is kind and o.__qualname__ == name]
            return {"alive before": alive, "dead after": (function(), held()), "found": found > 0,
                    "left": left}
    """,
    # A tuple has no way to break a cycle, so here only the function can.
    "a cycle through the function itself is collected": """
        def scenario(f):
            f.__defaults__ = (f,)
            kind, name = type(f), f.__qualname__
            function = weakref.ref(f)
            del f
            alive = function() is not None
            found = gc.collect()
            left = [o for o in gc.get_objects() if type(o) is kind and o.__qualname__ == name]
            return {"alive before": alive, "found": found > 0, "left": len(left)}
    """,
}

LIFE_EXPECTED = {
    "weak references are called back": {"called back": True, "dead": (None, None)},
    "everything it held is released": {
        "alive while held": True,
        "released": ["__dict__", "__module__", "__doc__", "__defaults__", "__kwdefaults__",
                     "__annotations__", "__type_params__"],
        "let go": {"namespace": 1, "builtins": 1, "__name__": 1, "__qualname__": 1, "parameters": 1}},
    "a cycle through the defaults is collected": {"alive before": True, "dead after": (None, None),
                                                  "found": True, "left": []},
    "a cycle through the function itself is collected": {"alive before": True, "found": True,
                                                         "left": 0},
}


@pytest.mark.parametrize("scenario", LIFE)
def test_death_releases_what_the_function_held(fresh, scenario):
    code = "\n".join(textwrap.dedent(part) for part in (LIFE_PREAMBLE, LIFE[scenario], """
        result = {"native": life(download_window.Download_window), "def": life(Plain)}
    """))
    result = fresh(code)
    assert result == {"native": LIFE_EXPECTED[scenario], "def": LIFE_EXPECTED[scenario]}
