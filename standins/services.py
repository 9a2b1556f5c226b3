"""Loopback stand-ins for the host's three back-end services.

Each ``Service`` is an HTTP server on 127.0.0.1 with a port the system picks,
served from a daemon thread. It answers every method, records each request
exactly as it arrived, and answers what its owner set:

    backend = Backend()
    backend.point(settings)                 # settings now name the servers
    backend.vod.answer(json=[], path="/schedules")
    backend.info.answer(status=500, body=b"oops")
    ...
    backend.vod.received[-1].path           # raw path from the request line
    backend.close()

Answers are looked up by (method, path), then by path alone, then among the
paths ending in "*" (which match every path they prefix, the longest first),
then the default. What a test sets wins over the stock answers, which serve
the demo.
``json`` may be a callable taking the received ``Request``; its result is
sent. Without any answer a service replies 404 with a small JSON error.
"""

from __future__ import annotations

import itertools
import json as _json
import socket
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable

__all__ = ["Answer", "Backend", "Request", "Service", "unused_port"]

_NOTHING = object()
_arrivals = itertools.count()  # orders requests across the services

# Statuses that carry no body by HTTP's rules.
_BODILESS = {204, 304}


@dataclass
class Request:
    """One request as the service received it."""

    method: str
    path: str  # the request target exactly as sent on the request line
    headers: list[tuple[str, str]]  # in the order they were sent
    body: bytes
    request_line: str
    version: str
    arrival: int = field(default_factory=lambda: next(_arrivals))

    def header(self, name: str, default: str | None = None) -> str | None:
        """The value of header `name`, matched without regard to case."""
        wanted = name.lower()
        for key, value in self.headers:
            if key.lower() == wanted:
                return value
        return default

    @property
    def header_names(self) -> list[str]:
        return [key for key, _ in self.headers]

    def json(self) -> Any:
        return _json.loads(self.body)


@dataclass
class Answer:
    """What a service sends back for a request."""

    status: int = 200
    body: bytes | Callable[[Request], bytes] = b""
    content_type: str | None = "application/json"
    delay: float = 0.0
    headers: dict[str, str] = field(default_factory=dict)

    def render(self, request: Request) -> bytes:
        body = self.body(request) if callable(self.body) else self.body
        return body if isinstance(body, bytes) else str(body).encode("utf-8")


def _json_body(value: Any) -> bytes | Callable[[Request], bytes]:
    if callable(value):
        return lambda request: _json.dumps(value(request)).encode("utf-8")
    return _json.dumps(value).encode("utf-8")


class _Handler(BaseHTTPRequestHandler):
    server: "_Server"
    protocol_version = "HTTP/1.1"

    # BaseHTTPRequestHandler dispatches on do_<METHOD>; every method lands in
    # the same place so the stand-in never refuses one.
    def __getattr__(self, name: str):
        if name.startswith("do_"):
            return self._serve
        raise AttributeError(name)

    def _serve(self) -> None:
        service = self.server.service
        body = self._read_body()
        request = Request(
            method=self.command,
            path=self.path,
            headers=list(self.headers.items()),
            body=body,
            request_line=self.requestline,
            version=self.request_version,
        )
        service._record(request)
        answer = service._answer_for(request)
        if answer.delay:
            time.sleep(answer.delay)
        payload = answer.render(request)
        self.send_response(answer.status)
        if answer.content_type is not None:
            self.send_header("Content-Type", answer.content_type)
        for key, value in answer.headers.items():
            self.send_header(key, value)
        if answer.status in _BODILESS or answer.status < 200:
            payload = b""
        else:
            self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        if payload and self.command != "HEAD":
            self.wfile.write(payload)
        self.close_connection = True

    def _read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def log_message(self, format: str, *args: Any) -> None:
        # Quiet: tests and the demo read the records instead.
        pass


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, service: "Service") -> None:
        self.service = service
        super().__init__(("127.0.0.1", 0), _Handler)


