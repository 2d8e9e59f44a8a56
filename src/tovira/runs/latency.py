"""Inspection latency early and late in a soak run, from the run's journal records.

The early and late quarters are the spans the harness compares throughput
over; each gets the p50, p95 and maximum of its records' "elapsed_ms", and
the station's CPU time per part counted, which the machine's load hardly
moves where it moves the inspection time.
"""

from __future__ import annotations

import gc
import math
import sys
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Iterable, Iterator, Mapping, NotRequired, Sequence, TypedDict

import numpy as np

from tovira.runs import bootstrap
from tovira.runs.numbers import finite_pairs, real

_ALL_RECORDS = sys.maxsize


class LatencyFigures(TypedDict):
    """p50, p95 and max inspection time of one quarter in ms, and its record count."""

    p50: float | None
    p95: float | None
    max: float | None
    n: int


class Rise(TypedDict):
    """The late p95's rise over the early one as a fraction, with its 95% interval."""

    value: float
    low: float
    high: float


class CpuPerPart(TypedDict):
    """The station's CPU time per part counted in the early and late quarter (ms), and the
    late one's rise over the early one as a fraction, with its 95% interval."""

    early_ms: float
    late_ms: float
    rise: Rise


class RunLatency(TypedDict):
    """The latency of a run's early and late quarter."""

    early: LatencyFigures
    late: LatencyFigures
    p95_rise: NotRequired[Rise | None]
    cpu_per_part: NotRequired[CpuPerPart | None]


def quarter_windows(started_at: float, samples: Sequence[Mapping[str, Any]]
                    ) -> tuple[tuple[float, float], tuple[float, float]] | None:
    """The early and late quarter of a run as Unix-time windows ``[since, until)``.

    They are the spans the throughput comparison uses: with n samples and
    quarter = n // 4, the early span is samples 1 to quarter and the late span
    the last quarter samples. Each sample describes the period since the one
    before it, so the early window runs from sample 0 to sample quarter and the
    late one from sample n - quarter - 1 to the last sample (sample times are
    rounded to 0.1 s, and so are the windows' ends). None when a run has fewer
    than 4 samples or its sample times are unusable.
    """
    n = len(samples)
    quarter = n // 4
    if quarter < 1 or not real(started_at):
        return None
    ends: list[Any] = [s.get("t") if isinstance(s, dict) else None
            for s in (samples[0], samples[quarter], samples[n - quarter - 1], samples[n - 1])]
    if not all(real(t) for t in ends) or not ends[0] < ends[1] <= ends[2] < ends[3]:
        return None
    a, b, c, d = (started_at + t for t in ends)
    return (a, b), (c, d)


def run_latency(root: Path, product: str, started_at: float,
                samples: Sequence[Mapping[str, Any]],
                readings: Sequence[Mapping[str, Any]] | None = None) -> RunLatency | None:
    """Inspection times ("elapsed_ms") early and late in a run, from its journal records.

    Reads the records of ``product`` under the data root ``root`` whose "ts"
    lies in the run's early or late quarter (see ``quarter_windows``) with the
    journal's history query, and gives ``{"early": {...}, "late": {...}}``,
    each with "p50", "p95" (linear interpolation between the two nearest
    ranks), "max" and "n", the number of records. A quarter without records
    has None for its figures and n 0. "p95_rise" is the late p95's rise over the
    early one with its 95% interval (see ``p95_rise``); with the resource
    ``readings`` beside the samples, "cpu_per_part" is the station's CPU time
    per part in each quarter (see ``cpu_per_part``). The result is None when neither quarter
    has a record (or the run is too short to have quarters). Errors of the
    journal's query (an unreadable history file) propagate.
    """
    from tovira.runs.journal import reading_journal

    windows = quarter_windows(started_at, samples)
    if windows is None:
        return None
    journal = reading_journal(root)
    figures: dict[str, LatencyFigures] = {}
    elapsed: dict[str, np.ndarray] = {}
    for name, (since, until) in zip(("early", "late"), windows):
        with _collector_paused():
            records = journal.tail(product, _ALL_RECORDS, since, until)
            elapsed[name] = _elapsed_in_window(records, since, until)
            figures[name] = latency_figures(elapsed[name])
            del records  # a quarter of a long run is a six-figure count of dictionaries
    if figures["early"]["n"] == 0 and figures["late"]["n"] == 0:
        return None
    latency = RunLatency(early=figures["early"], late=figures["late"],
                         p95_rise=p95_rise(elapsed["early"], elapsed["late"]))
    if readings is not None:
        latency["cpu_per_part"] = cpu_per_part(samples, readings)
    return latency


