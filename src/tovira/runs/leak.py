"""The memory trend judged against a limit, with three answers: failed when the trend's
95% interval lies above the limit, passed when it and the steps lie below it, and
inconclusive otherwise, with how long a run would have to be to decide.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Mapping

from tovira.durations import about, spoken, time_into_run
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


# A rise is named as slowing when its window's second half rises, surely, less steeply than
# its first, and less than this share of it: a cache with a time constant of three hours
# slows by a tenth over an hour.
SLOWING = 0.95
HELD = "the memory the program holds"
# The memory held is called flat only where its interval lies this close about zero: one
# that straddles zero widely has not decided.
FLAT_MB_PER_HOUR = 5.0
# A cache that fills towards its ceiling with a time constant of up to this long slows
# between the middles of the window's halves by 1 - exp(-half / this): a rise fails only
# where the run rules out that much slowing. An hour cannot tell such a cache from a leak
# by its slope; a night can.
CACHE_TIME_CONSTANT_S = 3 * 3600.0
# Over a window shorter than about 40 minutes such a cache slows by less than this: a rise
# that steep is judged by its slope alone there, as a short run cannot tell it otherwise.
LEAST_CACHE_SLOWING = 0.1
# A rise is told from such a cache at one run in a hundred, not one in forty: the
# one-sided normal quantiles of the two, by which the change's interval is widened below.
CACHE_TEST_Z = 2.326
# On the resident set, at one run in a thousand: the allocator's steps taken out of it
# leave its halves' slopes less sure than their intervals say (a healthy cache hour failed
# so at one in a hundred), and a rise it lets go as a cache is still no pass.
RESIDENT_CACHE_TEST_Z = 3.090
NORMAL_Z = 1.96
# Steps are taken to keep coming from this many in the window's second half: a busy
# spell's buffers and the allocator's first large arenas come a few at a time.
MIN_COMING_STEPS = 5
# A late segment about one period of a sawtooth long rises by the sawtooth's height: a
# rise of the end of a run is told from it beyond this many heights.
LATE_WAVES = 1.5


@dataclass(frozen=True)
class _Signal:
    """One memory figure's trend as the verdict weighs it."""

    subject: str
    slope: float
    interval: tuple[float, float]
    steps: float
    """What steps of the window's second half add per hour; they keep a run from passing."""
    halves: list[tuple[float, tuple[float, float] | None]]
    late: list[tuple[float, float, tuple[float, float] | None, float]]
    """(from_s, slope, interval, rise_mb) of the window's last half, quarter, eighth ..."""
    unexplained: float
    """A late rise beyond this many MB is not the signal's own wave or noise."""
    returned: float
    """Nor, beyond this many, memory that comes and goes as the window's falls did."""
    unseen: float
    """Nor one jump of the resident set too small to be taken for a step (what the
    allocator keeps comes in such jumps) beside the wave; 0 for the memory held."""
    step_rate: tuple[int, tuple[float, float]] | None
    change: tuple[float, float] | None
    """The interval of the second half's slope less the first's."""
    figures: Mapping[str, Any]


def judge_leak(memory: Mapping[str, Any], limit: float) -> LeakVerdict:
    """The memory figures of a run member judged against ``limit`` MB per hour.

    Where the run read the memory the program holds (the resident set less the
    free memory the allocator keeps, "held"), that is judged: the resident set
    also counts what the allocator keeps after frees. Otherwise the resident
    set's steady trend (between steps) is judged by its interval, and steps
    that keep coming are a rate judged by an interval of their own; the steps
    of the window's second half count as growth too, so a run whose steps add
    more than the limit cannot pass.

    The whole window is judged, not its median alone: a rise confined to its
    end (the slope of its last half, quarter, eighth ...) fails when surely
    above the limit and keeps the run from passing when surely rising beyond
    it; a rise that slows over the window (a cache filling towards a ceiling)
    is named, does not fail, and passes only once its late slope is surely
    below the limit. A report without an interval (an older one) is judged by
    its slope alone. Too few samples for a slope fail: a check that was asked
    for and not made is no pass.
    """
    held = memory.get("held")
    if isinstance(held, Mapping) and _number(held.get("leak_mb_per_hour")) is not None \
            and interval_pair(held.get("interval_mb_per_hour")) is not None:
        settings = {k: memory.get(k) for k in ("warmup_s", "warmup_source")}
        return _judged(_signal({**settings, **held}, HELD, held_figures=True), memory, limit)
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
    return _judged(_signal(memory, "memory", held_figures=False), memory, limit)


