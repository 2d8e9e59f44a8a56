"""A station's counts and throughput, from the records it appends to its product's journal."""

from __future__ import annotations

import json
import math
import os
import stat as stat_module
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO, Callable

from tovira import durations, paths
from tovira.engine import Status

# The longest line taken for a record; the journal's own writer never comes near it.  A
# line still unfinished past it is damage (a station writing without newlines), dropped
# so that what the counter holds stays bounded.
MAX_LINE_BYTES = 64 << 20
# A "ts" further ahead of the clock than this is no time the record was made (milliseconds
# for seconds, a wrong clock).
FUTURE_TS_S = 60.0
# A station's clock this far from this machine's, beyond the time a record takes to be
# read, is said: its records' times place them in other parts of the run.  Further than
# the longest plausible wrong setting, the times are in another unit, said on their own.
SKEW_NOTE_S = 60.0
SKEW_PLAUSIBLE_S = 366 * 86400.0
_VERDICTS = {"ok": 1, "ng": 2, "error": 3}
# json.loads as this module found it: while the module's name still holds it, the native
# counter reads the lines it can read exactly as it would.
_HOST_LOADS = json.loads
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
    start.  The lines are counted by the journal's native core, with the GIL
    released; a line only the host's ``json.loads`` can read exactly (another
    encoding, escaped keys, deep nesting), and every line while the module's
    ``json.loads`` is not the host's own, is read with it.

    Throughput is the records that arrived at the last read, per minute of the
    time since the read before it that found any (0 when it found none): the
    station's clock plays no part, so none can hide or fake a slowdown.  The records' "ts" place their
    inspection times (``latency``) and tell the station's clock from this
    machine's (``clock_skew_s``).

    ``damaged`` counts the lines that were no record; ``future_ts`` the
    records dated too far ahead of the clock.
    """

    def __init__(self, root: Path, product: str,
                 clock: Callable[[], float] = time.time,
                 timer: Callable[[], float] = time.monotonic, *,
                 latency_period: float = 60.0, max_latency_period: float = 0.0) -> None:
        self.path = paths.product_logs_dir(product, root) / "results.jsonl"
        self._clock = clock
        self._timer = timer
        self._offset = 0
        self._identity: tuple[int, int] | None = None
        self._tail = b""
        self._tally = _new_tally(latency_period, max_latency_period)
        self._rate = 0.0
        self._rate_since: float | None = None
        self._rate_total = 0
        self._skew: float | None = None

    @property
    def counts(self) -> dict[str, int]:
        """The records counted so far: ``total``, ``ok``, ``ng`` and ``error``."""
        total, ok, ng, error, _, _ = self._tally.counts()
        return dict(total=total, ok=ok, ng=ng, error=error)

    @property
    def damaged(self) -> int:
        """The lines that were no record."""
        return int(self._tally.counts()[4])

    @property
    def future_ts(self) -> int:
        """The records whose "ts" was further ahead of the clock than ``FUTURE_TS_S``."""
        return int(self._tally.counts()[5])

    @property
    def held_bytes(self) -> int:
        """The bytes of an unfinished line held until its end arrives."""
        return int(self._tally.held_bytes)

    @property
    def clock_skew_s(self) -> float | None:
        """How far the station's clock was from this machine's at its furthest, in seconds
        (negative: behind), when that was more than a record takes to arrive; None while it
        kept time."""
        return self._skew

    def begin(self) -> None:
        """Count from now on: what the journal already holds is history."""
        self._restart()
        self._identity = None
        journal = self._open()
        if journal is not None:
            with journal:
                stat = os.fstat(journal.fileno())
                self._identity = (stat.st_dev, stat.st_ino)
                self._offset = stat.st_size
        self._rate, self._rate_since = 0.0, self._timer()
        self._rate_total = self.counts["total"]

    def read(self) -> None:
        """Take in the records appended since the last read."""
        self._read()
        at = self._timer()
        total = self.counts["total"]
        since = self._rate_since
        if since is None:
            self._rate_since, self._rate_total = at, total
        elif total == self._rate_total:
            self._rate = 0.0
        elif at > since:
            # Over the time since records last arrived: a slow station's part every few
            # samples reads as its rate, not as a full period's worth, which the harness
            # (averaging the samples that saw any) would take for no slowdown at all.
            self._rate = (total - self._rate_total) * 60.0 / (at - since)
            self._rate_since, self._rate_total = at, total
        self._note_skew(0.0 if since is None else max(0.0, at - since))

    def throughput_per_min(self) -> float:
        """The records that arrived at the last read, per minute since records last
        arrived."""
        return self._rate

    def latency(self, since: float, until: float) -> dict[str, Any]:
        """The inspection times ("elapsed_ms") of the records whose "ts" falls in the
        periods (a minute unless ``latency_period`` says otherwise; from that up to
        ``max_latency_period``, doubled each time there are too many) ``since`` to ``until``
        touch (Unix seconds): ``n``, ``max`` (exact, in ms) and ``p50`` and ``p95`` read from
        a sketch of logarithmic buckets (within 2.2%), None without records.  Bounded however
        long the run: one small sketch a period.
        """
        n, low, high, non_positive, floors, counts = self._tally.latency_in(since, until)
        if n == 0:
            return {"p50": None, "p95": None, "max": None, "n": 0}
        return {"p50": _sketch_percentile(50, n, low, high, non_positive, floors, counts),
                "p95": _sketch_percentile(95, n, low, high, non_positive, floors, counts),
                "max": float(high), "n": int(n)}

    @property
    def sketch(self) -> Any:
        """The native per-period sketches of the records' inspection times."""
        return self._tally

    def notes(self) -> list[str]:
        """What a person should know of the station's clock, said once."""
        skew = self._skew
        if skew is None:
            return []
        side = "behind" if skew < 0 else "ahead of"
        return [f"the station's clock is {durations.spoken(abs(skew))} {side} this machine's"]

    def _note_skew(self, period: float) -> None:
        newest = self._tally.take_newest_ts()
        if newest is None:
            return
        offset = newest - self._clock()
        # A record is some way behind when it is read: up to the time since the last read.
        behind_allowed = SKEW_NOTE_S + period
        if not (offset > SKEW_NOTE_S or offset < -behind_allowed):
            return
        if abs(offset) > SKEW_PLAUSIBLE_S:
            return
        if self._skew is None or abs(offset) > abs(self._skew):
            self._skew = offset

    def _open(self) -> BinaryIO | None:
        """The journal opened, or None when there is none to read: not there (yet), or no
        regular file.  Opened without blocking: a FIFO at its path would hold the sample
        until someone wrote to it."""
        try:
            fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            return None
        if not stat_module.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            return None
        return os.fdopen(fd, "rb")

    def _read(self) -> None:
        journal = self._open()
        if journal is None:
            return  # none to read: one that appears is another file, read from its start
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
        self._tally.restart()

    def _take(self, chunk: bytes) -> None:
        now = self._clock()
        # Looked up at each read, as the module's names are: a replaced reader reads all.
        loads = json.loads
        for line in self._tally.feed(chunk, now, loads is _HOST_LOADS):
            self._count(loads, line, now)

    def _count(self, loads: Callable[[bytes], Any], line: bytes, now: float) -> None:
        try:
            record = loads(line)
        except (ValueError, RecursionError):  # a damaged line is no inspection
            if line.strip():
                self._tally.add_damaged()
            return
        if not isinstance(record, dict):
            self._tally.add_damaged()
            return
        verdict = _VERDICTS.get(str(record.get("verdict", "")).lower(), 0)
        self._tally.add_record(verdict, _finite(record.get("ts")),
                               _finite(record.get("elapsed_ms")), now)


