"""Engines a soak run can drive besides the replay engine.

- an object made by ``MODULE:FACTORY`` in this process (``--engine``);
- a station program started as its own process (``--cmd``), or one that is
  already running (``--pid``): its memory is read from the system, its counts
  and throughput from the records it appends to the product's journal.
"""

from __future__ import annotations

import importlib
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterator

from tovira import paths
from tovira.cli._args import UsageError
from tovira.engine import STATUS_ATTRIBUTES, Engine, fits_status

THROUGHPUT_WINDOW_S = 60.0
_READ_CHUNK = 1 << 20


class UnfitStatus(Exception):
    """The engine's status has none of the attributes a soak run reads."""


# -- an engine object made by a factory ------------------------------------------------


def load_factory(factory_name: str) -> Callable[..., Any]:
    """The callable named by ``MODULE:ATTRIBUTE`` (the attribute may be dotted).

    The current folder comes first on the import path, as under ``python -m``.
    """
    module_name, sep, attribute = factory_name.partition(":")
    if not sep or not module_name or not attribute:
        raise UsageError(f"--engine takes MODULE:FACTORY, not {factory_name!r}")
    here = os.getcwd()
    if here not in sys.path:
        sys.path.insert(0, here)
    try:
        target: Any = importlib.import_module(module_name)
    except Exception as exc:
        raise UsageError(f"cannot import {module_name}: {_reason(exc)}") from None
    for name in attribute.split("."):
        try:
            target = getattr(target, name)
        except AttributeError:
            raise UsageError(f"{module_name} has no {attribute!r}") from None
    if not callable(target):
        raise UsageError(f"{factory_name} is not callable")
    return target


def make_engine(factory_name: str, factory: Callable[..., Any],
                arguments: dict[str, str]) -> Engine:
    """Call ``factory`` (named ``factory_name``) with ``arguments`` and check what it returns."""
    try:
        engine = factory(**arguments)
    except Exception as exc:
        raise UsageError(f"{factory_name}() failed: {_reason(exc)}") from None
    missing = [name for name in ("start", "status", "is_running", "stop")
               if not callable(getattr(engine, name, None))]
    if missing:
        raise UsageError(f"{factory_name}() gave a {type(engine).__name__} without "
                         f"{', '.join(missing)}(): an engine needs start(product_id), status(), "
                         f"is_running() and stop()")
    return engine


def parse_engine_args(pairs: list[str]) -> dict[str, str]:
    """``KEY=VALUE`` texts as keyword arguments; a key must be a Python name."""
    arguments: dict[str, str] = {}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep or not key.isidentifier():
            raise UsageError(f"--engine-arg takes KEY=VALUE with KEY a name, not {pair!r}")
        arguments[key] = value
    return arguments


def _reason(exc: BaseException) -> str:
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


class CheckedEngine:
    """Passes an engine's operations through and checks its first status once.

    A status with none of the attributes a run reads would give samples of
    zeros: that run stops at once (the harness then stops the engine) rather
    than judging nothing for hours.
    """

    def __init__(self, engine: Engine, on_stop: Callable[[], None] | None = None) -> None:
        self.engine = engine
        self.started = False
        self.stopped = False
        self._on_stop = on_stop
        self._checked = False

    def start(self, product_id: str) -> Any:
        result = self.engine.start(product_id)
        self.started = True
        return result

    def status(self) -> Any:
        status = self.engine.status()
        if not self._checked:
            self._checked = True
            if not fits_status(status):
                raise UnfitStatus(
                    f"the engine's status() gave {_describe(status)}, which has none of the "
                    f"attributes a soak run reads: {', '.join(STATUS_ATTRIBUTES)}")
        return status

    def is_running(self) -> bool:
        return self.engine.is_running()

    def stop(self) -> Any:
        if self._on_stop is not None:
            self._on_stop()
        result = self.engine.stop()
        self.stopped = True
        return result


def _describe(value: object) -> str:
    if value is None:
        return "None"
    name = type(value).__name__
    return f"an {name}" if name[:1].lower() in "aeiou" else f"a {name}"


# -- counts from the journal ----------------------------------------------------------


@dataclass(frozen=True)
class State:
    """A state as the harness reads it: its text in ``value``."""

    value: str


@dataclass(frozen=True)
class JournalStatus:
    """The counters of a station process, from its journal and the system."""

    state: State
    total: int = 0
    ok: int = 0
    ng: int = 0
    error: int = 0
    dropped: int = 0
    throughput_per_min: float = 0.0


