"""A host-style script: starts the stand-in back-end services, points the
host settings at them, and prints what each call of the native modules
returns, with the request each service received.

Run it with `bash scripts/demo.sh` (which builds and installs the modules
first), or with a Python that has them installed:

    python examples/host_demo.py
"""

from __future__ import annotations

import logging
import pathlib
import sys
from datetime import datetime

STANDINS = pathlib.Path(__file__).resolve().parent.parent / "standins"
sys.path.insert(0, str(STANDINS))

import services  # noqa: E402  (standins/)
import kesp.vod.settings as settings  # noqa: E402


def show(label: str, value: object) -> None:
    print(f"  {label:<42} -> {value!r}")


def show_received(backend: services.Backend, since: int) -> int:
    received = backend.received
    for request in received[since:]:
        body = f"  body {request.body.decode(errors='replace')}" if request.body else ""
        print(f"      service got {request.method} {request.path}{body}")
    return len(received)


def masked(secret: object) -> str:
    if not isinstance(secret, str) or not secret:
        return "(not set: KESP_CDN_PASSWORD)"
    return "*" * 8 + f" ({len(secret)} characters)"


def guarded(label: str, thunk) -> object:
    # A function whose body comes with a later change may still refuse; the
    # demo carries on and says so.
    try:
        value = thunk()
    except Exception as e:  # noqa: BLE001
        print(f"  {label:<42} !! {type(e).__name__}: {e}")
        return None
    show(label, value)
    return value


def demo_informations(backend: services.Backend) -> None:
    import informations

    print(f"\ninformations ({informations.__file__})")
    seen = 0
    for label, thunk in [
        ("getAllSchedules()", informations.getAllSchedules),
        ("getSchedulesQueueNext()", informations.getSchedulesQueueNext),
        ('getVodInfosFull("film7")', lambda: informations.getVodInfosFull("film7")),
        ("getVodInfosMultimedia(42)", lambda: informations.getVodInfosMultimedia(42)),
        ('change_status("film7", "done", "ok")',
         lambda: informations.change_status("film7", "done", "ok")),
        ("getRankCdns([...])", lambda: informations.getRankCdns(
            [{"name": "cdnA", "latency": 42}, {"name": "cdnB", "latency": 17},
             {"name": "cdnC", "latency": 30}])),
    ]:
        guarded(label, thunk)
        seen = show_received(backend, seen)

    pair = guarded_pair(informations)
    if pair is not None:
        user, password = pair
        label = 'getUserAndPass("cdnA")'
        print(f"  {label:<42} -> user {user!r}, password {masked(password)}")

    print("\n  Failures end in one warning and False:")
    show('getVodInfosFull("..")', informations.getVodInfosFull(".."))
    seen = show_received(backend, seen)
    backend.peer.close()
    show("getRankCdns([]) with the service stopped", informations.getRankCdns([]))
    show_received(backend, seen)


def guarded_pair(informations) -> tuple | None:
    try:
        pair = informations.getUserAndPass("cdnA")
    except Exception as e:  # noqa: BLE001
        print(f"  getUserAndPass(\"cdnA\")  !! {type(e).__name__}: {e}")
        return None
    if not (isinstance(pair, tuple) and len(pair) == 2):
        print(f"  getUserAndPass(\"cdnA\") gave no pair ({type(pair).__name__})")
        return None
    return pair


def demo_download_window(backend: services.Backend) -> None:
    try:
        import download_window
    except ImportError as e:
        print(f"\ndownload_window is not installed yet ({e})")
        return
    print(f"\ndownload_window ({download_window.__file__})")
    seen = len(backend.received)
    window = guarded("Download_window()", download_window.Download_window)
    if window is None:
        return

    def attributes() -> None:
        for name in ("weekday", "start_time", "finish_time"):
            show(f"  .{name}", getattr(window, name, "(missing)"))

    attributes()
    guarded("getScheduleConfigurations()", window.getScheduleConfigurations)
    show_received(backend, seen)
    attributes()
    now = datetime.now(settings.timezoneBR)
    print(f"  now in settings.timezoneBR: {now:%a %H:%M:%S}")
    guarded("checkIfDownloadDayAndTime()", window.checkIfDownloadDayAndTime)


def main() -> int:
    logging.basicConfig(level=logging.WARNING, format="  [log] %(levelname)s %(name)s: %(message)s")
    with services.Backend() as backend:
        backend.point(settings)
        print("stand-in services:", ", ".join(f"{s.name} {s.url}" for s in backend.services))
        demo_informations(backend)
        # The peer service was stopped above; the VOD API still answers.
        demo_download_window(backend)
    return 0


if __name__ == "__main__":
    sys.exit(main())