def _signal(figures: Mapping[str, Any], subject: str, *, held_figures: bool) -> _Signal:
    if held_figures:
        slope = float(figures["leak_mb_per_hour"])
        interval = interval_pair(figures.get("interval_mb_per_hour"))
    else:
        slope = _figure(figures, "steady_mb_per_hour", "leak_mb_per_hour") or 0.0
        interval = interval_pair(figures.get("steady_interval_mb_per_hour")) or interval_pair(
            figures.get("interval_mb_per_hour"))
    rate = figures.get("step_rate")
    if isinstance(rate, Mapping) and real(rate.get("mb_per_hour")):
        steps = max(float(rate["mb_per_hour"]), 0.0)
        pair = interval_pair(rate.get("interval_mb_per_hour"))
        count = _number(rate.get("count"))
        rate_of_steps = (int(count), pair) if pair is not None and count is not None else None
    else:   # a report from before the steps had a rate of their own
        steps = max(_number(figures.get("step_mb_per_hour")) or 0.0, 0.0)
        rate_of_steps = None
    halves = []
    for item in figures.get("halves") or []:
        if isinstance(item, Mapping) and real(item.get("mb_per_hour")):
            halves.append((float(item["mb_per_hour"]),
                           interval_pair(item.get("interval_mb_per_hour"))))
    late = []
    for item in figures.get("late") or []:
        if isinstance(item, Mapping) and real(item.get("mb_per_hour")) and real(
                item.get("from_s")):
            late.append((float(item["from_s"]), float(item["mb_per_hour"]),
                         interval_pair(item.get("interval_mb_per_hour")),
                         _number(item.get("rise_mb")) or 0.0))
    assert interval is not None
    wave = _number(figures.get("wave_mb"))
    least = _number(figures.get("least_mb"))
    unexplained = wave if wave is not None else (least if least is not None else SETTLING_MB)
    unexplained = max(LATE_WAVES * unexplained, 2 * RESOLUTION_MB)
    # Memory that rose in steps and fell back in steps rises so again: a late rise of less
    # than the largest fall of the window may be one more busy spell whose start or end
    # the steps did not catch. It keeps the run from passing, but fails it no more.
    falls = [-mb for mb in _steps(figures) if mb < 0]
    returned = max([unexplained, *falls])
    change = figures.get("change")
    change_interval = interval_pair(change.get("interval_mb_per_hour")) if isinstance(
        change, Mapping) else None
    least_step = 0.0 if held_figures else (_number(figures.get("least_step_mb")) or 0.0)
    unseen = least_step + unexplained if least_step else 0.0
    return _Signal(subject, slope, interval, steps, halves if len(halves) == 2 else [],
                   late, unexplained, returned, unseen, rate_of_steps, change_interval,
                   figures)