class JournalCounter:
    """Counts the records appended to one product's journal since ``begin()``.

    Each ``read()`` reads only the bytes appended since the one before, never
    the history again; a line still being written is kept until its end
    arrives.  A journal that shrank was cleared: counting goes on from its
    new start.  Throughput is the number of records whose "ts" falls within
    the last minute (over the time the run has lasted, while that is less).
    """

    def __init__(self, root: Path, product: str,
                 clock: Callable[[], float] = time.time) -> None:
        self.path = paths.product_logs_dir(product, root) / "results.jsonl"
        self._clock = clock
        self._offset = 0
        self._partial = b""
        self._began = 0.0
        self._recent: list[float] = []
        self.counts = dict(total=0, ok=0, ng=0, error=0)

    def begin(self) -> None:
        """Count from now on: what the journal already holds is history."""
        self._offset = self._size()
        self._partial = b""
        self._began = self._clock()

    def read(self) -> None:
        """Take in the records appended since the last read."""
        size = self._size()
        if size < self._offset:  # cleared or replaced: its records are all new
            self._offset, self._partial = 0, b""
        if size == self._offset:
            return
        try:
            with open(self.path, "rb") as journal:
                journal.seek(self._offset)
                while chunk := journal.read(_READ_CHUNK):
                    self._offset += len(chunk)
                    self._take(chunk)
        except FileNotFoundError:
            pass

    def throughput_per_min(self) -> float:
        now = self._clock()
        # Threads append slightly out of time order, so the window is filtered, not popped.
        horizon = now - THROUGHPUT_WINDOW_S
        self._recent = [ts for ts in self._recent if ts >= horizon]
        window = min(THROUGHPUT_WINDOW_S, max(0.1, now - self._began))
        return len(self._recent) * 60.0 / window

    def _size(self) -> int:
        try:
            return os.stat(self.path).st_size
        except OSError:
            return 0

    def _take(self, chunk: bytes) -> None:
        lines = (self._partial + chunk).split(b"\n")
        self._partial = lines.pop()
        for line in lines:
            self._count(line)

    def _count(self, line: bytes) -> None:
        try:
            record = json.loads(line)
        except (ValueError, RecursionError):  # a damaged line is no inspection
            return
        if not isinstance(record, dict):
            return
        self.counts["total"] += 1
        verdict = str(record.get("verdict", "")).lower()
        if verdict in ("ok", "ng", "error"):
            self.counts[verdict] += 1
        ts = record.get("ts")
        stamp = float(ts) if isinstance(ts, (int, float)) and not isinstance(ts, bool) else None
        if stamp is None or stamp != stamp or abs(stamp) == float("inf"):
            stamp = self._clock()
        if stamp >= self._clock() - THROUGHPUT_WINDOW_S:
            self._recent.append(stamp)


# -- processes ------------------------------------------------------------------------


def require_psutil() -> Any:
    try:
        import psutil
    except ImportError:
        raise UsageError("--cmd and --pid need psutil: pip install 'tovira[cli]'") from None
    return psutil


def split_command(text: str) -> list[str]:
    """A command line split as a POSIX shell would, with the program found on PATH."""
    try:
        argv = shlex.split(text)
    except ValueError as exc:
        raise UsageError(f"cannot split --cmd {text!r}: {exc}") from None
    if not argv:
        raise UsageError("--cmd is empty")
    if shutil.which(argv[0]) is None:
        raise UsageError(f"no such program: {argv[0]}")
    return argv


class ProcessMemory:
    """Resident memory of a process and all its descendants, in bytes.

    Every process seen is remembered, so that a stop can reach a grandchild
    whose parent has already gone.
    """

    def __init__(self, psutil: Any, pid: int) -> None:
        self._psutil = psutil
        self.process = psutil.Process(pid)
        self.seen: dict[int, Any] = {}

    def family(self) -> Iterator[Any]:
        yield self.process
        try:
            children = self.process.children(recursive=True)
        except self._psutil.Error:
            children = []
        for child in children:
            self.seen.setdefault(child.pid, child)
            yield child

    def rss_bytes(self) -> int:
        total = 0
        for process in self.family():
            try:
                total += process.memory_info().rss
            except self._psutil.Error:
                pass
        return total


