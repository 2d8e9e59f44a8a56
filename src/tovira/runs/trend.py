"""The memory trend of a soak run: how fast memory rises once the run has settled, and
how sure that figure is.

A plain function of the samples as the JSON report holds them, so the soak
command, the HTML report and the comparison of two runs share one figure.
Memory is sampled at 0.1 MB, rises in bounded steps where the allocator keeps
a large temporary's arenas, and its samples are not independent; the trend
comes with the steps told apart and a 95% interval that respects all three.
"""

from __future__ import annotations

import math
from typing import Any, Mapping, NotRequired, Sequence, TypedDict

import numpy as np

from tovira.runs import bootstrap
from tovira.runs.columns import pairs
from tovira.runs.numbers import finite_pairs, real
from tovira.runs.steps import (LEVEL_QUANTILE, LEVEL_SAMPLES, MIN_STEP_MB, RESOLUTION_MB, Step,
                               find_steps, level, read_steps, sample_noise, without_steps)

# Theil-Sen ignores one outlier only when fewer than half of the pairwise slopes
# touch it: a point is in n - 1 of the n (n - 1) / 2 pairs, so n must be 5 or more.
MIN_TREND_SAMPLES = 5
# Beyond this many samples the slope is taken over medians of consecutive groups
# of samples; an 8-hour run sampled every 0.1 s would otherwise have 4e10 pairs.
MAX_TREND_POINTS = 1000
# Each bootstrap replicate takes a Theil-Sen slope; over this many group medians it
# stays quick for a night's samples, and the medians also calm single-sample spikes.
BOOTSTRAP_POINTS = 80
# Of the residuals' spread (10th to 90th percentile), the share a slope's interval
# spans at least on either side, per window.
WAVE_SHARE = 0.5
# Nor is a rise of less than this over the window told from a cache or an allocator
# that is still settling: a short run's interval is at least that wide.
SETTLING_MB = 10.0
# The warm-up is at least the first quarter of the run; while the level is still
# settling it grows by a sixteenth of the run at a time, up to half of it.
WARMUP_SHARE = 0.25
WARMUP_STEP_SHARE = 1 / 16
MAX_WARMUP_SHARE = 0.5
# Settling: the first half of the window rises this many times the noise more
# than its second half, and at least twice as steeply.
SETTLING_NOISE_FACTOR = 3.0
# The least width of a read figure's interval, in spreads of one sample-to-sample
# difference over the window, on either side.
NOISE_WIDTH = 3.0
# The late segments of a window: halves of the one before, down to this many samples and
# this share of the window.
MIN_SEGMENT_SAMPLES = 12
MIN_SEGMENT_SHARE = 1 / 32


class StepFigure(TypedDict):
    t: float
    mb: float


class Segment(TypedDict):
    """The slope of part of the trend's window, from ``from_s`` to its end."""

    from_s: float
    mb_per_hour: float | None
    interval_mb_per_hour: list[float] | None
    rise_mb: float | None
    """What the slope adds over the segment."""


class SlopeChange(TypedDict):
    """How much steeper the window's second half is than its first (negative: it slows)."""

    mb_per_hour: float
    interval_mb_per_hour: list[float]


class StepRate(TypedDict):
    """What the steps of the trend window's second half add per hour."""

    count: int
    mb_per_hour: float
    interval_mb_per_hour: list[float]
    largest_mb: float | None


class SignalFigures(TypedDict):
    """The trend of the memory the program holds, or of the C allocator's bytes in use."""

    leak_mb_per_hour: float
    interval_mb_per_hour: list[float] | None
    first_mb: float
    last_mb: float
    growth_after_warmup_mb: float
    window_s: float
    least_mb: float
    steps: list[StepFigure]
    step_rate: StepRate | None
    halves: list[Segment]
    late: list[Segment]
    wave_mb: float | None
    """How far the window wanders about its line (twice its interquartile range)."""
    change: NotRequired[SlopeChange | None]
    steady_mb_per_hour: NotRequired[float | None]
    """The slope between the steps, where there are steps, with its interval below."""
    steady_interval_mb_per_hour: NotRequired[list[float] | None]


