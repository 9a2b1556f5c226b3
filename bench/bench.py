"""Times `informations` and `download_window` against the plain Python module
a host would otherwise ship (bench/baseline.py), and prints Markdown tables.

1. Per call: both sides call one in-process stand-in for `requests`, which
   hands back real `requests.Response` objects prepared up front, so that
   only the modules' own work differs. Before any timing, each case is run
   on both sides and must give the same result and send the same request.
   The two sides are then timed in alternation, best of several rounds; the
   baseline is also timed a second time, to show the spread of a side
   against itself.
2. End to end: calls per second against loopback stand-in services that run
   in a child process, with the real `requests`, timed the same way (the
   baseline twice), in the same run.

Each table gives the ratio of the two sides' times per call (below 1: the
native side is faster) and beside it the baseline's time against its own,
which shows how much of a ratio is noise.

usage: python bench/bench.py [--rounds N] [--round-ms MS] [--e2e-calls N] [--e2e-rounds N] [--no-e2e]
"""

from __future__ import annotations

import argparse
import io
import itertools
import json
import math
import os
import pathlib
import platform
import subprocess
import sys
import time
import types
from dataclasses import dataclass
from datetime import time as clock_time
from typing import Any, Callable

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "standins"))

import requests  # noqa: E402

import baseline  # noqa: E402
import download_window  # noqa: E402
import informations  # noqa: E402
import kesp.vod.settings as settings  # noqa: E402

ALL_DAYS = ["Mon.", "Tues.", "Wed.", "Thurs.", "Fri.", "Sat.", "Sun."]

# A VOD name of 1 KiB in UTF-8 with what real names hold: spaces, accents,
# slashes, punctuation.
LONG_NAME = ("Série 7/2 – ação e reação (HD) ? #" * 40).encode()[:1024].decode("utf-8", "ignore")


def response(status: int, body: bytes = b"") -> requests.Response:
    """A real response, read through once so that later reads come from memory."""
    made = requests.Response()
    made.status_code = status
    made.headers["Content-Type"] = "application/json"
    made.encoding = "utf-8"
    made.raw = io.BytesIO(body)
    made.url = "http://127.0.0.1/"
    made.content  # noqa: B018
    return made


class StandIn(types.ModuleType):
    """The `requests` of both sides, a module as the real one is: its
    function `request` gives the prepared answer and, while `seen` is a
    list, notes each call."""

    def __init__(self) -> None:
        super().__init__("requests")
        self.answer: Any = None
        self.seen: list | None = None
        state = self

        def request(method: str, url: str, **kwargs: Any) -> Any:
            if state.seen is not None:
                state.seen.append((method, url, kwargs))
            return state.answer

        self.request = request


@dataclass
class Case:
    label: str
    group: str  # for the notes under the table
    make: Callable[[Any, Any], tuple[Callable, tuple]]  # (informations-like, window-like) -> (f, args)
    answer: Any = None


