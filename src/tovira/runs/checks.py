"""The limits a soak run is judged with, and the failures beyond the harness's own.

The harness judges memory growth and the throughput drop; the memory trend,
the latency growth and the longest stall are judged here, from the report's
"run" member.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Mapping

from tovira.runs.report import number
from tovira.runs.trend import MIN_TREND_SAMPLES

LEAK_OPTION = "max-leak-mb-per-hour"
LATENCY_OPTION = "max-latency-growth"
STALL_OPTION = "max-stall"
# A slow line can leave a station a minute without a part, so no shorter stall fails a
# run by default; nor one under three sample periods, as a stall is seen only between
# samples.
MIN_STALL_S = 60.0
STALL_SAMPLE_PERIODS = 3


@dataclass
class Limits:
    """The limits a run is judged with; None leaves a figure unjudged."""

    max_growth_mb: float
    max_slowdown: float
    max_leak_mb_per_hour: float | None = None
    max_latency_growth: float | None = None
    max_stall: float | None = None

    def by_option(self) -> dict[str, float]:
        """The limits given, by their option names (``max-growth-mb``)."""
        return {option_name(name): value for name, value in vars(self).items()
                if value is not None}


def default_max_stall(every: float) -> float:
    """The stall limit of a run sampled every ``every`` seconds when none is given."""
    return max(MIN_STALL_S, STALL_SAMPLE_PERIODS * every)


def option_name(name: str) -> str:
    """The command-line option of a setting: ``max_growth_mb`` -> ``max-growth-mb``."""
    return name.replace("_", "-")


def figure_failures(run: Mapping[str, Any], limits: Mapping[str, Any] | None = None, *,
                    latency_failure: str | None = None) -> list[str]:
    """The reasons a run fails its trend, latency and stall limits, after the harness's own.

    ``limits`` maps option names to limits (default: the run's own "limits");
    ``max-leak-mb-per-hour`` fails a memory slope above it,
    ``max-latency-growth`` a late p95 above the early p95 times 1 + F, and
    ``max-stall`` a longest stall of that many seconds or more (0 judges no
    stall). A limit that was given but cannot be checked (too short a run, no
    records) fails too: a check that was asked for and not made is no pass;
    ``latency_failure`` is its sentence for a run without latency whose
    records are there but unusable (see ``measure``).
    The stall is the exception: a run of fewer than two samples shows no
    stall, and it ended at once, which the harness judges on its own.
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
        latency = run.get("latency")
        if latency is None and latency_failure:
            fails.append(latency_failure)
        else:
            fails.extend(_latency_failure(latency, growth_limit))
    stall_limit = number(limits.get(STALL_OPTION))
    # 0 is how the command line turns the stall check off; every run "stalls" 0 s.
    if stall_limit is not None and stall_limit > 0:
        fails.extend(_stall_failure(run.get("stall"), stall_limit))
    return fails


def _stall_failure(stall: Any, limit: float) -> list[str]:
    seconds = number(stall.get("longest_s")) if isinstance(stall, Mapping) else None
    # "Did not grow for S seconds" includes a stall of exactly S, and the
    # measured stall is never longer than the real one: it starts at the last
    # sample that saw a part, not when the last part was inspected.
    if seconds is None or seconds < limit:
        return []
    return [f"no part inspected for {seconds:.0f} s while the engine reported running - "
            "it has stalled"]


def _latency_failure(latency: Mapping[str, Any] | None, limit: float) -> list[str]:
    early = (latency or {}).get("early") or {}
    late = (latency or {}).get("late") or {}
    if early.get("p95") is None or late.get("p95") is None:
        missing = "the run's first and last quarter" if latency is None else (
            "the early quarter" if early.get("p95") is None else "the late quarter")
        return [f"latency could not be judged: no inspection records of {missing} "
                "in the journal"]
    before, after = number(early["p95"]), number(late["p95"])
    if before is None or after is None:
        odd = "the early quarter" if before is None else "the late quarter"
        return [f"latency could not be judged: the p95 of {odd} is not a usable number"]
    if after <= before * (1.0 + limit):
        return []
    rise = f"+{(after - before) / before * 100:.0f}%, " if before > 0 else ""
    return [f"p95 inspection time rose from {before:.2f} ms to {after:.2f} ms ({rise}"
            f"limit +{limit * 100:.0f}%) - inspections slow down as it runs"]