def _judged(signal: _Signal, memory: Mapping[str, Any], limit: float) -> LeakVerdict:
    slope, (low, high) = signal.slope, signal.interval
    slowing = _slowing(signal, limit)
    said = _resident_beside(memory) if signal.subject == HELD else ""
    cache = _may_be_a_cache(signal, limit)
    if slowing is None and cache is not None and (low > limit or any(
            i is not None and i[0] > limit and r > signal.unexplained
            for _, _, i, r in signal.late)):
        early, at_least = cache
        return LeakVerdict(slope, None, (
            f"inconclusive: {signal.subject} rose {with_interval(slope, signal.interval)}, "
            f"{rate(early)} MB/h in the window's first half, and the run does not rule out "
            f"that it slows as a cache filling towards a ceiling would (by {at_least:.0%} "
            "or more from one half to the next); a longer run would decide"))
    window = _number(signal.figures.get("window_s")) or 0.0
    if low > limit and slowing is None and slope * window / 3600.0 < SETTLING_MB:
        return LeakVerdict(slope, None, _too_short(signal, window, limit))
    if low > limit and slowing is None and signal.subject == HELD:
        one = _one_step_behind(signal, limit)
        if one is not None:
            return LeakVerdict(slope, None, one)
    if low > limit and slowing is None:
        return LeakVerdict(slope, False, _rose(slope, signal.interval, limit, signal.subject,
                                               said))
    if signal.step_rate is not None and slowing is None:
        count, (step_low, step_high) = signal.step_rate
        undone = _undone_late(signal)
        if count - undone >= MIN_COMING_STEPS and step_low + low > limit:
            return LeakVerdict(slope + signal.steps, False, _keep_coming(
                signal, count, undone, (step_low, step_high), limit))
    rising: tuple[float, float, tuple[float, float] | None] | None = None
    small: tuple[float, float, bool] | None = None   # (MB in all, MB fell, a jump?)
    for start, late_slope, late_interval, rise in signal.late:
        if late_interval is None:
            continue
        # Each of the segments is a test of its own, and a short one may catch one climb of
        # a slow sawtooth: a late rise fails only beyond the window's own wave. What it
        # rises back after a fall within it (a trimmed arena refilling) is no growth; a
        # temporary read as a step up and one down is no fall.
        net = sum(_steps(signal.figures, since=start))
        fell = max(-net, 0.0)
        if late_interval[0] > limit and rise - fell > max(signal.returned, signal.unseen) \
                and slowing is None:
            return LeakVerdict(late_slope, False, _rose_late(
                signal, start, late_slope, late_interval, limit, said))
        # What the memory held still holds of its late steps is risen too (on the resident
        # set, such a step is as often the allocator keeping an arena).
        kept = max(net, 0.0) if signal.subject == HELD else 0.0
        if rising is None and late_slope > limit and (
                late_interval[0] > 0 or rise + kept > signal.unexplained):
            rising = (start, late_slope, late_interval)
            if late_interval[0] > limit:
                small = (rise - fell, fell, rise - fell > signal.returned)
        if rising is None:
            rising = _ramp_in_steps(signal, start, late_slope, late_interval, rise, limit)
    if rising is None and signal.change is not None and signal.change[0] > 0 \
            and len(signal.halves) == 2 and signal.halves[1][0] > limit \
            and signal.halves[1][1] is not None:
        # A rise that surely speeds up, beyond the limit by its second half, is a leak
        # that may have started late, however noisy each late segment is on its own.
        rising = (signal.late[0][0] if signal.late else 0.0, signal.halves[1][0],
                  signal.halves[1][1])
    if rising is None and signal.change is not None and signal.change[0] > 0:
        # So is one that surely speeds up and whose last part rises beyond the limit, though
        # its second half as a whole does not yet.
        rising = next(((start, late_slope, late_interval)
                       for start, late_slope, late_interval, _ in signal.late[1:]
                       if late_interval is not None and late_slope > limit), None)
    if slowing is not None:
        early, later = slowing
        late_interval = signal.halves[1][1]
        if late_interval is not None and late_interval[1] + signal.steps <= limit \
                and rising is None:
            return LeakVerdict(later, True, None)
        return LeakVerdict(later, None, (
            f"inconclusive: {signal.subject} rises ever more slowly, {rate(early)} then "
            f"{rate(later)} MB/h - a cache filling towards a ceiling? Its late slope "
            f"{with_interval(later, late_interval)} is not surely below the limit of "
            f"{limit:g} MB/h; a longer run would decide"))
    if high + signal.steps <= limit:
        if rising is None:
            return LeakVerdict(slope, True, None)
        start, late_slope, late_interval = rising
        if small is None:
            beyond = f" but not surely, after {rate(slope)} MB/h over the window"
        else:
            net, fell, jump = small
            within = f" with a fall of {fell:.1f} MB in it" if fell else ""
            what = "one of the allocator's steps too small to be told beside the window's " \
                "wave" if jump else "memory that came and went in the window"
            beyond = f", yet {net:+.1f} MB in all{within}: no more than {what}"
        return LeakVerdict(late_slope, None, (
            f"inconclusive: {signal.subject} rose {with_interval(late_slope, late_interval)}"
            f" from {time_into_run(start)} on, beyond the limit of {limit:g} MB/h{beyond}; "
            "a longer run would decide"))
    return LeakVerdict(slope, None, _inconclusive(signal.figures, slope, signal.interval,
                                                  signal.steps, limit, signal.subject))


