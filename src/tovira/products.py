"""The products under a data root that have a history, and the figures of each.

A history file is counted without reading each record in Python: the
journal's native counter decides almost every line, and the few it leaves
are read the way the history query reads them.
"""

from __future__ import annotations

import math
import os
import stat
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from tovira import paths

HISTORY_FILE = "results.jsonl"


@dataclass
class HistoryCount:
    """The figures of one history file, as the history query would read its lines."""

    records: int = 0
    ng: int = 0
    error: int = 0
    first: Any = None  # the "ts" of the first record that has a time, by position
    newest: Any = None  # that of the last one


def count_history(path: Path) -> HistoryCount:
    """Count the records of a history file without reading each one in Python.

    The journal's native counter decides almost every line; the few it leaves
    (escaped keys, very long integers, deep nesting) are read here the way the
    history query reads them, as are the two lines that hold the first and the
    newest time.
    """
    from tovira.management import inspection_journal

    journal: Any = inspection_journal  # its counting helpers are not in its public stubs

    records, ng, error, first, last, in_doubt, _ = journal._count_history(path)
    count = HistoryCount(records, ng, error)
    timed = [span for span in (first, last) if span is not None]
    if in_doubt or timed:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise OSError(0, "not a regular file", str(path))
            for offset, length in in_doubt:
                record = journal._parse_record_line(os.pread(fd, length, offset))
                if record is None:
                    continue
                count.records += 1
                verdict = record.get("verdict")
                count.ng += verdict == "NG"
                count.error += verdict == "ERROR"
                if _has_time(record):
                    timed.append((offset, length))
            if timed:
                count.first = _time_at(journal, fd, min(timed))
                count.newest = _time_at(journal, fd, max(timed))
        finally:
            os.close(fd)
    return count


def _has_time(record: dict[str, Any]) -> bool:
    return isinstance(record.get("ts"), (int, float))


def _time_at(journal: Any, fd: int, span: tuple[int, int]) -> Any:
    # The file may have changed since it was counted: then the time is unknown.
    record = journal._parse_record_line(os.pread(fd, span[1], span[0]))
    return record.get("ts") if record is not None and _has_time(record) else None


# A shorter span says too little about a day's writing.
SHORTEST_RATE_SPAN = 60.0


@dataclass
class ProductFigures:
    product: str
    count: HistoryCount
    bytes: int

    @property
    def span(self) -> float | None:
        """Seconds from the first record's time to the newest one's, when both are times."""
        first, newest = self.count.first, self.count.newest
        if not all(isinstance(ts, (int, float)) and not isinstance(ts, bool)
                   for ts in (first, newest)):
            return None
        try:
            span = float(newest) - float(first)
        except OverflowError:
            return None
        return span if math.isfinite(span) else None

    @property
    def bytes_per_day(self) -> float | None:
        """The write rate: the bytes on disk (records and images) over the history's span,
        per day; None for a span under a minute."""
        span = self.span
        if span is None or span < SHORTEST_RATE_SPAN:
            return None
        return self.bytes / span * 86400


def product_logs(root: Path) -> list[tuple[str, Path]]:
    """Each product folder's name with its logs folder, by name."""
    # Where the paths module keeps product folders: the parent of any one of them.
    folder = paths.product_dir("product", root).parent
    try:
        names = sorted(entry.name for entry in os.scandir(folder))
    except (FileNotFoundError, NotADirectoryError):
        return []
    found = []
    for name in names:
        try:
            found.append((name, paths.product_logs_dir(name, root)))
        except ValueError:
            continue
    return found


def product_figures(product: str, logs: Path) -> ProductFigures | None:
    """A product's figures, or None when it has neither history nor images."""
    if not logs.is_dir():
        return None
    size = 0
    entries = 0
    for top, dirs, files in os.walk(logs, onerror=_raise):
        for name in dirs + files:
            entries += 1
            st = os.lstat(os.path.join(top, name))
            if not stat.S_ISDIR(st.st_mode):
                size += disk_bytes(st)
    if not entries:
        return None
    history = logs / HISTORY_FILE
    count = count_history(history) if os.path.lexists(history) else HistoryCount()
    return ProductFigures(product, count, size)


def _raise(exc: OSError) -> None:
    raise exc


def disk_bytes(st: os.stat_result) -> int:
    """Bytes a file takes on disk (its allocated blocks where the system tells them)."""
    blocks = getattr(st, "st_blocks", None)
    return st.st_size if blocks is None else blocks * 512
