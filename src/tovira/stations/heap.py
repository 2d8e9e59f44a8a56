"""The C allocator's own figures beside the resident set: the heap in use, and what the
program holds.

The resident set counts memory the allocator keeps after frees, so a healthy
engine whose allocator holds on to freed arenas looks like a leak, and a leak
can hide in the noise of refilling arenas. glibc's ``mallinfo2`` tells the two
apart: the bytes in use, and the free bytes kept. With every sample,
``heap_mb`` is the bytes in use and ``held_mb`` the resident set less the free
bytes kept: what the program holds, whatever allocated it (Python's own small-
object arenas and native libraries' mappings included, which the bytes in use
miss).

An engine in this process is read directly (:class:`OwnHeap`). A station
program is read from inside without changing it (:class:`StationHeap`): a small
library of this package is preloaded into it (``LD_PRELOAD``, after whatever is
preloaded already), and its thread writes each process's figures, every
period, into a private folder that the soak reads. Where the figures cannot
be read (a watched ``--pid``, a static program, another allocator) the reason
is kept in ``problem`` for the soak to say once, and the readings are None.
"""

from __future__ import annotations

import os
import shutil
import stat
import tempfile
import time
from pathlib import Path
from typing import Callable, Iterable, Mapping, Optional, Tuple

MB = 1024 * 1024
HeapFigures = Optional[Tuple[int, int]]
"""(bytes in use, free bytes kept), or None where they were not read."""

HEAP_DIR_VAR = "TOVIRA_HEAP_DIR"
HEAP_PERIOD_VAR = "TOVIRA_HEAP_PERIOD"
PRELOAD_NAME = "libtovira_heap.so"
RECORD_HEAD = "tovira-heap"
RECORD_VERSION = "1"
# A station that has written no record this long after it started never will: the
# library is written at load time, before the program's own code runs.
SETTLE_S = 3.0
# How often a station's processes write their figures, at most (and at least twice a
# sample period): a reading is never older than this beside the resident set.
LONGEST_PERIOD_S = 1.0
SHORTEST_PERIOD_S = 0.05
UNREAD = "the heap in use cannot be read for {what} ({why}); memory is judged on the resident set"


def heap_readings(figures: HeapFigures, rss_mb: float | None) -> dict[str, float | None]:
    """``heap_mb`` and ``held_mb`` of one sample, from the allocator's figures and the
    resident set read with them; None where either is missing."""
    if figures is None:
        return {"heap_mb": None, "held_mb": None}
    in_use, free_kept = figures
    held = None
    if rss_mb is not None and rss_mb > 0:
        held = round(max(rss_mb - free_kept / MB, 0.0), 2)
    return {"heap_mb": round(in_use / MB, 2), "held_mb": held}


class OwnHeap:
    """This process's allocator, for an engine that runs in it."""

    def __init__(self) -> None:
        from tovira import soak

        self.problem: str | None = None
        if soak.heap_bytes() is None:
            self.problem = UNREAD.format(what="this engine",
                                         why="this process's malloc is not glibc's")

    def __call__(self) -> HeapFigures:
        from tovira import soak

        return None if self.problem is not None else soak.heap_bytes()


class Unread:
    """Figures that cannot be read, and why."""

    def __init__(self, problem: str) -> None:
        self.problem: str | None = problem

    def __call__(self) -> HeapFigures:
        return None


def preload_library() -> Path | None:
    """The heap reader a station is preloaded with, where this build carries it."""
    here = Path(__file__).resolve().parent.parent / PRELOAD_NAME
    return here if here.is_file() else None


def preload_period(every: float) -> float:
    """Seconds between a station's records for a soak that samples every ``every``."""
    return min(LONGEST_PERIOD_S, max(SHORTEST_PERIOD_S, every / 4))