def _ramp_in_steps(signal: _Signal, start: float, late_slope: float,
                   late_interval: tuple[float, float], rise: float, limit: float
                   ) -> tuple[float, float, tuple[float, float] | None] | None:
    """A late segment that rose beyond the limit by the steps taken out of it, where two or
    more of them stay up: a steep leak sampled slowly climbs the level by more than a
    step's least size between samples, and its ramp reads as steps with a flat trend
    between them; their rate over the window's second half says nothing of its end."""
    window = _number(signal.figures.get("window_s"))
    end = (signal.late[0][0] + window / 2) if window and signal.late else None
    if end is None or end <= start:
        return None
    steps = _steps(signal.figures, since=start)
    held = sum(1 for mb in steps if mb > 0) - sum(1 for mb in steps if mb < 0)
    added = sum(steps)
    hours = (end - start) / 3600.0
    if held < 2 or added + rise <= signal.returned or late_slope + added / hours <= limit:
        return None
    # The steps' sizes are read from a few samples about each: no interval of the slope
    # with them in it is claimed.
    return start, late_slope + added / hours, None


def _slowing(signal: _Signal, limit: float) -> tuple[float, float] | None:
    """The first and second half's slopes of a rise that surely slows, where the whole
    window's would not pass."""
    if len(signal.halves) != 2 or signal.interval[1] + signal.steps <= limit:
        return None
    (early, early_interval), (later, later_interval) = signal.halves
    if early_interval is None or later_interval is None:
        return None
    # A report from before the change of slope had an interval of its own: the halves'
    # intervals apart.
    slows = later_interval[1] < early_interval[0] if signal.change is None \
        else signal.change[1] < 0
    if early_interval[0] > 0 and early > limit and later < SLOWING * early and slows:
        return early, later
    return None


def _may_be_a_cache(signal: _Signal, limit: float) -> tuple[float, float] | None:
    """The first half's slope and the slowing a cache would show, where the first half
    rose beyond the limit between its steps and the change of slope between the halves
    does not rule that slowing out; None otherwise."""
    window = _number(signal.figures.get("window_s"))
    if signal.change is None or len(signal.halves) != 2 or window is None or window <= 0:
        return None
    early = signal.halves[0][0]
    share = 1 - math.exp(-window / 2 / CACHE_TIME_CONSTANT_S)
    # The change's low end is a one-sided test of its own: where the slowest cache given
    # the benefit of the doubt slows as much as that test allows, a 95% interval rules it
    # out in one run in forty; the wider one-sided end makes that one in a hundred (or in
    # a thousand).
    change = signal.figures.get("change")
    estimate = _number(change.get("mb_per_hour")) if isinstance(change, Mapping) else None
    low = signal.change[0]
    if estimate is not None:
        z = CACHE_TEST_Z if signal.subject == HELD else RESIDENT_CACHE_TEST_Z
        low -= (z / NORMAL_Z - 1) * max(estimate - low, 0.0)
    if share < LEAST_CACHE_SLOWING or early <= limit or low >= -share * early:
        return None
    return early, share