def unusable_records(root: Path, product: str, started_at: float,
                     samples: Sequence[Mapping[str, Any]]) -> str | None:
    """Why the run's journal records give no latency although there are some: the key
    they lack ("records without a numeric \"ts\": latency cannot be judged"), or a
    "ts" written in milliseconds; None when there are none at all or the run is too
    short for quarters.

    A station that writes the journal itself may leave out the time or write
    it as text; its records are then in no quarter, and "no records" would
    send its developer looking in the wrong place.
    """
    from tovira.runs.journal import reading_journal

    windows = quarter_windows(started_at, samples)
    if windows is None:
        return None
    (since, _), (_, until) = windows
    numbers = (int, float)
    timed = seen = 0
    with _collector_paused():
        # The query keeps records without a usable time whatever the window.
        for record in reading_journal(root).tail(product, _ALL_RECORDS, since, until):
            seen += 1
            ts = record.get("ts")
            if isinstance(ts, numbers) and not isinstance(ts, bool) and since <= ts < until:
                timed += 1
                if type(record.get("elapsed_ms")) in numbers:
                    return None
    if not seen:
        return _in_milliseconds(root, product, since, until)
    lacking = "elapsed_ms" if timed else "ts"
    return f'records without a numeric "{lacking}": latency cannot be judged'


def _in_milliseconds(root: Path, product: str, since: float, until: float) -> str | None:
    # A station whose clock gives milliseconds (as many languages' do) dates its
    # records some 50,000 years ahead: numbers, but in no quarter of the run.
    from tovira.runs.journal import reading_journal

    since, until = since * 1000, until * 1000
    for record in reading_journal(root).tail(product, 1, since, until):
        ts: Any = record.get("ts")
        if real(ts) and since <= ts < until:
            return ('records with "ts" in milliseconds, not Unix seconds: latency cannot be '
                    'judged')
    return None


@contextmanager
def _collector_paused() -> Iterator[None]:
    # A quarter's records are a six-figure count of acyclic dictionaries for a
    # long run; with the cyclic collector running while they are built, read
    # and released, the figures take twice the time (bench/bench_figures.py).
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def _elapsed_in_window(records: list[dict[str, Any]], since: float, until: float
                       ) -> np.ndarray:
    # The query keeps records without a time whatever the window: they are not
    # known to belong to the run, so they are left out here. The exact type test
    # also leaves out true and false, which are no time and no duration.
    numbers = (int, float)
    table = finite_pairs([(ts, ms) for record in records
                           if type(ts := record.get("ts")) in numbers
                           and type(ms := record.get("elapsed_ms")) in numbers])
    ts, ms = table[:, 0], table[:, 1]
    return ms[(ts >= since) & (ts < until)]


def latency_figures(elapsed_ms: Iterable[float]) -> LatencyFigures:
    """p50, p95 and max of inspection times in ms (2 decimals) and their count."""
    values = np.asarray(list(elapsed_ms) if not isinstance(elapsed_ms, np.ndarray)
                        else elapsed_ms, dtype=float)
    values = values[np.isfinite(values)]
    if values.size == 0:
        return {"p50": None, "p95": None, "max": None, "n": 0}
    p50, p95 = np.percentile(values, [50, 95])
    return {"p50": round(float(p50), 2), "p95": round(float(p95), 2),
            "max": float(values.max()), "n": int(values.size)}


# Records in time order, each quarter thinned to at most this many for the interval of
# its p95: a night's quarter holds 150,000, and the p95 of 5,000 is already as sure as
# the machine's load lets it be.
MAX_RISE_RECORDS = 5000


