"""The panels of a soak run drawn with matplotlib: memory, throughput and latency over time.

The plot stacks them in one picture; the HTML report draws each on its own.
Every panel reads the run's figures, so a report without the "run" member
(or with figures that are null) draws what it has and no more.
"""

from __future__ import annotations

import math
import warnings
from contextlib import contextmanager
from dataclasses import dataclass
from statistics import median
from typing import Any, Iterator, Sequence

import numpy as np

from tovira.runs import LatencySeries, Run
from tovira.runs.columns import ROWS, SampleTable
from tovira.runs.leak import with_interval
from tovira.runs.report import member, number

# What matplotlib raises for figures it cannot place on an axis (1e308 MB, say):
# its transforms overflow or turn singular. The report is still read; only the
# chart is left out.
DRAWING_ERRORS = (ValueError, OverflowError)

@contextmanager
def quietly() -> Iterator[None]:
    """Draw without matplotlib's and numpy's warnings about odd figures on standard error.

    Odd figures are the report's to show; a page of warnings would bury the
    command's one line.
    """
    import numpy as np

    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        warnings.simplefilter("ignore", UserWarning)
        yield


# Past this many samples a dot per sample only blurs the line (and bloats an SVG).
MARKER_LIMIT = 200
# The latency axis ends this far above the highest percentile drawn; a max beyond it is an
# outlier, marked at the axis's edge rather than squeezing the percentiles to the floor.
LATENCY_HEADROOM = 1.3
LIMIT_STYLE = {"color": "tab:red", "linestyle": "--", "linewidth": 1.2}
BASE_STYLE = {"color": "grey", "linestyle": ":", "linewidth": 1}


@dataclass
class Axis:
    """The time axis shared by every panel of one run."""

    seconds: list[float]
    scale: float
    unit: str

    @classmethod
    def of(cls, run: Run) -> "Axis":
        seconds = drawn(run.samples, "t")
        end = max([t for t in seconds if not math.isnan(t)] + [0.0])
        if end > 3 * 3600:
            return cls(seconds, 3600.0, "hours")
        if end > 600:
            return cls(seconds, 60.0, "minutes")
        return cls(seconds, 1.0, "seconds")

    @property
    def values(self) -> list[float]:
        return [t / self.scale for t in self.seconds]

    def at(self, seconds: float) -> float:
        return seconds / self.scale

    @property
    def label(self) -> str:
        return f"time since start ({self.unit})"


def legend_outside(ax: Any, twin: Any = None) -> None:
    """The panel's legend to the right of it, where it covers none of the samples; with a
    second axis ``twin``, its lines join the legend, which goes past that axis's labels."""
    handles, labels = ax.get_legend_handles_labels()
    if twin is not None:
        more = twin.get_legend_handles_labels()
        handles, labels = handles + more[0], labels + more[1]
    ax.legend(handles, labels, loc="upper left", bbox_to_anchor=(1.13 if twin else 1.01, 1.0),
              borderaxespad=0.0, fontsize=7, frameon=False)


def _marker(points: Sequence[Any]) -> str:
    return "." if len(points) <= MARKER_LIMIT else ""


def _finite(value: Any) -> float:
    """A number to draw: NaN (a gap in the line) for anything that is not a finite number."""
    finite = number(value)
    return math.nan if finite is None else finite


def drawn(samples: Sequence[Any], key: str) -> list[float]:
    """One field of every sample to draw (see ``_finite``), from whole columns where the
    samples are held as columns."""
    if isinstance(samples, SampleTable):
        values = samples.column(key).astype(float)
        return np.where(np.isfinite(values), values, np.nan).tolist()
    return [_finite(s.get(key)) for s in samples]


def quarter_spans(run: Run) -> tuple[slice, slice] | None:
    """The sample spans the throughput drop compares: after the first sample, and at the end."""
    n = len(run.samples)
    if n < 8:
        return None
    quarter = n // 4
    return slice(1, quarter + 1), slice(n - quarter, n)


def _span_times(axis: Axis, span: slice) -> tuple[float, float]:
    times = axis.values[span]
    return times[0], times[-1]


def draw_memory(ax: Any, run: Run, axis: Axis,
                limits: dict[str, float]) -> None:
    """Sampled memory, the growth limit over the baseline and the trend against its limit."""
    samples = run.samples
    memory = drawn(samples, "rss_mb")
    if memory and member(run.settings, "engine", "kind") == "command":
        # Read before the station's program had loaded: a few MB that would stretch the
        # axis down and flatten the memory it really holds.
        memory[0] = math.nan
    times = axis.values
    ax.plot(times, memory, color="tab:blue", marker=_marker(samples), label="process memory")
    _draw_heap(ax, run, axis)
    growth = limits.get("max-growth-mb")
    if growth is not None and len(samples) >= 3 and not math.isnan(memory[1]):
        ax.axhline(memory[1], label="baseline (2nd sample)", **BASE_STYLE)
        ax.axhline(memory[1] + growth, label=f"limit: +{growth:g} MB", **LIMIT_STYLE)
    _draw_trend(ax, run, axis, memory, limits.get("max-leak-mb-per-hour"))
    peak = run.peak_mb
    if peak is not None and any(not math.isnan(m) for m in memory):
        ax.axhline(peak, color="tab:blue", alpha=0.25, linewidth=1, label=f"peak {peak:.1f} MB")
    ax.set_ylabel("memory (MB)")
    legend_outside(ax)
    ax.grid(alpha=0.3)


