"""The text summary of a soak run for a terminal or a log: its figures and verdict, then
the memory trend and the latency, and what the station can run out of."""

from __future__ import annotations

import textwrap
from typing import TYPE_CHECKING, Any, Mapping

from tovira.durations import spoken, time_into_run
from tovira.runs.allocations import GrownLine, read_allocations
from tovira.runs.leak import held_reading, rate, with_interval
from tovira.runs.report import member, number, printable
from tovira.runs.resources import disk_warning, exhaustion_sentence
from tovira.runs.trend import MIN_TREND_SAMPLES
from tovira.texts import escaped

if TYPE_CHECKING:
    from tovira.runs.verdict import Verdict

MAX_STEP_TIMES = 6


def summary(report: Any, verdict: Verdict, member: Mapping[str, Any],
            latency_note: str | None = None, *, planned: float | None = None,
            ran: float | None = None) -> str:
    """The run's figures and ``verdict`` for a person, then the trend and latency lines of
    the run member ``member``.

    ``report`` is the harness's report of the run; its figures are laid out
    as the harness's own diagnosis lays them out. A run the operator stopped
    (an interrupted ``verdict``; ``planned`` seconds were planned) keeps the
    figures but is not judged. ``ran``, the run's length in seconds, is said
    beside the hours ("Ran 0.04 h (2 min 30 s), ...").
    """
    lines = figure_lines(report, member, ran) + [""]
    if verdict.interrupted:
        of = "" if planned is None else f" of the {spoken(planned)} planned"
        lines += [f"INTERRUPTED - stopped by the operator after {spoken(report.seconds)}{of}; "
                  "the run is not judged.",
                  "tovira judge judges what it recorded, from its report or its run log."]
    else:
        lines += verdict_lines(verdict, member)
    return "\n".join(lines) + "\n\n" + "\n".join(summary_lines(member, latency_note)
                                              + resource_lines(member))


def figure_lines(report: Any, member: Mapping[str, Any], ran: float | None = None
                 ) -> list[str]:
    """How long the run went and the last sample's counts, memory and throughput."""
    hours = f"{report.seconds / 3600:.2f}"
    if ran is not None and hours[:1].isdigit():
        hours += f" h ({spoken(ran)})"
    else:
        hours += " h"
    lines = [f"Ran {hours}, {len(report.samples)} sample(s)."]
    last = report.last
    if last is not None:
        memory = member.get("memory") or {}
        growth = number(memory.get("growth_after_warmup_mb"))
        # Where the growth is measured from, and the growth after the warm-up beside it.
        beside = "" if growth is None else f", {growth:+.0f} MB after the warm-up"
        beside += _resolution(memory)
        lines += [f"  inspected     {last.total} (OK {last.ok} / NG {last.ng} / "
                  f"ERROR {last.error})",
                  f"  throughput    {last.throughput:.1f}/min at the end",
                  f"  memory        {last.rss_mb:.0f} MB now, {report.memory_growth_mb:+.0f} MB "
                  f"since the second sample{beside}",
                  f"  dropped       {last.dropped}"]
    drop = report.throughput_drop
    if drop:
        lines.append(f"  slowdown      {drop * 100:.0f}%")
    return lines


def verdict_lines(verdict: Verdict, member: Mapping[str, Any]) -> list[str]:
    """FAILED with each reason, INCONCLUSIVE with why, or PASSED with what was judged."""
    outcome = verdict.outcome
    if outcome == "FAILED":
        # The reasons quote the engine's state and errors: each stays on its own line.
        return ["FAILED"] + [f"  - {escaped(reason)}" for reason in verdict.failures]
    if outcome == "INCONCLUSIVE":
        return ["INCONCLUSIVE"] + [f"  - {reason}" for reason in verdict.undecided_reasons]
    growth = number((member.get("memory") or {}).get("growth_after_warmup_mb"))
    # "No growth" would speak of the harness's own limit only; beside a growth after the
    # warm-up that was judged and passed, say what was judged.
    memory = ("no growth" if growth is None or growth <= 1.0 else
              f"memory within its limits ({growth:+.0f} MB after the warm-up)")
    return [f"PASSED - {memory}, no slowdown, nothing dropped."]


def summary_lines(member: Mapping[str, Any], latency_note: str | None = None) -> list[str]:
    """Lines for the text summary: the memory trend always, latency when there are records.

    ``latency_note`` says why latency is missing, when it is; without one a
    run without latency figures gets no latency lines.
    """
    memory = member.get("memory") or {}
    lines = [f"  memory trend  {_trend_text(memory)}"]
    held = held_reading(memory)
    if held:
        lines.append(f"  memory held   {held}")
    steps = steps_text(memory)
    if steps:
        lines.append(f"  memory steps  {steps}")
    latency = member.get("latency")
    if latency is not None:
        for name in ("early", "late"):
            lines.append(f"  latency {name:<6}{_latency_text(latency.get(name) or {})}")
        rise = rise_text(latency.get("p95_rise"))
        if rise:
            lines.append(f"  latency rise  {rise}")
    elif latency_note:
        lines.append(f"  latency       {latency_note}")
    lines += allocation_lines(member)
    log = member.get("station_log")
    if isinstance(log, Mapping) and isinstance(log.get("path"), str):
        lines.append(f"  station log   {shown_text(log['path'])}")
    return lines