def p95_rise(early: np.ndarray, late: np.ndarray) -> Rise | None:
    """The late p95's rise over the early p95 as a fraction, with its 95% interval.

    ``early`` and ``late`` are inspection times in the journal's order. The
    interval is a moving-block bootstrap of each quarter's records: a busy
    spell on the machine slows many consecutive inspections, and resampling
    them one by one would pretend each was news. None when a quarter has
    fewer than 20 records or an early p95 of 0.
    """
    early, late = _thinned(early[np.isfinite(early)]), _thinned(late[np.isfinite(late)])
    if early.size < 20 or late.size < 20:
        return None
    before, after = np.percentile(early, 95), np.percentile(late, 95)
    if before <= 0:
        return None
    generator = bootstrap.rng()
    ratios = _p95s(late, generator) / np.maximum(_p95s(early, generator), 1e-12) - 1.0
    interval = bootstrap.percentile_interval(ratios)
    if interval is None:
        return None
    return Rise(value=round(float(after / before - 1.0), 4), low=round(interval[0], 4),
                high=round(interval[1], 4))


def _p95s(values: np.ndarray, generator: np.random.Generator) -> np.ndarray:
    block = bootstrap.block_length(values)
    out = np.empty(bootstrap.REPLICATES)
    for start in range(0, bootstrap.REPLICATES, 100):
        rows = bootstrap.block_indices(values.size, block,
                                       min(100, bootstrap.REPLICATES - start), generator)
        out[start:start + rows.shape[0]] = np.percentile(values[rows], 95, axis=1)
    return out


def _thinned(values: np.ndarray) -> np.ndarray:
    if values.size <= MAX_RISE_RECORDS:
        return values
    return values[np.linspace(0, values.size - 1, MAX_RISE_RECORDS).astype(int)]


# -- the run so far, from the journal as it grows ------------------------------------------

# The span of "ts" a sketch of the run so far holds at first, and at most: a sketch spans
# twice as long each time there are too many (8,192), so the quarters of a run's first hour
# end within a second of where its samples place them, and a week is sketched by the minute
# (or so: 64 s, 9,450 sketches).
FIRST_PERIOD_S = 1.0
LONGEST_PERIOD_S = 64.0
# Spans of consecutive records a quarter is cut into for the interval of its p95 rise.
RISE_ROWS = 100
# The newest records of the run read for the live page's images.
LIVE_IMAGE_RECORDS = 2000


