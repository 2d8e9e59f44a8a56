"""A station that runs as its own process: started with its command line, or already running.

Its memory is read from the system (its process and every descendant), its
counts and throughput from the records it appends to the product's journal.
"""

from __future__ import annotations

import os
import shlex
import shutil
import signal
import subprocess
import sys
import time
from typing import Any, Callable, Iterator

from tovira.stations.death import Death, lived, signal_name
from tovira.stations.errors import StationError
from tovira.stations.journal_counter import JournalCounter, JournalStatus, State


def require_psutil() -> Any:
    try:
        import psutil
    except ImportError:
        raise StationError("--cmd and --pid need psutil: pip install 'tovira[cli]'") from None
    return psutil


def split_command(text: str) -> list[str]:
    """A command line split as a POSIX shell would, with the program found on PATH."""
    try:
        argv = shlex.split(text)
    except ValueError as exc:
        raise StationError(f"cannot split --cmd {text!r}: {exc}") from None
    if not argv:
        raise StationError("--cmd is empty")
    if shutil.which(argv[0]) is None:
        raise StationError(f"no such program: {argv[0]}")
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
        return self.reading()[0]

    def reading(self) -> tuple[int, bool]:
        """The family's resident bytes, and whether any of it was alive to be read.

        A zombie is not alive: it holds no memory of its own any more.
        """
        total, alive = 0, False
        for process in self.family():
            try:
                with process.oneshot():
                    if process.status() == self._psutil.STATUS_ZOMBIE:
                        continue
                    total += process.memory_info().rss
                alive = True
            except self._psutil.Error:
                pass
        return total, alive


class ProcessEngine:
    """A station that runs as its own process, observed through the system and its journal.

    With ``argv`` the run starts the program in a process group of its own
    and stops it (SIGTERM to the group, SIGKILL after ``stop_timeout``);
    with ``pid`` it watches a process that is already running and never
    signals it.  ``rss_bytes`` is the probe a run samples memory with; it
    remembers, reading by reading, whether the station was still alive, so
    that :meth:`lived` can tell the samples of its memory from those of its
    absence, and :meth:`death` how it ended if that was before the run's stop.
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
        self._alive: list[bool] = []
        self._began = 0.0
        self._gone_after: float | None = None
        self._stopping = False
        if pid is not None:
            try:
                self._memory = ProcessMemory(self._psutil, pid)
                self._memory.process.memory_info()
            except self._psutil.AccessDenied:
                # Every sample would read 0 MB, and a leak would pass unseen.
                raise StationError(f"cannot read the memory of process {pid}: permission "
                                 f"denied") from None
            except self._psutil.Error:
                raise StationError(f"no process with id {pid}") from None

    @property
    def kind(self) -> str:
        return "command" if self._argv is not None else "pid"

    def start(self, product_id: str) -> None:
        self._counter.begin()
        self._began = time.monotonic()
        if self._argv is None:
            return
        # Ctrl-C waits while the child is made: one that lands inside Popen would leave a
        # running program that nobody holds and nobody stops.
        held = signal.pthread_sigmask(signal.SIG_BLOCK,
                                      {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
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
        running = self._running()
        if not running:
            self._found_gone()
        return running

    def stop(self) -> None:
        # A station that died between the last sample and this stop died during the run,
        # not of the stop; one still running lived to the end, whatever a reading said.
        if self.is_running():
            self._gone_after = None
        self._stopping = True
        if self._child is not None:
            self._terminate()

    def rss_bytes(self) -> int:
        total, alive = self._memory.reading() if self._memory is not None else (0, False)
        self._alive.append(alive)
        if not alive:
            self._found_gone()
        return total

    @property
    def gone_at_last_reading(self) -> bool:
        """Whether the latest memory reading found no process of the station alive."""
        return bool(self._alive) and not self._alive[-1]

    def lived(self, samples: list[Any]) -> list[Any]:
        """The samples of a run whose memory was read while the station lived.

        ``samples`` are the run's, one per call of ``rss_bytes``, in order.
        """
        return lived(samples, self._alive)

    def death(self) -> Death | None:
        """How the station ended, when it ended before the run stopped it."""
        if self._gone_after is None:
            return None
        if self._child is None:
            return Death(self._gone_after)
        code = self._child.poll()
        if code is None:
            return None
        if code < 0:
            return Death(self._gone_after, signal=signal_name(-code))
        return Death(self._gone_after, code=code)

    def _running(self) -> bool:
        if self._child is not None:
            return self._child.poll() is None
        assert self._memory is not None
        try:
            return (self._memory.process.is_running()
                    and self._memory.process.status() != self._psutil.STATUS_ZOMBIE)
        except self._psutil.Error:
            return False

    def _found_gone(self) -> None:
        if self._gone_after is None and not self._stopping:
            self._gone_after = time.monotonic() - self._began

    def _state(self) -> str:
        if self.is_running():
            return "running"
        code = self._child.returncode if self._child is not None else None
        if code is None:
            return "exited"
        if code < 0:
            return f"killed by {signal_name(-code)}"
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
