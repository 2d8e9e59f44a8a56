"""What a station can run out of: its descriptors, threads, CPU and disk over a run, and when,
at the measured trend, it would run out of memory, descriptors or disk space.

Plain functions of the resource readings the soak takes beside each sample
(``{"t", "fds", "threads", "cpu_percent", "written_mb", "free_disk_mb",
"load_1m", "available_mb", "nofile", "heap_mb", "held_mb"}``, any figure None
where it could not be read), as the report's
"run" member holds them under "resources".
"""

from __future__ import annotations

from typing import Any, Iterator, Mapping, Sequence

from tovira.durations import time_left
import numpy as np

from tovira.runs.columns import PairTable, ReadingTable
from tovira.runs.leak import interval_pair
from tovira.runs.report import member, number
from tovira.runs.trend import memory_trend

FIGURES = ("fds", "threads", "cpu_percent", "written_mb", "free_disk_mb", "load_1m",
           "available_mb", "nofile", "heap_mb", "held_mb")
HOURS_PER_YEAR = 24 * 365
DISK_OPTION = "min-free-disk-mb"
# The free space is warned of when the run's writing would take it below its limit within
# this many hours.
DISK_WARNING_HOURS = 24.0


def resource_figures(readings: Sequence[Mapping[str, Any]], seconds: float,
                     warmup: float | None = None) -> dict[str, Any]:
    """The report's "resources" member: the readings and what they add up to.

    ``seconds`` is the run's measured length; ``warmup`` the seconds its
    memory trend left out (default: the first quarter), after which counts
    are taken to grow. The machine's available memory and the watched
    process's limit of open descriptors are their last readings.
    """
    start = warmup if warmup is not None and warmup >= 0 else seconds / 4
    kept: Sequence[Mapping[str, Any]]
    if isinstance(readings, ReadingTable):
        kept = readings.finite_times()
    else:
        kept = [clean(r) for r in readings if isinstance(r, Mapping)
                and number(r.get("t")) is not None]
    return {
        "samples": kept,
        "fds": growth(kept, "fds", seconds, start),
        "threads": growth(kept, "threads", seconds, start),
        "cpu_percent": {"late_mean": late_mean(kept, "cpu_percent", seconds)},
        "disk": disk(kept, seconds),
        "load_1m": load(kept, seconds),
        "memory_available_mb": _last(kept, "available_mb"),
        "nofile_limit": _last(kept, "nofile"),
    }


def _last(readings: Sequence[Mapping[str, Any]], key: str) -> float | None:
    points = _series(readings, key)
    return points[-1][1] if points else None


def clean(reading: Mapping[str, Any]) -> dict[str, Any]:
    """A reading with every figure a finite number or None."""
    return {"t": number(reading.get("t")), **{k: number(reading.get(k)) for k in FIGURES}}


def _series(readings: Sequence[Mapping[str, Any]], key: str) -> Sequence[tuple[float, float]]:
    if isinstance(readings, ReadingTable):
        return _Points(*readings.series(key))
    return [(t, v) for r in readings
            if (t := number(r.get("t"))) is not None and (v := number(r.get(key))) is not None]


class _Points(Sequence[tuple[float, float]]):
    """A reading table's (time, value) pairs of one figure, as columns."""

    def __init__(self, t: np.ndarray, v: np.ndarray) -> None:
        self.t, self.v = t, v

    def __len__(self) -> int:
        return int(self.t.size)

    def __getitem__(self, index: Any) -> Any:
        if isinstance(index, slice):
            return list(zip(self.t[index].tolist(), self.v[index].tolist()))
        i = range(len(self))[index]
        return float(self.t[i]), float(self.v[i])

    def __iter__(self) -> Iterator[tuple[float, float]]:
        return zip(self.t.tolist(), self.v.tolist())

    def values(self, kept: np.ndarray | None = None) -> list[float]:
        return (self.v if kept is None else self.v[kept]).tolist()


def slope_per_hour(points: Sequence[tuple[float, float]], seconds: float,
                   start: float | None = None) -> float | None:
    """The robust slope (per hour) of ``points`` after the warm-up (``start`` seconds, or
    found as memory's is), as memory's is taken."""
    rows: Sequence[Mapping[str, Any]]
    if isinstance(points, _Points):
        rows = PairTable(points.t, points.v)
    else:
        rows = [{"t": t, "rss_mb": v} for t, v in points]
    figures = memory_trend(rows, seconds, start)
    return figures["leak_mb_per_hour"]


def growth(readings: Sequence[Mapping[str, Any]], key: str, seconds: float,
           start: float | None = None) -> dict[str, float | None]:
    """A count's growth after the warm-up (``start`` seconds; default: the first quarter):
    its first reading from then on, its last, the difference, and its slope per hour."""
    points = _series(readings, key)
    start = seconds / 4 if start is None else start
    if isinstance(points, _Points):
        settled = list(zip(*_ends(points, points.t >= start))) if seconds > 0 else []
    else:
        settled = [(t, v) for t, v in points if t >= start] if seconds > 0 else []
    if len(settled) < 2:
        first = last = rise = None
    else:
        first, last = settled[0][1], settled[-1][1]
        rise = last - first
    return {"first": first, "last": last, "growth": rise,
            "per_hour": slope_per_hour(points, seconds, start)}


def _ends(points: _Points, kept: np.ndarray) -> tuple[list[float], list[float]]:
    """The first and last of the points ``kept`` (all of them when fewer than three)."""
    where = np.flatnonzero(kept)
    if where.size > 2:
        where = where[[0, -1]]
    return points.t[where].tolist(), points.v[where].tolist()