def _new_tally(period: float = 60.0, max_period: float = 0.0) -> Any:
    from tovira.management import inspection_journal

    journal: Any = inspection_journal  # its counter is not in its public stubs
    return journal._JournalTally(MAX_LINE_BYTES, FUTURE_TS_S, period, max_period)


def _finite(value: object) -> float | None:
    """A record's number as a float, or None when it is no finite number (true and false,
    text, an integer past any float)."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        number = float(value)
    except OverflowError:
        return None
    return number if math.isfinite(number) else None


def _sketch_percentile(q: float, n: int, low: float, high: float, non_positive: int,
                       floors: list[float], counts: list[int]) -> float:
    """The q-th percentile of a sketch, as the two nearest ranks' buckets place it: the
    middle of a bucket, kept within the exact least and greatest time."""
    rank = q / 100.0 * (n - 1)

    def at(index: int) -> float:
        if index < non_positive:
            return min(low, 0.0) if index == 0 else 0.0
        seen = non_positive
        for bucket, count in enumerate(counts):
            seen += count
            if index < seen:
                return math.sqrt(floors[bucket] * floors[bucket + 1])
        return high

    below = math.floor(rank)
    value = at(below)
    if rank > below:
        value += (at(below + 1) - value) * (rank - below)
    return round(min(max(value, low), high), 2)
