"""The longest stall of a soak run: the engine said it was running and inspected nothing.

A deadlocked station keeps its process, its state and its memory; only its
count of inspected parts stands still. Neither the memory figures nor the
throughput of a short stall show it, so it is measured on its own, from the
samples as the JSON report holds them.
"""

from __future__ import annotations

from typing import Any, Mapping, Sequence, TypedDict

from tovira.runs.columns import SampleTable, SummaryTable
from tovira.runs.report import number

RUNNING = "running"


class Stall(TypedDict):
    """The longest stall of a run, as the report's "run" member holds it."""

    longest_s: float
    """Seconds the total stood still while the engine reported running (1 decimal)."""
    from_t: float | None
    """The sample time it is measured from; None when the total never stood still."""


def longest_stall(samples: Sequence[Mapping[str, Any]]) -> Stall | None:
    """The longest stretch of ``samples`` in which the engine was running and its total
    did not grow.

    ``samples`` are the report's ("t", "total", "state"). A stretch is measured
    from the sample where the total last grew (or where the engine was first
    seen running) to its last sample that is still running with no more
    parts. A sample whose state is not "running" (in any case), or whose time
    or total is not a number, ends a stretch: nothing is known of the engine
    then. None with fewer than two samples, which cannot show a total standing
    still.
    """
    if len(samples) < 2:
        return None
    if isinstance(samples, SummaryTable):
        return samples.stall
    if isinstance(samples, SampleTable):
        return _longest_stall_of_columns(samples)
    longest, began = 0.0, None
    start: tuple[float, float] | None = None  # time and total the stretch is measured from
    before: tuple[float, float] | None = None  # the previous sample's
    for sample in samples:
        reading = _running_reading(sample)
        if reading is None:
            start = before = None
            continue
        t, total = reading
        # A clock that went back cannot measure a stretch that began before it.
        if before is None or total > before[1] or t < before[0]:
            start = reading
        elif start is not None and t - start[0] > longest:
            longest, began = t - start[0], start[0]
        before = reading
    return Stall(longest_s=round(longest, 1), from_t=began)


def _longest_stall_of_columns(samples: SampleTable) -> Stall:
    """As :func:`longest_stall`, over samples held as columns."""
    running = samples.state_matches(RUNNING).tolist()
    times = samples.column("t").tolist()
    totals = samples.column("total").astype(float).tolist()
    longest, began = 0.0, None
    start: tuple[float, float] | None = None
    before: tuple[float, float] | None = None
    for t, total, ok in zip(times, totals, running):
        if not ok or t != t or t in _INFINITE:
            start = before = None
            continue
        if before is None or total > before[1] or t < before[0]:
            start = (t, total)
        elif start is not None and t - start[0] > longest:
            longest, began = t - start[0], start[0]
        before = (t, total)
    return Stall(longest_s=round(longest, 1), from_t=began)


_INFINITE = (float("inf"), float("-inf"))


def _running_reading(sample: Any) -> tuple[float, float] | None:
    if not isinstance(sample, Mapping):
        return None
    state = sample.get("state")
    if not isinstance(state, str) or state.strip().lower() != RUNNING:
        return None
    t, total = number(sample.get("t")), number(sample.get("total"))
    if t is None or total is None:
        return None
    return t, total