class Service:
    """One stand-in service on a loopback port of its own."""

    def __init__(self, name: str, stock: Callable[["Service"], None] | None = None) -> None:
        self.name = name
        self._stock = stock
        self._lock = threading.Lock()
        self._received: list[Request] = []
        self._answers: dict[tuple[str | None, str | None], Answer] = {}
        self._stock_answers: dict[tuple[str | None, str | None], Answer] = {}
        self._stocking = False
        self._server = _Server(self)
        self._thread = threading.Thread(
            target=self._server.serve_forever,
            kwargs={"poll_interval": 0.05},
            name=f"standin-{name}",
            daemon=True,
        )
        self._thread.start()
        self.reset()

    @property
    def host(self) -> str:
        return "127.0.0.1"

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    @property
    def received(self) -> list[Request]:
        """The requests received so far, oldest first (a copy)."""
        with self._lock:
            return list(self._received)

    def answer(
        self,
        status: int = 200,
        json: Any = _NOTHING,
        body: bytes | str | Callable[[Request], bytes] | None = None,
        content_type: str | None = _NOTHING,  # type: ignore[assignment]
        method: str | None = None,
        path: str | None = None,
        delay: float = 0.0,
        headers: dict[str, str] | None = None,
    ) -> None:
        """Sets what requests matching `method` and `path` get back.

        Give either `json` (a value, or a callable of the Request) or `body`
        (raw bytes or text). `content_type` defaults to application/json.
        Leaving out both `method` and `path` sets the service's default.
        """
        if json is not _NOTHING and body is not None:
            raise ValueError("give json or body, not both")
        if json is not _NOTHING:
            payload: Any = _json_body(json)
        elif isinstance(body, str):
            payload = body.encode("utf-8")
        else:
            payload = b"" if body is None else body
        if content_type is _NOTHING:
            content_type = "application/json"
        key = (method.upper() if method else None, path)
        with self._lock:
            layer = self._stock_answers if self._stocking else self._answers
            layer[key] = Answer(status, payload, content_type, delay, dict(headers or {}))

    def clear(self) -> None:
        """Forgets what was received and every answer set since the stock ones."""
        with self._lock:
            self._received.clear()
        self.reset()

    def reset(self) -> None:
        """Back to the stock answers."""
        with self._lock:
            self._answers.clear()
            self._stock_answers.clear()
        if self._stock is not None:
            self._stocking = True
            try:
                self._stock(self)
            finally:
                self._stocking = False

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)

    def _record(self, request: Request) -> None:
        with self._lock:
            self._received.append(request)

    def _answer_for(self, request: Request) -> Answer:
        with self._lock:
            layers = (dict(self._answers), dict(self._stock_answers))
        for answers in layers:
            found = _match(answers, request.method, request.path)
            if found is not None:
                return found
        return Answer(404, _json_body({"error": "no answer for " + request.method + " " + request.path}))

    def __repr__(self) -> str:
        return f"<Service {self.name} at {self.url}>"


def _match(answers: dict, method: str, path: str) -> Answer | None:
    for key in ((method, path), (None, path)):
        if key in answers:
            return answers[key]
    for wanted in (method, None):
        prefixes = [p for (m, p) in answers if m == wanted and p is not None and p.endswith("*")]
        for p in sorted((p for p in prefixes if path.startswith(p[:-1])), key=len, reverse=True):
            return answers[(wanted, p)]
    for key in ((method, None), (None, None)):
        if key in answers:
            return answers[key]
    return None


def _last_segment(request: Request) -> str:
    return urllib.parse.unquote(request.path.rsplit("/", 1)[-1])


SCHEDULES = [
    {"name": "film7", "status": "queued", "alert_message": ""},
    {"name": "series2-e01", "status": "downloading", "alert_message": ""},
]

CONFIGURATION = {
    "weekday": ["Mon.", "Tues.", "Wed.", "Thurs.", "Fri."],
    "start_time": "08:00:00",
    "finish_time": "22:00:00",
}


def _vod_stock(service: Service) -> None:
    service.answer(method="GET", path="/schedules", json=SCHEDULES)
    service.answer(method="GET", path="/schedules/queue", json=SCHEDULES[0])
    service.answer(method="GET", path="/schedules/configurations", json=CONFIGURATION)
    service.answer(method="PATCH", path="/schedule/*", status=204, content_type=None)


def _info_stock(service: Service) -> None:
    service.answer(
        method="GET",
        path="/info/full/*",
        json=lambda request: {
            "name": _last_segment(request),
            "title": "Title of " + _last_segment(request),
            "duration": 5400,
            "multimedia": [42],
        },
    )
    service.answer(
        method="GET",
        path="/multimedia/*",
        json=lambda request: {
            "id": _last_segment(request),
            "kind": "video",
            "bitrates": [800, 2400, 6000],
        },
    )


def _ranking(request: Request) -> Any:
    # The service ranks whatever it is sent: by "latency" when the items
    # carry one, else in reverse order, so the ranking visibly differs.
    try:
        cdns = request.json()["cdns"]
    except (ValueError, KeyError, TypeError):
        return {"error": "expected {\"cdns\": [...]}"}
    if isinstance(cdns, list):
        if all(isinstance(c, dict) and "latency" in c for c in cdns):
            return sorted(cdns, key=lambda c: c["latency"])
        return list(reversed(cdns))
    return cdns


def _peer_stock(service: Service) -> None:
    service.answer(method="POST", path="/metric/cdns", json=_ranking)


class Backend:
    """The three services together: VOD API, info API, peer metric service."""

    def __init__(self) -> None:
        self.vod = Service("vod", _vod_stock)
        self.info = Service("info", _info_stock)
        self.peer = Service("peer", _peer_stock)

    @property
    def services(self) -> tuple[Service, Service, Service]:
        return (self.vod, self.info, self.peer)

    def point(self, settings: Any) -> None:
        """Sets the six address and port attributes of `settings` to the services."""
        settings.apiVodIp, settings.apiVodPort = self.vod.host, self.vod.port
        settings.apiIp, settings.apiPort = self.info.host, self.info.port
        settings.apiPeerVodIp, settings.apiPeerMetricPort = self.peer.host, self.peer.port

    @property
    def received(self) -> list[Request]:
        """Everything any of the three services received, in arrival order."""
        return sorted((r for s in self.services for r in s.received), key=lambda r: r.arrival)

    def clear(self) -> None:
        for service in self.services:
            service.clear()

    def close(self) -> None:
        for service in self.services:
            service.close()

    def __enter__(self) -> "Backend":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def unused_port() -> int:
    """A loopback port with nothing listening on it (as of the call)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]
