"""A run's verdict and its checks in words, for the outputs CI systems read."""

from __future__ import annotations

from typing import Any, Mapping

from tovira.durations import spoken
from tovira.runs.report import Run
from tovira.runs.verdict import INTERRUPTED_CODE, Verdict

__all__ = ["INTERRUPTED_CODE", "figure", "outcome", "plain", "ran", "readable", "result"]


def outcome(run: Run) -> str:
    """"PASSED", "FAILED", "INCONCLUSIVE", "INTERRUPTED" or "UNKNOWN": the run's
    :class:`~tovira.runs.Verdict`.

    A report without checks (an older one) keeps the verdict it holds.
    """
    return Verdict.of_run(run).outcome


def figure(value: float | None, unit: str) -> str:
    """A check's value or limit with its unit: "3.2 MB", "12%", "4 frames", "-"."""
    if value is None:
        return "-"
    if unit == "fraction":
        return f"{value * 100:.0f}%"
    if unit in ("frames", "parts", "descriptors", "threads"):
        return f"{value:.0f} {unit}"
    return f"{plain(value)} {unit}".strip()


def plain(value: float) -> str:
    """A figure to as many digits as people read: 1234, 56.7, 0.0012."""
    if abs(value) >= 1e6:
        return f"{value:.3g}"
    if value == round(value) or abs(value) >= 100:
        return f"{value:.0f}"
    if abs(value) >= 1:
        return f"{value:.1f}"
    return f"{value:.2g}"


def result(check: Mapping[str, Any]) -> str:
    return {True: "passed", False: "FAILED"}.get(check["passed"], "inconclusive")


def ran(run: Run) -> str:
    """How long the run went, of what was planned: "Ran 2.5 min of 8 h planned, 151 samples"."""
    seconds = run.seconds
    text = "Ran " + ("an unknown time" if seconds is None else spoken(seconds))
    planned = run.planned_seconds
    if planned is not None:
        text += f" of {spoken(planned)} planned"
    count = len(run.samples)
    return f"{text}, {count} sample{'' if count == 1 else 's'}"


def readable(text: str) -> str:
    """``text`` as UTF-8 can carry it: a file name's stray bytes as \\xNN."""
    try:
        raw = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        raw = text.encode("utf-8", "surrogatepass")
    return raw.decode("utf-8", "backslashreplace")
