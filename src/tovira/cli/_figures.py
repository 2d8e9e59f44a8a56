"""Figures of a finished soak run beyond the harness's own: the memory trend, the
inspection latency early and late in the run, the verdicts on both, and the
report's "run" member that ties a report to its settings and its history.

Everything here is a plain function of plain data (the samples as the JSON
report holds them, the journal's records), so the HTML report, the comparison
of two runs and the plot can use the same figures as the soak command.
"""

from __future__ import annotations

import argparse
import gc
import math
import os
import platform
import sys
from contextlib import contextmanager
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Iterable, Iterator, Mapping

import numpy as np

from tovira.cli._args import number

# Theil-Sen ignores one outlier only when fewer than half of the pairwise slopes
# touch it: a point is in n - 1 of the n (n - 1) / 2 pairs, so n must be 5 or more.
MIN_TREND_SAMPLES = 5
# Beyond this many samples the slope is taken over medians of consecutive groups
# of samples; an 8-hour run sampled every 0.1 s would otherwise have 4e10 pairs.
MAX_TREND_POINTS = 1000

LEAK_OPTION = "max-leak-mb-per-hour"
LATENCY_OPTION = "max-latency-growth"

_ALL_RECORDS = sys.maxsize


def add_limit_options(parser: argparse.ArgumentParser) -> None:
    """The limits on the memory trend and on latency growth."""
    parser.add_argument("--max-leak-mb-per-hour", type=number(minimum=0),
                        metavar="R",
                        help="fail when memory rises faster than R MB per hour after the "
                             "first quarter of the run")
    parser.add_argument("--max-latency-growth", type=number(minimum=0),
                        metavar="F",
                        help="fail when the late p95 inspection time exceeds the early p95 by "
                             "more than the fraction F (0.5 = 50%%)")


# -- memory -----------------------------------------------------------------------------

def memory_trend(samples: list[dict[str, Any]], seconds: float) -> dict[str, float | None]:
    """The memory figures of a run: ``peak_mb``, ``leak_mb_per_hour`` and ``per_24h_mb``.

    ``samples`` are the report's samples ("t", "rss_mb"), ``seconds`` the run's
    measured length. The slope is the Theil-Sen estimate (the median of the
    slopes between every two samples) over the samples from the first quarter
    of the run on, so the warm-up does not count and a single spike moves it
    not at all. ``per_24h_mb`` is what that slope adds in 24 hours. A figure
    that cannot be computed is None: the peak without samples, the slope with
    fewer than ``MIN_TREND_SAMPLES`` samples after the warm-up.
    """
    numbers = (int, float)
    table = _finite_pairs([(t, mb) for s in samples if isinstance(s, dict)
                           and type(t := s.get("t")) in numbers
                           and type(mb := s.get("rss_mb")) in numbers])
    t, mb = table[:, 0], table[:, 1]
    peak = float(mb.max()) if mb.size else None
    slope = None
    if _real(seconds) and seconds > 0:
        kept = (t >= seconds / 4) & (t > 0)
        if np.count_nonzero(kept) >= MIN_TREND_SAMPLES:
            slope = _theil_sen(t[kept], mb[kept])
    per_hour = None if slope is None else slope * 3600.0
    return {
        "peak_mb": peak,
        "leak_mb_per_hour": None if per_hour is None else round(per_hour, 3),
        "per_24h_mb": None if per_hour is None else round(per_hour * 24.0, 1),
    }


def _theil_sen(t: np.ndarray, y: np.ndarray) -> float | None:
    if t.size > MAX_TREND_POINTS:
        order = np.argsort(t, kind="stable")
        t, y = _group_medians(t[order]), _group_medians(y[order])
    first, second = np.triu_indices(t.size, k=1)
    dt = t[second] - t[first]
    apart = dt > 0  # samples taken within one rounding step of each other give no slope
    if not apart.any():
        return None
    slope = float(np.median((y[second] - y[first])[apart] / dt[apart]))
    return slope if math.isfinite(slope) else None


