"""The limits a soak run is judged with, and each limit judged as a :class:`Check`.

The harness judges memory growth, the throughput drop and how the run
ended; its conditions are decided here from the report's figures, by
its rules, and worded in its words (:func:`harness_checks`). The
memory trend, the latency growth and the longest stall are judged from the
report's "run" member (:func:`figure_checks`). A run's failures, its exit
code and the "checks" of its report all follow from one list of checks.
"""

from __future__ import annotations

from dataclasses import dataclass, replace
from typing import Any, Callable, Mapping, Sequence

from tovira import durations
from tovira.runs.check import Check, bounded, failed_check, failures
from tovira.runs.leak import judge_leak
from tovira.runs.resource_checks import resource_checks
from tovira.runs.report import member, number
from tovira.runs.trend import MIN_TREND_SAMPLES

LEAK_OPTION = "max-leak-mb-per-hour"
LATENCY_OPTION = "max-latency-growth"
STALL_OPTION = "max-stall"
WARMUP_GROWTH_OPTION = "max-growth-after-warmup-mb"
P95_OPTION = "max-p95-ms"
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
    max_p95_ms: float | None = None
    max_fd_growth: float | None = None
    max_thread_growth: float | None = None
    max_cpu_percent: float | None = None
    min_free_disk_mb: float | None = None
    max_growth_after_warmup_mb: float | None = None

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


FigureCheck = Callable[[Mapping[str, Any], Mapping[str, Any]], list[Check]]


def figure_checks(run: Mapping[str, Any], limits: Mapping[str, Any] | None = None, *,
                  latency_failure: str | None = None) -> list[Check]:
    """The run's trend, latency and stall judged, after the harness's own checks.

    ``limits`` maps option names to limits (default: the run's own "limits");
    a limit not given is not judged. ``max-leak-mb-per-hour`` fails a memory
    trend whose 95% interval lies above it and is inconclusive when the
    interval straddles it (see ``judge_leak``), ``max-growth-after-warmup-mb``
    fails a growth after the warm-up above it, ``max-latency-growth`` a late
    p95 above the early p95 times 1 + F with 95% confidence (where the
    machine's load moved, the station's CPU time per part decides: a rise of it
    beyond F fails a pass beside a falling load and a rise beside a rising one,
    one within F lets a pass on a quieter machine stand and makes a rise on a
    busier one inconclusive; without it a rise beside a rising load, and a pass
    beside a falling one, are inconclusive), and ``max-stall`` a longest
    stall of that many seconds or more (0 judges no stall). A limit that was given but cannot be checked
    (too short a run, no records) fails too: a check that was asked for and
    not made is no pass. The stall is the exception: a run of fewer than two
    samples shows no stall, and it ended at once, which the harness judges
    on its own. ``latency_failure`` is the sentence of a latency limit that
    cannot be checked because the run's records are there but unusable (see
    ``measure``), in place of "no records".
    """
    if limits is None:
        limits = run.get("limits")
        if not isinstance(limits, Mapping):  # a report edited by hand
            limits = {}
    checks = [check for judge in FIGURE_CHECKS for check in judge(run, limits)]
    if latency_failure and run.get("latency") is None:
        checks = [replace(check, sentence=latency_failure)
                  if check.name in LATENCY_LIMITS and check.failed and check.value is None
                  else check for check in checks]
    return checks


LATENCY_LIMITS = (LATENCY_OPTION, P95_OPTION)


def figure_failures(run: Mapping[str, Any], limits: Mapping[str, Any] | None = None
                   ) -> list[str]:
    """The failure sentences of :func:`figure_checks`."""
    return failures(figure_checks(run, limits))


def _leak_checks(run: Mapping[str, Any], limits: Mapping[str, Any]) -> list[Check]:
    limit = number(limits.get(LEAK_OPTION))
    if limit is None:
        return []
    judged = judge_leak(run.get("memory") or {}, limit)
    return [Check(LEAK_OPTION, judged.value, limit, "MB/h", judged.passed, judged.sentence)]


