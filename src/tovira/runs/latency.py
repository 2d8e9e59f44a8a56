"""Inspection latency early and late in a soak run, from the run's journal records.

The early and late quarters are the spans the harness compares throughput
over; each gets the p50, p95 and maximum of its records' "elapsed_ms".
"""

from __future__ import annotations

import gc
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


class RunLatency(TypedDict):
    """The latency of a run's early and late quarter."""

    early: LatencyFigures
    late: LatencyFigures
    p95_rise: NotRequired[Rise | None]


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
                samples: Sequence[Mapping[str, Any]]) -> RunLatency | None:
    """Inspection times ("elapsed_ms") early and late in a run, from its journal records.

    Reads the records of ``product`` under the data root ``root`` whose "ts"
    lies in the run's early or late quarter (see ``quarter_windows``) with the
    journal's history query, and gives ``{"early": {...}, "late": {...}}``,
    each with "p50", "p95" (linear interpolation between the two nearest
    ranks), "max" and "n", the number of records. A quarter without records
    has None for its figures and n 0. "p95_rise" is the late p95's rise over the
    early one with its 95% interval (see ``p95_rise``). The result is None when neither quarter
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
    return RunLatency(early=figures["early"], late=figures["late"],
                      p95_rise=p95_rise(elapsed["early"], elapsed["late"]))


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