class MemoryFigures(TypedDict):
    """The memory figures of a run, as the report's "run" member holds them."""

    peak_mb: float | None
    leak_mb_per_hour: float | None
    per_24h_mb: float | None
    interval_mb_per_hour: NotRequired[list[float] | None]
    """95% interval of ``leak_mb_per_hour``."""
    steps: NotRequired[list[StepFigure]]
    step_mb_per_hour: NotRequired[float | None]
    """What the steps after the warm-up add per hour of the trend's window."""
    steady_mb_per_hour: NotRequired[float | None]
    """The slope between the steps, with its 95% interval below."""
    steady_interval_mb_per_hour: NotRequired[list[float] | None]
    warmup_s: NotRequired[float | None]
    warmup_source: NotRequired[str]
    """"given", "first quarter" or "settling" (the level was still settling after it)."""
    window_s: NotRequired[float | None]
    growth_after_warmup_mb: NotRequired[float | None]
    resolution_mb: NotRequired[float]
    least_step_mb: NotRequired[float]
    """The least jump of the level taken for a step: a smaller one stays in the trend."""
    halves: NotRequired[list[Segment]]
    late: NotRequired[list[Segment]]
    wave_mb: NotRequired[float | None]
    step_rate: NotRequired[StepRate | None]
    change: NotRequired[SlopeChange | None]
    held: NotRequired[SignalFigures]
    """The memory the program holds: the resident set less the allocator's free bytes."""
    heap: NotRequired[SignalFigures]
    """The C allocator's bytes in use."""


def memory_trend(samples: Sequence[Mapping[str, Any]], seconds: float,
                 warmup: float | None = None,
                 readings: Sequence[Mapping[str, Any]] | None = None) -> MemoryFigures:
    """The memory figures of a run (see :class:`MemoryFigures`).

    ``samples`` are the report's samples ("t", "rss_mb"), ``seconds`` the run's
    measured length, ``warmup`` the seconds left out of the trend (default:
    the first quarter, longer while the level is still settling). The slope
    is the Theil-Sen estimate (the median of the slopes between every two
    samples) over the samples after the warm-up, so a single spike moves it
    not at all; its interval comes from a moving-block bootstrap of the
    residuals, widened by the 0.1 MB resolution. Steps (see ``find_steps``)
    are taken out for the steady slope. A figure that cannot be computed is
    None: the peak without samples, the slopes with fewer than
    ``MIN_TREND_SAMPLES`` samples after the warm-up.

    The whole window is looked at, not its median alone: "halves" holds the
    slopes of its first and second half, "late" those of its last half,
    quarter, eighth ... (each with its interval, down to ``MIN_SEGMENT_SAMPLES``
    samples), "step_rate" what the steps of the window's second half add per
    hour with an interval of its own. ``readings``, the resource readings
    taken beside the samples, give "held" and "heap": the same figures of the
    memory the program holds ("held_mb") and of the C allocator's bytes in use
    ("heap_mb"), where they were read. A reading of 0 MB or less is no reading
    (no process runs in no memory).
    """
    figures = _resident_trend(samples, seconds, warmup)
    if readings is not None:
        start = figures.get("warmup_s")
        for name, key in (("held", "held_mb"), ("heap", "heap_mb")):
            signal = signal_trend(readings, key, seconds, start)
            if signal is not None:
                figures[name] = signal  # type: ignore[literal-required]
    return figures


def _memory_table(samples: Sequence[Mapping[str, Any]], key: str) -> np.ndarray:
    columns = pairs(samples, key)
    if columns is not None:
        table = np.column_stack(columns).astype(float).reshape(-1, 2)
        table = table[np.isfinite(table).all(axis=1) & (table[:, 1] > 0)]
        return table[np.argsort(table[:, 0], kind="stable")]
    numbers = (int, float)
    table = finite_pairs([(t, mb) for s in samples if isinstance(s, Mapping)
                          and type(t := s.get("t")) in numbers
                          and type(mb := s.get(key)) in numbers])
    table = table[table[:, 1] > 0]
    return table[np.argsort(table[:, 0], kind="stable")]