def cases() -> list[Case]:
    item = json.dumps({"name": "film7", "status": "queued", "alert_message": ""}).encode()
    schedules = json.dumps([{"name": f"film{i}", "status": "queued", "alert_message": ""} for i in range(5)]).encode()
    info = json.dumps({"name": "film7", "title": "Title of film7", "duration": 5400, "multimedia": [42]}).encode()
    ranking = json.dumps([{"name": "b", "latency": 10}, {"name": "a", "latency": 30}]).encode()
    configuration = json.dumps({"weekday": ALL_DAYS[:5], "start_time": "08:00:00", "finish_time": "22:00:00"}).encode()
    cdns = [{"name": "a", "latency": 30}, {"name": "b", "latency": 10}]

    def window(w: Any) -> Any:
        return w.Download_window()

    def checked(w: Any) -> Any:
        return w.Download_window(list(ALL_DAYS), clock_time(0, 0, 1), clock_time(23, 59, 59))

    return [
        Case("getUserAndPass", "credential read", lambda m, w: (m.getUserAndPass, ("cdn-a",))),
        Case("getSchedulesQueueNext", "reader", lambda m, w: (m.getSchedulesQueueNext, ()), response(200, item)),
        Case("getAllSchedules", "reader", lambda m, w: (m.getAllSchedules, ()), response(200, schedules)),
        Case("getVodInfosFull, short name", "short path parameter",
             lambda m, w: (m.getVodInfosFull, ("film7",)), response(200, info)),
        Case("getVodInfosFull, 1 KiB name", "1 KiB path parameter",
             lambda m, w: (m.getVodInfosFull, (LONG_NAME,)), response(200, info)),
        Case("getVodInfosMultimedia, id 42", "short path parameter",
             lambda m, w: (m.getVodInfosMultimedia, (42,)), response(200, info)),
        Case("getVodInfosMultimedia, 1 KiB id", "1 KiB path parameter",
             lambda m, w: (m.getVodInfosMultimedia, (LONG_NAME,)), response(200, info)),
        Case("change_status, short name", "JSON body",
             lambda m, w: (m.change_status, ("film7", "done", "")), response(204)),
        Case("change_status, 1 KiB name", "1 KiB path parameter",
             lambda m, w: (m.change_status, (LONG_NAME, "done", "")), response(204)),
        Case("getRankCdns", "JSON body", lambda m, w: (m.getRankCdns, (cdns,)), response(200, ranking)),
        Case("getScheduleConfigurations (load)", "window",
             lambda m, w: (window(w).getScheduleConfigurations, ()), response(200, configuration)),
        Case("checkIfDownloadDayAndTime (check)", "window",
             lambda m, w: (checked(w).checkIfDownloadDayAndTime, ())),
    ]


NATIVE = (informations, download_window)
PLAIN = (baseline, baseline)


def install(stand_in: Any) -> None:
    for module in (informations, download_window, baseline):
        module.requests = stand_in


def observe(sides: tuple, case: Case, stand_in: StandIn) -> tuple:
    """What one call gives: its result, the request it sent, and for the
    window its attributes."""
    stand_in.answer, stand_in.seen = case.answer, []
    f, args = case.make(*sides)
    result = f(*args)
    owner = getattr(f, "__self__", None)
    state = (owner.weekday, owner.start_time, owner.finish_time) if owner is not None else None
    seen, stand_in.seen = stand_in.seen, None
    return type(result), result, seen, state


def check_same(stand_in: StandIn) -> None:
    for case in cases():
        native, plain = observe(NATIVE, case, stand_in), observe(PLAIN, case, stand_in)
        if native != plain:
            sys.exit(f"bench: {case.label}: the two sides differ\n  native:   {native!r}\n  baseline: {plain!r}")


def clock(f: Callable, args: tuple, n: int) -> float:
    """Nanoseconds per call over n calls."""
    loop = itertools.repeat(None, n)
    start = time.perf_counter_ns()
    for _ in loop:
        f(*args)
    return (time.perf_counter_ns() - start) / n


def calibrate(f: Callable, args: tuple, round_ms: float) -> int:
    n = 10
    while True:
        spent = clock(f, args, n) * n
        if spent > round_ms * 1e6 / 4:
            return max(10, int(n * round_ms * 1e6 / spent))
        n *= 4


def alternate(sides: list[tuple[Callable, tuple]], rounds: int, n: int) -> list[float]:
    """Best nanoseconds per call of each side over `rounds` rounds of n calls.
    The order turns each round, so that no side always runs first."""
    best = [math.inf] * len(sides)
    for r in range(rounds):
        for k in range(len(sides)):
            i = (r + k) % len(sides)
            best[i] = min(best[i], clock(*sides[i], n))
    return best


@dataclass
class Row:
    label: str
    native: float  # ns per call
    plain: float
    again: float  # the baseline a second time

    @property
    def ratio(self) -> float:
        return self.native / self.plain

    @property
    def spread(self) -> float:
        return self.again / self.plain


def time_case(case: Case, stand_in: StandIn, rounds: int, round_ms: float) -> Row:
    stand_in.answer, stand_in.seen = case.answer, None
    sides = [case.make(*NATIVE), case.make(*PLAIN), case.make(*PLAIN)]
    n = calibrate(*sides[1], round_ms)
    return Row(case.label, *alternate(sides, rounds, n))