# The allocator's figures read beside the resident set, where they were.
HEAP_LINES = (("held_mb", "held by the program",
               "tab:cyan"),
              ("heap_mb", "heap in use (malloc)", "tab:brown"))


def _draw_heap(ax: Any, run: Run, axis: Axis) -> None:
    """What the program holds and the heap in use, from the readings beside the samples."""
    readings = member(run.settings, "resources", "samples")
    if not isinstance(readings, ROWS):
        return
    rows = [r for r in readings if isinstance(r, dict) and number(r.get("t")) is not None]
    # --cmd's first reading is of a program still loading, as its resident set is.
    skip = None
    if rows and member(run.settings, "engine", "kind") == "command" and run.samples:
        skip = number(run.samples[0].get("t"))
    times = [axis.at(float(r["t"])) for r in rows]
    for key, label, color in HEAP_LINES:
        values = [math.nan if number(r.get("t")) == skip else _finite(r.get(key)) for r in rows]
        if all(math.isnan(v) for v in values):
            continue
        ax.plot(times, values, color=color, linewidth=1.2, marker=_marker(rows), markersize=3,
                label=label)


def _draw_trend(ax: Any, run: Run, axis: Axis, memory: list[float],
                limit: float | None) -> None:
    """The reported slope through the samples after the warm-up quarter, and the slope limit.

    The report carries the slope but not where its line sits; the median of the
    residuals places it the way the robust estimate itself would.
    """
    slope = run.leak_mb_per_hour
    points = [(t, m) for t, m in zip(axis.seconds, memory) if not (math.isnan(t) or math.isnan(m))]
    if slope is None or len(points) < 2:
        return
    end = points[-1][0]
    # From the end of the warm-up the trend was measured from (the first quarter in an
    # older report).
    warmup = number(member(run.settings, "memory", "warmup_s"))
    since = end / 4 if warmup is None else warmup
    kept = [(t, m) for t, m in points if t >= since] or points
    per_s = slope / 3600
    level = median(m - per_s * t for t, m in kept)
    start = kept[0][0]
    xs = [axis.at(start), axis.at(end)]
    interval = member(run.settings, "memory", "interval_mb_per_hour")
    ax.plot(xs, [level + per_s * start, level + per_s * end], color="tab:purple", linewidth=1.5,
            label=f"trend {with_interval(slope, interval)}")
    if limit is not None:
        ax.plot(xs, [level + per_s * start, level + per_s * start + limit / 3600 * (end - start)],
                color="tab:purple", linestyle="--", linewidth=1,
                label=f"limit: {limit:g} MB/h")


def draw_throughput(ax: Any, run: Run, axis: Axis,
                    limits: dict[str, float]) -> None:
    """Throughput with the compared quarters shaded, the drop limit and the dropped frames."""
    samples = run.samples
    throughput = drawn(samples, "throughput")
    times = axis.values
    ax.plot(times, throughput, color="tab:green", marker=_marker(samples), label="throughput")
    spans = quarter_spans(run)
    if spans is not None:
        early, late = spans
        for span, label in ((early, "early quarter"), (late, "late quarter")):
            first, last = _span_times(axis, span)
            ax.axvspan(first, last, color="grey", alpha=0.12)
            ax.annotate(label, (first, 1), xycoords=("data", "axes fraction"),
                        xytext=(2, -10), textcoords="offset points", fontsize=7, color="grey")
        kept = [v for v in throughput[early] if v > 0]
        slowdown = limits.get("max-slowdown")
        if slowdown is not None and kept:
            mean = sum(kept) / len(kept)
            ax.axhline(mean, label="early mean", **BASE_STYLE)
            ax.axhline(mean * (1 - slowdown), label=f"limit: -{slowdown * 100:g}%", **LIMIT_STYLE)
    _mark_dropped(ax, samples, times, throughput)
    ax.set_ylabel("inspections / min")
    # Headroom above the curve keeps the span labels clear of it.
    top = max([v for v in throughput if not math.isnan(v)] + [1.0])
    ax.set_ylim(0, top * 1.2)
    legend_outside(ax)
    ax.grid(alpha=0.3)


def dropped_between(samples: Sequence[dict[str, Any]]) -> list[tuple[int, float]]:
    """(sample index, frames dropped since the sample before) wherever the count rose."""
    out = []
    before = 0.0
    counts = samples.column("dropped").tolist() if isinstance(samples, SampleTable) \
        else [sample.get("dropped") for sample in samples]
    for i, value in enumerate(counts):
        count = number(value)
        if count is None:
            continue
        if count > before:
            out.append((i, count - before))
        before = count
    return out


