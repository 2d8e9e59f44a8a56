"""A station's counts and throughput, from the records it appends to its product's journal."""

from __future__ import annotations

import json
import math
import os
import time
from dataclasses import dataclass
from pathlib import Path
from typing import BinaryIO, Callable

from tovira import paths
from tovira.engine import Status

THROUGHPUT_WINDOW_S = 60.0
# The longest line taken for a record; the journal's own writer never comes near it.  A
# line still unfinished past it is damage (a station writing without newlines), dropped
# so that what the counter holds stays bounded.
MAX_LINE_BYTES = 64 << 20
# A "ts" further ahead of the clock than this is no time the record was made (milliseconds
# for seconds, a wrong clock): such a record counts when it is read, or it would stay in
# the throughput window for ever and hide a slowdown.
FUTURE_TS_S = 60.0
_READ_CHUNK = 1 << 20
# The last bytes read, kept to tell a journal cleared and refilled past where the last read
# ended (the same file, larger) from one that only grew.
_TAIL_BYTES = 256


@dataclass(frozen=True)
class State:
    """A state as the harness reads it: its text in ``value``."""

    value: str


# The counters of a station process, from its journal and the system.
JournalStatus = Status


class JournalCounter:
    """Counts the records appended to one product's journal since ``begin()``.

    Each ``read()`` reads only the bytes appended since the one before, never
    the history again; a line still being written is kept until its end
    arrives, up to ``MAX_LINE_BYTES``.  A journal that was replaced (another
    file at its path), cleared, or rewritten in place is counted from its new
    start.  Throughput is the number of records whose "ts" falls within the
    last minute (over the time the run has lasted, while that is less).

    ``damaged`` counts the lines that were no record; ``future_ts`` the
    records dated too far ahead of the clock, counted when they were read.
    """

    def __init__(self, root: Path, product: str,
                 clock: Callable[[], float] = time.time) -> None:
        self.path = paths.product_logs_dir(product, root) / "results.jsonl"
        self._clock = clock
        self._offset = 0
        self._identity: tuple[int, int] | None = None
        self._tail = b""
        self._partial: list[bytes] = []
        self._held = 0
        self._skipping = False
        self._began = 0.0
        self._recent: list[float] = []
        self.counts = dict(total=0, ok=0, ng=0, error=0)
        self.damaged = 0
        self.future_ts = 0

    @property
    def held_bytes(self) -> int:
        """The bytes of an unfinished line held until its end arrives."""
        return self._held

    def begin(self) -> None:
        """Count from now on: what the journal already holds is history."""
        self._restart()
        self._identity = None
        try:
            with open(self.path, "rb") as journal:
                stat = os.fstat(journal.fileno())
                self._identity = (stat.st_dev, stat.st_ino)
                self._offset = stat.st_size
        except OSError:
            pass
        self._began = self._clock()

    def read(self) -> None:
        """Take in the records appended since the last read."""
        try:
            journal = open(self.path, "rb")
        except OSError:
            return  # not there (yet): one that appears is another file, read from its start
        with journal:
            # The file opened, not the path stat'ed before: a rename in between would pair
            # one file's size with another's bytes.
            stat = os.fstat(journal.fileno())
            identity = (stat.st_dev, stat.st_ino)
            if identity != self._identity:
                if self._identity is not None:
                    self._restart()  # renamed away and created anew: every record is new
                self._identity = identity
            elif stat.st_size < self._offset or not self._same_tail(journal):
                self._restart()  # cleared, or cleared and refilled past where we were
            if stat.st_size == self._offset:
                return
            journal.seek(self._offset)
            while chunk := journal.read(_READ_CHUNK):
                self._offset += len(chunk)
                self._tail = (self._tail + chunk[-_TAIL_BYTES:])[-_TAIL_BYTES:]
                self._take(chunk)

    def throughput_per_min(self) -> float:
        now = self._clock()
        # Threads append slightly out of time order, so the window is filtered, not popped.
        horizon = now - THROUGHPUT_WINDOW_S
        self._recent = [ts for ts in self._recent if ts >= horizon]
        window = min(THROUGHPUT_WINDOW_S, max(0.1, now - self._began))
        return len(self._recent) * 60.0 / window

    def _same_tail(self, journal: BinaryIO) -> bool:
        """Whether the last bytes this counter read are still where it read them.

        Only bytes read since ``begin()`` are compared: the history before it is never
        read, whatever becomes of it.
        """
        if not self._tail:
            return True
        start = self._offset - len(self._tail)
        return os.pread(journal.fileno(), len(self._tail), start) == self._tail

    def _restart(self) -> None:
        self._offset, self._tail = 0, b""
        self._partial, self._held, self._skipping = [], 0, False

    def _take(self, chunk: bytes) -> None:
        # The unfinished line is held as the pieces read, joined once when its end comes:
        # joining at every piece made a long line cost the square of its length.
        end = chunk.find(b"\n")
        if end < 0:
            self._hold(chunk)
            return
        if self._skipping:
            self._skipping = False
        elif self._held + end > MAX_LINE_BYTES:
            self.damaged += 1
        else:
            self._partial.append(chunk[:end])
            self._count(b"".join(self._partial))
        self._partial, self._held = [], 0
        lines = chunk[end + 1:].split(b"\n")
        last = lines.pop()
        for line in lines:
            self._count(line)
        self._hold(last)

    def _hold(self, piece: bytes) -> None:
        if self._skipping or not piece:
            return
        self._partial.append(piece)
        self._held += len(piece)
        if self._held > MAX_LINE_BYTES:
            # Past any record's length: dropped, and the rest of it up to its newline too.
            self._partial, self._held, self._skipping = [], 0, True
            self.damaged += 1

    def _count(self, line: bytes) -> None:
        try:
            record = json.loads(line)
        except (ValueError, RecursionError):  # a damaged line is no inspection
            if line.strip():
                self.damaged += 1
            return
        if not isinstance(record, dict):
            self.damaged += 1
            return
        self.counts["total"] += 1
        verdict = str(record.get("verdict", "")).lower()
        if verdict in ("ok", "ng", "error"):
            self.counts[verdict] += 1
        now = self._clock()
        stamp = self._stamp(record.get("ts"), now)
        if stamp >= now - THROUGHPUT_WINDOW_S:
            self._recent.append(stamp)

    def _stamp(self, ts: object, now: float) -> float:
        """The time a record counts at: its "ts", or now when that is no usable time."""
        if isinstance(ts, bool) or not isinstance(ts, (int, float)):
            return now
        try:
            stamp = float(ts)
        except OverflowError:  # an integer past any float
            return now
        if not math.isfinite(stamp):
            return now
        if stamp > now + FUTURE_TS_S:
            self.future_ts += 1
            return now
        return stamp

