"""Download_window.checkIfDownloadDayAndTime with the clock frozen: the day
test, the daily span (a start after the finish spans midnight), the zone,
and the errors that reach the caller."""

from __future__ import annotations

import datetime as dt

import pytest

import download_window
from support import attributes

Window = download_window.Download_window
NAMES = ["Mon.", "Tues.", "Wed.", "Thurs.", "Fri.", "Sat.", "Sun."]
BR = dt.timezone(dt.timedelta(hours=-3))
MONDAY, TUESDAY, WEDNESDAY = dt.date(2024, 1, 1), dt.date(2024, 1, 2), dt.date(2024, 1, 3)
T = dt.time
US = dt.timedelta(microseconds=1)


def at(day: dt.date, clock_time: dt.time, zone=BR) -> dt.datetime:
    return dt.datetime.combine(day, clock_time, zone)


class Moment(dt.datetime):
    """What the frozen clock hands out: notes when its day and time are taken."""

    log: list

    def weekday(self):
        self.log.append("weekday()")
        return super().weekday()

    def time(self):
        self.log.append("time()")
        return super().time()


class Clock:
    def __init__(self) -> None:
        self.moment: dt.datetime | None = None
        self.zones: list = []
        self.log: list = []

    def set(self, moment: dt.datetime) -> None:
        self.moment = moment