class StationHeap:
    """The allocator's figures of a station program's processes, written by the library
    preloaded into them.

    :meth:`environment` gives the program's environment (and makes the private
    folder the records go to); :meth:`figures` sums the records of the processes
    named, and a call sums those ``pids`` gives (the processes whose resident set
    was read last); :meth:`close` removes the folder.
    """

    def __init__(self, period: float, library: Path | None = None) -> None:
        self.problem: str | None = None
        self._period = period
        self._library = library if library is not None else preload_library()
        self._folder: str | None = None
        self._started: float | None = None
        self._last_record: float | None = None
        # A busy machine may hold the writer back a few periods; a record older than this
        # is no longer renewed.
        self._stale_after = 5 * period + 1.0
        self._foreign = False
        self.pids: Callable[[], Iterable[int]] = lambda: ()
        if self._library is None:
            self.problem = self._unread("the heap reader is not part of this build")
        elif any(c.isspace() or c == ":" for c in str(self._library)):
            # The loader splits LD_PRELOAD at blanks and colons, and no quoting helps.
            self.problem = self._unread(f"the heap reader's path {self._library} holds a blank "
                                        f"or a colon, which LD_PRELOAD cannot name")

    @staticmethod
    def _unread(why: str) -> str:
        return UNREAD.format(what="this station", why=why)

    @classmethod
    def unread_watched(cls) -> str:
        """Why a station watched by its process id is not read."""
        return cls._unread("a process already running cannot be given the heap reader")

    def environment(self, env: Mapping[str, str]) -> dict[str, str] | None:
        """``env`` with the heap reader preloaded after what it preloads already, and where
        the records go; None when the reader is not to be preloaded."""
        if self.problem is not None:
            return None
        try:
            # Absolute: the station may change its folder, and the reader takes no other.
            self._folder = os.path.abspath(tempfile.mkdtemp(prefix="tovira-heap-"))
        except OSError as exc:
            self.problem = self._unread(f"no private folder for its records: "
                                        f"{exc.strerror or exc}")
            return None
        self._started = time.monotonic()
        preload = env.get("LD_PRELOAD", "").strip()
        assert self._library is not None
        return {**env, "LD_PRELOAD": f"{preload}:{self._library}" if preload
                else str(self._library),
                HEAP_DIR_VAR: self._folder, HEAP_PERIOD_VAR: f"{self._period:g}"}

    def __call__(self) -> HeapFigures:
        return self.figures(self.pids())

    def figures(self, pids: Iterable[int]) -> HeapFigures:
        """The summed figures of those of ``pids`` whose records are there and fresh; None
        when none is. A station that gives none for ``SETTLE_S`` (from its start, or since
        its last record) is not read again, and ``problem`` says why."""
        if self.problem is not None or self._folder is None:
            return None
        pids = list(pids)
        in_use = free = 0
        found = False
        for pid in pids:
            record = self._record(pid)
            if record is None:
                continue
            if isinstance(record, str):  # "foreign"
                self._foreign = True
                continue
            found = True
            in_use += record[0]
            free += record[1]
        now = time.monotonic()
        if found:
            self._last_record = now
            return in_use, free
        since = self._last_record if self._last_record is not None else self._started
        # A station that is gone has nothing to read; that is not the reader's failure.
        if pids and since is not None and now - since >= SETTLE_S:
            self.problem = self._unread(
                "its processes stopped writing the heap reader's figures: a program that "
                "clears LD_PRELOAD or is static took over" if self._last_record is not None
                else "its malloc is not glibc's" if self._foreign
                else "the preloaded heap reader did not take effect: a static program, or "
                     "one that clears LD_PRELOAD")
        return None

    def _record(self, pid: int) -> tuple[int, int] | str | None:
        assert self._folder is not None
        # Only a plain file is read: the folder is the station's to write in, and a FIFO or a
        # link put there must not hold up the sampling.
        try:
            fd = os.open(os.path.join(self._folder, str(pid)),
                         os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            return None
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode):
                return None
            written = info.st_mtime
            text = os.read(fd, 256).decode("ascii")
        except (OSError, UnicodeDecodeError):
            return None
        finally:
            os.close(fd)
        fields = text.split()
        if len(fields) != 5 or fields[:2] != [RECORD_HEAD, RECORD_VERSION] \
                or fields[2] != str(pid):
            return None
        if fields[3:] == ["-", "-"]:
            return "foreign"  # written once: there is nothing to follow
        # A record the process no longer renews is another program's: one that replaced it
        # by exec without the reader, or a process of the same id long gone.
        if time.time() - written > self._stale_after:
            return None
        try:
            return int(fields[3]), int(fields[4])
        except ValueError:
            return None

    def close(self) -> None:
        """Remove the records' folder; a process that writes after this finds no folder
        and stops writing."""
        if self._folder is not None:
            shutil.rmtree(self._folder, ignore_errors=True)