def _growth_after_warmup_checks(run: Mapping[str, Any], limits: Mapping[str, Any]
                                ) -> list[Check]:
    limit = number(limits.get(WARMUP_GROWTH_OPTION))
    if limit is None:
        return []
    memory = run.get("memory") or {}
    growth = number(memory.get("growth_after_warmup_mb"))
    if growth is None:
        return [Check(WARMUP_GROWTH_OPTION, None, limit, "MB", False,
                      "the growth after the warm-up could not be judged: fewer than "
                      f"{MIN_TREND_SAMPLES} samples after it")]
    if growth <= limit:
        return [Check(WARMUP_GROWTH_OPTION, growth, limit, "MB", True)]
    warmup = number(memory.get("warmup_s"))
    after = "" if warmup is None else f" (from {warmup:.0f} s on)"
    return [Check(WARMUP_GROWTH_OPTION, growth, limit, "MB", False,
                  f"memory grew {growth:.1f} MB after the warm-up{after} (limit {limit:g} MB)")]


def _latency_checks(run: Mapping[str, Any], limits: Mapping[str, Any]) -> list[Check]:
    limit = number(limits.get(LATENCY_OPTION))
    if limit is None:
        return []
    value, passed, sentence = _latency_judged(run.get("latency"), limit)
    if passed is not False or value is not None:
        value, passed, sentence = _against_load(run, value, limit, passed, sentence)
    return [Check(LATENCY_OPTION, value, limit, "fraction", passed, sentence)]


# The machine's load is taken to have moved between the run's first and last quarter when
# one quarter's mean load, plus one (a core's worth of the station's own work), is this
# many times the other's.
LOAD_MOVED = 1.5
# A late quarter's load, plus one, this many times less than the early one's is a fall
# beyond the noise of the load average.
LOAD_EASED = 1.1


def _against_load(run: Mapping[str, Any], rise: float | None, limit: float,
                  passed: bool | None, sentence: str | None
                  ) -> tuple[float | None, bool | None, str | None]:
    """The latency verdict weighed against the machine's load: a machine going quiet makes
    the late quarter quicker whatever the station does, and a busy one slower, so a pass
    beside a falling load and a failure beside a rising one are not sure. The station's
    CPU time per part, which the load hardly moves, decides them where it can: a rise of
    it beyond the limit is more work per inspection, and fails."""
    early = number(member(run, "resources", "load_1m", "early"))
    late = number(member(run, "resources", "load_1m", "late"))
    if early is None or late is None or early < 0 or late < 0 or rise is None:
        return rise, passed, sentence
    ratio = (late + 1.0) / (early + 1.0)
    fell, rose = ratio < 1 / LOAD_MOVED, ratio > LOAD_MOVED
    moved = "fell" if late < early else "rose"
    load = f"the machine's load {moved} from {early:.1f} to {late:.1f}"
    decide = "a run on a machine as busy throughout would decide"
    work = _cpu_per_part(run)
    if work is not None:
        before, after, (change, low, high) = work
        cpu = (f"the station's CPU time per part changed {_percent(change)} "
               f"(95%: {_percent(low)} to {_percent(high)})")
        # A pass beside a falling load and a failure beside a rising one are what the load
        # may have made; the work per part decides them, and only them. The station's own
        # cores going quiet hide its slowdown while the machine's load hardly moves (two
        # busy cores of sixteen), so for a pass any fall beyond the load's noise counts.
        eased = (late + 1.0) * LOAD_EASED < early + 1.0
        doubted = (passed is not False and eased) or (passed is not True and rose)
        if doubted and low > limit:
            return change, False, (
                f"the station's CPU time per part rose from {_ms(before)} ms to {_ms(after)} "
                f"ms ({_percent(change)}, 95%: {_percent(low)} to {_percent(high)}; limit "
                f"+{limit * 100:.0f}%) while {load} and the p95 inspection time changed "
                f"{_percent(rise)} - the work per inspection grew")
    if not fell and not rose:
        return rise, passed, sentence
    if work is not None:
        if fell and passed is True:
            if high <= limit:
                return rise, True, None
            return rise, None, (
                f"inconclusive: the p95 inspection time changed {_percent(rise)} while "
                f"{load}, and {cpu}, not surely within the limit of +{limit * 100:.0f}%: a "
                f"quieter machine hides a slowdown of up to its own share; {decide}")
        if rose and passed is False:
            why = ("the busier machine slowed it, not more work per part" if high <= limit
                   else "not surely beyond the limit, nor surely the station's own slowdown")
            return rise, None, (
                f"inconclusive: the p95 inspection time rose {_percent(rise)}, beyond the "
                f"limit of +{limit * 100:.0f}%, while {load}, and {cpu}: {why}; {decide}")
    if passed is True and fell:
        return rise, None, (f"inconclusive: the p95 inspection time changed {_percent(rise)} "
                            f"while {load}: a quieter machine hides a slowdown of up to its "
                            f"own share; {decide}")
    if passed is False and rose:
        return rise, None, (f"inconclusive: the p95 inspection time rose {_percent(rise)}, "
                            f"beyond the limit of +{limit * 100:.0f}%, while {load}: not "
                            f"surely the station's own slowdown; {decide}")
    return rise, passed, sentence


