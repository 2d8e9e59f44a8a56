"""A station's counts and throughput, from the records it appends to its product's journal."""

from __future__ import annotations

import json
import os
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from tovira import paths

THROUGHPUT_WINDOW_S = 60.0
_READ_CHUNK = 1 << 20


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
