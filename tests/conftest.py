"""Shared fixtures: the stand-in host settings and services, warning records,
a recording stand-in for `requests`, and fresh interpreters for import tests.

The tests run against the installed modules. An externally set PYTHONPATH
(a sanitizer build placed first, say) is respected here and passed on to
every fresh interpreter.
"""

from __future__ import annotations

import ast
import importlib.machinery
import importlib.util
import logging
import os
import pathlib
import subprocess
import sys
import textwrap
from datetime import timedelta, timezone
from typing import Any

import pytest

REPO = pathlib.Path(__file__).resolve().parent.parent
STANDINS = REPO / "standins"

# `python -m pytest` run from the repository puts the source tree on
# sys.path, where informations/ would pass for a namespace package whenever
# the real module is missing. Keep it off; the installed module is wanted.
sys.path[:] = [p for p in sys.path if pathlib.Path(p or ".").resolve() != REPO]
sys.path.insert(0, str(STANDINS))

import services  # noqa: E402  (from standins/)
from support import RecordingRequests  # noqa: E402
import kesp.vod.settings as settings  # noqa: E402

# The stand-in settings must be the ones the module binds.
assert pathlib.Path(settings.__file__).resolve().is_relative_to(STANDINS), settings.__file__


def pytest_report_header(config):
    found = importlib.util.find_spec("informations")
    return f"informations: {found.origin if found else 'NOT INSTALLED'}"


# --------------------------------------------------------------------------
# Services and settings

@pytest.fixture(scope="session")
def backend():
    with services.Backend() as running:
        yield running


@pytest.fixture(autouse=True)
def known_settings(backend):
    """Every test starts with the settings pointing at the stand-in services,
    fresh answers and nothing received; the settings module is restored after."""
    saved = dict(vars(settings))
    backend.point(settings)
    settings.apiHeaders = {"X-Api-Key": "test-key", "Accept": "application/json"}
    settings.cdnUserAndPass = ("cdn-test-user", "cdn-test-password")
    settings.timezoneBR = timezone(timedelta(hours=-3))
    backend.clear()
    yield settings
    current = vars(settings)
    for name in set(current) - set(saved):
        del current[name]
    for name, value in saved.items():
        if name not in current or current[name] is not value:
            current[name] = value
    backend.clear()


# --------------------------------------------------------------------------
# The modules' function objects, changed by a test and put back

KEPT = ("__name__", "__qualname__", "__module__", "__doc__", "__defaults__", "__kwdefaults__",
        "__annotations__", "__type_params__")


@pytest.fixture
def keep():
    """`keep(f)` notes a module function's attributes; they are put back,
    on the same object, after the test."""
    saved = []

    def note(f):
        d = f.__dict__
        saved.append((f, {a: getattr(f, a) for a in KEPT}, d, dict(d)))
        return f

    yield note
    for f, attributes, d, contents in reversed(saved):
        f.__dict__ = d
        d.clear()
        d.update(contents)
        for name, value in attributes.items():
            setattr(f, name, value)


# --------------------------------------------------------------------------
# Warning records

class WarningLog:
    """Records at WARNING or above, as (levelname, logger, msg, args)."""

    def __init__(self, caplog: pytest.LogCaptureFixture) -> None:
        self._caplog = caplog

    @property
    def records(self) -> list[logging.LogRecord]:
        return [r for r in self._caplog.records if r.levelno >= logging.WARNING]

    @property
    def entries(self) -> list[tuple[str, str, Any, Any]]:
        return [(r.levelname, r.name, r.msg, r.args) for r in self.records]

    def clear(self) -> None:
        self._caplog.clear()


@pytest.fixture
def log(caplog) -> WarningLog:
    caplog.set_level(logging.WARNING)  # the root logger
    return WarningLog(caplog)


# --------------------------------------------------------------------------
# Recording stand-in for `requests`

@pytest.fixture
def fake_requests(monkeypatch) -> RecordingRequests:
    """A RecordingRequests installed as the global `requests` of informations."""
    import informations

    fake = RecordingRequests()
    monkeypatch.setattr(informations, "requests", fake)
    return fake


# --------------------------------------------------------------------------
# Fresh interpreters

_MARK = "\n@@result@@"


def run_fresh(code: str, *paths: os.PathLike | str, cwd: os.PathLike | str,
              as_file: bool = False) -> Any:
    """Runs `code` in a new interpreter and returns the value it leaves in
    `result` (anything `repr` and `ast.literal_eval` round-trip).

    `paths` come first on PYTHONPATH, then standins/, then whatever
    PYTHONPATH the tests themselves were given. With `as_file` the code runs
    as the script `host.py` in `cwd`, which a spawned child process can
    import again as its main module; `result` is only read when the code
    runs as `__main__`.
    """
    env = dict(os.environ)
    entries = [str(p) for p in paths] + [str(STANDINS)]
    if env.get("PYTHONPATH"):
        entries.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(entries)
    script = textwrap.dedent(code) + (
        "\nif __name__ == '__main__':\n"
        f"    import sys as _sys\n    _sys.stdout.write({_MARK!r} + repr(result))\n")
    if as_file:
        (pathlib.Path(cwd) / "host.py").write_text(script)
        command = [sys.executable, "host.py"]
    else:
        command = [sys.executable, "-c", script]
    proc = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=60)
    if proc.returncode != 0 or _MARK not in proc.stdout:
        pytest.fail(f"fresh interpreter failed ({proc.returncode}):\n{proc.stderr}\n{proc.stdout}")
    return ast.literal_eval(proc.stdout.rsplit(_MARK, 1)[1])


@pytest.fixture
def fresh(tmp_path):
    """`fresh(code, *paths)`: `run_fresh` in a scratch directory."""
    def run(code: str, *paths: os.PathLike | str, as_file: bool = False) -> Any:
        return run_fresh(code, *paths, cwd=tmp_path, as_file=as_file)
    return run


@pytest.fixture(scope="session")
def installed_library() -> pathlib.Path:
    """The shared library that `import informations` loads."""
    found = importlib.util.find_spec("informations")
    assert found is not None and found.origin, "informations is not installed"
    origin = pathlib.Path(found.origin)
    assert origin.name.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), origin
    return origin