def late_mean(readings: Sequence[Mapping[str, Any]], key: str, seconds: float) -> float | None:
    """The mean of a figure over the run's last quarter."""
    points = _series(readings, key)
    if isinstance(points, _Points):
        values = points.values(points.t >= seconds * 3 / 4)
    else:
        values = [v for t, v in points if t >= seconds * 3 / 4]
    return round(sum(values) / len(values), 1) if values else None


def disk(readings: Sequence[Mapping[str, Any]], seconds: float) -> dict[str, float | None]:
    """Bytes written by the run under the logs folder, its write rate after the warm-up, and
    the free space at the end and at its lowest, all in MB."""
    written = _series(readings, "written_mb")
    free_points = _series(readings, "free_disk_mb")
    free = free_points.values() if isinstance(free_points, _Points) \
        else [v for _, v in free_points]
    rate = slope_per_hour(written, seconds)
    return {"written_mb": written[-1][1] if written else None,
            "write_mb_per_hour": rate,
            "free_mb": free[-1] if free else None,
            "min_free_mb": min(free) if free else None}


def load(readings: Sequence[Mapping[str, Any]], seconds: float) -> dict[str, float | None]:
    """The machine's 1-minute load average: mean of the first and of the last quarter,
    and its highest."""
    points = _series(readings, "load_1m")
    if isinstance(points, _Points):
        early = points.values(points.t <= seconds / 4)
        late = points.values(points.t >= seconds * 3 / 4)
    else:
        early = [v for t, v in points if t <= seconds / 4]
        late = [v for t, v in points if t >= seconds * 3 / 4]
    return {"early": round(sum(early) / len(early), 2) if early else None,
            "late": round(sum(late) / len(late), 2) if late else None,
            "max": max((v for _, v in points), default=None)}


def exhaustion(member: Mapping[str, Any]) -> dict[str, float | None]:
    """Hours until the station runs out of memory, descriptors and disk space at the trend
    measured; None where the trend is not (surely) rising or could not be measured."""
    resources = _mapping(member.get("resources"))
    memory = _surely_rising(_mapping(member.get("memory")))
    fds = _mapping(resources.get("fds"))
    disk_figures = _mapping(resources.get("disk"))
    nofile, last_fds = number(resources.get("nofile_limit")), number(fds.get("last"))
    return {
        "memory_hours": _hours(number(resources.get("memory_available_mb")), memory),
        "descriptors_hours": _hours(None if nofile is None or last_fds is None
                                    else max(nofile - last_fds, 0.0),
                                    number(fds.get("per_hour"))),
        "disk_hours": _hours(number(disk_figures.get("free_mb")),
                             number(disk_figures.get("write_mb_per_hour"))),
    }


def _surely_rising(memory: Mapping[str, Any]) -> float | None:
    """The memory trend, where its 95% interval (if the run has one) lies above 0: a
    short run's trend of either sign promises no day memory runs out."""
    interval = memory.get("interval_mb_per_hour")
    if interval is not None:
        pair = interval_pair(interval)
        if pair is None or pair[0] <= 0:
            return None
    return number(memory.get("leak_mb_per_hour"))


def _hours(room: float | None, per_hour: float | None) -> float | None:
    if room is None or per_hour is None or per_hour <= 0:
        return None
    return round(room / per_hour, 2)


def _mapping(value: Any) -> Mapping[str, Any]:
    return value if isinstance(value, Mapping) else {}


def within(hours: float) -> str:
    """A time to exhaustion for people: "5.2 hours", "9.4 days", "not within a year"."""
    return time_left(hours * 3600)


EXHAUSTED = (("memory_hours", "memory"), ("descriptors_hours", "file descriptors"),
             ("disk_hours", "disk space"))


def exhaustion_sentence(member: Mapping[str, Any]) -> str | None:
    """"at this rate the station runs out of memory in 9.4 days and of disk space in 2.1
    days"; None when nothing is rising."""
    times = exhaustion(member)
    soon = [f"of {what} in {within(h)}" for key, what in EXHAUSTED
            if (h := times[key]) is not None and h <= HOURS_PER_YEAR]
    later = [what for key, what in EXHAUSTED
             if (h := times[key]) is not None and h > HOURS_PER_YEAR]
    if not soon and not later:
        return None
    if not soon:
        return f"at this rate the station does not run out of {_and(later)} within a year"
    soon[0] = soon[0][len("of "):]
    text = "at this rate the station runs out of " + _and(soon)
    return text + (f", and not of {_and(later)} within a year" if later else "")


def _and(items: list[str]) -> str:
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


def disk_warning(run: Mapping[str, Any], limits: Mapping[str, Any] | None = None
                 ) -> str | None:
    """A warning when the run's writing would take the free space below the
    ``min-free-disk-mb`` limit within 24 hours, though it has not yet."""
    if limits is None:
        limits = run.get("limits")
        if not isinstance(limits, Mapping):  # a report edited by hand
            limits = {}
    limit = number(limits.get(DISK_OPTION))
    free = number(member(run, "resources", "disk", "free_mb"))
    rate = number(member(run, "resources", "disk", "write_mb_per_hour"))
    if limit is None or free is None or rate is None or rate <= 0 or free < limit:
        return None
    hours = (free - limit) / rate
    if hours > DISK_WARNING_HOURS:
        return None
    return (f"at this run's rate of writing ({rate:,.0f} MB/h), free disk space falls below "
            f"{limit:,.0f} MB in {within(hours)}")