@pytest.fixture
def clock(monkeypatch) -> Clock:
    """Replaces the module's `datetime` with a subclass whose `now(tz)` gives
    the moment set, seen in `tz` (local time, without a zone, for None)."""
    state = Clock()

    class Frozen(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            state.zones.append(tz)
            seen = state.moment.astimezone(tz) if tz is not None else state.moment.astimezone().replace(tzinfo=None)
            moment = Moment(seen.year, seen.month, seen.day, seen.hour, seen.minute, seen.second,
                            seen.microsecond, seen.tzinfo)
            moment.log = state.log
            state.log.append("now")
            return moment

    monkeypatch.setattr(download_window, "datetime", Frozen)
    return state


def check(clock: Clock, obj, moment: dt.datetime):
    clock.set(moment)
    return obj.checkIfDownloadDayAndTime()


# --------------------------------------------------------------------------
# The day-time table

@pytest.mark.parametrize("now, expected", [
    (T(7, 59, 59), False),
    (T(8), False),
    (T(8, 0, 0, 1), True),
    (T(12), True),
    (T(16, 59, 59, 999999), True),
    (T(17), False),
    (T(23), False),
    (T(0), False),
], ids=str)
def test_a_daytime_window_on_a_listed_day(clock, now, expected):
    obj = Window(["Mon.", "Wed."], T(8), T(17))
    assert check(clock, obj, at(MONDAY, now)) is expected
    assert check(clock, obj, at(WEDNESDAY, now)) is expected


class Unordered:
    """A time that refuses every comparison: reading it is harmless, comparing it is not."""

    def __eq__(self, other):
        raise AssertionError("compared")

    __lt__ = __gt__ = __le__ = __ge__ = __ne__ = __eq__
    __hash__ = None


@pytest.mark.parametrize("day", [TUESDAY, dt.date(2024, 1, 7)], ids=["Tuesday", "Sunday"])
def test_an_unlisted_day_is_refused_without_looking_at_the_times(clock, day):
    obj = Window(["Mon.", "Wed."], Unordered(), Unordered())
    assert check(clock, obj, at(day, T(12))) is False


@pytest.mark.parametrize("now", [T(0), T(8, 59, 59), T(9), T(9, 0, 0, 1), T(23, 59, 59, 999999)], ids=str)
def test_equal_start_and_finish_allow_the_whole_day(clock, now):
    obj = Window(["Mon."], T(9), T(9))
    assert check(clock, obj, at(MONDAY, now)) is True
    assert check(clock, obj, at(TUESDAY, now)) is False


@pytest.mark.parametrize("now, expected", [
    (T(23, 30), True),
    (T(3), True),
    (T(0), True),
    (T(5, 59, 59, 999999), True),
    (T(6), False),
    (T(6, 0, 0, 1), False),
    (T(12), False),
    (T(21, 59, 59, 999999), False),
    (T(22), False),
    (T(22, 0, 0, 1), True),
], ids=str)
def test_a_window_across_midnight(clock, now, expected):
    obj = Window(["Mon."], T(22), T(6))
    assert check(clock, obj, at(MONDAY, now)) is expected


def test_a_window_across_midnight_still_tests_the_current_date(clock):
    # Tuesday 03:00 follows Monday night, but the day test is on Tuesday.
    obj = Window(["Mon."], T(22), T(6))
    assert check(clock, obj, at(TUESDAY, T(3))) is False


@pytest.mark.parametrize("index", range(7), ids=NAMES.__getitem__)
def test_day_names_follow_the_weekday_number(clock, index):
    day = MONDAY + dt.timedelta(days=index)
    assert check(clock, Window([NAMES[index]]), at(day, T(12))) is True
    others = NAMES[:index] + NAMES[index + 1:]
    assert check(clock, Window(others), at(day, T(12))) is False
    # All seven days and no times: allowed at every moment.
    assert check(clock, Window(list(NAMES)), at(day, T(0))) is True


@pytest.mark.parametrize("days", [
    ["Monday", "Wednesday"], ["Mon", "Wed"], ["mon.", "wed."], ["Mon. "], [],
], ids=repr)
def test_days_spelled_otherwise_never_pass(clock, days):
    obj = Window(days, T(8), T(17))
    for offset in range(7):
        assert check(clock, obj, at(MONDAY + dt.timedelta(days=offset), T(12))) is False


@pytest.mark.parametrize("days", [
    "Mon.,Wed.", ("Mon.", "Wed."), {"Mon.", "Wed."}, {"Mon.": 1, "Wed.": 2},
], ids=["text", "tuple", "set", "dict"])
def test_the_container_decides_membership(clock, days):
    obj = Window(days, T(8), T(17))
    assert [check(clock, obj, at(d, T(12))) for d in (MONDAY, TUESDAY, WEDNESDAY)] == [True, False, True]


def test_a_never_loaded_object_refuses_every_moment(clock):
    obj = Window()
    for offset in range(7):
        for now in (T(0), T(12), T(23, 59, 59)):
            assert check(clock, obj, at(MONDAY + dt.timedelta(days=offset), now)) is False


# --------------------------------------------------------------------------
# One reading of the clock, attributes read afresh, in order

class Watched(Window):
    """Notes each read of the three attributes in the clock's log."""

    def __getattribute__(self, name):
        if name in ("weekday", "start_time", "finish_time"):
            object.__getattribute__(self, "_log").append(name)
        return object.__getattribute__(self, name)


START_AND_FINISH = ["start_time", "finish_time"]


@pytest.mark.parametrize("start, finish, day, now, expected, after_day_test", [
    (T(8), T(17), TUESDAY, T(12), False, []),
    (T(9), T(9), MONDAY, T(12), True, START_AND_FINISH),
    (T(8), T(17), MONDAY, T(12), True,
     START_AND_FINISH + ["time()"] + START_AND_FINISH + START_AND_FINISH),
    (T(8), T(17), MONDAY, T(7), False, START_AND_FINISH + ["time()"] + START_AND_FINISH + ["start_time"]),
    (T(22), T(6), MONDAY, T(23, 30), True, START_AND_FINISH + ["time()"] + START_AND_FINISH + ["start_time"]),
    (T(22), T(6), MONDAY, T(3), True, START_AND_FINISH + ["time()"] + START_AND_FINISH + START_AND_FINISH),
    (T(22), T(6), MONDAY, T(12), False, START_AND_FINISH + ["time()"] + START_AND_FINISH + START_AND_FINISH),
], ids=["unlisted day", "equal times", "inside", "before the start", "late night", "early morning",
        "midday, across midnight"])
def test_order_of_reads(clock, known_settings, start, finish, day, now, expected, after_day_test):
    obj = Watched(["Mon."], start, finish)
    object.__setattr__(obj, "_log", clock.log)
    assert check(clock, obj, at(day, now)) is expected
    assert clock.log == ["now", "weekday()", "weekday"] + after_day_test
    assert len(clock.zones) == 1 and clock.zones[0] is known_settings.timezoneBR


def test_a_call_changes_nothing(clock):
    days, start, finish = ["Mon."], T(8), T(17)
    obj = Window(days, start, finish)
    for day, now in ((MONDAY, T(12)), (MONDAY, T(20)), (TUESDAY, T(12))):
        check(clock, obj, at(day, now))
        assert list(vars(obj)) == ["weekday", "start_time", "finish_time"]
        assert all(a is b for a, b in zip(attributes(obj), (days, start, finish)))
    assert days == ["Mon."]


# --------------------------------------------------------------------------
# The zone

@pytest.mark.parametrize("days, start, finish, expected", [
    (["Mon."], T(22), T(23), True),
    (["Tues."], T(0), T(23, 59, 59), False),
    (["Mon.", "Tues."], T(1), T(2), False),
], ids=["Monday evening in the zone", "not Tuesday in the zone", "not the UTC time of day"])
def test_day_and_time_are_those_of_the_settings_zone(clock, known_settings, days, start, finish, expected):
    known_settings.timezoneBR = BR
    # 01:30 UTC on a Tuesday is 22:30 on Monday, three hours behind.
    moment = at(TUESDAY, T(1, 30), dt.timezone.utc)
    assert check(clock, Window(days, start, finish), moment) is expected
    assert clock.zones == [BR]


def test_no_zone_means_local_time(clock, known_settings):
    known_settings.timezoneBR = None
    moment = at(WEDNESDAY, T(12), dt.timezone.utc)
    local = moment.astimezone().replace(tzinfo=None)
    obj = Window([NAMES[local.weekday()]], (local - dt.timedelta(seconds=1)).time(),
                 (local + dt.timedelta(seconds=1)).time())
    assert check(clock, obj, moment) is True
    assert clock.zones == [None]


@pytest.mark.parametrize("zone", [None, BR], ids=["local", "settings zone"])
def test_the_real_clock(known_settings, zone):
    known_settings.timezoneBR = zone
    assert Window(list(NAMES)).checkIfDownloadDayAndTime() is True
    assert Window(list(NAMES), T(3), T(3)).checkIfDownloadDayAndTime() is True
    assert Window().checkIfDownloadDayAndTime() is False


# --------------------------------------------------------------------------
# Errors reach the caller unchanged, with no record

def raised(action, *args) -> tuple[type, str, object]:
    try:
        action(*args)
    except Exception as error:  # noqa: BLE001 - the yardstick for any error
        # A NameError or AttributeError also names what was missing.
        return type(error), str(error), getattr(error, "name", None)
    raise AssertionError("nothing raised")


ERRORS = {
    "weekday None": (lambda o, m, s: setattr(o, "weekday", None), lambda s: "Mon." in None),
    "weekday a number": (lambda o, m, s: setattr(o, "weekday", 5), lambda s: "Mon." in 5),
    "no weekday": (lambda o, m, s: delattr(o, "weekday"), lambda s: Window.__new__(Window).weekday),
    "no finish_time": (lambda o, m, s: delattr(o, "finish_time"),
                       lambda s: Window.__new__(Window).finish_time),
    "start loaded, finish still a text": (lambda o, m, s: setattr(o, "finish_time", ""),
                                          lambda s: T(8) < ""),
    "start a text, finish loaded": (lambda o, m, s: setattr(o, "start_time", ""), lambda s: "" < T(17)),
    "times given as texts": (lambda o, m, s: (setattr(o, "start_time", "08:00:00"),
                                              setattr(o, "finish_time", "17:00:00")),
                             lambda s: "08:00:00" < T(12)),
    "start a number": (lambda o, m, s: setattr(o, "start_time", 8), lambda s: 8 < T(17)),
    "no settings global": (lambda o, m, s: m.delattr(download_window, "settings"),
                           lambda s: exec("settings", {})),
    "no datetime global": (lambda o, m, s: m.delattr(download_window, "datetime"),
                           lambda s: exec("datetime", {})),
    "no timezoneBR": (lambda o, m, s: m.delattr(s, "timezoneBR"), lambda s: s.timezoneBR),
}


@pytest.mark.parametrize("spoil, yardstick", ERRORS.values(), ids=ERRORS.keys())
def test_errors_reach_the_caller(clock, log, monkeypatch, known_settings, spoil, yardstick):
    obj = Window(["Mon."], T(8), T(17))
    spoil(obj, monkeypatch, known_settings)
    before = dict(vars(obj))
    expected = raised(yardstick, known_settings)
    clock.set(at(MONDAY, T(12)))
    assert raised(obj.checkIfDownloadDayAndTime) == expected
    assert log.entries == []
    assert vars(obj) == before and all(vars(obj)[k] is v for k, v in before.items())


def test_a_zone_given_as_a_text_is_refused_by_now(log, known_settings):
    known_settings.timezoneBR = "America/Sao_Paulo"
    expected = raised(lambda: dt.datetime.now("America/Sao_Paulo"))
    assert raised(Window(["Mon."]).checkIfDownloadDayAndTime) == expected
    assert log.entries == []


# --------------------------------------------------------------------------
# Loaded from the stand-in VOD API, then checked

@pytest.mark.parametrize("start, finish, now, expected", [
    ("08:00:00", "17:00:00", T(12), True),
    ("08:00:00", "17:00:00", T(17), False),
    ("22:00:00", "06:00:00", T(23, 30), True),
    ("22:00:00", "06:00:00", T(12), False),
], ids=str)
def test_a_loaded_window(clock, backend, start, finish, now, expected):
    backend.vod.answer(path="/schedules/configurations",
                       json={"weekday": ["Mon.", "Wed."], "start_time": start, "finish_time": finish})
    obj = Window()
    # The frozen `datetime` parses as the real one does.
    assert obj.getScheduleConfigurations() is True
    assert type(obj.start_time) is dt.time
    assert check(clock, obj, at(MONDAY, now)) is expected
    assert check(clock, obj, at(TUESDAY, now)) is False
