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
from typing import Any, Iterator, Sequence

import numpy as np

from tovira.runs import LatencySeries, Run
from tovira.runs.columns import ROWS, SampleTable, pairs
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
# Points a line is drawn from at most: a week at --every 1 is 600,000 samples, some
# hundred a pixel, and drawn whole it cost the plot and the page a gigabyte. Each of the
# horizontal buckets gives its first, lowest, highest and last point (and a gap where it
# has one), in time order, so a spike, a dip to 0, a step and a stall look as drawn whole.
DRAWN_POINTS = 5000
_PER_BUCKET = 5
# The latency axis ends this far above the highest percentile drawn; a max beyond it is an
# outlier, marked at the axis's edge rather than squeezing the percentiles to the floor.
LATENCY_HEADROOM = 1.3
LIMIT_STYLE = {"color": "tab:red", "linestyle": "--", "linewidth": 1.2}
BASE_STYLE = {"color": "grey", "linestyle": ":", "linewidth": 1}


@dataclass
class Axis:
    """The time axis shared by every panel of one run."""

    seconds: np.ndarray   # of each sample; NaN where it has no time
    scale: float
    unit: str

    @classmethod
    def of(cls, run: Run) -> "Axis":
        seconds = drawn(run.samples, "t")
        known = seconds[~np.isnan(seconds)]
        end = max(float(known.max()) if known.size else 0.0, 0.0)
        if end > 3 * 3600:
            return cls(seconds, 3600.0, "hours")
        if end > 600:
            return cls(seconds, 60.0, "minutes")
        return cls(seconds, 1.0, "seconds")

    @property
    def values(self) -> np.ndarray:
        return self.seconds / self.scale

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


def drawn(samples: Sequence[Any], key: str) -> np.ndarray:
    """One field of every sample to draw (see ``_finite``), from whole columns where the
    samples are held as columns."""
    if isinstance(samples, SampleTable):
        values = samples.column(key).astype(float)
        return np.where(np.isfinite(values), values, np.nan)
    return np.array([_finite(s.get(key)) for s in samples], dtype=float)


def reading_figure(rows: Any, key: str) -> tuple[np.ndarray, np.ndarray]:
    """Time and ``key`` of each resource reading (each NaN where it is not a finite
    number), from the columns where the readings are held as columns."""
    held = None if isinstance(rows, list) else pairs(rows, key)
    if held is None:
        kept = [r for r in rows if isinstance(r, dict)] if isinstance(rows, ROWS) else []
        return (np.array([_finite(r.get("t")) for r in kept], dtype=float),
                np.array([_finite(r.get(key)) for r in kept], dtype=float))
    t, values = (np.asarray(v, dtype=float) for v in held)
    return (np.where(np.isfinite(t), t, np.nan),
            np.where(np.isfinite(values), values, np.nan))


