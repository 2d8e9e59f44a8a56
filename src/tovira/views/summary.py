"""The text summary of a soak run for a terminal or a log: the harness's diagnosis, then
the memory trend and the latency."""

from __future__ import annotations

import re
from typing import Any, Mapping

from tovira.runs.report import number
from tovira.runs.runlog import duration
from tovira.runs.trend import MIN_TREND_SAMPLES

# The harness's own first line, "Ran 0.04 h, 41 sample(s).": its hours.
RAN = re.compile(r"^Ran [0-9.]+ h(?=,)")


def summary(diagnosis: str, member: Mapping[str, Any], latency_note: str | None = None, *,
            interrupted_after: float | None = None, planned: float | None = None,
            ran: float | None = None) -> str:
    """The harness's ``diagnosis`` followed by the trend and latency lines of the run
    member ``member``.

    A run the operator stopped (``interrupted_after`` seconds, of ``planned``)
    keeps the diagnosis's figures but not its verdict: it is not judged.
    ``ran``, the run's length in seconds, is said beside the diagnosis's
    hours ("Ran 0.04 h (2 min 30 s), ...").
    """
    text = diagnosis
    if ran is not None:
        text = RAN.sub(lambda m: f"{m[0]} ({duration(ran)})", text, count=1)
    if interrupted_after is not None:
        figures = text.split("\n\n")[0]
        of = "" if planned is None else f" of the {duration(planned)} planned"
        text = (f"{figures}\n\nINTERRUPTED - stopped by the operator after "
                f"{duration(interrupted_after)}{of}; the run is not judged.")
    return text + "\n\n" + "\n".join(summary_lines(member, latency_note))


def summary_lines(member: Mapping[str, Any], latency_note: str | None = None) -> list[str]:
    """Lines for the text summary: the memory trend always, latency when there are records.

    ``latency_note`` says why latency is missing, when it is; without one a
    run without latency figures gets no latency lines.
    """
    memory = member.get("memory") or {}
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
    latency = member.get("latency")
    if latency is not None:
        for name in ("early", "late"):
            lines.append(f"  latency {name:<6}{_latency_text(latency.get(name) or {})}")
    elif latency_note:
        lines.append(f"  latency       {latency_note}")
    return lines


def _latency_text(figures: Mapping[str, Any]) -> str:
    if not figures.get("n"):
        return "no inspection records in this quarter"
    shown = {name: _ms(figures.get(name)) for name in ("p50", "p95", "max")}
    count = figures["n"]
    if number(count) is None:
        count = "-"
    return (f"p50 {shown['p50']}, p95 {shown['p95']}, max {shown['max']} "
            f"({count} inspections)")


def _ms(value: Any) -> str:
    figure = number(value)
    return "-" if figure is None else f"{figure:.2f} ms"
