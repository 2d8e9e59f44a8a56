"""Did a run regress against an earlier one? Two runs' figures side by side.

A figure that one of the runs lacks (null, or a report older than the
figure) is shown as missing and not compared: a regression is never claimed,
nor ruled out, on a guess.

Each run's own verdict comes first: a NEW run that failed its own soak,
stopped early or was interrupted fails the comparison whatever its figures,
since figures cut short by a dead station look better than a full night's.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable

from tovira.runs.leak import rate
from tovira.runs.report import Run, member, number
from tovira.runs.resources import HOURS_PER_YEAR, exhaustion, within

MISSING = "-"


@dataclass(frozen=True)
class Figure:
    """A figure of a run as the comparison shows it."""

    label: str
    read: Callable[[Run], float | None]
    format_spec: str
    unit: str = ""
    scale: float = 1.0   # shown multiplied by this (fractions as percent)
    text: Callable[[float], str] | None = None
    """How a value is shown, when not by ``format_spec`` (a change still is)."""


def _resource(run: Run, *keys: str) -> float | None:
    return number(member(run.settings, "resources", *keys))


def _exhausted(key: str) -> Callable[[Run], float | None]:
    return lambda run: exhaustion(run.settings)[key]


FIGURES = (
    Figure("memory growth", lambda run: run.memory_growth_mb, "+.1f", " MB"),
    Figure("memory trend", lambda run: run.leak_mb_per_hour, "+.1f", " MB/h"),
    Figure("peak memory", lambda run: run.peak_mb, ".1f", " MB"),
    Figure("throughput drop", lambda run: run.throughput_drop, ".1f", "%", 100.0),
    Figure("late p95 latency", lambda run: run.latency("late", "p95"), ".1f", " ms"),
    Figure("dropped frames", lambda run: run.dropped, ".0f"),
    Figure("descriptor growth", lambda run: _resource(run, "fds", "growth"), "+.0f"),
    Figure("thread growth", lambda run: _resource(run, "threads", "growth"), "+.0f"),
    Figure("late CPU", lambda run: _resource(run, "cpu_percent", "late_mean"), ".0f", "%"),
    Figure("memory runs out in", _exhausted("memory_hours"), ".1f", " h", text=within),
    Figure("descriptors run out in", _exhausted("descriptors_hours"), ".1f", " h",
           text=within),
    Figure("disk fills in", _exhausted("disk_hours"), ".1f", " h", text=within),
)


@dataclass
class RegressionCheck:
    """A limit on how much worse NEW may be than BASE in one figure, and what it found."""

    figure: str
    limit_text: str
    worse: Callable[[float, float], bool]   # (base, new) -> NEW regressed beyond the limit
    result: str = ""
    failed: bool = False


def regression_checks(*, max_growth_increase_mb: float | None = None,
           max_leak_increase_mb_per_hour: float | None = None,
           max_latency_increase: float | None = None) -> dict[str, RegressionCheck]:
    """The checks for the limits given, by figure label.

    Memory growth and trend may grow by at most the MB (per hour) given; the
    late p95 latency by at most the fraction given of BASE's.
    """
    made = {}
    growth = max_growth_increase_mb
    if growth is not None:
        made["memory growth"] = RegressionCheck("memory growth", f"+{growth:g} MB",
                                      lambda b, n: n - b > growth)
    leak = max_leak_increase_mb_per_hour
    if leak is not None:
        made["memory trend"] = RegressionCheck("memory trend", f"+{leak:g} MB/h",
                                     lambda b, n: n - b > leak)
    fraction = max_latency_increase
    if fraction is not None:
        made["late p95 latency"] = RegressionCheck("late p95 latency", f"+{fraction * 100:g}%",
                                         lambda b, n: n > b * (1 + fraction))
    return made


@dataclass
class Comparison:
    """The rows of two runs side by side and the verdict of the checks."""

    rows: list[tuple[str, ...]]
    """(figure, BASE, NEW, change, limit, result), each as text."""
    checks: dict[str, RegressionCheck] = field(default_factory=dict)
    same_product: bool = True
    new_run_failed: str | None = None
    """Why NEW did not pass its own soak, as a sentence; None when it passed, when its
    report does not say, or when only the figures were compared."""
    base_run_failed: str | None = None
    """The same of BASE, which is told but does not fail the comparison."""
    new_run_unknown: bool = False
    """NEW's report does not say whether it passed its own soak."""

    @property
    def regressed(self) -> bool:
        """NEW is worse than BASE by more than a limit in some figure."""
        return any(check.failed for check in self.checks.values())

    @property
    def failed(self) -> bool:
        """NEW regressed, or did not pass its own soak."""
        return self.regressed or self.new_run_failed is not None

    def verdict(self) -> list[str]:
        """The verdict as sentences: NEW's own run when it did not pass, then each
        regression, each check not made, or none found."""
        lines = [] if self.same_product else [
            "Note: BASE and NEW are runs of different products."]
        if self.new_run_failed is not None:
            lines.append(self.new_run_failed)
        elif self.new_run_unknown:
            lines.append("Note: NEW's report does not say whether it passed its own soak.")
        if self.base_run_failed is not None:
            lines.append(f"Note: {self.base_run_failed}")
        if not self.checks:
            return lines + [
                "No limit given (--max-growth-increase-mb, --max-leak-increase-mb-per-hour, "
                "--max-latency-increase): the figures are not judged."]
        failed = [c for c in self.checks.values() if c.failed]
        skipped = [c for c in self.checks.values() if c.result.startswith("not compared")]
        lines += [f"REGRESSED: {c.figure} beyond {c.limit_text}" for c in failed]
        lines += [f"{c.figure} {c.result}" for c in skipped]
        if not failed and self.new_run_failed is None:
            lines.append("NEW is no worse than BASE within the limits given.")
        elif not failed:
            # Not "no worse": NEW's own failure is the verdict, its figures only figures.
            lines.append("NEW's figures are no worse than BASE's within the limits given.")
        return lines


