"""The text summary of a soak run for a terminal or a log: the harness's diagnosis, then
the memory trend and the latency."""

from __future__ import annotations

from typing import Any, Mapping

from tovira.runs.allocations import GrownLine, read_allocations
from tovira.runs.report import number, printable
from tovira.runs.trend import MIN_TREND_SAMPLES


def summary(diagnosis: str, member: Mapping[str, Any], latency_note: str | None = None, *,
            interrupted_after: float | None = None, planned: float | None = None) -> str:
    """The harness's ``diagnosis`` followed by the trend and latency lines of the run
    member ``member``.

    A run the operator stopped (``interrupted_after`` seconds, of ``planned``)
    keeps the diagnosis's figures but not its verdict: it is not judged.
    """
    text = diagnosis
    if interrupted_after is not None:
        figures = text.split("\n\n")[0]
        text = (f"{figures}\n\nINTERRUPTED - stopped by the operator after "
                f"{interrupted_after:.0f} s of the {planned:g} s planned; the run is not "
                f"judged.")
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
    lines += allocation_lines(member)
    log = member.get("station_log")
    if isinstance(log, Mapping) and isinstance(log.get("path"), str):
        lines.append(f"  station log   {shown_text(log['path'])}")
    return lines


def allocation_lines(member: Mapping[str, Any]) -> list[str]:
    """Where the memory went, when the run traced its allocations."""
    traced = read_allocations(member)
    if traced is None:
        return []
    if traced.lines is None:
        return ["  allocations   not compared: the run ended before its warm-up did"]
    if not traced.lines:
        return ["  allocations   no source line held more memory at the end than after the "
                "warm-up"]
    span = (f" from {traced.since_s:g} s to {traced.until_s:g} s"
            if traced.since_s is not None and traced.until_s is not None else "")
    lines = [f"  allocations   grown most{span}, the engine's own first:"]
    for line in traced.lines:
        blocks = "block " if line.count == 1 else "blocks"
        lines.append(f"    {grown_text(line.mb_grown):>10}  {line.count:>7,} {blocks}  "
                     f"{source_line(line)}{'  (engine)' if line.engine else ''}")
    if traced.tracing_mb is not None:
        lines.append(f"    (the tracing itself held {traced.tracing_mb:g} MB of the memory)")
    return lines


def grown_text(mb: float) -> str:
    """Memory grown, in MB, or in KB when under a tenth of a MB."""
    return f"{mb:+.2f} MB" if abs(mb) >= 0.1 else f"{mb * 1024:+.1f} KB"


def source_line(line: GrownLine) -> str:
    return f"{shown_text(line.file)}:{line.line}"


def shown_text(text: str) -> str:
    """A file name as one printable line: control characters spelled out."""
    return printable("".join(c if c.isprintable() else repr(c)[1:-1] for c in text))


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