def _too_short(signal: _Signal, window: float, limit: float) -> str:
    """Why a steep rise of a few MB over a short window is no verdict yet."""
    # Long enough for the rise, were it as steep as it was, to add the settling floor.
    hours = SETTLING_MB / max(signal.slope, limit, 1e-9)
    run = min(hours * 3600.0 / (1 - WARMUP_SHARE), LONGEST_RUN_S)
    return (f"inconclusive: {signal.subject} rose "
            f"{signal.slope * window / 3600.0:+.1f} MB over {spoken(window)}, "
            f"{with_interval(signal.slope, signal.interval)}: a rise of less than "
            f"{SETTLING_MB:g} MB is not told from a program settling; a run of "
            f"{about(run)} would decide")


def _one_step_behind(signal: _Signal, limit: float) -> str | None:
    """Why a rise owed to steps still held at the end is no verdict, where it is: a busy
    spell's buffers held until the run stopped rise so once, and a leak taken a step at a
    time shows more than one; memory that rose and fell back in steps in the window may
    be held by as many spells still in progress, each step no larger than a fall it had.
    None where the run's rise is more than that."""
    steps = _steps(signal.figures)
    rises = [mb for mb in steps if mb > 0]
    falls = [-mb for mb in steps if mb < 0]
    held_count = len(rises) - len(falls)
    steady = interval_pair(signal.figures.get("steady_interval_mb_per_hour"))
    if not steps or steady is None or steady[0] > limit:
        return None
    # As many spells may be in progress at the end as came and went before it; a
    # temporary caught by a few samples in a row also rises and falls, so no more.
    if held_count > 1 and (held_count > len(falls) or max(rises[-held_count:]) > max(falls)):
        return None
    held = sum(steps)
    between = with_interval(_number(signal.figures.get("steady_mb_per_hour")) or 0.0, steady)
    if held_count <= 0:
        return (f"inconclusive: {signal.subject} rose "
                f"{with_interval(signal.slope, signal.interval)} in a window whose steps rose "
                f"and fell back ({len(rises)} up, {len(falls)} down, {held:+.0f} MB in all), "
                f"and {between} between them: memory held for a while and given back is not "
                "told from a leak by the window's slope; a longer run would decide")
    if held_count == 1:
        return (f"inconclusive: {signal.subject} rose "
                f"{with_interval(signal.slope, signal.interval)} with one step of {held:+.0f}"
                f" MB still held at the end, and {between} beside it: a busy spell's memory "
                "held until the run stopped is not told from a leak by one step; a longer "
                "run would decide")
    return (f"inconclusive: {signal.subject} rose {with_interval(signal.slope, signal.interval)}"
            f" with {held_count} steps ({held:+.0f} MB) still held at the end, none larger "
            f"than a fall of the window's, and {between} beside them: memory that rose in "
            "steps and fell back may be held by busy spells still in progress; a longer run "
            "would decide")


def _undone_late(signal: _Signal) -> int:
    """How many steps of the window's second half fell back: a rise undone is no step
    that keeps coming."""
    since = signal.late[0][0] if signal.late else None
    return 0 if since is None else sum(1 for mb in _steps(signal.figures, since) if mb < 0)


def _steps(figures: Mapping[str, Any], since: float | None = None) -> list[float]:
    """The sizes of a signal's steps in MB, falls negative, in the order taken; those from
    ``since`` seconds on where it is given."""
    return [float(s["mb"]) for s in figures.get("steps") or [] if isinstance(s, Mapping)
            and real(s.get("mb")) and (since is None or real(s.get("t")) and s["t"] >= since)]


def _resident_beside(memory: Mapping[str, Any]) -> str:
    """", while resident memory rose in 3 steps (+23 MB)": what the resident set did."""
    steps = _steps(memory)
    growth = _number(memory.get("growth_after_warmup_mb"))
    if steps:
        total = sum(steps)
        return (f"resident memory rose in {len(steps)} step{'s' if len(steps) > 1 else ''} "
                f"({total:+.0f} MB)")
    if growth is not None:
        return f"resident memory changed {growth:+.0f} MB"
    return ""