def _cpu_per_part(run: Mapping[str, Any]
                  ) -> tuple[float, float, tuple[float, float, float]] | None:
    """The station's CPU time per part early and late (ms), and its rise with its 95%
    interval, where the run member holds them."""
    figures = member(run, "latency", "cpu_per_part")
    if not isinstance(figures, Mapping):
        return None
    before, after = number(figures.get("early_ms")), number(figures.get("late_ms"))
    change = number(member(figures, "rise", "value"))
    interval = rise_interval({"p95_rise": figures.get("rise")})
    if before is None or after is None or change is None or interval is None:
        return None
    return before, after, (change, *interval)


def _ms(value: float) -> str:
    return f"{value:.2f}" if value >= 1 else f"{value:.3g}"


def _stall_checks(run: Mapping[str, Any], limits: Mapping[str, Any]) -> list[Check]:
    limit = number(limits.get(STALL_OPTION))
    # 0 is how the command line turns the stall check off; every run "stalls" 0 s.
    if limit is None or limit <= 0:
        return []
    stall = run.get("stall")
    seconds = number(stall.get("longest_s")) if isinstance(stall, Mapping) else None
    # "Did not grow for S seconds" includes a stall of exactly S, and the
    # measured stall is never longer than the real one: it starts at the last
    # sample that saw a part, not when the last part was inspected.
    if seconds is None or seconds < limit:
        return [Check(STALL_OPTION, seconds, limit, "s", True)]
    return [Check(STALL_OPTION, seconds, limit, "s", False,
                  f"no part inspected for {seconds:.0f} s while the engine reported "
                  "running - it has stalled")]


def _latency_judged(latency: Mapping[str, Any] | None, limit: float
                    ) -> tuple[float | None, bool | None, str | None]:
    """The late p95's rise over the early one (a fraction), passed (None: inconclusive),
    and why it did not pass.

    With the rise's 95% interval (a bootstrap of the records) the run fails only
    when the whole interval lies beyond the limit; a rise beyond the limit that
    the interval does not confirm is inconclusive. Without one (an older
    report) the rise itself is judged.
    """
    early = (latency or {}).get("early") or {}
    late = (latency or {}).get("late") or {}
    if early.get("p95") is None or late.get("p95") is None:
        missing = "the run's first and last quarter" if latency is None else (
            "the early quarter" if early.get("p95") is None else "the late quarter")
        return None, False, ("latency could not be judged: no inspection records of "
                             f"{missing} in the journal")
    before, after = number(early["p95"]), number(late["p95"])
    if before is None or after is None:
        odd = "the early quarter" if before is None else "the late quarter"
        return None, False, ("latency could not be judged: the p95 of "
                             f"{odd} is not a usable number")
    rise = (after - before) / before if before > 0 else None
    if after <= before * (1.0 + limit):
        return rise, True, None
    interval = rise_interval(latency)
    if rise is not None and interval is not None and interval[0] <= limit:
        return rise, None, (f"inconclusive: the p95 inspection time rose {_percent(rise)} "
                            f"(95%: {_percent(interval[0])} to {_percent(interval[1])}), "
                            f"beyond the limit of +{limit * 100:.0f}% but not surely; a "
                            "longer run or a quieter machine would decide")
    shown = ""
    if rise is not None:
        shown = f"{_percent(rise)}, " if interval is None else (
            f"{_percent(rise)}, 95%: {_percent(interval[0])} to {_percent(interval[1])}; ")
    return rise, False, (f"p95 inspection time rose from {before:.2f} ms to {after:.2f} ms "
                         f"({shown}limit +{limit * 100:.0f}%) - inspections slow down as it "
                         "runs")