def _resident_trend(samples: Sequence[Mapping[str, Any]], seconds: float,
                    warmup: float | None) -> MemoryFigures:
    table = _memory_table(samples, "rss_mb")
    t, mb = table[:, 0], table[:, 1]
    figures: MemoryFigures = {
        "peak_mb": float(mb.max()) if mb.size else None,
        "leak_mb_per_hour": None, "per_24h_mb": None, "interval_mb_per_hour": None,
        "steps": [], "step_mb_per_hour": None, "steady_mb_per_hour": None,
        "steady_interval_mb_per_hour": None, "warmup_s": None, "warmup_source": "given",
        "window_s": None, "growth_after_warmup_mb": None, "resolution_mb": RESOLUTION_MB}
    if not (real(seconds) and seconds > 0):
        return figures
    given = warmup is not None and real(warmup)
    base = float(warmup) if given else seconds * WARMUP_SHARE  # type: ignore[arg-type]
    first = int(np.searchsorted(t, max(base, 0.0), side="left"))
    first = max(first, int(np.searchsorted(t, 0.0, side="right")))
    reading = read_steps(t, mb, start=first)
    steps = reading.steps
    steady = without_steps(mb, steps)
    source = "given"
    if not given:
        first, source = _settled_from(t, steady, first, seconds)
    figures["steps"] = [{"t": s.t, "mb": round(s.mb, 1)} for s in steps]
    figures["least_step_mb"] = round(reading.least_mb, 2)
    figures["warmup_s"] = round(float(t[first]), 1) if first < t.size else round(base, 1)
    figures["warmup_source"] = source
    kept = slice(first, None)
    if t.size - first < MIN_TREND_SAMPLES:
        return figures
    window_h = float(t[-1] - t[first]) / 3600.0
    figures["window_s"] = round(window_h * 3600.0, 1)
    figures["growth_after_warmup_mb"] = round(
        level(mb[-LEVEL_SAMPLES:]) - level(mb[first:first + LEVEL_SAMPLES]), 1)
    slope, interval = slope_with_interval(t[kept], mb[kept])
    if slope is None:
        return figures
    per_hour = slope * 3600.0
    figures["leak_mb_per_hour"] = round(per_hour, 3)
    figures["per_24h_mb"] = round(per_hour * 24.0, 1)
    figures["interval_mb_per_hour"] = _per_hour(interval, window_h)
    late = [s for s in steps if s.index > first]
    figures["step_mb_per_hour"] = round(sum(s.mb for s in late) / window_h, 3) if window_h else None
    if late:
        slope, interval = slope_with_interval(t[kept], steady[kept])
    figures["steady_mb_per_hour"] = None if slope is None else round(slope * 3600.0, 3)
    figures["steady_interval_mb_per_hour"] = _per_hour(interval, window_h)
    figures.update(shape(t[kept], steady[kept]))  # type: ignore[typeddict-item]
    # Beside a sawtooth sampled slower than it runs, the levels a step's size is read from
    # wander by about a quarter of its height, more than their rises elsewhere show.
    wave = figures.get("wave_mb") or 0.0
    figures["change"] = _with_step_errors(figures.get("change"), late,
                                          max(reading.size_error, wave / 4),
                                          float(t[first]), float(t[-1]))
    figures["step_rate"] = step_rate(steps, float(t[first]), float(t[-1]))
    return figures