def own_verdict(run: Run) -> str:
    """A run's verdict as the comparison shows it; a run that passed although it stopped
    early (a report edited by hand, or of an older harness) says so instead."""
    verdict = run.verdict
    if verdict in ("PASSED", "INCONCLUSIVE", "UNKNOWN") and run.stopped_early is not None:
        return "stopped early"
    return verdict


def own_failure(run: Run, who: str) -> str | None:
    """Why ``who``'s run did not pass its own soak, as one sentence; None when it passed or
    its report does not say."""
    if run.verdict == "INTERRUPTED":
        return f"{who} was interrupted by the operator{_cut_short(run)}"
    # A stopped run fails on that alone; its reason says more than the failure sentence.
    if run.stopped_early is not None:
        reason = _one_line(run.stopped_early)
        # A run log's own reason already says when it stopped.
        when = "" if "stopped unexpectedly after" in reason else _cut_short(run)
        return f"{who} stopped early: {reason}{when}"
    if run.verdict == "FAILED":
        failures = [_one_line(f) for f in run.failures if f.strip()]
        if not failures:
            return f"{who} failed its own soak"
        more = f" (and {len(failures) - 1} more)" if len(failures) > 1 else ""
        return f"{who} failed its own soak: {failures[0]}{more}"
    return None


def compare(base: Run, new: Run, limits: dict[str, RegressionCheck] | None = None, *,
            figures_only: bool = False) -> Comparison:
    """BASE and NEW side by side, judged by ``limits`` (see :func:`regression_checks`)
    and, unless ``figures_only``, by NEW's own verdict."""
    limits = {} if limits is None else limits
    rows: list[tuple[str, ...]] = []
    new_failure = None if figures_only else own_failure(new, "NEW")
    if not figures_only:
        judged = "FAILED" if new_failure else ("ok" if own_verdict(new) == "PASSED" else "")
        rows.append(("verdict", own_verdict(base), own_verdict(new), "", "", judged))
    for figure in FIGURES:
        b, n = figure.read(base), figure.read(new)
        change = MISSING if b is None or n is None or _beyond(figure, b, n) else _shown(
            figure, n - b, signed=True)
        check = limits.get(figure.label)
        limit = check.limit_text if check else ""
        if check is None:
            result = ""
        elif b is None or n is None:
            result = check.result = f"not compared: missing in {'BASE' if b is None else 'NEW'}"
        else:
            check.failed = check.worse(b, n)
            result = check.result = "REGRESSED" if check.failed else "ok"
        rows.append((figure.label, _shown(figure, b), _shown(figure, n), change, limit, result))
        if figure.label == "memory trend":
            rows.extend(_trend_detail_rows(base, new))
    comparison = Comparison(rows, limits, _product(base) == _product(new))
    if not figures_only:
        comparison.new_run_failed = new_failure
        comparison.base_run_failed = own_failure(base, "BASE")
        comparison.new_run_unknown = new_failure is None and new.verdict == "UNKNOWN"
    return comparison


def _trend_detail_rows(base: Run, new: Run) -> list[tuple[str, ...]]:
    """The trend's 95% interval and the steady trend between steps, for the runs whose
    reports hold them (none for two older reports, nor a steady trend for runs without
    steps)."""
    rows: list[tuple[str, ...]] = []
    for label, key in (("  95% interval", "interval_mb_per_hour"),
                       ("  steady trend", "steady_mb_per_hour")):
        shown = [_memory_text(run, key) for run in (base, new)]
        if shown != [MISSING, MISSING]:
            rows.append((label, shown[0], shown[1], "", "", ""))
    return rows


def _memory_text(run: Run, key: str) -> str:
    memory = run.settings.get("memory")
    if not isinstance(memory, dict) or (key == "steady_mb_per_hour" and not memory.get("steps")):
        return MISSING  # without steps the steady trend is the trend
    value = memory.get(key)
    if isinstance(value, list) and len(value) == 2 and all(number(v) is not None
                                                          for v in value):
        # In MB/h as the trend above it; without the unit it fits a column of 80.
        return f"{rate(value[0])} to {rate(value[1])}"
    figure = number(value)
    return MISSING if figure is None else f"{rate(figure)} MB/h"


def _cut_short(run: Run) -> str:
    seconds, planned = run.seconds, run.planned_seconds
    if seconds is None or planned is None or seconds >= planned:
        return ""
    return f" (after {seconds:.0f} s of {planned:.0f} s planned)"


def _one_line(text: str) -> str:
    # A report edited by hand may hold line breaks; a sentence stays on one line.
    return " ".join(text.split())


def _beyond(figure: Figure, *values: float) -> bool:
    """A time shown as "not within a year" has no change worth a number."""
    return figure.text is within and any(v > HOURS_PER_YEAR for v in values)


def _shown(figure: Figure, value: float | None, signed: bool = False) -> str:
    if value is None:
        return MISSING
    if figure.text is not None:
        return ("-" if value < 0 else "+" if signed else "") + figure.text(abs(value))
    format_spec = figure.format_spec
    if signed and not format_spec.startswith("+"):
        format_spec = "+" + format_spec
    value *= figure.scale
    if abs(value) >= 1e15:   # fixed point would spell out hundreds of digits
        format_spec = ("+" if format_spec.startswith("+") else "") + ".3g"
    return format(value, format_spec) + figure.unit


def _product(run: Run) -> str:
    return run.product if run.product is not None else "?"
