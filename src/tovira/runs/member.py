"""The report's "run" member: when, how and with what a soak run was made, and its figures.

``soak.write_json`` writes the harness's report; the "run" member rides
after it, so one file holds the run's settings, its memory trend and its
latency beside the harness's own verdict.
"""

from __future__ import annotations

import math
import os
import platform
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Mapping, Sequence

from tovira.runs import latency as _latency
from tovira.runs.checks import option_name
from tovira.runs.columns import plain
from tovira.runs.latency import FollowedLatency, RunLatency
from tovira.runs.numbers import real
from tovira.runs.resources import exhaustion
from tovira.runs.stall import Stall, longest_stall
from tovira.runs.trend import MemoryFigures, memory_trend
from tovira.texts import why


@dataclass
class Figures:
    """A finished run's figures beyond the harness's own."""

    memory: MemoryFigures
    latency: RunLatency | None
    latency_note: str | None = None
    """Why latency is missing, when it is."""
    stall: Stall | None = None
    """The longest stall; None with fewer than two samples."""
    latency_failure: str | None = None
    """What a latency limit fails with when the run's records are there but give no
    latency (see ``figure_failures``)."""


def measure(samples: Sequence[Mapping[str, Any]], seconds: float, *, root: Path | None,
            product: str, started_at: float, warmup: float | None = None,
            readings: Sequence[Mapping[str, Any]] | None = None,
            followed: FollowedLatency | None = None) -> Figures:
    """The memory trend and longest stall of ``samples`` and the latency of the run's
    journal records.

    ``samples`` are the report's, ``seconds`` the run's measured length,
    ``warmup`` the seconds the trend leaves out (default: see ``memory_trend``);
    the records are those of ``product`` under the data root ``root``;
    ``readings``, the resource readings beside the samples, give the trend of the
    memory the program holds where they hold it. A journal
    that cannot be read costs the latency figures, not the run's report.
    ``followed``, the journal followed while the run goes on, gives the latency of
    a run so far from its sketches in place of reading the records under ``root``.
    """
    latency, note, unusable = journal_latency(samples, root=root, product=product,
                                              started_at=started_at, readings=readings,
                                              followed=followed)
    return Figures(memory_trend(samples, seconds, warmup, readings), latency, note,
                   stall=longest_stall(samples), latency_failure=unusable)


def journal_latency(samples: Sequence[Mapping[str, Any]], *, root: Path | None, product: str,
                    started_at: float,
                    readings: Sequence[Mapping[str, Any]] | None = None,
                    followed: FollowedLatency | None = None
                    ) -> tuple[RunLatency | None, str | None, str | None]:
    """The latency part of :func:`measure`: the figures, why they are missing, and the
    sentence a latency limit fails with when the records are there but unusable."""
    latency, note, unusable = None, None, None
    try:
        if followed is not None:
            latency = followed.run_latency(started_at, samples)
            if latency is not None and readings is not None:
                latency["cpu_per_part"] = _latency.cpu_per_part(samples, readings)
        else:
            assert root is not None
            latency = _latency.run_latency(root, product, started_at, samples, readings)
        if _latency.quarter_windows(started_at, samples) is None:
            note = "too short a run to compare its first and last quarter (4 samples needed)"
        elif latency is None:
            if followed is not None:
                unusable = followed.unusable(started_at, samples)
            else:
                assert root is not None
                unusable = _latency.unusable_records(root, product, started_at, samples)
            note = unusable or ("no inspection records of the run's first and last quarter "
                                "in the journal")
    except OSError as exc:
        note = f"the journal could not be read: {why(exc)}"
    return latency, note, unusable


def run_member(*, started_at: float, planned_seconds: float, every: float,
               limits: Mapping[str, Any], engine: Mapping[str, Any],
               faults: Mapping[str, Any], memory: Mapping[str, Any],
               latency: Mapping[str, Any] | None, exit_code: int | None,
               stall: Mapping[str, Any] | None = None,
               resources: Mapping[str, Any] | None = None,
               allocations: Mapping[str, Any] | None = None,
               station_log: Mapping[str, Any] | None = None,
               warmup: float | None = None) -> dict[str, Any]:
    """The "run" member of a soak report: when, how and with what the run was made.

    ``started_at`` (Unix seconds) becomes ISO 8601 UTC text; ``limits`` keeps
    only the limits that were given, by their option names (``max-growth-mb``);
    ``stall`` is the longest stall (see ``longest_stall``), None when unknown;
    ``resources`` what the station can run out of (see ``resource_figures``),
    with the time to exhaustion that follows from it and the memory trend;
    ``allocations`` (see ``tovira.runs.allocations``) and ``station_log`` (a
    station program's output) are there only when given; ``warmup`` the
    warm-up given in seconds, None for the detected one.
    The tool's version, the host name and the Python version are added here.
    Non-finite numbers become None and texts that cannot be written as UTF-8
    (file names in another encoding) have their stray bytes written as
    backslash escapes, so the member is always valid JSON that every reader
    accepts.
    """
    member = {
        "started_at": _iso_utc(started_at),
        "planned_seconds": planned_seconds,
        "every": every,
        "limits": {option_name(name): value for name, value in limits.items()
                   if value is not None},
        "warmup": warmup,
        "engine": dict(engine),
        "faults": dict(faults),
        "version": _version(),
        "host": platform.node() or None,
        "python": platform.python_version(),
        "memory": dict(memory),
        "latency": None if latency is None else dict(latency),
        "stall": None if stall is None else dict(stall),
        "exit_code": exit_code,
    }
    if resources is not None:
        member["resources"] = dict(resources)
        member["exhaustion"] = exhaustion(member)
    for name, value in (("allocations", allocations), ("station_log", station_log)):
        if value is not None:
            member[name] = dict(value)
    return _json_safe(member)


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
        # Samples held as columns are written as the list they stand for.
        return plain({**self._report.as_dict(), "failures": self._fails,
                      "passed": not self._fails, "run": self._run})


def _iso_utc(moment: float) -> str | None:
    if not real(moment):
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