def thinned(x: Any, y: Any, limit: int = DRAWN_POINTS) -> tuple[np.ndarray, np.ndarray]:
    """The points of a line to draw: all of them up to ``limit``, else at most ``limit``
    of them, in their order.

    The x range is cut into ``limit // 5`` buckets, and each bucket keeps its
    first and last point, its lowest and highest y and its first gap (a point
    with no x or y, which breaks the line): within a bucket a line can show no
    more than these. Points whose x goes back (not in time order) are cut into
    buckets of equal counts instead.
    """
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    n = int(x.size)
    if n <= limit:
        return x, y
    buckets = max(1, limit // _PER_BUCKET)
    starts = _bucket_starts(x, buckets)
    index = np.arange(n)
    ends = np.append(starts[1:], n)
    gap = np.isnan(x) | np.isnan(y)
    low = np.where(gap, np.inf, y)
    high = np.where(gap, -np.inf, y)
    group = np.repeat(np.arange(starts.size), ends - starts)
    lowest = np.minimum.reduceat(np.where(low == np.minimum.reduceat(low, starts)[group],
                                          index, n), starts)
    highest = np.minimum.reduceat(np.where(high == np.maximum.reduceat(high, starts)[group],
                                           index, n), starts)
    gaps = np.minimum.reduceat(np.where(gap, index, n), starts)
    keep = np.unique(np.concatenate([starts, ends - 1, lowest, highest, gaps]))
    keep = keep[keep < n]
    return x[keep], y[keep]


def _bucket_starts(x: np.ndarray, buckets: int) -> np.ndarray:
    """Where each bucket of ``x`` begins: by x, where x runs forward, else by count."""
    n = int(x.size)
    known = np.isfinite(x)
    if known.any():
        lo, hi = float(x[known].min()), float(x[known].max())
        width = hi - lo
        if width > 0 and math.isfinite(width):
            at = np.zeros(n, dtype=np.int64)
            at[known] = np.minimum(((x[known] - lo) / width * buckets).astype(np.int64),
                                   buckets - 1)
            # A point with no x belongs with the one before it.
            before = np.maximum.accumulate(np.where(known, np.arange(n), 0))
            at = at[before]
            starts = np.flatnonzero(np.r_[True, at[1:] != at[:-1]])
            if starts.size <= buckets:
                return starts
        elif width == 0:
            return np.zeros(1, dtype=np.int64)
    return np.unique(np.arange(buckets, dtype=np.int64) * n // buckets)


def _plot(ax: Any, x: Any, y: Any, *args: Any, **kwargs: Any) -> Any:
    """``ax.plot`` of a line from at most ``DRAWN_POINTS`` of its points (see ``thinned``)."""
    return ax.plot(*thinned(x, y), *args, **kwargs)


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
    if memory.size and member(run.settings, "engine", "kind") == "command":
        # Read before the station's program had loaded: a few MB that would stretch the
        # axis down and flatten the memory it really holds.
        memory[0] = math.nan
    times = axis.values
    _plot(ax, times, memory, color="tab:blue", marker=_marker(samples), label="process memory")
    _draw_heap(ax, run, axis)
    growth = limits.get("max-growth-mb")
    if growth is not None and len(samples) >= 3 and not math.isnan(memory[1]):
        ax.axhline(memory[1], label="baseline (2nd sample)", **BASE_STYLE)
        ax.axhline(memory[1] + growth, label=f"limit: +{growth:g} MB", **LIMIT_STYLE)
    _draw_trend(ax, run, axis, memory, limits.get("max-leak-mb-per-hour"))
    peak = run.peak_mb
    if peak is not None and not np.isnan(memory).all():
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
    # --cmd's first reading is of a program still loading, as its resident set is.
    skip = None
    if member(run.settings, "engine", "kind") == "command" and len(run.samples):
        skip = number(axis.seconds[0])
    for key, label, color in HEAP_LINES:
        t, values = reading_figure(readings, key)
        timed = ~np.isnan(t)
        t, values = t[timed], values[timed]
        if skip is not None:
            values[t == skip] = math.nan
        if np.isnan(values).all():
            continue
        _plot(ax, t / axis.scale, values, color=color, linewidth=1.2, marker=_marker(t),
              markersize=3, label=label)


def _draw_trend(ax: Any, run: Run, axis: Axis, memory: np.ndarray,
                limit: float | None) -> None:
    """The reported slope through the samples after the warm-up quarter, and the slope limit.

    The report carries the slope but not where its line sits; the median of the
    residuals places it the way the robust estimate itself would.
    """
    slope = run.leak_mb_per_hour
    known = ~(np.isnan(axis.seconds) | np.isnan(memory))
    t, m = axis.seconds[known], memory[known]
    if slope is None or t.size < 2:
        return
    end = float(t[-1])
    # From the end of the warm-up the trend was measured from (the first quarter in an
    # older report).
    warmup = number(member(run.settings, "memory", "warmup_s"))
    since = end / 4 if warmup is None else warmup
    after = t >= since
    if after.any():
        t, m = t[after], m[after]
    per_s = slope / 3600
    level = float(np.median(m - per_s * t))
    start = float(t[0])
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
    _plot(ax, times, throughput, color="tab:green", marker=_marker(samples), label="throughput")
    spans = quarter_spans(run)
    if spans is not None:
        early, late = spans
        for span, label in ((early, "early quarter"), (late, "late quarter")):
            first, last = _span_times(axis, span)
            ax.axvspan(first, last, color="grey", alpha=0.12)
            ax.annotate(label, (first, 1), xycoords=("data", "axes fraction"),
                        xytext=(2, -10), textcoords="offset points", fontsize=7, color="grey")
        kept = throughput[early][throughput[early] > 0]
        slowdown = limits.get("max-slowdown")
        if slowdown is not None and kept.size:
            mean = float(np.sum(kept)) / kept.size
            ax.axhline(mean, label="early mean", **BASE_STYLE)
            ax.axhline(mean * (1 - slowdown), label=f"limit: -{slowdown * 100:g}%", **LIMIT_STYLE)
    _mark_dropped(ax, samples, times, throughput)
    ax.set_ylabel("inspections / min")
    # Headroom above the curve keeps the span labels clear of it.
    top = max(float(np.nanmax(throughput)) if not np.isnan(throughput).all() else 1.0, 1.0)
    ax.set_ylim(0, top * 1.2)
    legend_outside(ax)
    ax.grid(alpha=0.3)


def dropped_between(samples: Sequence[dict[str, Any]]) -> list[tuple[int, float]]:
    """(sample index, frames dropped since the sample before) wherever the count rose."""
    at, counts = _drops(samples)
    return list(zip(at.tolist(), counts.tolist()))


def _drops(samples: Sequence[Any]) -> tuple[np.ndarray, np.ndarray]:
    """The sample indices where the dropped count rose, and by how much."""
    if isinstance(samples, SampleTable):
        counts = samples.column("dropped").astype(float)
        before = np.r_[0.0, counts[:-1]]
        rose = np.flatnonzero(counts > before)
        return rose, counts[rose] - before[rose]
    out = []
    before = 0.0
    for i, sample in enumerate(samples):
        count = number(sample.get("dropped"))
        if count is None:
            continue
        if count > before:
            out.append((i, count - before))
        before = count
    return (np.array([i for i, _ in out], dtype=np.int64),
            np.array([n for _, n in out], dtype=float))


def _mark_dropped(ax: Any, samples: Sequence[dict[str, Any]], times: np.ndarray,
                  throughput: np.ndarray) -> None:
    at, counts = _drops(samples)
    if not at.size:
        return
    xs = times[at]
    ys = np.nan_to_num(throughput[at], nan=0.0)
    total = float(np.sum(counts))
    ax.scatter(*thinned(xs, ys), marker="X", s=60, color="tab:red", zorder=5,
               label=f"frames dropped ({total:.0f})")
    if at.size > 20:
        return   # counts at every mark would bury the curve
    for x, y, n in zip(xs.tolist(), ys.tolist(), counts.tolist()):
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
    maxima: list[tuple[Any, Any]] = []
    scale: list[Any] = []
    if series is not None and len(series.t):
        ts = np.asarray(series.t, dtype=float) / axis.scale
        s95, s50, slowest = (np.asarray(v, dtype=float)
                             for v in (series.p95, series.p50, series.max))
        marker = _marker(ts)
        _plot(ax, ts, s95, color="tab:orange", marker=marker, label="p95 per sample period")
        _plot(ax, ts, s50, color="tab:olive", marker=marker, linewidth=1, label="p50")
        _plot(ax, ts, slowest, color="tab:orange", alpha=0.3, linewidth=1, label="max")
        maxima.append((ts, slowest))
        scale += [s95, s50]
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
            maxima.append(([(first + last) / 2], [top]))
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


def _scale_to_percentiles(ax: Any, scale: list[Any], maxima: list[tuple[Any, Any]]) -> None:
    """The latency axis from 0 to just above the percentiles and the limit.

    One slow inspection (a page fault, a GC pause) would otherwise set the
    axis, and a p95 that doubled would sit flat along its floor. A maximum
    beyond the axis is an outlier: marked at the axis's top edge, the largest
    one named.
    """
    figures = np.concatenate([np.ravel(np.asarray(v, dtype=float)) for v in scale] or [np.empty(0)])
    figures = figures[np.isfinite(figures)]
    if not figures.size or figures.max() <= 0:
        ax.set_ylim(bottom=0)
        return
    top = float(figures.max()) * LATENCY_HEADROOM
    t = np.concatenate([np.asarray(t, dtype=float) for t, _ in maxima] or [np.empty(0)])
    ms = np.concatenate([np.asarray(ms, dtype=float) for _, ms in maxima] or [np.empty(0)])
    outside = np.isfinite(t) & np.isfinite(ms) & (ms > top)
    if not outside.any():
        ax.set_ylim(bottom=0)
        return
    t, ms = t[outside], ms[outside]
    ax.set_ylim(0, top)
    first_worst = int(np.argmax(ms))
    worst, t_worst = float(ms[first_worst]), float(t[first_worst])
    shown_t, _ = thinned(t, ms)
    ax.scatter(shown_t, np.full(shown_t.size, top), marker="^", s=36, color="tab:red",
               clip_on=False, zorder=6, label=f"max beyond the axis (up to {worst:.1f} ms)")
    ax.annotate(f"{worst:.1f} ms", (t_worst, top), xytext=(4, -10), textcoords="offset points",
                fontsize=7, color="tab:red", annotation_clip=False)


def _latency_spans(run: Run, axis: Axis
                   ) -> tuple[tuple[float, float] | None, tuple[float, float] | None]:
    spans = quarter_spans(run)
    if spans is not None:
        return _span_times(axis, spans[0]), _span_times(axis, spans[1])
    known = axis.seconds[~np.isnan(axis.seconds)]
    if not known.size or known.max() <= 0:
        return None, None
    end = float(known.max())
    return (axis.at(0), axis.at(end / 4)), (axis.at(end * 3 / 4), axis.at(end))
