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
import threading
import time
import uuid
from pathlib import Path
from typing import Any, Callable, Iterator

from tovira.held_signals import STOPS, held_signals
from tovira.stations import death as deaths
from tovira.stations.death import Death, lived, signal_name
from tovira.stations.errors import StationError
from tovira.stations.heap import StationHeap, Unread
from tovira.stations.journal_counter import JournalCounter, JournalStatus, State
from tovira.stations.output import StationLog


# Set in the environment of a started station, so that its descendants are known as its
# own after they left its tree.
STATION_MARKER = "TOVIRA_SOAK_STATION"
PR_SET_CHILD_SUBREAPER = 36
_subreaper: bool | None = None


def become_subreaper() -> bool:
    """Make this process the one that orphans of what it starts are handed to (Linux).

    A station that daemonises (double fork, ``setsid``) leaves its process group and its
    tree; as the subreaper, this process still finds it among its own children, measures
    it and stops it.  Done once; False where the system has no such thing.
    """
    global _subreaper
    if _subreaper is None:
        _subreaper = False
        if sys.platform.startswith("linux"):
            import ctypes

            try:
                prctl = ctypes.CDLL(None, use_errno=True).prctl
                _subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
            except (OSError, AttributeError):
                pass
    return _subreaper


def child_pids(pid: int) -> list[int] | None:
    """The ids of ``pid``'s children, from the kernel's own list of each of its threads
    (``/proc/PID/task/TID/children``, Linux).

    A process's tree is found from it down without reading every process on the
    machine, as a search by parent id must; a thread that forked holds its children
    in its own list.  None where the system keeps no such list; an empty list for a
    process that is gone.
    """
    task = f"/proc/{pid}/task"
    try:
        threads = os.listdir(task)
    except FileNotFoundError:
        return [] if os.path.isdir("/proc/self/task") else None
    except OSError:
        return None
    children: list[int] = []
    for thread in threads:
        try:
            fd = os.open(f"{task}/{thread}/children", os.O_RDONLY | os.O_CLOEXEC)
        except FileNotFoundError:
            if not os.path.exists(f"/proc/self/task/{threading.get_native_id()}/children"):
                return None  # a kernel built without the lists
            continue  # a thread that ended meanwhile
        except OSError:
            return None
        try:
            data = _read_all(fd)
        except OSError:
            continue
        finally:
            os.close(fd)
        children += map(int, data.split())
    return children