class ProcessEngine:
    """A station that runs as its own process, observed through the system and its journal.

    With ``argv`` the run starts the program in a process group of its own
    and stops it (SIGTERM to the group, SIGKILL after ``stop_timeout``);
    with ``pid`` it watches a process that is already running and never
    signals it.  ``rss_bytes`` is the probe a run samples memory with.
    """

    def __init__(self, counter: JournalCounter, *, argv: list[str] | None = None,
                 pid: int | None = None, stop_timeout: float = 10.0) -> None:
        self._psutil = require_psutil()
        self._counter = counter
        self._argv = argv
        self._pid = pid
        self._stop_timeout = stop_timeout
        self._child: subprocess.Popen[bytes] | None = None
        self._memory: ProcessMemory | None = None
        if pid is not None:
            try:
                self._memory = ProcessMemory(self._psutil, pid)
                self._memory.process.memory_info()
            except self._psutil.AccessDenied:
                # Every sample would read 0 MB, and a leak would pass unseen.
                raise UsageError(f"cannot read the memory of process {pid}: permission "
                                 f"denied") from None
            except self._psutil.Error:
                raise UsageError(f"no process with id {pid}") from None

    @property
    def kind(self) -> str:
        return "command" if self._argv is not None else "pid"

    def start(self, product_id: str) -> None:
        self._counter.begin()
        if self._argv is None:
            return
        # Ctrl-C waits while the child is made: one that lands inside Popen would leave a
        # running program that nobody holds and nobody stops.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        try:
            try:
                self._child = subprocess.Popen(
                    self._argv, stdin=subprocess.DEVNULL, start_new_session=True,
                    preexec_fn=_child_setup(held))
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, held)  # a held Ctrl-C lands here
            try:
                self._memory = ProcessMemory(self._psutil, self._child.pid)
            except self._psutil.NoSuchProcess:
                pass  # it ended at once; its exit code tells why
        except BaseException:
            # Started but not handed over: nobody else would stop it.
            if self._child is not None:
                self._kill_all()
            raise

    def status(self) -> JournalStatus:
        self._counter.read()
        counts = self._counter.counts
        return JournalStatus(state=State(self._state()),
                             throughput_per_min=self._counter.throughput_per_min(), **counts)

    def is_running(self) -> bool:
        if self._child is not None:
            return self._child.poll() is None
        assert self._memory is not None
        try:
            return (self._memory.process.is_running()
                    and self._memory.process.status() != self._psutil.STATUS_ZOMBIE)
        except self._psutil.Error:
            return False

    def stop(self) -> None:
        if self._child is not None:
            self._terminate()

    def rss_bytes(self) -> int:
        return self._memory.rss_bytes() if self._memory is not None else 0

    def _state(self) -> str:
        if self.is_running():
            return "running"
        code = self._child.returncode if self._child is not None else None
        if code is None:
            return "exited"
        if code < 0:
            try:
                return f"killed by {signal.Signals(-code).name}"
            except ValueError:
                return f"killed by signal {-code}"
        return f"exited with code {code}"

    def _terminate(self) -> None:
        assert self._child is not None
        deadline = time.monotonic() + self._stop_timeout
        self._signal_all(signal.SIGTERM)
        try:
            self._child.wait(timeout=self._stop_timeout)
        except subprocess.TimeoutExpired:
            pass
        while self._alive_family() and time.monotonic() < deadline:
            time.sleep(0.05)
        # Whatever outlived the grace period, the program or what it started, goes now.
        self._kill_all()

    def _kill_all(self) -> None:
        assert self._child is not None
        self._signal_all(signal.SIGKILL)
        self._child.wait()
        self._psutil.wait_procs(self._alive_family(), timeout=5)

    def _signal_all(self, signum: int) -> None:
        assert self._child is not None
        try:
            os.killpg(self._child.pid, signum)
        except (ProcessLookupError, PermissionError):
            pass
        for process in self._alive_family():
            try:
                process.send_signal(signum)
            except self._psutil.Error:
                pass

    def _alive_family(self) -> list[Any]:
        if self._memory is None:
            return []
        family = list(self._memory.family())
        family += [p for p in self._memory.seen.values() if p not in family]
        alive = []
        for process in family:
            try:
                if process.is_running() and process.status() != self._psutil.STATUS_ZOMBIE:
                    alive.append(process)
            except self._psutil.Error:
                pass
        return alive


def _child_setup(mask: set[Any]) -> Callable[[], None]:
    """What the child runs before the program: the parent's signal mask back, and on Linux
    death with this command if it is killed outright (so the station never runs on
    unobserved).  Looked up before the fork: between fork and exec the child only calls.
    """
    prctl = None
    if sys.platform.startswith("linux"):
        import ctypes

        try:
            prctl = ctypes.CDLL(None, use_errno=True).prctl
        except (OSError, AttributeError):
            pass

    def setup() -> None:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        if prctl is not None:
            prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

    return setup