def geometric_mean(values: list[float]) -> float:
    return math.exp(sum(math.log(v) for v in values) / len(values))


def table(rows: list[Row], unit: str, value: Callable[[float], float], fmt: str) -> None:
    """Rows as Markdown, with the baseline's own spread beside each ratio."""
    print(f"| Function | native {unit} | baseline {unit} | time native/baseline | time baseline/baseline |")
    print("|---|---:|---:|---:|---:|")
    for r in rows:
        print(f"| {r.label} | {value(r.native):{fmt}} | {value(r.plain):{fmt}} | {r.ratio:.3f} | {r.spread:.3f} |")
    print(f"| geometric mean | | | {geometric_mean([r.ratio for r in rows]):.3f} "
          f"| {geometric_mean([r.spread for r in rows]):.3f} |")
    widest = max(abs(r.spread - 1) for r in rows)
    print(f"\nThe baseline timed against itself differs by up to {widest:.1%} on a row: "
          "ratios closer to 1 than that are noise.")


# ---------------------------------------------------------------------------
# End to end

SERVER = r"""
import sys
sys.path.insert(0, sys.argv[1])
import services
backend = services.Backend()
print(backend.vod.port, backend.info.port, backend.peer.port, flush=True)
sys.stdin.read()  # serves until the parent closes the pipe
backend.close()
"""


def end_to_end(calls: int, rounds: int) -> list[Row]:
    server = subprocess.Popen([sys.executable, "-c", SERVER, str(ROOT / "standins")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        vod, info, peer = map(int, server.stdout.readline().split())
        settings.apiVodIp = settings.apiIp = settings.apiPeerVodIp = "127.0.0.1"
        settings.apiVodPort, settings.apiPort, settings.apiPeerMetricPort = vod, info, peer
        install(requests)
        work = [
            ("getAllSchedules", lambda m, w: (m.getAllSchedules, ())),
            ("getVodInfosFull", lambda m, w: (m.getVodInfosFull, ("film7",))),
            ("change_status", lambda m, w: (m.change_status, ("film7", "done", ""))),
            ("getRankCdns", lambda m, w: (m.getRankCdns, ([{"name": "a", "latency": 3}],))),
            ("getScheduleConfigurations", lambda m, w: (w.Download_window().getScheduleConfigurations, ())),
        ]
        rows = []
        for label, make in work:
            sides = [make(*NATIVE), make(*PLAIN), make(*PLAIN)]
            for f, args in sides[:2]:
                assert f(*args) not in (False, None), f"{label} failed against the stand-in services"
            rows.append(Row(label, *alternate(sides, rounds, calls)))
        return rows
    finally:
        server.stdin.close()
        server.wait(timeout=30)


# ---------------------------------------------------------------------------


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=25)
    parser.add_argument("--round-ms", type=float, default=10.0)
    parser.add_argument("--e2e-calls", type=int, default=50)
    parser.add_argument("--e2e-rounds", type=int, default=10)
    parser.add_argument("--no-e2e", action="store_true")
    options = parser.parse_args()

    for module in NATIVE:
        assert module.__file__.endswith(".so"), f"{module.__name__} is not the native module: {module.__file__}"
    stand_in = StandIn()
    install(stand_in)
    check_same(stand_in)

    rows = [time_case(case, stand_in, options.rounds, options.round_ms) for case in cases()]
    print(f"Python {platform.python_version()}, {os.cpu_count()} cores, "
          f"{pathlib.Path(informations.__file__).name} against bench/baseline.py\n")
    print(f"Per call, in-process stand-in for `requests` (best of {options.rounds} rounds "
          f"of about {options.round_ms:g} ms per side):\n")
    table(rows, "ns/call", lambda ns: ns, ",.0f")

    if not options.no_e2e:
        print("\nEnd to end, real `requests` against the loopback stand-in services in a child process "
              f"(best of {options.e2e_rounds} rounds of {options.e2e_calls} calls per side):\n")
        table(end_to_end(options.e2e_calls, options.e2e_rounds), "calls/s", lambda ns: 1e9 / ns, ",.0f")
    return 0


if __name__ == "__main__":
    sys.exit(main())