def _trend_text(memory: Mapping[str, Any]) -> str:
    """"+12 MB/h (95%: +4 to +21) after the warm-up (0:45), peak 230 MB"."""
    peak = number(memory.get("peak_mb"))
    peak_text = "no samples" if peak is None else f"peak {peak:.0f} MB"
    slope = number(memory.get("leak_mb_per_hour"))
    warmup = number(memory.get("warmup_s"))
    if "warmup_s" not in memory:
        after = "the first quarter"  # a report from before the warm-up was its own figure
    else:
        after = "the warm-up" + ("" if warmup is None else f" ({time_into_run(warmup)})")
    if slope is None:
        return (f"too short to estimate a slope ({MIN_TREND_SAMPLES} samples after "
                f"{after} needed), {peak_text}")
    return (f"{with_interval(slope, memory.get('interval_mb_per_hour'))} after {after}, "
            f"{peak_text}")


def _resolution(memory: Mapping[str, Any]) -> str:
    resolution = number(memory.get("resolution_mb"))
    return "" if resolution is None else f" (read to {resolution:g} MB)"


def steps_text(memory: Mapping[str, Any]) -> str | None:
    """"3 steps of 12-25 MB at 0:21, 0:40, 1:55; steady +2.0 MB/h (95%: ...) between them"."""
    steps: list[tuple[float, float]] = []
    for step in memory.get("steps") or []:
        t, mb = (number(step.get(k)) for k in ("t", "mb")) if isinstance(step, Mapping) else (
            None, None)
        if t is not None and mb is not None:
            steps.append((t, mb))
    if not steps:
        return None
    sizes = [abs(mb) for _, mb in steps]
    low, high = min(sizes), max(sizes)
    size = f"{low:.0f} MB" if round(low) == round(high) else f"{low:.0f}-{high:.0f} MB"
    times = ", ".join(time_into_run(t) for t, _ in steps[:MAX_STEP_TIMES])
    if len(steps) > MAX_STEP_TIMES:
        times += f" and {len(steps) - MAX_STEP_TIMES} more"
    falls = sum(1 for _, mb in steps if mb < 0)
    count = f"{len(steps)} step{'s' if len(steps) > 1 else ''}"
    if falls:   # memory that rose under load and fell back
        rises = len(steps) - falls
        count = f"{rises} step{'s' if rises != 1 else ''} up and {falls} down"
    text = f"{count} of {size} at {times}"
    steady = number(memory.get("steady_mb_per_hour"))
    if steady is not None:
        text += (f"; steady {with_interval(steady, memory.get('steady_interval_mb_per_hour'))} "
                 "between them")
    per_hour = number(memory.get("step_mb_per_hour"))
    if per_hour:
        text += f"; the steps after the warm-up add {rate(per_hour)} MB/h"
    return text


def rise_text(rise: Any) -> str | None:
    """"p95 +12% (95%: -3% to +28%) late against early"."""
    if not isinstance(rise, Mapping):
        return None
    value, low, high = (number(rise.get(k)) for k in ("value", "low", "high"))
    if value is None or low is None or high is None:
        return None
    return (f"p95 {value * 100:+.0f}% (95%: {low * 100:+.0f}% to {high * 100:+.0f}%) "
            "late against early")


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


def resource_lines(run: Mapping[str, Any]) -> list[str]:
    """Lines for what the station can run out of, the machine's load and the time to
    exhaustion; none for a run recorded without them."""
    resources = run.get("resources")
    if not isinstance(resources, Mapping):
        return []
    lines = [f"  descriptors   {_count_text(resources.get('fds'))}",
             f"  threads       {_count_text(resources.get('threads'))}"]
    cpu = number(member(resources, "cpu_percent", "late_mean"))
    lines.append("  CPU           " + ("not read" if cpu is None else
                                      f"{cpu:.0f}% of one core in the last quarter"))
    disk = resources.get("disk")
    lines.append(f"  disk          {_disk_text(disk if isinstance(disk, Mapping) else {})}")
    load = resources.get("load_1m")
    load = load if isinstance(load, Mapping) else {}
    early, late = number(load.get("early")), number(load.get("late"))
    if early is not None or late is not None:
        lines.append(f"  machine load  {_load(early)} in the first quarter, {_load(late)} in "
                     f"the last (1-min average)")
    lines.append(f"  exhaustion    {exhaustion_sentence(run) or _no_exhaustion(run)}")
    warning = disk_warning(run)
    if warning is not None:
        lines.append(f"  warning       {warning}")
    # A terminal of 80 columns: longer lines go on under their figure, not under its name.
    return [part for line in lines
            for part in textwrap.wrap(line, 80, subsequent_indent=" " * 16,
                                      break_on_hyphens=False, drop_whitespace=True)
            or [line]]


def _count_text(figures: Any) -> str:
    if not isinstance(figures, Mapping):
        return "not read"
    first, last, rise = (number(figures.get(k)) for k in ("first", "last", "growth"))
    if rise is None or first is None or last is None:
        return "not read, or too few readings after the warm-up"
    slope = number(figures.get("per_hour"))
    rate = "" if slope is None else f", {slope:+,.0f} per hour"
    return f"{first:.0f} -> {last:.0f} after the warm-up ({rise:+.0f}{rate})"


def _disk_text(disk: Mapping[str, Any]) -> str:
    written, free = number(disk.get("written_mb")), number(disk.get("free_mb"))
    rate = number(disk.get("write_mb_per_hour"))
    parts = ["written: not read" if written is None else f"{written:,.1f} MB written"]
    if rate is not None:
        parts.append(f"{rate:,.1f} MB/h")
    parts.append("free space not read" if free is None else f"{free:,.0f} MB free at the end")
    return ", ".join(parts)


def _load(value: float | None) -> str:
    return "-" if value is None else f"{value:.2f}"


def _no_exhaustion(run: Mapping[str, Any]) -> str:
    slope = number(member(run, "memory", "leak_mb_per_hour"))
    if slope is None:
        return "too short a run for a trend"
    return "nothing rises at this rate"
