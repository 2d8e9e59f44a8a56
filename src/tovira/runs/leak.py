"""The memory trend judged against a limit, with three answers: failed when the trend's
95% interval lies above the limit, passed when it and the steps lie below it, and
inconclusive otherwise, with how long a run would have to be to decide.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Mapping

from tovira.durations import about
from tovira.runs.numbers import real
from tovira.runs.steps import RESOLUTION_MB
from tovira.runs.trend import MIN_TREND_SAMPLES, SETTLING_MB, WARMUP_SHARE

# What resampling gives of a slope's interval shrinks with the window as window^-1.5
# (more samples, each further apart); its least width, a rise over the window that is
# not told from settling, only as window^-1. A run is projected longer in steps of a
# quarter.
SHRINK_POWER = 1.5
# Both ends of an interval this close to the slope's distance from each other were set
# by its least width, not by resampling.
SYMMETRIC = 0.01
LONGER_FACTOR = 1.25
LONGEST_RUN_S = 7 * 24 * 3600.0


@dataclass(frozen=True)
class LeakVerdict:
    """The trend judged: ``passed`` None is inconclusive; ``sentence`` None when it passed."""

    value: float | None
    passed: bool | None
    sentence: str | None


def rate(value: float) -> str:
    """A slope in MB per hour as the summary shows it: ``+12``, ``-0.4``."""
    if abs(value) >= 1e15:   # fixed point would spell out hundreds of digits
        return f"{value:+.3g}"
    return f"{value:+.0f}" if abs(value) >= 9.95 else f"{value:+.1f}"


def with_interval(value: float, interval: Any) -> str:
    """``+12 MB/h (95%: +4 to +21)``, or without the interval when there is none."""
    shown = f"{rate(value)} MB/h"
    if interval_pair(interval) is None:
        return shown
    low, high = interval
    return f"{shown} (95%: {rate(low)} to {rate(high)})"


def judge_leak(memory: Mapping[str, Any], limit: float) -> LeakVerdict:
    """The memory figures of a run member judged against ``limit`` MB per hour.

    The steady trend (between steps) is judged by its interval; the steps after
    the warm-up count as growth too, so a run whose steps alone add more than
    the limit cannot pass. A report without an interval (an older one) is
    judged by its slope alone. Too few samples for a slope fail: a check that
    was asked for and not made is no pass.
    """
    slope = _figure(memory, "steady_mb_per_hour", "leak_mb_per_hour")
    if slope is None:
        return LeakVerdict(None, False, "the memory trend could not be judged: fewer than "
                           f"{MIN_TREND_SAMPLES} samples after the warm-up")
    interval = interval_pair(memory.get("steady_interval_mb_per_hour")) or interval_pair(
        memory.get("interval_mb_per_hour"))
    if interval is None:
        if slope <= limit:
            return LeakVerdict(slope, True, None)
        return LeakVerdict(slope, False, _rose(slope, None, limit))
    low, high = interval
    steps = _number(memory.get("step_mb_per_hour")) or 0.0
    if low > limit:
        return LeakVerdict(slope, False, _rose(slope, interval, limit))
    if high + max(steps, 0.0) <= limit:
        return LeakVerdict(slope, True, None)
    return LeakVerdict(slope, None, _inconclusive(memory, slope, interval, steps, limit))


def _rose(slope: float, interval: tuple[float, float] | None, limit: float) -> str:
    return (f"memory rose {with_interval(slope, interval)} after the warm-up (limit "
            f"{limit:g} MB/h) - something is not being released")


def _inconclusive(memory: Mapping[str, Any], slope: float, interval: tuple[float, float],
                  steps: float, limit: float) -> str:
    count = sum(1 for s in memory.get("steps") or [] if isinstance(s, Mapping)
                and real(s.get("t")) and s["t"] > (_number(memory.get("warmup_s")) or 0.0))
    trend = "steady trend" if count else "trend"
    if interval[1] <= limit:
        why = (f"the steps after the warm-up add {rate(steps)} MB/h, beyond the limit of "
               f"{limit:g} MB/h, though the {trend} is {with_interval(slope, interval)}")
    else:
        why = (f"the {trend} {with_interval(slope, interval)} straddles the limit of "
               f"{limit:g} MB/h")
    longer = run_to_decide(memory, slope, interval, steps, limit)
    if longer is None:
        return f"inconclusive: {why}; no run of a week would decide"
    return f"inconclusive: {why}; a run of {about(longer)} would decide"


def run_to_decide(memory: Mapping[str, Any], slope: float, interval: tuple[float, float],
                  steps: float, limit: float) -> float | None:
    """The length of run, in seconds, whose interval would no longer straddle the limit,
    if the trend stayed as it is and the steps stopped coming; None beyond a week.

    Each end's distance from the slope narrows as the window's 1.5th power, but no
    faster than its least width (``SETTLING_MB`` and the resolution over the window,
    or all of it when both ends sit at that width) narrows: as the window's first.
    """
    window = _number(memory.get("window_s"))
    if window is None or window <= 0:
        return None
    warmup = _number(memory.get("warmup_s")) or 0.0
    low, high = interval
    below, above = max(slope - low, 0.0), max(high - slope, 0.0)
    least = (SETTLING_MB + RESOLUTION_MB) * 3600.0 / window
    if abs(below - above) <= SYMMETRIC * max(below, above):
        least = max(least, min(below, above))

    def side(now: float, longer: float) -> float:
        return max(now * (window / longer) ** SHRINK_POWER, min(now, least) * window / longer)

    step_mb = max(steps, 0.0) * window / 3600.0
    longer = window
    while True:
        longer *= LONGER_FACTOR
        run = max(warmup + longer, longer / (1 - WARMUP_SHARE)
                  if memory.get("warmup_source") != "given" else 0.0)
        if run > LONGEST_RUN_S:
            return None
        if slope - side(below, longer) > limit:
            return run
        if slope + side(above, longer) + step_mb * 3600.0 / longer <= limit:
            return run


def _figure(memory: Mapping[str, Any], *names: str) -> float | None:
    for name in names:
        value = _number(memory.get(name))
        if value is not None:
            return value
    return None


def _number(value: Any) -> float | None:
    return float(value) if real(value) else None


def interval_pair(value: Any) -> tuple[float, float] | None:
    """An interval as a report holds it, ``[low, high]``; None for anything else."""
    if (isinstance(value, (list, tuple)) and len(value) == 2 and all(real(v) for v in value)
            and value[0] <= value[1]):
        return float(value[0]), float(value[1])
    return None