def _read_all(fd: int) -> bytes:
    chunks = []
    while chunk := os.read(fd, 65536):
        chunks.append(chunk)
    return b"".join(chunks)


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
    whose parent has already gone.  With ``marker`` (the value of
    ``STATION_MARKER`` in the environment the process was started with), the
    family also holds the children of this process that carry it: descendants
    that left the process's tree (a daemon's double fork) and were handed to
    this process as their subreaper.
    """

    def __init__(self, psutil: Any, pid: int, marker: str | None = None) -> None:
        self._psutil = psutil
        self.process = psutil.Process(pid)
        self.seen: dict[int, Any] = {}
        self._marker = marker
        self._strangers: set[tuple[int, float]] = set()
        self.counted: list[int] = []
        """The processes whose memory the last reading added up."""
        self._walked: list[Any] | None = None  # the family the last reading walked

    def family(self) -> Iterator[Any]:
        yield self.process
        members = self._descendants(self.process)
        for orphan in self._adopted():
            members += [orphan, *self._descendants(orphan)]
        for child in members:
            self.seen.setdefault(child.pid, child)
            yield child

    def latest_family(self) -> list[Any]:
        """The family the latest reading walked, if no one took it yet; else walked now.

        A sample reads the family's memory first and its CPU, descriptors and threads
        after: one walk of the tree serves both.
        """
        walked, self._walked = self._walked, None
        return walked if walked is not None else list(self.family())

    def rss_bytes(self) -> int:
        return self.reading()[0]

    def reading(self) -> tuple[int, bool]:
        """The family's resident bytes, and whether the process itself was alive to be read.

        A zombie is not alive: it holds no memory of its own any more.  Nor is a process
        that reads no resident memory at all: it is exiting, its address space already
        given back while the kernel still shows it running.  Descendants that outlive the
        process (adopted orphans) do not make it alive.
        """
        total, alive = 0, False
        counted = []
        self._walked = family = list(self.family())
        for process in family:
            try:
                with process.oneshot():
                    if process.status() == self._psutil.STATUS_ZOMBIE:
                        continue
                    rss = process.memory_info().rss
                if rss <= 0:
                    continue
                total += rss
                counted.append(process.pid)
                alive = alive or process == self.process
            except self._psutil.Error:
                pass
        self.counted = counted
        return total, alive

    def reap(self) -> None:
        """Collect the exit of every adopted process that has ended, so none stays a zombie."""
        if self._marker is None:
            return
        self._reap(self._own_children())

    def _reap(self, children: list[Any]) -> None:
        for child in children:
            try:
                if (child.pid != self.process.pid and self.seen.get(child.pid) == child
                        and child.status() == self._psutil.STATUS_ZOMBIE):
                    os.waitpid(child.pid, os.WNOHANG)
            except (self._psutil.Error, ChildProcessError):
                pass

    def _descendants(self, process: Any) -> list[Any]:
        pids = child_pids(process.pid)
        if pids is None:
            try:
                return list(process.children(recursive=True))
            except self._psutil.Error:
                return []
        found: list[Any] = []
        reached = {process.pid}
        while pids:
            below: list[int] = []
            for pid in pids:
                if pid in reached:
                    continue
                reached.add(pid)
                child = self._process(pid)
                if child is not None:
                    found.append(child)
                    below += child_pids(pid) or []
            pids = below
        return found

    def _process(self, pid: int) -> Any:
        known = self.seen.get(pid)
        try:
            made = self._psutil.Process(pid)
        except self._psutil.Error:
            return None
        # The one seen before, when the id is still its (not reused by a new process).
        return known if known == made else made

    def _own_children(self) -> list[Any]:
        pids = child_pids(os.getpid())
        if pids is None:
            try:
                return self._psutil.Process().children()
            except self._psutil.Error:
                return []
        return [child for child in map(self._process, pids) if child is not None]

    def _adopted(self) -> list[Any]:
        # Only a descendant of the station inherits its marker, so a child of this process
        # that carries it is the station's, whatever session it made for itself; children
        # this process started on its own (a test runner's, when used as a library) carry
        # none and are neither counted nor stopped.  A daemon that wiped its environment is
        # not found.
        if self._marker is None:
            return []
        children = self._own_children()
        adopted = []
        for child in children:
            if child.pid == self.process.pid:
                continue
            try:
                if self.seen.get(child.pid) == child:
                    adopted.append(child)
                    continue
                key = (child.pid, child.create_time())
                if key in self._strangers:
                    continue
                if child.environ().get(STATION_MARKER) == self._marker:
                    adopted.append(child)
                else:
                    self._strangers.add(key)
            except self._psutil.Error:
                pass
        self._reap(children)
        return adopted


class ProcessEngine:
    """A station that runs as its own process, observed through the system and its journal.

    With ``argv`` the run starts the program in a process group of its own
    and stops it (SIGTERM to the group, SIGKILL after ``stop_timeout``);
    with ``pid`` it watches a process that is already running and never
    signals it.  A started program's standard output and error go to ``log``
    (inherited when there is none).  ``rss_bytes`` is the probe a run samples memory with; it
    remembers, reading by reading, whether the station was still alive, so
    that :meth:`lived` can tell the samples of its memory from those of its
    absence, and :meth:`death` how it ended if that was before the run's stop.
    With ``heap`` (a started program only), the heap reader is preloaded into the
    program and ``heap`` reads its figures for the processes of each memory reading.
    """

    def __init__(self, counter: JournalCounter, *, argv: list[str] | None = None,
                 pid: int | None = None, stop_timeout: float = 10.0,
                 log: StationLog | None = None, heap: StationHeap | None = None) -> None:
        self._psutil = require_psutil()
        self.log = log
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
        # The kernel's out-of-memory kills counted as the station started and as it was
        # found gone: a SIGKILL without one is someone's `kill -9`.
        self._oom_counters: list[Path] = []
        self._oom_before: dict[Path, int] = {}
        self._oom_after: dict[Path, int] = {}
        # Whether the latest status said "running": the run's reason quotes that state.
        self._reported_running = True
        self.heap: StationHeap | Unread | None = heap
        """Reads the allocator's figures of the station, or says why it cannot."""
        if heap is not None:
            if argv is None:
                self.heap = Unread(heap.unread_watched())
            else:
                heap.pids = lambda: self._memory.counted if self._memory is not None else []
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
            self._count_oom_kills(pid)

    @property
    def kind(self) -> str:
        return "command" if self._argv is not None else "pid"

    def start(self, product_id: str) -> None:
        self._counter.begin()
        self._began = time.monotonic()
        if self._argv is None:
            return
        marker = f"{os.getpid()}-{uuid.uuid4().hex}" if become_subreaper() else None
        env = dict(os.environ, **{STATION_MARKER: marker}) if marker else None
        if isinstance(self.heap, StationHeap):
            env = self.heap.environment(env if env is not None else os.environ) or env
        output = self._open_log()
        try:
            try:
                # Ctrl-C waits while the child is made: one that lands inside Popen would
                # leave a running program that nobody holds and nobody stops.
                with held_signals(STOPS):
                    self._child = subprocess.Popen(
                        self._argv, stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                        start_new_session=True, preexec_fn=_child_setup(), env=env)
            finally:
                if self.log is not None:
                    self.log.started()
            self._count_oom_kills(self._child.pid)
            try:
                self._memory = ProcessMemory(self._psutil, self._child.pid, marker)
            except self._psutil.NoSuchProcess:
                pass  # it ended at once; its exit code tells why
        except BaseException:
            # Started but not handed over: nobody else would stop it, nor what it started.
            if self._child is not None:
                if self._memory is None and marker is not None:
                    try:
                        self._memory = ProcessMemory(self._psutil, self._child.pid, marker)
                    except self._psutil.Error:
                        pass
                self._kill_all()
            if self.log is not None:
                self.log.close()
            self._close_heap()
            raise

    def _open_log(self) -> int | None:
        if self.log is None:
            return None
        try:
            return self.log.open()
        except OSError as exc:
            raise StationError(f"cannot write the station log at {self.log.path}: "
                               f"{exc.strerror or exc}") from None

    def status(self) -> JournalStatus:
        self._counter.read()
        counts = self._counter.counts
        return JournalStatus(state=State(self._state()),
                             throughput_per_min=self._counter.throughput_per_min(), **counts)

    def notes(self) -> list[str]:
        """What a person should know of how the journal was counted and the output kept."""
        notes = self._counter.notes()
        future = self._counter.future_ts
        # A clock set ahead dates every record in the future: the clock is the news.
        if future and self._counter.clock_skew_s is None:
            records = "record was" if future == 1 else "records were"
            notes.append(f"{future} journal {records} dated in the future; they were counted "
                         f"when read")
        if self.log is not None and self.log.error is not None:
            notes.append(f"the station log {self.log.path} could not be written to the end: "
                         f"{self.log.error}")
        elif self.log is not None and self.log.dropped:
            notes.append(f"the station wrote more than the station log keeps; "
                         f"{self.log.dropped} bytes of its output were dropped")
        return notes

    def is_running(self) -> bool:
        # A station that ended after the latest status was read still runs for the
        # harness until the next status says how it ended, so the run's reason names
        # that end rather than "running". Its death is timed from now all the same.
        if not self._running():
            self._found_gone()
        return self._reported_running

    def stop(self) -> None:
        # A station that died between the last sample and this stop died during the run,
        # not of the stop; one still running lived to the end, whatever a reading said.
        if self._running():
            self._gone_after = None
        else:
            self._found_gone()
        self._stopping = True
        if self._child is not None:
            self._terminate()
        if self.log is not None:
            self.log.close()
        self._close_heap()

    def _close_heap(self) -> None:
        if isinstance(self.heap, StationHeap):
            self.heap.close()

    def rss_bytes(self) -> int:
        total, alive = self._memory.reading() if self._memory is not None else (0, False)
        self._alive.append(alive)
        if not alive:
            self._found_gone()
        return total

    def processes(self) -> list[Any]:
        """The station's processes now: the one started or watched, and its descendants
        (as the latest memory reading found them, when nothing read them since)."""
        return self._memory.latest_family() if self._memory is not None else []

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
            return Death(self._gone_after, signal=signal_name(-code),
                         out_of_memory=deaths.killed_for_memory(self._oom_before,
                                                                self._oom_after))
        return Death(self._gone_after, code=code)

    def _count_oom_kills(self, pid: int) -> None:
        self._oom_counters = deaths.oom_counters(pid)
        self._oom_before = deaths.oom_kills(self._oom_counters)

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
            self._oom_after = deaths.oom_kills(self._oom_counters)

    def _state(self) -> str:
        self._reported_running = self._running()
        if self._reported_running:
            return "running"
        self._found_gone()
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
        # A process the program started as it was killed is found on a later look.
        for _ in range(3):
            left = self._alive_family()
            if not left:
                break
            for process in left:
                try:
                    process.kill()
                except self._psutil.Error:
                    pass
            self._psutil.wait_procs(left, timeout=5)
        if self._memory is not None:
            self._memory.reap()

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


def _child_setup() -> Callable[[], None]:
    """What the child runs before the program: on Linux, death with this command if it is
    killed outright (so the station never runs on unobserved).  Looked up before the fork:
    between fork and exec the child only calls.
    """
    prctl = None
    if sys.platform.startswith("linux"):
        import ctypes

        try:
            prctl = ctypes.CDLL(None, use_errno=True).prctl
        except (OSError, AttributeError):
            pass

    def setup() -> None:
        if prctl is not None:
            prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG

    return setup