def signal_trend(readings: Sequence[Mapping[str, Any]], key: str, seconds: float,
                 start: float | None) -> SignalFigures | None:
    """The trend of one memory figure of the resource readings (``key``: "held_mb",
    "heap_mb") from ``start`` seconds on (default: the first quarter); None where
    fewer than ``MIN_TREND_SAMPLES`` readings after it hold the figure.

    No step is taken out of the whole window's slope: the memory a program holds
    does not rise by what the allocator keeps, so a step in it is memory the
    program took. The interval's least width follows the figure's own noise and
    resolution.
    """
    table = _memory_table(readings, key)
    if not (real(seconds) and seconds > 0):
        return None
    begin = float(start) if start is not None and real(start) else seconds * WARMUP_SHARE
    table = table[table[:, 0] >= begin]
    if table.shape[0] < MIN_TREND_SAMPLES:
        return None
    t, mb = table[:, 0], table[:, 1]
    window_h = float(t[-1] - t[0]) / 3600.0
    least = least_width(mb)
    slope, interval = slope_with_interval(t, mb, least)
    if slope is None or window_h <= 0:
        return None
    # The whole window's slope keeps its steps, but the slopes of its parts are taken
    # between them: a busy spell's buffers held from the last minutes on are one jump, not
    # a late leak, and steps that keep coming are judged as a rate of their own.
    steps = find_steps(t, mb)
    first, last = level(mb[:LEVEL_SAMPLES]), level(mb[-LEVEL_SAMPLES:])
    figures: SignalFigures = {
        "leak_mb_per_hour": round(slope * 3600.0, 3),
        "interval_mb_per_hour": _per_hour(interval, window_h),
        "first_mb": round(first, 1), "last_mb": round(last, 1),
        "growth_after_warmup_mb": round(last - first, 1),
        "window_s": round(window_h * 3600.0, 1), "least_mb": round(least, 2),
        "steps": [{"t": s.t, "mb": round(s.mb, 1)} for s in steps],
        "step_rate": step_rate(steps, float(t[0]), float(t[-1])),
        **shape(t, without_steps(mb, steps), least)}  # type: ignore[typeddict-item]
    if steps:
        steady, steady_interval = slope_with_interval(t, without_steps(mb, steps), least)
        figures["steady_mb_per_hour"] = None if steady is None else round(steady * 3600.0, 3)
        figures["steady_interval_mb_per_hour"] = _per_hour(steady_interval, window_h)
    return figures


def least_width(y: np.ndarray) -> float:
    """The least rise over a window not told from a signal's own noise: a few times the
    spread of one sample-to-sample difference, and never less than two readings' steps.

    A temporary caught by a sample now and then (or a spike) stands far above the level
    of the samples about it and is no noise of that level: each would add two large
    differences, and where they are common they widen the spread of all of them."""
    return max(NOISE_WIDTH * sample_noise(_without_excursions(y)), 2 * RESOLUTION_MB)