def rise_interval(latency: Mapping[str, Any] | None) -> tuple[float, float] | None:
    """The 95% interval of the p95's rise, as fractions, when the run member holds one."""
    rise = (latency or {}).get("p95_rise")
    if not isinstance(rise, Mapping):
        return None
    low, high = number(rise.get("low")), number(rise.get("high"))
    if low is None or high is None or low > high:
        return None
    return low, high


def _percent(fraction: float) -> str:
    return f"{fraction * 100:+.0f}%"


def _p95_checks(run: Mapping[str, Any], limits: Mapping[str, Any]) -> list[Check]:
    limit = number(limits.get(P95_OPTION))
    if limit is None:
        return []
    late = member(run, "latency", "late")
    if not isinstance(late, Mapping) or late.get("p95") is None:
        return [Check(P95_OPTION, None, limit, "ms", False,
                      "latency could not be judged: no inspection records of the late "
                      "quarter in the journal")]
    return bounded(P95_OPTION, number(late.get("p95")), limit, "ms",
                   unjudged="latency could not be judged: the p95 of the late quarter is "
                            "not a usable number",
                   beyond=lambda p95: f"the late quarter's p95 inspection time was "
                                      f"{p95:.2f} ms (limit {limit:g} ms) - inspections are "
                                      "too slow")


RESET_CHECK = "counter-reset"


def _reset_checks(run: Mapping[str, Any], limits: Mapping[str, Any]) -> list[Check]:
    """A count of the engine's that went down: it restarted, and what it counted since is
    not what the run inspected."""
    resets = run.get("counter_resets")
    if not isinstance(resets, list) or not resets:
        return []
    first = resets[0] if isinstance(resets[0], Mapping) else {}
    count, was, now = (first.get(key) for key in ("count", "from", "to"))
    at = number(first.get("t"))
    if not isinstance(count, str) or number(was) is None or number(now) is None or at is None:
        sentence = "the engine's counts fell during the run"
    else:
        sentence = (f"the engine's {count} fell from {_whole(was)} to {_whole(now)} at "
                    f"{durations.time_into_run(at)}")
    if len(resets) > 1:
        more = len(resets) - 1
        sentence += f" and {more} more time{'s' if more > 1 else ''}"
    sentence += " - it restarted or its counters were reset"
    return [Check(RESET_CHECK, float(len(resets)), 0, "resets", False, sentence)]


def _whole(count: Any) -> str:
    return str(count) if isinstance(count, int) else f"{count:.0f}"


FIGURE_CHECKS: list[FigureCheck] = [_leak_checks, _latency_checks, _stall_checks,
                                    _p95_checks, resource_checks, _growth_after_warmup_checks,
                                    _reset_checks]
"""Each judges one limit of the run member, or none when its limit is not given."""


def _stopped_early(report: Any, max_growth_mb: float, max_slowdown: float) -> bool:
    return bool(report.stopped_early)


def _grew(report: Any, max_growth_mb: float, max_slowdown: float) -> bool:
    return bool(report.memory_growth_mb > max_growth_mb)


def _slowed(report: Any, max_growth_mb: float, max_slowdown: float) -> bool:
    return bool(report.throughput_drop > max_slowdown)


def _dropped(report: Any, max_growth_mb: float, max_slowdown: float) -> bool:
    return bool(report.last.dropped)


def _errors(report: Any, max_growth_mb: float, max_slowdown: float) -> bool:
    return bool(report.last.error)


def _nothing_inspected(report: Any, max_growth_mb: float, max_slowdown: float) -> bool:
    return bool(report.last.total == 0)


# The harness's conditions in the order it judges them: the check's name, the harness's
# name for the condition (its reason's wording is the harness's), and the harness's rule
# for when a report meets it. The last three read the last sample, so a report without
# one has no such check.
HARNESS_CONDITIONS: tuple[tuple[str, str, Callable[[Any, float, float], bool]], ...] = (
    ("completed", "stopped_early", _stopped_early),
    ("max-growth-mb", "memory_growth", _grew),
    ("max-slowdown", "throughput_drop", _slowed),
    ("dropped", "dropped", _dropped),
    ("errors", "error", _errors),
    ("inspected", "nothing_inspected", _nothing_inspected),
)
_OF_LAST_SAMPLE = ("dropped", "errors", "inspected")