class FollowedLatency:
    """The latency of a run so far, from the journal records appended since it began.

    Each :meth:`follow` takes in only what was appended since the one before
    (see ``tovira.stations.JournalCounter``: a journal cut, cleared or replaced is
    followed from its new start, damaged lines are left out), each record's
    "elapsed_ms" going into the sketch of its "ts" period (logarithmic buckets,
    within 2.2%). A figure of the run so far merges the sketches of its window,
    so it costs the same at the run's first hour and its seventh day. The run's
    report reads the journal itself once the run is over, for exact figures.
    With ``from_start``, the records the journal holds already are taken in too.
    """

    def __init__(self, root: Path, product: str, *, from_start: bool = False) -> None:
        import threading

        from tovira.stations.journal_counter import JournalCounter

        self.root = root
        self.product = product
        self._counter = JournalCounter(root, product, latency_period=FIRST_PERIOD_S,
                                       max_latency_period=LONGEST_PERIOD_S)
        self._lock = threading.Lock()
        if not from_start:
            self._counter.begin()  # what the journal holds already is history

    @property
    def period_s(self) -> float:
        """The span of "ts" each sketch holds now."""
        return float(self._counter.sketch.period_s)

    @property
    def sketches(self) -> int:
        """How many sketches are held."""
        return int(self._counter.sketch.minutes)

    def follow(self) -> None:
        """Take in the records appended since the last call."""
        with self._lock:
            try:
                self._counter.read()
            except OSError:
                pass  # a journal that cannot be read now is tried again at the next call

    @property
    def records(self) -> int:
        """The records taken in so far."""
        return int(self._counter.counts["total"])

    def run_latency(self, started_at: float, samples: Sequence[Mapping[str, Any]]
                    ) -> RunLatency | None:
        """As :func:`run_latency` gives it for a run so far, from the sketches: p50 and p95
        within the sketch's 2.2%, the maximum and counts exact for the periods the
        quarters touch; the p95 rise's interval a block bootstrap of spans of each quarter."""
        self.follow()
        windows = quarter_windows(started_at, samples)
        if windows is None:
            return None
        figures = [self.figures(since, until) for since, until in windows]
        if figures[0]["n"] == 0 and figures[1]["n"] == 0:
            return None
        return RunLatency(early=figures[0], late=figures[1],
                          p95_rise=self._rise(figures, windows))

    def unusable(self, started_at: float, samples: Sequence[Mapping[str, Any]]) -> str | None:
        """As :func:`unusable_records` says it, from what the follower counted."""
        windows = quarter_windows(started_at, samples)
        if windows is None or self.records == 0:
            return None
        (since, _), (_, until) = windows
        timed, sketched = self._counter.sketch.timing()
        if timed == 0:
            return 'records without a numeric "ts": latency cannot be judged'
        if sketched == 0:
            return 'records without a numeric "elapsed_ms": latency cannot be judged'
        if self._counter.latency(since * 1000, until * 1000)["n"]:
            return ('records with "ts" in milliseconds, not Unix seconds: latency cannot be '
                    'judged')
        return None

    def series(self, since: float, axis_seconds: Sequence[float]) -> Any:
        """Latency per sample period, as ``tovira.runs.read_run`` gives it, from the
        sketches: periods shorter than a sketch are joined until they span one."""
        from tovira.runs.journal import LatencySeries

        edges = sorted(t for t in axis_seconds if math.isfinite(t))
        if len(edges) < 2:
            return None
        kept = [edges[0]]
        for t in edges[1:]:
            if t - kept[-1] >= self.period_s or t == edges[-1]:
                kept.append(t)
        series = LatencySeries([], [], [], [], 0)
        for before, end in zip(kept, kept[1:]):
            figures = self.figures(since + before, since + end)
            if figures["n"] == 0 or figures["p50"] is None or figures["p95"] is None \
                    or figures["max"] is None:
                continue
            series.t.append(end)
            series.p50.append(figures["p50"])
            series.p95.append(figures["p95"])
            series.max.append(figures["max"])
            series.n += figures["n"]
        return series if series.t else None

    def image_records(self, since: float, until: float, limit: int) -> list[dict[str, Any]]:
        """The newest NG/ERROR records of the window that name an image, among its newest
        ``LIVE_IMAGE_RECORDS``: a bounded read, however long the run."""
        from tovira.runs.journal import IMAGE_VERDICTS, reading_journal

        found: list[dict[str, Any]] = []
        with _collector_paused():
            for record in reading_journal(self.root).tail(self.product, LIVE_IMAGE_RECORDS,
                                                          since, until):
                if len(found) >= limit:
                    break
                if record.get("verdict") in IMAGE_VERDICTS and \
                        isinstance(record.get("image"), str):
                    found.append(record)
        return found

    def figures(self, since: float, until: float) -> LatencyFigures:
        """p50, p95 and max of the records in the sketch periods ``[since, until)`` touches,
        and their count."""
        figures = self._counter.latency(since, until)
        return LatencyFigures(p50=figures["p50"], p95=figures["p95"], max=figures["max"],
                              n=figures["n"])

    def _rise(self, figures: Sequence[LatencyFigures],
              windows: tuple[tuple[float, float], tuple[float, float]]) -> Rise | None:
        early, late = figures
        if early["n"] < 20 or late["n"] < 20 or early["p95"] is None or late["p95"] is None:
            return None
        if early["p95"] <= 0:
            return None
        tables = [self._rows(since, until) for since, until in windows]
        if any(table is None for table in tables):
            return None
        generator = bootstrap.rng()
        (early_values, early_rows), (late_values, late_rows) = tables  # type: ignore[misc]
        before = _resampled_p95s(early_values, early_rows, generator)
        after = _resampled_p95s(late_values, late_rows, generator)
        interval = bootstrap.percentile_interval(after / np.maximum(before, 1e-12) - 1.0)
        if interval is None:
            return None
        return Rise(value=round(float(late["p95"] / early["p95"] - 1.0), 4),
                    low=round(interval[0], 4), high=round(interval[1], 4))

    def _rows(self, since: float, until: float) -> tuple[np.ndarray, np.ndarray] | None:
        """The bucket values of the window's sketch and its counts in up to ``RISE_ROWS``
        spans of consecutive periods, those without records left out; None with fewer than
        two."""
        floors, raw, at_or_below_zero = self._counter.sketch.latency_rows_in(since, until,
                                                                             RISE_ROWS)
        rows, width = len(at_or_below_zero), len(floors) - 1
        counts = np.frombuffer(raw, dtype=np.uint32).reshape(rows, width).astype(np.float64)
        table = np.column_stack([np.asarray(at_or_below_zero, dtype=np.float64), counts])
        table = table[table.sum(axis=1) > 0]
        if table.shape[0] < 2:
            return None
        bounds = np.asarray(floors, dtype=np.float64)
        values = np.concatenate([[0.0], np.sqrt(bounds[:-1] * bounds[1:])])
        return values, table


