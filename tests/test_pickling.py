"""Pickling and copying, as for a `def`: by reference at every protocol,
with the C pickler and the Python one; refused with the same
PicklingError once the reference is lost; copied as the object itself;
and handed to a spawned process pool."""

import copy
import io
import pickle

import pytest

import download_window
import informations

Window = download_window.Download_window

# Where each function is found by name: its module, or the class.
FUNCTIONS = {
    **{name: (informations, name) for name in (
        "getUserAndPass", "change_status", "getSchedulesQueueNext", "getAllSchedules",
        "getVodInfosFull", "getVodInfosMultimedia", "getRankCdns")},
    **{f"Download_window.{name}": (Window, name) for name in (
        "__init__", "getScheduleConfigurations", "checkIfDownloadDayAndTime")},
}

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def python_dumps(obj, protocol):
    out = io.BytesIO()
    pickle._Pickler(out, protocol).dump(obj)
    return out.getvalue()


PICKLERS = {
    "C": (pickle.dumps, pickle.loads),
    "Python": (python_dumps, pickle._loads),
}


def found(where):
    holder, name = FUNCTIONS[where]
    return holder, name, vars(holder)[name]


def on_a_def_in_its_place(monkeypatch, where, action):
    """What `action` gives for a `def` that stands where the function is
    found, named as it is; the function is back in its place after."""
    holder, name, native = found(where)

    def plain():
        pass

    plain.__module__, plain.__qualname__ = native.__module__, native.__qualname__
    with monkeypatch.context() as m:
        m.setattr(holder, name, plain)
        return action(plain)


@pytest.mark.parametrize("pickler", PICKLERS)
@pytest.mark.parametrize("where", FUNCTIONS)
def test_pickled_by_reference_as_a_def_is(monkeypatch, where, pickler):
    native = found(where)[2]
    dumps, loads = PICKLERS[pickler]

    def pickles(f):
        return [dumps(f, protocol) for protocol in PROTOCOLS]

    # Byte for byte what the `def` gets.
    expected = on_a_def_in_its_place(monkeypatch, where, pickles)
    got = pickles(native)
    assert got == expected
    assert all(loads(data) is native for data in got)


# Changes after which the look-up by name no longer finds the function.
# `other` is the qualified name of another function at the same level.
LOST = {
    "renamed": lambda other: {"__qualname__": "renamed"},
    "named as another": lambda other: {"__qualname__": other},
    "module gone": lambda other: {"__module__": "no_such_module_here"},
    "module without it": lambda other: {"__module__": "json"},
}

# A function of each kind, and another one at the same level.
LOST_PAIRS = {
    "module function": ("change_status", "getAllSchedules"),
    "method": ("Download_window.checkIfDownloadDayAndTime", "Download_window.getScheduleConfigurations"),
}


def refusal(f, changes, dumps):
    for attribute, value in changes.items():
        setattr(f, attribute, value)
    with pytest.raises(pickle.PicklingError) as refused:
        dumps(f, pickle.HIGHEST_PROTOCOL)
    # The message shows the function's repr, which holds its address.
    return str(refused.value).replace(repr(f), "<f>")


@pytest.mark.parametrize("pickler", PICKLERS)
@pytest.mark.parametrize("pair", LOST_PAIRS)
@pytest.mark.parametrize("lost", LOST)
def test_a_lost_reference_is_refused_as_for_a_def(keep, monkeypatch, lost, pair, pickler):
    where, other = LOST_PAIRS[pair]
    changes = LOST[lost](other)
    dumps = PICKLERS[pickler][0]
    expected = on_a_def_in_its_place(monkeypatch, where, lambda f: refusal(f, changes, dumps))
    assert refusal(keep(found(where)[2]), changes, dumps) == expected


@pytest.mark.parametrize("where", FUNCTIONS)
def test_copied_as_itself(where):
    f = found(where)[2]
    table = {"callbacks": [f, (f, "film7")], "host": {"on_status": f}}
    copied = copy.deepcopy(table)
    assert copy.copy(f) is f and copy.deepcopy(f) is f
    assert copied == table and copied["callbacks"] is not table["callbacks"]
    assert copied["callbacks"][0] is f and copied["callbacks"][1][0] is f
    assert copied["host"]["on_status"] is f


@pytest.mark.parametrize("pickler", PICKLERS)
def test_a_bound_method_travels_with_its_window(pickler):
    dumps, loads = PICKLERS[pickler]
    window = Window(["Mon.", "Fri."], "08:00:00", "17:00:00")
    for protocol in PROTOCOLS:
        method = loads(dumps(window.checkIfDownloadDayAndTime, protocol))
        assert method.__func__ is Window.checkIfDownloadDayAndTime
        assert type(method.__self__) is Window and method.__self__ is not window
        assert vars(method.__self__) == vars(window)


def test_a_spawned_process_pool_calls_the_function(fresh):
    # The host's way: workers in fresh interpreters, each pointed at the
    # services by an initializer of the host's own script.
    result = fresh("""
        import concurrent.futures
        import multiprocessing

        import informations
        import kesp.vod.settings as settings

        def point(address, port):
            settings.apiIp, settings.apiPort = address, port

        if __name__ == "__main__":
            import services

            names = ["film7", "série 2/épisode 1", "film9"]
            # Set in this process only: a request sent with it came from here.
            settings.apiHeaders = {"X-Api-Client": "parent"}
            with services.Backend() as backend:
                backend.point(settings)
                backend.info.answer(path="/info/full/*", json=lambda request: request.path)
                with concurrent.futures.ProcessPoolExecutor(
                        2, mp_context=multiprocessing.get_context("spawn"),
                        initializer=point, initargs=(settings.apiIp, settings.apiPort)) as pool:
                    answers = list(pool.map(informations.getVodInfosFull, names))
                senders = {request.header("X-Api-Client") for request in backend.info.received}
            result = {"answers": answers, "senders": senders}
    """, as_file=True)
    assert result == {
        "answers": ["/info/full/film7", "/info/full/s%C3%A9rie%202%2F%C3%A9pisode%201",
                    "/info/full/film9"],
        # The workers' own settings: the stand-in's stock headers.
        "senders": {"kesp-vod"},
    }