def held_reading(memory: Mapping[str, Any]) -> str | None:
    """What the memory the program holds showed beside the resident set: "resident memory
    rose in 3 steps (+23 MB) while the memory the program holds stayed flat, +0.1 MB/h
    (95%: -0.4 to +0.6): the allocator keeps freed memory, no leak"; None without it."""
    held = memory.get("held")
    if not isinstance(held, Mapping):
        return None
    slope = _number(held.get("leak_mb_per_hour"))
    interval = interval_pair(held.get("interval_mb_per_hour"))
    if slope is None or interval is None:
        return None
    resident = _resident_beside(memory) or "resident memory"
    if interval[0] <= 0 <= interval[1] and max(-interval[0], interval[1]) > FLAT_MB_PER_HOUR:
        return (f"{resident} while {HELD} did not surely move, {with_interval(slope, interval)}"
                ": too short or too noisy a run to tell")
    if interval[0] <= 0 <= interval[1]:
        rss_rose = (_number(memory.get("growth_after_warmup_mb")) or 0.0) > 1.0 or bool(
            memory.get("steps"))
        tail = ": the allocator keeps freed memory, no leak" if rss_rose else ""
        return f"{resident} while {HELD} stayed flat, {with_interval(slope, interval)}{tail}"
    moved = "rose" if interval[0] > 0 else "fell"
    return f"{resident} while {HELD} {moved} {with_interval(slope, interval)}"


def _rose(slope: float, interval: tuple[float, float] | None, limit: float,
          subject: str = "memory", said: str = "") -> str:
    beside = f"; {said}" if said else ""
    return (f"{subject} rose {with_interval(slope, interval)} after the warm-up (limit "
            f"{limit:g} MB/h{beside}) - something is not being released")


def _rose_late(signal: _Signal, start: float, slope: float, interval: tuple[float, float],
               limit: float, said: str) -> str:
    beside = f"; {said}" if said else ""
    return (f"{signal.subject} rose {with_interval(slope, interval)} from {time_into_run(start)} "
            f"on, after {rate(signal.slope)} MB/h over the whole window (limit {limit:g} "
            f"MB/h{beside}) - something is not being released")


def _keep_coming(signal: _Signal, count: int, undone: int, interval: tuple[float, float],
                 limit: float) -> str:
    """The sentence of steps that keep coming: the rises of the window's second half less
    those that fell back, as the rule counts them."""
    largest = _number((signal.figures.get("step_rate") or {}).get("largest_mb"))
    size = "" if largest is None else f" of up to {largest:.0f} MB"
    both = f" ({count} rises, {undone} fall{'s' if undone > 1 else ''})" if undone else ""
    return (f"{signal.subject} rose in steps that keep coming, {count - undone}{size} in the "
            f"window's second half{both}: {with_interval(signal.steps, interval)}, and "
            f"{with_interval(signal.slope, signal.interval)} between them (limit {limit:g} "
            "MB/h) - something is not being released")


def _inconclusive(memory: Mapping[str, Any], slope: float, interval: tuple[float, float],
                  steps: float, limit: float, subject: str = "memory") -> str:
    count = sum(1 for s in memory.get("steps") or [] if isinstance(s, Mapping)
                and real(s.get("t")) and s["t"] > (_number(memory.get("warmup_s")) or 0.0))
    trend = "steady trend" if count else "trend"
    if subject != "memory":
        trend = f"trend of {subject}"
    which = "of the window's second half" if isinstance(memory.get("step_rate"), Mapping) \
        else "after the warm-up"
    if interval[1] <= limit:
        why = (f"the steps {which} add {rate(steps)} MB/h, beyond the limit of "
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
    faster than its least width (its "least_mb", else ``SETTLING_MB``, and the
    resolution over the window, or all of it when both ends sit at that width)
    narrows: as the window's first.
    """
    window = _number(memory.get("window_s"))
    if window is None or window <= 0:
        return None
    warmup = _number(memory.get("warmup_s")) or 0.0
    low, high = interval
    below, above = max(slope - low, 0.0), max(high - slope, 0.0)
    least_mb = _number(memory.get("least_mb"))
    least = ((SETTLING_MB if least_mb is None else least_mb) + RESOLUTION_MB) * 3600.0 / window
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