def _resampled_p95s(values: np.ndarray, rows: np.ndarray,
                    generator: np.random.Generator) -> np.ndarray:
    """The p95 of each bootstrap replicate of ``rows`` (spans of consecutive records, each
    its counts per bucket), resampled in blocks of neighbouring spans."""
    n = rows.shape[0]
    means = rows @ values / rows.sum(axis=1)
    chosen = bootstrap.block_indices(n, bootstrap.block_length(means), bootstrap.REPLICATES,
                                     generator)
    weights = np.zeros((bootstrap.REPLICATES, n))
    np.add.at(weights, (np.arange(bootstrap.REPLICATES)[:, None], chosen), 1.0)
    merged = (weights @ rows).cumsum(axis=1)
    total = merged[:, -1]
    rank = 0.95 * (total - 1.0)
    below = np.floor(rank)

    def at(index: np.ndarray) -> np.ndarray:
        return values[np.minimum((merged <= index[:, None]).sum(axis=1), values.size - 1)]

    low = at(below)
    return low + (at(below + 1.0) - low) * (rank - below)

# A quarter's CPU time per part is measured from at least this many sample periods and
# this many parts; fewer say nothing of the work beside a moving load.
MIN_CPU_PERIODS = 5
MIN_CPU_PARTS = 20
# The periods of a quarter are summed into at most this many spans for the interval: a
# week's quarter has 150,000 of them, and each span keeps its CPU time and parts whole.
MAX_CPU_SPANS = 500
MAX_CPU_PERCENT = 100.0 * 100_000


def cpu_per_part(samples: Sequence[Mapping[str, Any]],
                 readings: Sequence[Mapping[str, Any]]) -> CpuPerPart | None:
    """The station's CPU time per part counted, in the run's early and late quarter (the
    spans of ``quarter_windows``), and its rise, with a 95% interval.

    Each resource reading's "cpu_percent" is the station's CPU since the reading
    before; with the parts the samples at the two readings' times counted in
    between, it gives the CPU seconds and the parts of that period. Another
    process's load takes the station's turns on a core, not its CPU time, so
    a rise here is work the station does per part, whatever the load did.
    The interval is a moving-block bootstrap of each quarter's periods (ratio
    of sums). None when a quarter has fewer than 5 periods with a reading
    or 20 parts, or no CPU time early; a period whose count went down (the
    station restarted) is left out.
    """
    times, totals = _sample_counts(samples)
    n = times.size
    quarter = n // 4
    if quarter < 1:
        return None
    at, cpu = _reading_cpu(readings)
    if at.size < 2:
        return None
    begin, end = at[:-1], at[1:]
    # No station has more cores than this; a larger figure is damage, whose sums overflow.
    cpu = np.where(cpu <= MAX_CPU_PERCENT, cpu, np.nan)
    cpu_s = cpu[1:] / 100.0 * (end - begin)
    parts = _count_at(times, totals, end) - _count_at(times, totals, begin)
    usable = (np.isfinite(cpu_s) & (cpu_s >= 0) & np.isfinite(parts) & (parts >= 0)
              & (end > begin))
    spans = []
    for since, until in ((times[0], times[quarter]), (times[n - quarter - 1], times[n - 1])):
        kept = usable & (begin >= since) & (end <= until)
        spans.append((cpu_s[kept], parts[kept]))
    (early_cpu, early_parts), (late_cpu, late_parts) = spans
    if min(early_cpu.size, late_cpu.size) < MIN_CPU_PERIODS or min(
            early_parts.sum(), late_parts.sum()) < MIN_CPU_PARTS or early_cpu.sum() <= 0:
        return None
    before = early_cpu.sum() / early_parts.sum()
    after = late_cpu.sum() / late_parts.sum()
    generator = bootstrap.rng()
    late_replicates = _per_part(*_spans(late_cpu, late_parts), generator)
    early_replicates = _per_part(*_spans(early_cpu, early_parts), generator)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratios = late_replicates / early_replicates - 1.0
    interval = bootstrap.percentile_interval(ratios)
    if interval is None:
        return None
    return CpuPerPart(early_ms=round(float(before * 1000), 4),
                      late_ms=round(float(after * 1000), 4),
                      rise=Rise(value=round(float(after / before - 1.0), 4),
                                low=round(interval[0], 4), high=round(interval[1], 4)))


