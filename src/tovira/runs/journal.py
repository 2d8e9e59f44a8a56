"""What a soak run left in the inspection journal: its latency over time and its NG images.

A run's records are those of its product whose "ts" falls within the run.
They are read newest first through the journal's history query, a page at a
time, so an eight-hour run never sits in memory as dictionaries all at once.
"""

from __future__ import annotations

import math
import os
import stat
from array import array
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterable, Iterator

from tovira.runs.report import Window, number

PAGE = 50_000
IMAGE_VERDICTS = ("NG", "ERROR")
# A stored image larger than this is not a frame the journal wrote: leave it out.
MAX_IMAGE_BYTES = 64 * 1024 * 1024


def reading_journal(root: Path) -> Any:
    """The inspection journal under ``root``, for reading only: its queries make no
    product's logs folder where there is none, as the journal's own do (for the next
    record to go in); a product without one has no records and no images."""
    from tovira import paths
    from tovira.management.inspection_journal import InspectionJournal

    journal: Any = InspectionJournal(root)
    own_root = journal._root
    # The queries reach the folder through the object's own _log_dir.
    journal._log_dir = lambda product_id: paths.product_logs_dir(product_id, own_root)
    return journal


@dataclass
class LatencySeries:
    """Latency per sample period, read from the run's journal records."""

    t: list[float]      # end of each period, seconds since the start
    p50: list[float]
    p95: list[float]
    max: list[float]
    n: int              # records behind the series


def _record_time(record: dict[str, Any]) -> float | None:
    ts = record.get("ts")
    if type(ts) is float:
        return ts if ts - ts == 0.0 else None
    return number(ts)


def _all_finite_floats(values: list[Any]) -> bool:
    import numpy as np

    return (set(map(type, values)) == {float}
            and bool(np.isfinite(np.array(values, dtype=np.float64)).all()))


def _timed(chunk: list[dict[str, Any]]) -> tuple[list[float], list[dict[str, Any]]]:
    """The records that have a time, with their times; a page of plain float times whole."""
    stamps: list[Any] = [r.get("ts") for r in chunk]
    if _all_finite_floats(stamps):
        return stamps, chunk
    pairs = [(t, r) for r in chunk if (t := _record_time(r)) is not None]
    return [t for t, _ in pairs], [r for _, r in pairs]


def run_pages(journal: Any, window: Window, page: int = PAGE
              ) -> Iterator[tuple[list[float], list[dict[str, Any]]]]:
    """The records of the window and their times, newest first, each once, a page at a time.

    Each page asks for records before the oldest time of the page before.
    Records sharing that time may straddle two pages, so the boundary time is
    read again in full by the next page rather than cut in half; a page that
    holds nothing but one instant is asked again, larger. Records without a
    time are left out: the query never skips them, so they would come back
    with every page.
    """
    until = window.until
    while True:
        chunk = journal.tail(window.product, page, window.since, until)
        times, records = _timed(chunk)
        if not records:
            return
        if len(chunk) < page:
            yield times, records
            return
        oldest = min(times)
        if max(times) == oldest:
            page *= 2
            continue
        kept = [i for i, t in enumerate(times) if t != oldest]
        yield [times[i] for i in kept], [records[i] for i in kept]
        until = math.nextafter(oldest, math.inf)


def read_run(journal: Any, window: Window, axis_seconds: Iterable[float],
             max_images: int) -> tuple[LatencySeries | None, list[dict[str, Any]]]:
    """Latency per sample period, and the newest NG/ERROR records that name an image."""
    edges = _sorted_finite(axis_seconds)
    stamps = array("d")
    elapsed = array("d")
    images: list[dict[str, Any]] = []
    for times, records in run_pages(journal, window):
        ms: list[Any] = [r.get("elapsed_ms") for r in records]
        if set(map(type, ms)) == {float}:
            # NaN and infinities go in too; numpy drops them later, all at once.
            stamps.extend(times)
            elapsed.extend(ms)
        else:
            for t, value in zip(times, ms):
                value = value if type(value) is float else number(value)
                if value is not None:
                    stamps.append(t)
                    elapsed.append(value)
        for record in records:
            if len(images) >= max_images:
                break
            if record.get("verdict") in IMAGE_VERDICTS and isinstance(record.get("image"), str):
                images.append(record)
    return _series(stamps, elapsed, edges, window.since), images


def _sorted_finite(seconds: Iterable[float]) -> list[float]:
    """The finite times of the samples, in order (from a whole array where they are one)."""
    import numpy as np

    if isinstance(seconds, np.ndarray):
        values = seconds.astype(np.float64)
        return np.sort(values[np.isfinite(values)]).tolist()
    return sorted(t for t in seconds if math.isfinite(t))


def _series(stamps: array, elapsed: array, edges: list[float],
            since: float) -> LatencySeries | None:
    """p50, p95 and max of the records between one sample and the next."""
    import numpy as np

    if not elapsed or len(edges) < 2:
        return None
    t = np.frombuffer(stamps, dtype=np.float64) - since
    ms = np.frombuffer(elapsed, dtype=np.float64)
    finite = np.isfinite(ms)
    t, ms = t[finite], ms[finite]
    # Period i runs from sample i-1 (exclusive) to sample i; the first also takes what
    # came before it. Records after the last sample belong to no period.
    bins = np.maximum(np.searchsorted(np.asarray(edges), t, side="left"), 1)
    kept = bins < len(edges)
    bins, ms = bins[kept], ms[kept]
    # Every period's records in order of time taken, all periods at once: a week sampled
    # every second is 600,000 periods, too many for a percentile call each.
    order = np.lexsort((ms, bins))
    bins, ms = bins[order], ms[order]
    if not bins.size:
        return None
    starts = np.flatnonzero(np.r_[True, bins[1:] != bins[:-1]])
    counts = np.diff(np.r_[starts, bins.size])
    ends = np.asarray(edges)[bins[starts]]
    return LatencySeries(ends.tolist(), _percentile(ms, starts, counts, 50).tolist(),
                         _percentile(ms, starts, counts, 95).tolist(),
                         ms[starts + counts - 1].tolist(), int(ms.size))


def _percentile(ms: Any, starts: Any, counts: Any, percent: float) -> Any:
    """``np.percentile(group, percent)`` of each group of the sorted ``ms`` (``counts`` of
    them from ``starts``), computed as numpy's default (linear) method computes it."""
    import numpy as np

    q = np.true_divide(percent, 100)
    virtual = (counts - 1) * q
    below = np.floor(virtual)
    last = virtual >= counts - 1
    lower = np.where(last, counts - 1, np.maximum(below, 0)).astype(np.intp)
    upper = np.where(last, counts - 1, np.where(virtual < 0, 0, below + 1)).astype(np.intp)
    gamma = virtual - np.where(last, -1, below)
    a, b = ms[starts + lower], ms[starts + upper]
    diff = b - a
    out = a + diff * gamma
    np.subtract(b, diff * (1 - gamma), out=out, where=gamma >= 0.5)
    return out


def read_image(path: Path) -> bytes | None:
    """The bytes of a stored image, or None for anything that is not a plain, sane file.

    Opened without blocking and checked after opening, so a FIFO or device
    left in the logs folder cannot hang the report, and a swap of the file
    between a check and the open changes nothing.
    """
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_size > MAX_IMAGE_BYTES:
            return None
        with os.fdopen(fd, "rb", closefd=False) as f:
            return f.read(MAX_IMAGE_BYTES + 1)[:MAX_IMAGE_BYTES]
    except OSError:
        return None
    finally:
        os.close(fd)