def _without_excursions(y: np.ndarray) -> np.ndarray:
    """``y`` without the samples that stand more than a step's least size above the level
    of the ``LEVEL_SAMPLES`` about them."""
    w = LEVEL_SAMPLES
    if y.size < 2 * w:
        return y
    levels = np.percentile(np.lib.stride_tricks.sliding_window_view(y, w), LEVEL_QUANTILE,
                           axis=1)
    about = np.concatenate([np.full(w // 2, levels[0]), levels,
                            np.full(y.size - levels.size - w // 2, levels[-1])])
    kept = y[y - about <= MIN_STEP_MB]
    return kept if kept.size >= 3 else y


def shape(t: np.ndarray, y: np.ndarray, least_mb: float = SETTLING_MB) -> dict[str, Any]:
    """The slopes of the window's two halves and of its last half, quarter, eighth ...,
    each ``{"from_s", "mb_per_hour", "interval_mb_per_hour"}``, the shortest of at least
    ``MIN_SEGMENT_SAMPLES`` samples; a leak that starts late is steep in them."""
    halves: list[Segment] = []
    late: list[Segment] = []
    if t.size < 2 * MIN_SEGMENT_SAMPLES:
        return {"halves": halves, "late": late, "wave_mb": None, "change": None}
    fitted = theil_sen(t, y)
    # Twice the middle half's spread: a sawtooth's height, which the temporaries a sample
    # catches now and then leave as it is.
    wave = None if fitted is None else 2 * float(np.subtract(*np.percentile(
        y - fitted * t, [75, 25])))
    middle = (float(t[0]) + float(t[-1])) / 2
    for part in (t < middle, t >= middle):
        halves.append(_segment(t[part], y[part], least_mb))
    span = float(t[-1] - t[0])
    late.append(halves[1])
    share = 0.25
    while True:
        part = t >= float(t[-1]) - span * share
        if int(part.sum()) < MIN_SEGMENT_SAMPLES or share < MIN_SEGMENT_SHARE:
            break
        late.append(_segment(t[part], y[part], least_mb))
        share /= 2
    slopes = [None if h["mb_per_hour"] is None else h["mb_per_hour"] / 3600.0 for h in halves]
    return {"halves": halves, "late": late, "wave_mb": None if wave is None else round(wave, 2),
            "change": slope_change(t, y, slopes)}


def slope_change(t: np.ndarray, y: np.ndarray,
                 slopes: Sequence[float | None]) -> SlopeChange | None:
    """The second half's slope less the first half's, in MB per hour, with a 95% interval.

    Each half's interval is as wide as its least width, which a leak needs to be
    told from settling; whether the rise slows is a question of the two slopes'
    difference, which the same resampling of both halves answers far more
    narrowly: a cache filling with a time constant of hours slows by a tenth
    over an hour, within both halves' least widths. ``slopes`` are the halves'
    own slopes (MB per second).

    The resampling runs on eighty group medians of each half, but the change is the
    difference of the halves' slopes fitted to every sample: medians of one or two
    samples keep a temporary caught by them, and the slopes of those eighty were off
    by half as much again.
    """
    middle = (float(t[0]) + float(t[-1])) / 2
    halves = [(t < middle), (t >= middle)]
    estimates = []
    generator = bootstrap.rng()
    for part in halves:
        gt, gy = _reduced(t[part], y[part], BOOTSTRAP_POINTS)
        fitted = theil_sen(gt, gy)
        if fitted is None or gt.size < MIN_TREND_SAMPLES:
            return None
        line = float(np.median(gy - fitted * gt)) + fitted * gt
        residuals = gy - line
        rows = bootstrap.block_indices(gt.size, bootstrap.slow_block_length(residuals),
                                       bootstrap.REPLICATES, generator)
        estimates.append(_theil_sen_rows(gt, line[None, :] + residuals[rows]) - fitted)
    if slopes[0] is None or slopes[1] is None:
        return None
    interval = bootstrap.percentile_interval(estimates[1] - estimates[0])
    if interval is None:
        return None
    change = slopes[1] - slopes[0]
    hours = (float(t[-1]) - float(t[0])) / 2 / 3600.0
    blur = 2 * RESOLUTION_MB / hours if hours > 0 else 0.0
    return {"mb_per_hour": round(change * 3600.0, 3),
            "interval_mb_per_hour": [round((change + interval[0]) * 3600.0 - blur, 3),
                                     round((change + interval[1]) * 3600.0 + blur, 3)]}


NORMAL_Z = 1.96


def _with_step_errors(change: SlopeChange | None, steps: Sequence[Step], error_mb: float,
                      since: float, until: float) -> SlopeChange | None:
    """The change of slope between the window's halves, its interval widened by what the
    sizes of the ``steps`` taken out of it may be off by (each by ``error_mb``, one
    spread): a step taken out a little too small or too large leaves a bend in the level
    that no resampling of the level shows, and a cache's slowing is a bend of a few MB.

    A step left in a half moves a least-squares line through it by 6 f (1 - f) times the
    step over the half's length, where f is how far into the half it stands."""
    if change is None or not steps or until <= since:
        return change
    middle = (since + until) / 2
    half_h = (until - since) / 2 / 3600.0
    leverage = 0.0
    for step in steps:
        start = since if step.t < middle else middle
        f = min(max((step.t - start) / (half_h * 3600.0), 0.0), 1.0)
        leverage += (6 * f * (1 - f)) ** 2
    widen = NORMAL_Z * error_mb * math.sqrt(leverage) / half_h
    low, high = change["interval_mb_per_hour"]
    estimate = change["mb_per_hour"]
    below = math.hypot(estimate - low, widen)
    above = math.hypot(high - estimate, widen)
    return {"mb_per_hour": estimate,
            "interval_mb_per_hour": [round(estimate - below, 3), round(estimate + above, 3)]}


def _segment(t: np.ndarray, y: np.ndarray, least_mb: float) -> Segment:
    slope, interval = slope_with_interval(t, y, least_mb)
    hours = float(t[-1] - t[0]) / 3600.0
    return {"from_s": round(float(t[0]), 1),
            "mb_per_hour": None if slope is None else round(slope * 3600.0, 3),
            "interval_mb_per_hour": _per_hour(interval, hours),
            "rise_mb": None if slope is None else round(slope * 3600.0 * hours, 2)}


def step_rate(steps: Sequence[Step], since: float, until: float) -> StepRate | None:
    """What the steps of the window's second half add per hour, with a 95% interval for
    the count of steps (a Poisson count's exact interval): the allocator's steps come
    ever more rarely as a run goes on, steps that keep coming are taken memory."""
    middle = (since + until) / 2
    hours = (until - middle) / 3600.0
    if hours <= 0:
        return None
    late = [s for s in steps if s.t >= middle]
    net = sum(s.mb for s in late)
    rises = [s.mb for s in late if s.mb > 0]
    count = len(rises)   # a fall that undoes a step is no step coming
    size = net / count if count else 0.0
    low, high = _poisson_interval(count)
    if size < 0:
        low, high = high, low
    return {"count": count, "mb_per_hour": round(net / hours, 3),
            "interval_mb_per_hour": [round(low * size / hours, 3),
                                     round(high * size / hours, 3)],
            "largest_mb": round(max(rises), 1) if rises else None}


def _poisson_interval(count: int) -> tuple[float, float]:
    """The exact (Garwood) 95% interval of a Poisson mean that gave ``count``."""
    def below(mean: float, k: int) -> float:   # P(X <= k)
        term = total = math.exp(-mean)
        for i in range(1, k + 1):
            term *= mean / i
            total += term
        return total

    def solve(target: Any) -> float:
        low, high = 0.0, 10.0 * count + 10.0
        for _ in range(60):
            middle = (low + high) / 2
            low, high = (middle, high) if target(middle) else (low, middle)
        return (low + high) / 2

    low = 0.0 if count == 0 else solve(lambda m: 1 - below(m, count - 1) < 0.025)
    return low, solve(lambda m: below(m, count) > 0.025)


def _per_hour(interval: tuple[float, float] | None, window_h: float) -> list[float] | None:
    """An interval of a slope per second as MB per hour, widened by the resolution: two
    readings 0.1 MB apart may hide up to 0.1 MB of change over the window."""
    if interval is None or window_h <= 0:
        return None
    blur = RESOLUTION_MB / window_h
    return [round(interval[0] * 3600.0 - blur, 3), round(interval[1] * 3600.0 + blur, 3)]


def slope_with_interval(t: np.ndarray, y: np.ndarray, least_mb: float = SETTLING_MB
                        ) -> tuple[float | None, tuple[float, float] | None]:
    """The Theil-Sen slope of ``y`` over ``t`` (per second) and its 95% interval.

    The interval is a moving-block bootstrap of the residuals about the fitted
    line, taken over at most ``BOOTSTRAP_POINTS`` group medians, and centred
    on the slope of all the points, and at least ``least_mb`` over the window wide
    on either side.
    """
    slope = theil_sen(t, y)
    if slope is None:
        return None, None
    gt, gy = _reduced(t, y, BOOTSTRAP_POINTS)
    fitted = theil_sen(gt, gy)
    if fitted is None or gt.size < MIN_TREND_SAMPLES:
        return slope, None
    intercept = float(np.median(gy - fitted * gt))
    line = intercept + fitted * gt
    residuals = gy - line
    generator = bootstrap.rng()
    rows = bootstrap.block_indices(gt.size, bootstrap.block_length(residuals),
                                   bootstrap.REPLICATES, generator)
    estimates = _theil_sen_rows(gt, line[None, :] + residuals[rows])
    interval = bootstrap.percentile_interval(estimates)
    if interval is None:
        return slope, None
    # A wave slower than the window (a garbage collector's sawtooth caught in one or
    # two periods) moves the slope by up to its height over the window, which no
    # resampling of a short window can show.
    spread = float(np.subtract(*np.percentile(residuals, [90, 10])))
    floor = max(WAVE_SHARE * spread, least_mb) / float(gt[-1] - gt[0])
    low = min(interval[0], fitted - floor) + slope - fitted
    high = max(interval[1], fitted + floor) + slope - fitted
    return slope, (low, high)


def _settled_from(t: np.ndarray, level: np.ndarray, first: int, seconds: float
                  ) -> tuple[int, str]:
    """The first sample of the trend's window: ``first``, or later while the level is
    still settling (its first half rising well above its second)."""
    noise = sample_noise(level[first:])
    moved = False
    while True:
        later = float(t[first]) + seconds * WARMUP_STEP_SHARE if first < t.size else math.inf
        if later > seconds * MAX_WARMUP_SHARE or not _settling(t[first:], level[first:], noise):
            return first, "settling" if moved else "first quarter"
        first = int(np.searchsorted(t, later, side="left"))
        moved = True


def _settling(t: np.ndarray, y: np.ndarray, noise: float) -> bool:
    if t.size < 2 * MIN_TREND_SAMPLES:
        return False
    middle = (t[0] + t[-1]) / 2
    early, late = t < middle, t >= middle
    s1, s2 = theil_sen(t[early], y[early]), theil_sen(t[late], y[late])
    if s1 is None or s2 is None:
        return False
    extra = (s1 - max(s2, 0.0)) * (middle - t[0])
    return s1 > 2 * max(s2, 0.0) and extra > max(SETTLING_NOISE_FACTOR * noise, 1.0)


def theil_sen(t: np.ndarray, y: np.ndarray) -> float | None:
    """The median of the slopes between every two points; None when no two differ in t."""
    if t.size > MAX_TREND_POINTS:
        t, y = _reduced(t, y, MAX_TREND_POINTS)
    first, second = np.triu_indices(t.size, k=1)
    dt = t[second] - t[first]
    apart = dt > 0  # samples taken within one rounding step of each other give no slope
    if not apart.any():
        return None
    slope = float(np.median((y[second] - y[first])[apart] / dt[apart]))
    return slope if math.isfinite(slope) else None


def _theil_sen_rows(t: np.ndarray, rows: np.ndarray, chunk: int = 200) -> np.ndarray:
    """The Theil-Sen slope of each row of ``rows`` over the same ``t``."""
    first, second = np.triu_indices(t.size, k=1)
    dt = t[second] - t[first]
    apart = dt > 0
    first, second, dt = first[apart], second[apart], dt[apart]
    out = np.empty(rows.shape[0])
    for start in range(0, rows.shape[0], chunk):
        block = rows[start:start + chunk]
        out[start:start + chunk] = np.median((block[:, second] - block[:, first]) / dt, axis=1)
    return out


def _reduced(t: np.ndarray, y: np.ndarray, points: int) -> tuple[np.ndarray, np.ndarray]:
    if t.size <= points:
        return t, y
    order = np.argsort(t, kind="stable")
    return _group_medians(t[order], points), _group_medians(y[order], points)


def _group_medians(values: np.ndarray, points: int = MAX_TREND_POINTS) -> np.ndarray:
    """Medians of consecutive groups of equal size, at most ``points`` of them."""
    size = -(-values.size // points)
    whole = values.size // size * size
    medians = np.median(values[:whole].reshape(-1, size), axis=1)
    if whole < values.size:
        medians = np.append(medians, np.median(values[whole:]))
    return medians