def _mark_dropped(ax: Any, samples: Sequence[dict[str, Any]], times: list[float],
                  throughput: list[float]) -> None:
    drops = dropped_between(samples)
    if not drops:
        return
    xs = [times[i] for i, _ in drops]
    ys = [0.0 if math.isnan(throughput[i]) else throughput[i] for i, _ in drops]
    total = sum(n for _, n in drops)
    ax.scatter(xs, ys, marker="X", s=60, color="tab:red", zorder=5,
               label=f"frames dropped ({total:.0f})")
    if len(drops) > 20:
        return   # counts at every mark would bury the curve
    for x, y, (_, n) in zip(xs, ys, drops):
        ax.annotate(f"-{n:.0f}", (x, y), xytext=(3, 4), textcoords="offset points",
                    fontsize=7, color="tab:red")


def draw_latency(ax: Any, run: Run, axis: Axis, limits: dict[str, float],
                 series: LatencySeries | None = None) -> bool:
    """Latency over time when the journal gave it, else the early and late quarters' figures.

    Returns False when there is nothing to draw (no series and no latency in the report).
    """
    growth = limits.get("max-latency-growth")
    early_p95 = run.latency("early", "p95")
    early_span, late_span = _latency_spans(run, axis)
    drew = False
    # (time, ms) of every maximum drawn, and the percentiles the axis is scaled to.
    maxima: list[tuple[float, float]] = []
    scale: list[float] = []
    if series is not None and series.t:
        ts = [axis.at(t) for t in series.t]
        marker = _marker(ts)
        ax.plot(ts, series.p95, color="tab:orange", marker=marker, label="p95 per sample period")
        ax.plot(ts, series.p50, color="tab:olive", marker=marker, linewidth=1, label="p50")
        ax.plot(ts, series.max, color="tab:orange", alpha=0.3, linewidth=1, label="max")
        maxima += zip(ts, series.max)
        scale += series.p95 + series.p50
        drew = True
    for name, span in (("early", early_span), ("late", late_span)):
        p50 = run.latency(name, "p50")
        p95 = run.latency(name, "p95")
        top = run.latency(name, "max")
        if span is None:
            continue
        first, last = span
        if p95 is not None:
            ax.hlines(p95, first, last, color="tab:orange", linewidth=3,
                      label=f"{name} p95 {p95:.1f} ms")
            scale.append(p95)
            drew = True
        if p50 is not None and series is None:   # the series shows p50 already
            ax.hlines(p50, first, last, color="tab:olive", linewidth=3,
                      label=f"{name} p50 {p50:.1f} ms")
            scale.append(p50)
            drew = True
        if top is not None and series is None:
            ax.scatter([(first + last) / 2], [top], marker="^", color="tab:orange",
                       label=f"{name} max {top:.1f} ms")
            maxima.append(((first + last) / 2, top))
            drew = True
    if growth is not None and early_p95 is not None and late_span is not None:
        bound = early_p95 * (1 + growth)
        ax.hlines(bound, *late_span, label=f"limit: late p95 +{growth * 100:g}%", **LIMIT_STYLE)
        scale.append(bound)
        drew = True
    if drew:
        _scale_to_percentiles(ax, scale, maxima)
        ax.set_ylabel("inspection time (ms)")
        legend_outside(ax)
        ax.grid(alpha=0.3)
    return drew


def _scale_to_percentiles(ax: Any, scale: list[float], maxima: list[tuple[float, float]]
                          ) -> None:
    """The latency axis from 0 to just above the percentiles and the limit.

    One slow inspection (a page fault, a GC pause) would otherwise set the
    axis, and a p95 that doubled would sit flat along its floor. A maximum
    beyond the axis is an outlier: marked at the axis's top edge, the largest
    one named.
    """
    drawn = [v for v in scale if math.isfinite(v)]
    if not drawn or max(drawn) <= 0:
        ax.set_ylim(bottom=0)
        return
    top = max(drawn) * LATENCY_HEADROOM
    beyond = [(t, ms) for t, ms in maxima if math.isfinite(t) and math.isfinite(ms) and ms > top]
    if not beyond:
        ax.set_ylim(bottom=0)
        return
    ax.set_ylim(0, top)
    worst = max(ms for _, ms in beyond)
    ax.scatter([t for t, _ in beyond], [top] * len(beyond), marker="^", s=36, color="tab:red",
               clip_on=False, zorder=6, label=f"max beyond the axis (up to {worst:.1f} ms)")
    t_worst = next(t for t, ms in beyond if ms == worst)
    ax.annotate(f"{worst:.1f} ms", (t_worst, top), xytext=(4, -10), textcoords="offset points",
                fontsize=7, color="tab:red", annotation_clip=False)


def _latency_spans(run: Run, axis: Axis
                   ) -> tuple[tuple[float, float] | None, tuple[float, float] | None]:
    spans = quarter_spans(run)
    if spans is not None:
        return _span_times(axis, spans[0]), _span_times(axis, spans[1])
    known = [t for t in axis.seconds if not math.isnan(t)]
    if not known or max(known) <= 0:
        return None, None
    end = max(known)
    return (axis.at(0), axis.at(end / 4)), (axis.at(end * 3 / 4), axis.at(end))
