"""The seven function objects: their attributes, how they bind, and the
TypeError of a call that does not fit, compared with a `def`'s own."""

import pytest

import informations
from support import reference

# name: (parameters, defaults), as the host sees them.
SIGNATURES = {
    "getUserAndPass": (["cdnName"], None),
    "change_status": (["nameVod", "status", "alertMessage"], ("",)),
    "getSchedulesQueueNext": ([], None),
    "getAllSchedules": ([], None),
    "getVodInfosFull": (["nameVod"], None),
    "getVodInfosMultimedia": (["idMultimidia"], None),
    "getRankCdns": (["cdnInformations"], None),
}


def reference_def(name):
    """A Python function with the same name and parameters."""
    return reference()[name]


class TestAttributes:
    @pytest.mark.parametrize("name", SIGNATURES)
    def test_function_attributes(self, name):
        f = getattr(informations, name)
        assert (f.__name__, f.__qualname__, f.__module__) == (name, name, "informations")
        assert f.__doc__ is None
        assert f.__defaults__ == SIGNATURES[name][1]
        assert f.__kwdefaults__ is None
        assert f.__annotations__ == {}
        assert f.__dict__ == {}

    def test_defaults_tuple_holds_the_empty_text(self):
        (default,) = informations.change_status.__defaults__
        assert type(default) is str and default == ""

    def test_attribute_dictionary_takes_attributes(self):
        f = informations.getRankCdns
        f.host_note = "ranked nightly"
        try:
            assert f.__dict__ == {"host_note": "ranked nightly"}
            assert f.host_note == "ranked nightly"
        finally:
            del f.host_note
        assert f.__dict__ == {}

    def test_binds_as_a_method_through_an_instance(self):
        class Host:
            credentials = informations.getUserAndPass

        host = Host()
        assert Host.credentials is informations.getUserAndPass
        assert Host.__dict__["credentials"].__get__(None, Host) is informations.getUserAndPass
        bound = host.credentials
        assert bound.__self__ is host and bound.__func__ is informations.getUserAndPass


# (function, positional args, keyword args) of calls that do not fit.
BAD_CALLS = [
    ("getUserAndPass", (), {}),
    ("getUserAndPass", ("cdnA", "cdnB"), {}),
    ("getUserAndPass", (), {"cdn": "cdnA"}),
    ("getUserAndPass", ("cdnA",), {"cdnName": "cdnA"}),
    ("getUserAndPass", (), {1: "not a text key"}),
    ("change_status", (), {}),
    ("change_status", ("film7",), {}),
    ("change_status", (), {"status": "done"}),
    ("change_status", (), {"alertMessage": "x"}),
    ("change_status", ("film7", "done", "", "extra"), {}),
    ("change_status", ("film7", "done"), {"alert_message": ""}),
    ("change_status", ("film7", "done"), {"status": "again"}),
    ("change_status", ("film7",), {"status": "done", "nameVod": "again"}),
    ("change_status", ("film7", "done", "", "extra"), {"bogus": 1}),
    ("change_status", ("film7", "done", "", "extra"), {"nameVod": 1}),
    ("change_status", (1, 2, 3, 4, 5), {"alertMessage": ""}),
    ("getSchedulesQueueNext", (1,), {}),
    ("getSchedulesQueueNext", (), {"timeout": 5}),
    ("getSchedulesQueueNext", (1, 2), {"timeout": 5}),
    ("getAllSchedules", (1,), {}),
    ("getAllSchedules", (), {"headers": {}}),
    ("getVodInfosFull", (), {}),
    ("getVodInfosFull", ("film7", "x"), {}),
    ("getVodInfosFull", (), {"name": "film7"}),
    ("getVodInfosFull", ("film7",), {"nameVod": "film7"}),
    ("getVodInfosMultimedia", (), {}),
    ("getVodInfosMultimedia", (1, 2), {}),
    ("getVodInfosMultimedia", (), {"idMultimedia": 42}),
    ("getVodInfosMultimedia", (42,), {"idMultimidia": 42}),
    ("getRankCdns", (), {}),
    ("getRankCdns", ([], []), {}),
    ("getRankCdns", (), {"cdns": []}),
    ("getRankCdns", ([],), {"cdnInformations": []}),
]


@pytest.mark.parametrize(
    "name, args, kwargs", BAD_CALLS, ids=[f"{n}-{a!r}-{k!r}" for n, a, k in BAD_CALLS]
)
def test_bad_call_is_refused_like_a_def(name, args, kwargs, fake_requests, log):
    with pytest.raises(BaseException) as expected:
        reference_def(name)(*args, **kwargs)
    with pytest.raises(BaseException) as got:
        getattr(informations, name)(*args, **kwargs)
    assert (type(got.value), str(got.value)) == (type(expected.value), str(expected.value))
    assert fake_requests.calls == []
    assert log.entries == []


# The same call by position and by name, in an order other than the list's.
BY_NAME = [
    ("change_status", ("film7", "done"), {"status": "done", "nameVod": "film7"}),
    ("change_status", ("film7", "done", "late"), {"alertMessage": "late", "status": "done", "nameVod": "film7"}),
    ("getVodInfosFull", ("film7",), {"nameVod": "film7"}),
    ("getVodInfosMultimedia", (42,), {"idMultimidia": 42}),
    ("getRankCdns", ([{"name": "cdnA"}],), {"cdnInformations": [{"name": "cdnA"}]}),
]


@pytest.mark.parametrize("name, args, kwargs", BY_NAME)
def test_parameters_by_name_make_the_same_request(name, args, kwargs, fake_requests):
    f = getattr(informations, name)
    f(*args)
    f(**kwargs)
    by_position, by_name = fake_requests.calls
    assert (by_name.args, by_name.keywords, by_name.kwargs) == (
        by_position.args, by_position.keywords, by_position.kwargs)


def test_credentials_by_name(known_settings):
    assert informations.getUserAndPass(cdnName="cdnA") is known_settings.cdnUserAndPass