def _group_medians(values: np.ndarray) -> np.ndarray:
    """Medians of consecutive groups of equal size, at most ``MAX_TREND_POINTS`` of them."""
    size = -(-values.size // MAX_TREND_POINTS)
    whole = values.size // size * size
    medians = np.median(values[:whole].reshape(-1, size), axis=1)
    if whole < values.size:
        medians = np.append(medians, np.median(values[whole:]))
    return medians


# -- latency ----------------------------------------------------------------------------

def quarter_windows(started_at: float, samples: list[dict[str, Any]]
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
    if quarter < 1 or not _real(started_at):
        return None
    ends = [s.get("t") if isinstance(s, dict) else None
            for s in (samples[0], samples[quarter], samples[n - quarter - 1], samples[n - 1])]
    if not all(_real(t) for t in ends) or not ends[0] < ends[1] <= ends[2] < ends[3]:
        return None
    a, b, c, d = (started_at + t for t in ends)
    return (a, b), (c, d)


def run_latency(root: Path, product: str, started_at: float,
                samples: list[dict[str, Any]]) -> dict[str, dict[str, Any]] | None:
    """Inspection times ("elapsed_ms") early and late in a run, from its journal records.

    Reads the records of ``product`` under the data root ``root`` whose "ts"
    lies in the run's early or late quarter (see ``quarter_windows``) with the
    journal's history query, and gives ``{"early": {...}, "late": {...}}``,
    each with "p50", "p95" (linear interpolation between the two nearest
    ranks), "max" and "n", the number of records. A quarter without records
    has None for its figures and n 0. The result is None when neither quarter
    has a record (or the run is too short to have quarters). Errors of the
    journal's query (an unreadable history file) propagate.
    """
    from tovira.management.inspection_journal import InspectionJournal

    windows = quarter_windows(started_at, samples)
    if windows is None:
        return None
    journal = InspectionJournal(root)
    figures = {}
    for name, (since, until) in zip(("early", "late"), windows):
        with _collector_paused():
            records = journal.tail(product, _ALL_RECORDS, since, until)
            figures[name] = latency_figures(_elapsed_in_window(records, since, until))
            del records  # a quarter of a long run is a six-figure count of dictionaries
    if figures["early"]["n"] == 0 and figures["late"]["n"] == 0:
        return None
    return figures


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
    table = _finite_pairs([(ts, ms) for record in records
                           if type(ts := record.get("ts")) in numbers
                           and type(ms := record.get("elapsed_ms")) in numbers])
    ts, ms = table[:, 0], table[:, 1]
    return ms[(ts >= since) & (ts < until)]


def _finite_pairs(pairs: list[tuple[int | float, int | float]]) -> np.ndarray:
    """The pairs as an n x 2 float array, leaving out any pair with a non-finite member."""
    try:
        table = np.array(pairs, dtype=float).reshape(-1, 2)
    except OverflowError:  # an integer beyond any float
        table = np.array([p for p in pairs if _real(p[0]) and _real(p[1])],
                         dtype=float).reshape(-1, 2)
    return table[np.isfinite(table).all(axis=1)]


def latency_figures(elapsed_ms: Iterable[float]) -> dict[str, Any]:
    """p50, p95 and max of inspection times in ms (2 decimals) and their count."""
    values = np.asarray(list(elapsed_ms) if not isinstance(elapsed_ms, np.ndarray)
                        else elapsed_ms, dtype=float)
    values = values[np.isfinite(values)]
    if values.size == 0:
        return {"p50": None, "p95": None, "max": None, "n": 0}
    p50, p95 = np.percentile(values, [50, 95])
    return {"p50": round(float(p50), 2), "p95": round(float(p95), 2),
            "max": float(values.max()), "n": int(values.size)}


# -- verdict and summary ----------------------------------------------------------------

def extra_failures(run: Mapping[str, Any], limits: Mapping[str, Any] | None = None
                   ) -> list[str]:
    """The reasons a run fails its trend and latency limits, after the harness's own.

    ``limits`` maps option names to limits (default: the run's own "limits");
    ``max-leak-mb-per-hour`` fails a memory slope above it, and
    ``max-latency-growth`` a late p95 above the early p95 times 1 + F. A limit
    that was given but cannot be checked (too short a run, no records) fails
    too: a check that was asked for and not made is no pass.
    """
    if limits is None:
        limits = run.get("limits") or {}
    fails = []
    leak_limit = limits.get(LEAK_OPTION)
    if leak_limit is not None:
        slope = (run.get("memory") or {}).get("leak_mb_per_hour")
        if slope is None:
            fails.append("the memory trend could not be judged: fewer than "
                         f"{MIN_TREND_SAMPLES} samples after the first quarter of the run")
        elif slope > leak_limit:
            fails.append(f"memory rose {slope:.1f} MB per hour after the first quarter of "
                         f"the run (limit {leak_limit:.1f} MB per hour) - something is not "
                         "being released")
    growth_limit = limits.get(LATENCY_OPTION)
    if growth_limit is not None:
        fails.extend(_latency_failure(run.get("latency"), growth_limit))
    return fails


def _latency_failure(latency: Mapping[str, Any] | None, limit: float) -> list[str]:
    early = (latency or {}).get("early") or {}
    late = (latency or {}).get("late") or {}
    if early.get("p95") is None or late.get("p95") is None:
        missing = "the run's first and last quarter" if latency is None else (
            "the early quarter" if early.get("p95") is None else "the late quarter")
        return [f"latency could not be judged: no inspection records of {missing} "
                "in the journal"]
    before, after = early["p95"], late["p95"]
    if after <= before * (1.0 + limit):
        return []
    rise = f"+{(after - before) / before * 100:.0f}%, " if before > 0 else ""
    return [f"p95 inspection time rose from {before:.2f} ms to {after:.2f} ms ({rise}"
            f"limit +{limit * 100:.0f}%) - inspections slow down as it runs"]


def summary_lines(run: Mapping[str, Any], latency_note: str | None = None) -> list[str]:
    """Lines for the text summary: the memory trend always, latency when there are records.

    ``latency_note`` says why latency is missing, when it is; without one a
    run without latency figures gets no latency lines.
    """
    memory = run.get("memory") or {}
    peak = memory.get("peak_mb")
    peak_text = "no samples" if peak is None else f"peak {peak:.0f} MB"
    slope = memory.get("leak_mb_per_hour")
    if slope is None:
        trend = (f"too short to estimate a slope ({MIN_TREND_SAMPLES} samples after the "
                 f"first quarter needed), {peak_text}")
    else:
        trend = (f"{slope:+.1f} MB/h after the first quarter, "
                 f"{memory.get('per_24h_mb'):+.0f} MB per 24 h, {peak_text}")
    lines = [f"  memory trend  {trend}"]
    latency = run.get("latency")
    if latency is not None:
        for name in ("early", "late"):
            lines.append(f"  latency {name:<6}{_latency_text(latency.get(name) or {})}")
    elif latency_note:
        lines.append(f"  latency       {latency_note}")
    return lines


def _latency_text(figures: Mapping[str, Any]) -> str:
    if not figures.get("n"):
        return "no inspection records in this quarter"
    return (f"p50 {figures['p50']:.2f} ms, p95 {figures['p95']:.2f} ms, "
            f"max {figures['max']:.2f} ms ({figures['n']} inspections)")


# -- the report's "run" member ------------------------------------------------------------

def run_member(*, started_at: float, planned_seconds: float, every: float,
               limits: Mapping[str, Any], engine: Mapping[str, Any],
               faults: Mapping[str, Any], memory: Mapping[str, Any],
               latency: Mapping[str, Any] | None, exit_code: int | None) -> dict[str, Any]:
    """The "run" member of a soak report: when, how and with what the run was made.

    ``started_at`` (Unix seconds) becomes ISO 8601 UTC text; ``limits`` keeps
    only the limits that were given, by their option names (``max-growth-mb``). The tool's version, the host name and
    the Python version are added here. Non-finite numbers become None and
    texts that cannot be written as UTF-8 (file names in another encoding)
    have their stray bytes written as backslash escapes, so the member is
    always valid JSON that every reader accepts.
    """
    return _json_safe({
        "started_at": _iso_utc(started_at),
        "planned_seconds": planned_seconds,
        "every": every,
        "limits": {option_name(name): value for name, value in limits.items()
                   if value is not None},
        "engine": dict(engine),
        "faults": dict(faults),
        "version": _version(),
        "host": platform.node() or None,
        "python": platform.python_version(),
        "memory": dict(memory),
        "latency": None if latency is None else dict(latency),
        "exit_code": exit_code,
    })


def option_name(name: str) -> str:
    """The command-line option of a setting: ``max_growth_mb`` -> ``max-growth-mb``."""
    return name.replace("_", "-")


class ReportWithRun:
    """A soak report as ``soak.write_json`` reads it, with the "run" member last.

    ``write_json`` writes what ``as_dict`` gives, then sets "failures" and
    "passed", which keep their places: the file is write_json's own text with
    "run" after "passed", written the way write_json writes any report.
    """

    def __init__(self, report: Any, fails: list[str], run: Mapping[str, Any]) -> None:
        self._report = report
        self._fails = fails
        self._run = run

    def as_dict(self) -> dict[str, Any]:
        return {**self._report.as_dict(), "failures": self._fails, "passed": not self._fails,
                "run": self._run}


def _iso_utc(moment: float) -> str | None:
    if not _real(moment):
        return None
    try:
        return datetime.fromtimestamp(moment, timezone.utc).isoformat(timespec="milliseconds")
    except (OverflowError, OSError, ValueError):
        return None


def _version() -> str | None:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("tovira")
    except PackageNotFoundError:
        return None


def _json_safe(value: Any) -> Any:
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, str):
        return _writable_text(value)
    if isinstance(value, Mapping):
        return {_writable_text(str(k)): _json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_safe(v) for v in value]
    if isinstance(value, os.PathLike):
        return _writable_text(os.fspath(value))
    return value


def _writable_text(text: str) -> str:
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        pass
    try:
        raw = text.encode("utf-8", "surrogateescape")  # a file name's own bytes
    except UnicodeEncodeError:
        raw = text.encode("utf-8", "backslashreplace")
    return raw.decode("utf-8", "backslashreplace")


def _real(value: Any) -> bool:
    """A finite number that is not a bool."""
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        return False
    try:
        return math.isfinite(value)
    except OverflowError:  # an integer beyond any float
        return False
