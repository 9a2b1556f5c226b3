"""Many host threads at once: 16 threads, released together by a barrier and
switched as often as the interpreter allows, call every service function
and the window's load and check against a loopback server, and each answer
must be the caller's own.

The threads run in a child interpreter with faulthandler on and a time-out,
so that a crash or a hang fails this test instead of taking the run down.
The server echoes what it was sent, so a thread can tell its own answer:

- GET paths answer {"path": the raw path};
- POST /metric/cdns answers the decoded body;
- PATCH /schedule/... answers 204, or 409 when the status asks to be
  refused, and is recorded for a check after the run;
- GET /schedules/configurations answers the n-th configuration, whose
  start and finish are derived from its tag n.

Run as a script, this file is the child.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import threading
import time
from collections import Counter
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

THREADS = 16
SECONDS = 3.0
CAP = 400  # calls per thread
CHILD_TIMEOUT = 90

DAYS = ["Mon.", "Tues.", "Wed.", "Thurs.", "Fri.", "Sat.", "Sun."]

# What a thread does at its n-th call: KINDS[(n + thread) % len(KINDS)].
KINDS = [
    "credentials", "queue", "schedules", "full", "multimedia", "status", "rank", "load", "check", "shared",
]


def configuration_times(n: int) -> tuple[int, int]:
    """Start and finish, in seconds of the day, of configuration n."""
    return (n * 3571) % 86400, (n * 7919 + 3600) % 86400


def hms(seconds: int) -> str:
    return f"{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


# ---------------------------------------------------------------------------
# The server (in the test's own process)


class _EchoHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: "EchoServer"

    def log_message(self, format, *args):
        pass

    def _reply(self, status: int, payload=None) -> None:
        body = b"" if payload is None else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if status != 204:
            self.wfile.write(body)
        self.close_connection = True

    def _body(self) -> bytes:
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def do_GET(self) -> None:
        if self.path == "/schedules/configurations":
            n = self.server.next_configuration()
            start, finish = configuration_times(n)
            self._reply(200, {"weekday": DAYS + [f"#{n}"], "start_time": hms(start), "finish_time": hms(finish)})
        else:
            self._reply(200, {"path": self.path})

    def do_POST(self) -> None:
        self._reply(200, {"path": self.path, "body": json.loads(self._body())})

    def do_PATCH(self) -> None:
        body = json.loads(self._body())
        self.server.record(self.path, body)
        self._reply(409 if body["status"].startswith("refuse") else 204)


class EchoServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # sixteen clients connect at once

    def __init__(self) -> None:
        super().__init__(("127.0.0.1", 0), _EchoHandler)
        self._lock = threading.Lock()
        self._count = 0
        self.patches: list[tuple[str, str, str]] = []

    def next_configuration(self) -> int:
        with self._lock:
            self._count += 1
            return self._count

    def record(self, path: str, body: dict) -> None:
        with self._lock:
            self.patches.append((path, body["status"], body["alert_message"]))


# ---------------------------------------------------------------------------
# The test


def test_sixteen_threads_each_get_their_own_answers(tmp_path):
    server = EchoServer()
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    serving.start()
    try:
        here = pathlib.Path(__file__).resolve()
        env = dict(os.environ)
        paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
        env["PYTHONPATH"] = os.pathsep.join(paths + [str(here.parent.parent / "standins")])
        try:
            proc = subprocess.run(
                [sys.executable, "-X", "faulthandler", "-P", str(here), str(server.server_address[1])],
                cwd=tmp_path, env=env, capture_output=True, text=True, timeout=CHILD_TIMEOUT,
            )
        except subprocess.TimeoutExpired as expired:
            raise AssertionError(f"the child hung:\n{expired.stderr}") from None
    finally:
        server.shutdown()
        server.server_close()

    assert proc.returncode == 0, f"child exit {proc.returncode}:\n{proc.stderr[-6000:]}\n{proc.stdout[-2000:]}"
    report = json.loads(proc.stdout)
    assert report["errors"] == []
    # Every thread took part; as each starts at a kind of its own, every
    # function was called.
    assert len(report["per_thread"]) == THREADS and min(report["per_thread"]) >= 1, report["per_thread"]
    assert set(report["calls"]) == set(KINDS), report["calls"]
    assert report["warnings"] == report["refused"]
    # What the server was sent is exactly what the threads sent, each URL
    # with its own body.
    assert Counter(map(tuple, report["patches"])) == Counter(server.patches)


# ---------------------------------------------------------------------------
# The child


def child(port: int) -> int:
    import faulthandler
    import logging
    import urllib.parse
    from datetime import datetime, time as clock_time, timedelta, timezone

    import download_window
    import informations
    import kesp.vod.settings as settings

    faulthandler.dump_traceback_later(CHILD_TIMEOUT - 10, exit=True)
    settings.apiVodIp = settings.apiIp = settings.apiPeerVodIp = "127.0.0.1"
    settings.apiVodPort = settings.apiPort = settings.apiPeerMetricPort = port
    settings.apiHeaders = {"Accept": "application/json"}
    settings.cdnUserAndPass = ("cdn-user", "cdn-secret")
    settings.timezoneBR = timezone(timedelta(hours=-3))

    # The window is checked against a clock that stands still, so that
    # each answer follows from the window alone.
    class FrozenClock(datetime):
        @classmethod
        def now(cls, tz=None):
            return cls(2024, 1, 1, 12, 0, 0, tzinfo=tz)  # a Monday, noon

    download_window.datetime = FrozenClock
    noon = clock_time(12)

    def allowed(days, start, finish) -> bool:
        if "Mon." not in days:
            return False
        if start == finish:
            return True
        if start < finish:
            return start < noon < finish
        return noon > start or noon < finish

    class Counting(logging.Handler):
        def __init__(self):
            super().__init__()
            self.count = 0

        def emit(self, record):
            self.count += 1

    counting = Counting()
    logging.getLogger().handlers[:] = [counting]

    sys.setswitchinterval(1e-6)
    deadline = [0.0]
    barrier = threading.Barrier(THREADS, action=lambda: deadline.__setitem__(0, time.monotonic() + SECONDS))
    lock = threading.Lock()
    errors: list[str] = []
    calls: Counter = Counter()
    per_thread: list[int] = []
    patches: list[tuple[str, str, str]] = []
    refused = [0]
    # Loaded once before the threads start: a check that overlaps the very
    # first load could otherwise meet a time beside an unloaded empty text.
    shared = download_window.Download_window()
    assert shared.getScheduleConfigurations() is True

    def expect(kind: str, got, wanted) -> None:
        if got != wanted or type(got) is not type(wanted):
            with lock:
                errors.append(f"{kind}: got {got!r}, wanted {wanted!r}")

    def worker(i: int) -> None:
        name = f"vod {i}/é-{i}"
        segment = urllib.parse.quote(name, safe="")
        mine: Counter = Counter()
        n = 0
        sent: list[tuple[str, str, str]] = []
        refusals = 0
        try:
            barrier.wait()
            while n < CAP and time.monotonic() < deadline[0]:
                kind = KINDS[(n + i) % len(KINDS)]
                tag = f"{i}-{n}"
                if kind == "credentials":
                    got = informations.getUserAndPass(name)
                    if got is not settings.cdnUserAndPass:
                        expect(kind, got, settings.cdnUserAndPass)
                elif kind == "queue":
                    expect(kind, informations.getSchedulesQueueNext(), {"path": "/schedules/queue"})
                elif kind == "schedules":
                    expect(kind, informations.getAllSchedules(), {"path": "/schedules"})
                elif kind == "full":
                    expect(kind, informations.getVodInfosFull(name), {"path": f"/info/full/{segment}"})
                elif kind == "multimedia":
                    ident = i * 100000 + n
                    expect(kind, informations.getVodInfosMultimedia(ident), {"path": f"/multimedia/{ident}"})
                elif kind == "status":
                    status = ("refuse-" if n % 3 == 0 else "done-") + tag
                    alert = f"alert {tag} ç"
                    refusals += status.startswith("refuse")
                    sent.append((f"/schedule/{segment}", status, alert))
                    expect(kind, informations.change_status(name, status, alert), not status.startswith("refuse"))
                elif kind == "rank":
                    cdns = [{"name": f"cdn-{tag}-{k}", "latency": (n * 7 + k * 13) % 17} for k in range(3)]
                    expect(kind, informations.getRankCdns(cdns), {"path": "/metric/cdns", "body": {"cdns": cdns}})
                elif kind == "load":
                    window = download_window.Download_window()
                    expect(kind, window.getScheduleConfigurations(), True)
                    # The three attributes come from one answer.
                    k = int(window.weekday[-1][1:])
                    start, finish = configuration_times(k)
                    expect(kind, (window.start_time, window.finish_time),
                           (clock_time(*divmod(start // 60, 60), start % 60),
                            clock_time(*divmod(finish // 60, 60), finish % 60)))
                elif kind == "check":
                    own = download_window.Download_window([DAYS[i % 7], f"thread {i}"], clock_time(i % 24), clock_time(23))
                    wanted = allowed(own.weekday, own.start_time, own.finish_time)
                    expect(kind, own.checkIfDownloadDayAndTime(), wanted)
                else:  # one window that every thread loads and checks
                    expect(kind, shared.getScheduleConfigurations(), True)
                    got = shared.checkIfDownloadDayAndTime()
                    if got is not True and got is not False:
                        expect(kind, got, "a bool")
                mine[kind] += 1
                n += 1
        except BaseException as error:  # noqa: BLE001  (reported, not hidden)
            with lock:
                errors.append(f"thread {i}: {type(error).__name__}: {error}")
        with lock:
            calls.update(mine)
            per_thread.append(n)
            patches.extend(sent)
            refused[0] += refusals

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    json.dump({"errors": errors[:50], "calls": calls, "per_thread": per_thread, "patches": patches,
               "warnings": counting.count, "refused": refused[0]}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(child(int(sys.argv[1])))
