"""Growth meters for the leak tests, and the quiet stand-ins they run with.

A measurement warms a call up, then runs it in rounds of many calls and
samples three meters after each round (with a collection first):

- Python objects: ``sys.getallocatedblocks()``;
- bytes the C allocator has handed out: glibc's ``mallinfo2()``, which also
  sees what C++ ``new`` takes (the interpreter's own small objects live in
  arenas the meter does not see, so the two complement each other);
- the reference counts of the objects a test names.

Allocators and caches wobble, so one round that grows proves nothing; a
meter reports a leak only when it grew in every round, by more than its
slack. A leak of one object per call grows by a whole round's worth.

pytest keeps every log record and a recording stand-in keeps every call,
and both would read as leaks. ``quiet_logging`` puts a handler that only
counts in place of the root logger's handlers, and ``PreparedRequests``
answers with prepared responses and remembers nothing.
"""

from __future__ import annotations

import contextlib
import ctypes
import gc
import io
import logging
import sys
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator

import requests

# ---------------------------------------------------------------------------
# The C allocator's meter


class _Mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                     "fsmblks", "uordblks", "fordblks", "keepcost")
    ]


_libc = ctypes.CDLL(None)
_mallinfo2 = _libc.mallinfo2
_mallinfo2.restype = _Mallinfo2
_mallinfo2.argtypes = []


def c_bytes_in_use() -> int:
    """Bytes handed out by malloc, from its heaps and from mmap, all arenas."""
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def meters_work() -> bool:
    """False under the system allocator (PYTHONMALLOC=malloc, as a sanitized
    run uses), where the interpreter counts no blocks of its own."""
    return sys.getallocatedblocks() > 0


# ---------------------------------------------------------------------------
# Measurement

ROUNDS = 4
CALLS = 1000
WARMUP = 300

# A meter must grow by more than this in every round to count as a leak.
SLACK_BLOCKS = 8
SLACK_C_BYTES = 2048


@dataclass
class Growth:
    """Per-round growth of each meter."""

    calls: int
    blocks: list[int] = field(default_factory=list)
    c_bytes: list[int] = field(default_factory=list)
    refs: dict[str, list[int]] = field(default_factory=dict)

    def leaks(self) -> list[str]:
        found = []
        if all(d > SLACK_BLOCKS for d in self.blocks):
            found.append(f"Python objects grew by {self.blocks} blocks per {self.calls} calls")
        if all(d > SLACK_C_BYTES for d in self.c_bytes):
            found.append(f"C allocator grew by {self.c_bytes} bytes per {self.calls} calls")
        for name, deltas in self.refs.items():
            if all(d > 0 for d in deltas):
                found.append(f"refcount of {name} grew by {deltas} per {self.calls} calls")
        return found


def measure(call: Callable[[], Any], watch: dict[str, Any] | None = None, *,
            rounds: int = ROUNDS, calls: int = CALLS, warmup: int = WARMUP) -> Growth:
    """Runs `call` `warmup` times, then `rounds` rounds of `calls` calls,
    and gives each meter's growth per round. `watch` names objects whose
    reference counts are followed."""
    watched = list((watch or {}).items())
    for _ in range(warmup):
        call()
    growth = Growth(calls, refs={name: [] for name, _ in watched})

    def sample() -> tuple[int, int, list[int]]:
        gc.collect()
        return (sys.getallocatedblocks(), c_bytes_in_use(),
                [sys.getrefcount(obj) for _, obj in watched])

    before = sample()
    for _ in range(rounds):
        for _ in range(calls):
            call()
        after = sample()
        growth.blocks.append(after[0] - before[0])
        growth.c_bytes.append(after[1] - before[1])
        for (name, _), old, new in zip(watched, before[2], after[2]):
            growth.refs[name].append(new - old)
        before = after
    return growth


def assert_no_leak(call: Callable[[], Any], watch: dict[str, Any] | None = None, **options: int) -> Growth:
    growth = measure(call, watch, **options)
    found = growth.leaks()
    assert not found, "; ".join(found)
    return growth


# ---------------------------------------------------------------------------
# Quiet stand-ins


class CountingHandler(logging.Handler):
    """Counts the records it is handed and keeps none of them."""

    def __init__(self) -> None:
        super().__init__(logging.NOTSET)
        self.count = 0
        self.last = ""

    def emit(self, record: logging.LogRecord) -> None:
        self.count += 1
        # Formatting the message proves the record is whole; the text is
        # replaced at every record, so it does not grow.
        self.last = record.getMessage()


@contextlib.contextmanager
def quiet_logging() -> Iterator[CountingHandler]:
    """The root logger with a counting handler alone, at level WARNING."""
    root = logging.getLogger()
    saved_handlers, saved_level = root.handlers[:], root.level
    handler = CountingHandler()
    root.handlers[:] = [handler]
    root.setLevel(logging.WARNING)
    try:
        yield handler
    finally:
        root.handlers[:] = saved_handlers
        root.setLevel(saved_level)


def response(status: int, body: bytes = b"", content_type: str = "application/json") -> requests.Response:
    """A real `requests.Response`, read through once so that every later
    read of `text`, `content` or `json()` is served from memory."""
    made = requests.Response()
    made.status_code = status
    made.headers["Content-Type"] = content_type
    made.encoding = "utf-8"
    made.raw = io.BytesIO(body)
    made.url = "http://127.0.0.1/"
    made.content  # noqa: B018  (reads the body in)
    return made


class PreparedRequests:
    """Stands in for the module `requests`: `request` gives `answer`, or
    raises what `raises` makes, a new exception at each call (re-raising one
    instance would grow its traceback). It keeps a count and nothing else."""

    def __init__(self, answer: Any = None, raises: Callable[[], BaseException] | None = None) -> None:
        self.answer = answer
        self.raises = raises
        self.count = 0

    def request(self, method: str, url: str, **kwargs: Any) -> Any:
        self.count += 1
        if self.raises is not None:
            raise self.raises()
        return self.answer