def _sample_counts(samples: Sequence[Mapping[str, Any]]) -> tuple[np.ndarray, np.ndarray]:
    """The samples' times and parts counted ("total"), NaN where either is no number."""
    columns = getattr(samples, "columns", None)
    if isinstance(columns, Mapping) and "t" in columns and "total" in columns:
        return (np.asarray(columns["t"], dtype=float),
                np.asarray(columns["total"], dtype=float))
    pairs = [(s.get("t"), s.get("total")) if isinstance(s, Mapping) else (None, None)
             for s in samples]
    table = np.array([(t if real(t) else np.nan, c if real(c) else np.nan)
                      for t, c in pairs], dtype=float).reshape(-1, 2)
    return table[:, 0], table[:, 1]


def _reading_cpu(readings: Sequence[Mapping[str, Any]]) -> tuple[np.ndarray, np.ndarray]:
    """The readings' times, in order, and their "cpu_percent" (NaN where not read)."""
    figures = getattr(readings, "figures", None)
    if isinstance(figures, Mapping) and "cpu_percent" in figures:
        at = np.asarray(getattr(readings, "t"), dtype=float)
        cpu = np.asarray(figures["cpu_percent"], dtype=float)
    else:
        rows = [(r.get("t"), r.get("cpu_percent")) for r in readings if isinstance(r, Mapping)]
        table = np.array([(t if real(t) else np.nan, c if real(c) else np.nan)
                          for t, c in rows], dtype=float).reshape(-1, 2)
        at, cpu = table[:, 0], table[:, 1]
    kept = np.isfinite(at)
    return at[kept], cpu[kept]


def _count_at(times: np.ndarray, totals: np.ndarray, at: np.ndarray) -> np.ndarray:
    """The parts counted by the sample taken at each of ``at`` (readings carry their
    sample's time); NaN where no sample has that time."""
    kept = np.isfinite(times) & np.isfinite(totals)
    times, totals = times[kept], totals[kept]
    if times.size == 0:
        return np.full(at.shape, np.nan)
    order = np.argsort(times, kind="stable")
    times, totals = times[order], totals[order]
    where = np.clip(np.searchsorted(times, at), 0, times.size - 1)
    return np.where(times[where] == at, totals[where], np.nan)


def _spans(cpu_s: np.ndarray, parts: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    if cpu_s.size <= MAX_CPU_SPANS:
        return cpu_s, parts
    starts = np.linspace(0, cpu_s.size, MAX_CPU_SPANS, endpoint=False).astype(int)
    return np.add.reduceat(cpu_s, starts), np.add.reduceat(parts, starts)


def _per_part(cpu_s: np.ndarray, parts: np.ndarray, generator: np.random.Generator
              ) -> np.ndarray:
    """Bootstrap replicates of the CPU seconds per part of one quarter's periods."""
    rows = bootstrap.block_indices(cpu_s.size, bootstrap.block_length(cpu_s),
                                   bootstrap.REPLICATES, generator)
    counted = parts[rows].sum(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(counted > 0, cpu_s[rows].sum(axis=1) / counted, np.nan)