def harness_checks(report: Any, max_growth_mb: float, max_slowdown: float) -> list[Check]:
    """The harness's verdict on ``report`` as checks, each decided from the report's own
    figures by the harness's rule and worded as the harness words it.

    Growth and the throughput drop are always checks, passed or failed; the
    conditions of how the run ended (stopped early, frames dropped, parts in
    ERROR, nothing inspected) are checks of the last sample's counts.
    """
    from tovira import soak as harness

    last = report.last
    # The figures as the report writes them, so a check reads like the report beside it.
    figures: dict[str, tuple[float | None, float | None, str]] = {
        "completed": (None, None, ""),
        "max-growth-mb": (_rounded(report.memory_growth_mb, 1), max_growth_mb, "MB"),
        "max-slowdown": (_rounded(report.throughput_drop, 3), max_slowdown, "fraction"),
        "dropped": (_count(last, "dropped"), 0, "frames"),
        "errors": (_count(last, "error"), 0, "parts"),
        "inspected": (_count(last, "total"), None, "parts"),
    }
    checks = []
    for name, condition, met in HARNESS_CONDITIONS:
        if last is None and name in _OF_LAST_SAMPLE:
            continue
        value, limit, unit = figures[name]
        if met(report, max_growth_mb, max_slowdown):
            sentence = harness.reason(condition, report, max_growth_mb, max_slowdown)
            checks.append(Check(name, value, limit, unit, False, sentence))
        elif name == "max-growth-mb" and (taken := _sample_count(report)) is not None \
                and taken < GROWTH_SAMPLES:
            # The harness reads no growth where it has none to measure: a run stopped
            # before its third sample has not shown that memory does not grow.
            checks.append(Check(name, None, limit, unit, None, too_few_for_growth(taken)))
        else:
            checks.append(Check(name, value, limit, unit, True))
    return checks


GROWTH_SAMPLES = 3
"""Growth is measured from the second sample to the last: a third is the first it can
show."""


def too_few_for_growth(taken: int) -> str:
    return (f"memory growth not measured: {taken} sample{'' if taken == 1 else 's'} taken, "
            f"{GROWTH_SAMPLES} needed (it is measured from the second sample)")


def _sample_count(report: Any) -> int | None:
    samples = getattr(report, "samples", None)
    if samples is None:
        return None
    return int(getattr(samples, "sample_count", len(samples)))


def over_limits(growth_mb: float, drop: float, max_growth_mb: float, max_slowdown: float
                ) -> tuple[bool, bool]:
    """Whether a growth and a throughput drop measured so far fail their limits, by the
    harness's rule (strictly above): for a view of a run still going, whose figures are
    kept as it goes rather than measured again from every sample."""
    from types import SimpleNamespace

    figures = SimpleNamespace(memory_growth_mb=growth_mb, throughput_drop=drop)
    return (_grew(figures, max_growth_mb, max_slowdown),
            _slowed(figures, max_growth_mb, max_slowdown))


def said_once(checks: Sequence[Check], stall: Mapping[str, Any] | None,
              samples: Sequence[Mapping[str, Any]]) -> list[Check]:
    """``checks`` with a throughput drop that a failed stall explains carrying the stall's
    sentence, so that the one cause is said once.

    The harness measures the drop over the last quarter of the ``samples``; an
    engine that inspected nothing for part of it has stalled, not slowed down.
    """
    stalled = next((check for check in checks
                    if check.name == STALL_OPTION and check.failed), None)
    if stalled is None or not isinstance(stall, Mapping) or len(samples) < 8:
        return list(checks)
    began, lasted = number(stall.get("from_t")), number(stall.get("longest_s"))
    late = number(samples[len(samples) - len(samples) // 4].get("t"))
    if began is None or lasted is None or late is None or began + lasted < late:
        return list(checks)
    return [replace(check, sentence=stalled.sentence)
            if check.name == "max-slowdown" and check.failed else check for check in checks]


def _rounded(value: Any, digits: int) -> float | None:
    figure = number(value)
    return None if figure is None else round(figure, digits)


def _count(sample: Any, field: str) -> float | None:
    return None if sample is None else number(getattr(sample, field, None))
