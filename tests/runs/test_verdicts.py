"""Verdicts that know how sure they are: steps told apart from a trend, the trend's interval,
the three answers of the leak limit, the warm-up, and latency judged against its noise."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

from tovira import runs
from tovira.runs.checks import figure_checks
from tovira.runs.latency import p95_rise
from tovira.runs.leak import judge_leak
from tovira.views.summary import summary_lines


def trace(seconds: float, every: float, mb_at, *, noise: float = 0.3, seed: int = 7
          ) -> list[dict]:
    """Samples every ``every`` s: ``mb_at(t)`` with a small GC sawtooth, noise and 0.1 MB
    rounding."""
    rng = np.random.default_rng(seed)
    t = np.arange(0.0, seconds + every / 2, every)
    saw = 2.0 * (t % 37.0) / 37.0
    mb = np.array([mb_at(x) for x in t]) + saw + rng.normal(0, noise, t.size)
    return [{"t": round(float(a), 1), "rss_mb": round(float(b), 1)} for a, b in zip(t, mb)]


def steps_at(*moments: tuple[float, float]):
    return lambda t: 300.0 + sum(mb for at, mb in moments if t >= at)


HOUR = 3600.0
STEPS = ((1260.0, 12.0), (2400.0, 25.0), (3300.0, 18.0))


def judged(memory: dict, limit: float) -> tuple[bool | None, str | None]:
    verdict = judge_leak(memory, limit)
    return verdict.passed, verdict.sentence


# -- steps ---------------------------------------------------------------------------------

def test_steps_are_found_where_and_as_large_as_they_are_and_leave_a_flat_steady_trend():
    memory = runs.memory_trend(trace(HOUR, 10.0, steps_at(*STEPS)), HOUR)
    found = [(s["t"], s["mb"]) for s in memory["steps"]]
    assert [t for t, _ in found] == [t for t, _ in STEPS]
    assert [mb for _, mb in found] == pytest.approx([mb for _, mb in STEPS], abs=2.0)
    # With the steps in it the slope reads as a leak; between them memory is flat.
    assert memory["leak_mb_per_hour"] > 40
    low, high = memory["steady_interval_mb_per_hour"]
    assert low < 0 < high and high - low < 30
    assert memory["step_mb_per_hour"] == pytest.approx(55 / 0.75, rel=0.05)
    (line,) = [x for x in summary_lines({"memory": memory}) if "memory steps" in x]
    assert "3 steps of 12-25 MB at 21:00, 40:00, 55:00; steady " in line


def test_two_steps_a_few_samples_apart_are_both_taken_out():
    # Two of the allocator's jumps 50 s apart move the level over one run of samples; its
    # largest single rise sees only the first, and the second stayed in the slope.
    memory = runs.memory_trend(trace(HOUR, 10.0, steps_at((1800.0, 45.0), (1850.0, 30.0))), HOUR)
    assert [s["mb"] for s in memory["steps"]] == pytest.approx([45.0, 30.0], abs=2.0)
    low, high = memory["steady_interval_mb_per_hour"]
    assert low < 0 < high and high - low < 30
    assert judged(memory, 20.0)[0] is not False


@pytest.mark.parametrize("limit, passed, says", [
    (20.0, None, "the steps of the window's second half add +114 MB/h, beyond the limit of "
                   "20 MB/h"),
    (500.0, True, None),
])
def test_steps_that_add_more_than_the_limit_cannot_pass_on_the_slope_alone(limit, passed, says):
    memory = runs.memory_trend(trace(HOUR, 10.0, steps_at(*STEPS)), HOUR)
    verdict, sentence = judged(memory, limit)
    assert verdict is passed
    assert (sentence is None) if says is None else (says in sentence)


@pytest.mark.parametrize("label, mb_at", [
    ("a temporary seen in one sample", lambda t: 300.0 + (45.0 if 1800 <= t < 1810 else 0)),
    ("a temporary seen in two samples", lambda t: 300.0 + (45.0 if 1800 <= t < 1820 else 0)),
    ("a garbage collector's large sawtooth", lambda t: 300.0 + 9.0 * (t % 300.0) / 300.0),
])
def test_what_comes_back_down_is_no_step(label, mb_at):
    memory = runs.memory_trend(trace(HOUR, 10.0, mb_at), HOUR)
    assert memory["steps"] == [], label
    assert judged(memory, 20.0)[0] is True, label


# -- the three answers ---------------------------------------------------------------------

def test_a_steady_leak_over_an_hour_fails_with_its_interval_above_the_limit():
    memory = runs.memory_trend(trace(HOUR, 10.0, lambda t: 300.0 + 60.0 * t / HOUR), HOUR)
    low, high = memory["interval_mb_per_hour"]
    assert 20.0 < low < 60.0 < high
    passed, sentence = judged(memory, 20.0)
    assert passed is False
    assert sentence.startswith("memory rose +60 MB/h (95%: +")
    assert sentence.endswith("after the warm-up (limit 20 MB/h) - something is not being "
                             "released")


def test_a_short_run_of_a_leak_says_inconclusive_and_how_long_a_run_would_decide():
    memory = runs.memory_trend(trace(180.0, 2.0, lambda t: 300.0 + 60.0 * t / HOUR), 180.0)
    passed, sentence = judged(memory, 20.0)
    assert passed is None
    assert sentence.startswith("inconclusive: the trend +")
    assert "straddles the limit of 20 MB/h; a run of about " in sentence
    assert sentence.endswith(" would decide")


def run_named(sentence: str) -> float:
    """The seconds of "a run of about 40 min / 3 h would decide"."""
    figure, unit = sentence.split("a run of about ")[1].split(" would decide")[0].split()
    return float(figure) * {"min": 60.0, "h": HOUR}[unit]


@pytest.mark.parametrize("seconds, every, leak, limit", [
    (180.0, 2.0, 0.0, 20.0),
    (1200.0, 5.0, 0.0, 20.0),
    (180.0, 2.0, 60.0, 20.0),
    (600.0, 2.0, 60.0, 20.0),
    (180.0, 2.0, 250.0, 100.0),
])
def test_the_run_an_inconclusive_sentence_names_decides(seconds, every, leak, limit):
    # Much of a short run's interval is the least rise told from settling over its window,
    # which narrows only as the window grows; the run named must be long enough for that,
    # if the trend stays what the short run measured.
    memory = runs.memory_trend(trace(seconds, every, lambda t: 300.0 + leak * t / HOUR),
                               seconds)
    passed, sentence = judged(memory, limit)
    assert passed is None
    longer, measured = run_named(sentence), memory["steady_mb_per_hour"]
    memory = runs.memory_trend(trace(longer, every, lambda t: 300.0 + measured * t / HOUR),
                               longer)
    assert judged(memory, limit)[0] is not None, (sentence, judged(memory, limit))


def test_a_flat_night_passes_and_a_slope_on_the_limit_never_decides():
    flat = runs.memory_trend(trace(8 * HOUR, 30.0, lambda t: 300.0), 8 * HOUR)
    assert judged(flat, 20.0) == (True, None)
    on_the_limit = dict(flat, steady_mb_per_hour=20.0, steady_interval_mb_per_hour=[19.0, 21.0])
    passed, sentence = judged(on_the_limit, 20.0)
    assert passed is None and sentence.endswith("no run of a week would decide")


def test_the_same_samples_give_the_same_interval():
    samples = trace(HOUR, 10.0, steps_at(*STEPS))
    assert runs.memory_trend(samples, HOUR) == runs.memory_trend(list(samples), HOUR)


def test_an_older_report_without_an_interval_is_judged_by_its_slope():
    old = {"peak_mb": 120.0, "leak_mb_per_hour": 25.0, "per_24h_mb": 600.0}
    assert judged(old, 30.0) == (True, None)
    assert judged(old, 20.0)[0] is False


# -- warm-up -------------------------------------------------------------------------------

def settling(t: float) -> float:
    return 300.0 + 150.0 * (1 - np.exp(-t / 600.0))   # still rising well after 15 min


def test_a_level_still_settling_after_the_first_quarter_lengthens_the_warmup():
    memory = runs.memory_trend(trace(HOUR, 10.0, settling), HOUR)
    assert memory["warmup_source"] == "settling" and memory["warmup_s"] > HOUR / 4
    quarter = runs.memory_trend(trace(HOUR, 10.0, settling), HOUR, warmup=HOUR / 4)
    assert quarter["warmup_source"] == "given" and quarter["warmup_s"] == HOUR / 4
    assert memory["leak_mb_per_hour"] < quarter["leak_mb_per_hour"]


def test_growth_after_the_warmup_leaves_out_the_cache_and_is_a_limit():
    cache_then_leak = lambda t: 300.0 + min(t, 60.0) * 2 + 30.0 * t / HOUR  # noqa: E731
    memory = runs.memory_trend(trace(HOUR, 10.0, cache_then_leak), HOUR)
    assert memory["growth_after_warmup_mb"] == pytest.approx(22.5, abs=2.0)
    run = {"memory": memory, "limits": {}}
    (check,) = figure_checks(run, {"max-growth-after-warmup-mb": 10.0})
    assert check.passed is False and check.value == memory["growth_after_warmup_mb"]
    assert check.sentence.startswith("memory grew 2")
    assert "after the warm-up (from 900 s on) (limit 10 MB)" in check.sentence
    (check,) = figure_checks(run, {"max-growth-after-warmup-mb": 40.0})
    assert check.passed is True


# -- latency -------------------------------------------------------------------------------

def test_a_busy_spell_is_not_a_slowdown_but_a_steady_one_is():
    rng = np.random.default_rng(3)
    early = rng.gamma(9.0, 1.0, 1200)
    late = rng.gamma(9.0, 1.0, 1200)
    late[300:420] *= 2.2    # the machine was busy for six seconds
    busy = p95_rise(early, late)
    assert busy["low"] < 0.3 < busy["value"]
    slower = p95_rise(early, rng.gamma(9.0, 1.0, 1200) * 1.6)
    assert slower["low"] > 0.3

    def latency(rise):
        return {"early": {"p50": 9.0, "p95": 14.0, "max": 20.0, "n": 1200},
                "late": {"p50": 9.0, "p95": 14.0 * (1 + rise["value"]), "max": 40.0, "n": 1200},
                "p95_rise": rise}

    (check,) = figure_checks({"latency": latency(busy)}, {"max-latency-growth": 0.3})
    assert check.passed is None and "but not surely" in check.sentence
    (check,) = figure_checks({"latency": latency(slower)}, {"max-latency-growth": 0.3})
    assert check.passed is False and ", 95%: +" in check.sentence


# -- older reports -------------------------------------------------------------------------

def test_an_older_report_compares_beside_a_new_one_without_an_interval():
    from report_fixtures import report

    old = runs.Run(report(12))
    new_member = report(12)
    new_member["run"]["memory"] = runs.memory_trend(trace(HOUR, 10.0, steps_at(*STEPS)), HOUR)
    rows = {row[0]: row for row in runs.compare(old, runs.Run(new_member)).rows}
    assert rows["  95% interval"][1] == "-" and " to " in rows["  95% interval"][2]
    assert rows["  steady trend"][1] == "-" and rows["  steady trend"][2].endswith(" MB/h")
    assert not any(row[0].startswith("  ") for row in runs.compare(old, old).rows)


# -- the whole run, and the memory the program holds ---------------------------------------

def held_readings(seconds: float, every: float, held_at, *, heap_at=None, seed: int = 11
                  ) -> list[dict]:
    """Resource readings every ``every`` s: the memory the program holds, ``held_at(t)``
    with 0.1 MB of noise, and the allocator's bytes in use (default: 40 MB less)."""
    rng = np.random.default_rng(seed)
    t = np.arange(0.0, seconds + every / 2, every)
    held = np.array([held_at(x) for x in t]) + rng.normal(0, 0.1, t.size)
    heap = held - 40.0 if heap_at is None else np.array([heap_at(x) for x in t])
    return [{"t": round(float(a), 1), "held_mb": round(float(b), 1),
             "heap_mb": round(float(c), 1)} for a, b, c in zip(t, held, heap)]


def late_leak(share: float, leak: float, seconds: float):
    return lambda t: 300.0 + leak * max(0.0, t - share * seconds) / HOUR


def busy_spells_and_a_leak(t: float) -> float:
    """A 60 MB/h leak under busy spells that hold 40 MB while they last."""
    busy = any(start <= t < start + 600 for start in (600.0, 1800.0, 3000.0))
    return 300.0 + 60.0 * t / HOUR + (40.0 if busy else 0.0)


@pytest.mark.parametrize("label, seconds, every, mb_at, says", [
    ("60 MB/h from 80% of a night", 8 * HOUR, 30.0, late_leak(0.8, 60.0, 8 * HOUR),
     "from 5:00:00 on, after +"),
    ("1000 MB/h from 95% of a day", 24 * HOUR, 60.0, late_leak(0.95, 1000.0, 24 * HOUR),
     "from 21:45:00 on, after +"),
    ("200 MB/h from 90% of an hour", HOUR, 10.0, late_leak(0.9, 200.0, HOUR), " on, after +"),
    ("15 MB every 15 minutes for a night", 8 * HOUR, 30.0, lambda t: 300.0 + 15.0 * (t // 900),
     "memory rose in steps that keep coming, 12 of up to 16 MB in the window's second half"),
    ("a leak under busy spells that fall back", HOUR, 10.0, busy_spells_and_a_leak,
     "memory rose +56 MB/h"),
])
def test_a_leak_late_in_steps_or_under_falls_fails_on_the_resident_set(label, seconds, every,
                                                                       mb_at, says):
    memory = runs.memory_trend(trace(seconds, every, mb_at), seconds)
    passed, sentence = judged(memory, 20.0)
    assert passed is False, (label, sentence)
    assert says in sentence and sentence.endswith("- something is not being released"), label


def test_falls_that_undo_steps_are_steps_and_leave_the_trend_between_them():
    memory = runs.memory_trend(trace(HOUR, 10.0, busy_spells_and_a_leak), HOUR)
    assert [round(s["mb"]) for s in memory["steps"]] == [41, -40, 40]
    assert memory["steady_mb_per_hour"] == pytest.approx(60.0, abs=8.0)
    (line,) = [x for x in summary_lines({"memory": memory}) if "memory steps" in x]
    assert "2 steps up and 1 down of 40-41 MB at 30:00, 40:00, 50:00" in line


def test_a_rise_of_the_last_minutes_keeps_a_run_from_passing():
    # Too short a rise for its own interval to fail, too steep to let the run pass.
    memory = runs.memory_trend(trace(HOUR, 10.0, late_leak(0.95, 200.0, HOUR), noise=0.1),
                               HOUR, readings=held_readings(HOUR, 10.0, late_leak(
                                   0.95, 200.0, HOUR)))
    assert judged(memory, 20.0)[0] is not True


def test_two_readings_of_0_mb_are_no_readings():
    samples = trace(HOUR, 10.0, lambda t: 300.0)
    samples[200]["rss_mb"] = samples[201]["rss_mb"] = 0.0
    memory = runs.memory_trend(samples, HOUR)
    assert memory["steps"] == [] and judged(memory, 20.0) == (True, None)


def test_the_resident_set_rising_in_steps_while_the_memory_held_stays_flat_passes():
    memory = runs.memory_trend(trace(HOUR, 10.0, steps_at(*STEPS)), HOUR,
                               readings=held_readings(HOUR, 10.0, lambda t: 120.0))
    assert judged(memory, 20.0) == (True, None)
    assert memory["held"]["first_mb"] == pytest.approx(120.0, abs=0.3)
    assert memory["heap"]["last_mb"] == pytest.approx(80.0, abs=0.3)
    (line,) = [x for x in summary_lines({"memory": memory}) if "memory held" in x]
    assert line.startswith("  memory held   resident memory rose in 3 steps (+55 MB) while the "
                           "memory the program holds stayed flat, +0.0 MB/h (95%: -0.")
    assert line.endswith(": the allocator keeps freed memory, no leak")


def test_a_flat_held_memory_decides_a_20_minute_soak():
    seconds = 1200.0
    samples = trace(seconds, 5.0, steps_at((700.0, 15.0), (1000.0, 20.0)))
    assert judged(runs.memory_trend(samples, seconds), 20.0)[0] is None
    memory = runs.memory_trend(samples, seconds,
                               readings=held_readings(seconds, 5.0, lambda t: 120.0))
    assert judged(memory, 20.0) == (True, None)
    low, high = memory["held"]["interval_mb_per_hour"]
    assert -5.0 < low < 0.0 < high < 5.0


def test_a_leak_outside_malloc_fails_though_the_bytes_in_use_stay_flat():
    readings = held_readings(HOUR, 10.0, lambda t: 120.0 + 60.0 * t / HOUR,
                             heap_at=lambda t: 80.0)
    memory = runs.memory_trend(trace(HOUR, 10.0, lambda t: 300.0 + 60.0 * t / HOUR), HOUR,
                               readings=readings)
    passed, sentence = judged(memory, 20.0)
    assert passed is False
    assert sentence.startswith("the memory the program holds rose +60 MB/h (95%: +")
    assert memory["heap"]["leak_mb_per_hour"] == pytest.approx(0.0, abs=0.5)


def test_a_cache_filling_towards_a_ceiling_is_named_not_failed():
    cache = lambda t: 120.0 + 150.0 * (1 - np.exp(-t / 1800.0))  # noqa: E731
    memory = runs.memory_trend(trace(HOUR, 10.0, lambda t: 180.0 + cache(t)), HOUR,
                               readings=held_readings(HOUR, 10.0, cache))
    passed, sentence = judged(memory, 20.0)
    assert passed is None
    assert sentence.startswith("inconclusive: the memory the program holds rises ever more "
                               "slowly, +1")
    assert " MB/h - a cache filling towards a ceiling? Its late slope +" in sentence


def test_a_trimmed_arena_refilling_is_no_leak():
    def trimmed(t: float) -> float:
        return 300.0 - 40.0 * (t >= 1500) + 20.0 * (t >= 2000) + 20.0 * (t >= 2600) \
            + 15.0 * (t >= 3100)

    samples = trace(HOUR, 10.0, trimmed)
    assert judged(runs.memory_trend(samples, HOUR), 20.0)[0] is not False
    memory = runs.memory_trend(samples, HOUR, readings=held_readings(HOUR, 10.0,
                                                                     lambda t: 120.0))
    assert judged(memory, 20.0) == (True, None)


def test_a_judged_growth_is_never_called_no_growth():
    from tovira.views.summary import summary

    memory = runs.memory_trend(trace(HOUR, 10.0, steps_at(*STEPS)), HOUR,
                               readings=held_readings(HOUR, 10.0, lambda t: 120.0))
    from tovira import soak

    passed = runs.Verdict.of([runs.Check("max-growth-mb", 5.0, 50.0, "MB", True)])
    text = summary(soak.SoakReport("p1", HOUR, [], None), passed, {"memory": memory})
    assert "PASSED - memory within its limits (+5" in text
    assert " MB after the warm-up), no slowdown, nothing dropped." in text
    assert "no growth" not in text


@pytest.mark.parametrize("early_load, late_load, rise, interval, passed, says", [
    (9.0, 1.2, 0.05, (-0.02, 0.12), None, "while the machine's load fell from 9.0 to 1.2"),
    (1.0, 9.0, 0.6, (0.45, 0.8), None, "not surely the station's own slowdown"),
    (2.0, 2.2, 0.6, (0.45, 0.8), False, "inspections slow down as it runs"),
    (2.0, 2.2, 0.05, (-0.02, 0.12), True, None),
    (9.0, 1.2, 0.6, (0.45, 0.8), False, "inspections slow down as it runs"),
])
def test_latency_is_judged_against_the_machines_load(early_load, late_load, rise, interval,
                                                      passed, says):
    latency = {"early": {"p50": 9.0, "p95": 14.0, "max": 20.0, "n": 1200},
               "late": {"p50": 9.0, "p95": 14.0 * (1 + rise), "max": 40.0, "n": 1200},
               "p95_rise": {"value": rise, "low": interval[0], "high": interval[1]}}
    run = {"latency": latency,
           "resources": {"load_1m": {"early": early_load, "late": late_load, "max": 12.0}}}
    (check,) = figure_checks(run, {"max-latency-growth": 0.3})
    assert check.passed is passed
    assert (check.sentence is None) if says is None else (says in check.sentence)


# -- what an hour cannot tell, and says --------------------------------------------------

def noisy_held(seconds: float, every: float, held_at, *, seed: int = 5) -> list[dict]:
    """Readings of the memory held with a 4 MB sawtooth and 1 MB of noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(0.0, seconds + every / 2, every)
    held = np.array([held_at(x) for x in t]) + 4.0 * (t % 23.0) / 23.0 + rng.normal(
        0, 1.0, t.size)
    return [{"t": round(float(a), 1), "held_mb": round(float(b), 1),
             "heap_mb": round(float(b) - 40.0, 1)} for a, b in zip(t, held)]


def busy_at_the_end(t: float) -> float:
    """Busy spells that hold 37 MB while they last, the last one still on at the end."""
    return 120.0 + 37.0 * any(a <= t < b for a, b in ((900.0, 1500.0), (3000.0, 4000.0)))


@pytest.mark.parametrize("label, held_at, says", [
    ("a cache filling with a 3-hour time constant",
     lambda t: 120.0 + 200.0 * (1 - np.exp(-t / (3 * HOUR))),
     "a cache filling towards a ceiling"),
    ("a busy spell's memory still held at the end", busy_at_the_end,
     "would decide"),
])
def test_what_an_hour_cannot_tell_from_a_leak_is_inconclusive_not_failed(label, held_at,
                                                                        says):
    memory = runs.memory_trend(trace(HOUR, 10.0, lambda t: 300.0), HOUR,
                               readings=noisy_held(HOUR, 10.0, held_at))
    passed, sentence = judged(memory, 20.0)
    assert passed is None, (label, sentence)
    assert says in sentence, label


def test_a_leak_from_80_percent_that_surely_speeds_up_never_passes():
    held_at = late_leak(0.8, 60.0, HOUR)
    memory = runs.memory_trend(trace(HOUR, 10.0, lambda t: 300.0), HOUR,
                               readings=noisy_held(HOUR, 10.0, held_at, seed=3))
    assert memory["held"]["change"]["interval_mb_per_hour"][0] > 0
    assert judged(memory, 20.0)[0] is not True


def test_a_60_mb_leak_still_fails_within_the_hour_through_the_noise():
    memory = runs.memory_trend(trace(HOUR, 10.0, lambda t: 300.0 + 60.0 * t / HOUR), HOUR,
                               readings=noisy_held(HOUR, 10.0, lambda t: 120 + 60 * t / HOUR))
    assert judged(memory, 20.0)[0] is False


def test_a_run_of_seconds_is_too_short_to_fail_on_a_megabyte_and_says_so():
    seconds = 2.0
    t = [round(0.1 * i, 1) for i in range(21)]
    samples = [{"t": x, "rss_mb": 300.0} for x in t]
    readings = [{"t": x, "held_mb": round(120.0 + 0.5 * x, 1), "heap_mb": 80.0} for x in t]
    passed, sentence = judged(runs.memory_trend(samples, seconds, readings=readings), 20.0)
    assert passed is None
    assert sentence.startswith("inconclusive: the memory the program holds rose +0.8 MB "
                               "over 1.5 s, +1800 MB/h")
    assert "a rise of less than 10 MB is not told from a program settling; a run of" in sentence


def test_a_memory_held_that_has_not_decided_is_not_called_flat():
    seconds = 120.0
    readings = noisy_held(seconds, 1.0, lambda t: 120.0)
    memory = runs.memory_trend(trace(seconds, 1.0, lambda t: 300.0), seconds,
                               readings=readings)
    low, high = memory["held"]["interval_mb_per_hour"]
    assert low < -5.0 and high > 5.0
    (line,) = [x for x in summary_lines({"memory": memory}) if "memory held" in x]
    assert "flat" not in line and "no leak" not in line
    assert "did not surely move" in line


# -- what an hour's noise, a busy spell and a slow cache do not prove ---------------------

def held_with_temporaries(seconds: float, every: float, held_at, *, seed: int) -> list[dict]:
    """Readings of the memory held whose samples catch a 20-60 MB temporary one time in
    eight, over a 5 MB sawtooth sampled slower than it runs."""
    rng = np.random.default_rng(seed)
    t = np.arange(0.0, seconds + every / 2, every)
    held = np.array([held_at(x) for x in t]) + 5.0 * (t % 23.0) / 23.0 + rng.normal(
        0, 0.1, t.size)
    held += (rng.random(t.size) < 0.12) * rng.uniform(20, 60, t.size)
    return [{"t": float(a), "held_mb": round(float(b), 1), "heap_mb": round(float(b) - 40, 1)}
            for a, b in zip(t, held)]


@pytest.mark.parametrize("leak, passed", [(0.0, True), (60.0, False)])
def test_temporaries_caught_now_and_then_do_not_widen_a_healthy_hours_interval(leak, passed):
    readings = held_with_temporaries(HOUR, 10.0, lambda t: 350.0 + leak * t / HOUR, seed=2)
    memory = runs.memory_trend(trace(HOUR, 10.0, lambda t: 300.0), HOUR, readings=readings)
    assert judged(memory, 20.0)[0] is passed
    assert memory["held"]["least_mb"] < 5.0


def test_a_busy_spell_still_held_at_the_end_of_a_night_is_no_late_leak():
    # Busy spells of 33-51 MB come and go; the last ones are a sample or two apart, so the
    # steps catch them only in part and what is left reads as a late rise of 10 MB.
    night = 8 * HOUR
    spells = [(9600, 12000, 33), (14070, 14220, 46), (17070, 17460, 35), (20220, 20340, 47),
              (25230, 27060, 47), (28110, 28410, 51), (28410, 28440, 24), (28470, 28620, 31),
              (28650, night + 1, 21)]
    rng = np.random.default_rng(3)
    t = np.arange(0.0, night + 1, 30.0)
    held = 235.0 + np.array([sum(mb for a, b, mb in spells if a <= x < b) for x in t]) \
        + 2.0 * (t % 17.0) / 17.0 + rng.normal(0, 0.1, t.size)
    readings = [{"t": float(a), "held_mb": round(float(b), 1), "heap_mb": round(float(b), 1)}
                for a, b in zip(t, held)]
    memory = runs.memory_trend(trace(night, 30.0, lambda t: 300.0), night, readings=readings)
    passed, sentence = judged(memory, 20.0)
    assert passed is None, sentence
    assert " from 7:49:00 on, beyond the limit of 20 MB/h, yet -28.6 MB in all with a fall " \
        "of 38.0 MB in it: no more than memory that came and went" in sentence, sentence


def test_a_rise_that_barely_rules_out_a_slow_caches_slowing_is_not_failed():
    # A cache with a 3-hour time constant, an hour long: its halves rose 63 then 58 MB/h,
    # and the change of slope's 95% interval only just leaves out the 12% it would slow by.
    held = {"leak_mb_per_hour": 59.8, "interval_mb_per_hour": [57.8, 61.8], "window_s": 2700.0,
            "least_mb": 0.9, "wave_mb": 5.8, "steps": [],
            "step_rate": {"count": 0, "mb_per_hour": 0.0, "interval_mb_per_hour": [0.0, 0.0],
                          "largest_mb": None},
            "halves": [{"from_s": 900.0, "mb_per_hour": 63.2,
                        "interval_mb_per_hour": [31.5, 94.8], "rise_mb": 23.5},
                       {"from_s": 2250.0, "mb_per_hour": 57.7,
                        "interval_mb_per_hour": [30.9, 84.6], "rise_mb": 21.6}],
            "late": [], "change": {"mb_per_hour": -1.7, "interval_mb_per_hour": [-7.0, 3.5]}}
    passed, sentence = judged({"warmup_s": 900.0, "held": held}, 20.0)
    assert passed is None
    assert "does not rule out that it slows as a cache filling towards a ceiling" in sentence
    # Where the change surely stays within a few MB/h of none, the rise is a leak's.
    held["change"] = {"mb_per_hour": -0.5, "interval_mb_per_hour": [-3.0, 2.0]}
    assert judged({"warmup_s": 900.0, "held": held}, 20.0)[0] is False


def segment(from_s: float, slope: float, interval: tuple[float, float], rise: float) -> dict:
    return {"from_s": from_s, "mb_per_hour": slope, "interval_mb_per_hour": list(interval),
            "rise_mb": rise}


# The figures of two hours whose leak of 200 MB/h began in their last 5-10 minutes.
LATE_RESIDENT = {
    "peak_mb": 565.0, "leak_mb_per_hour": 17.5, "interval_mb_per_hour": [3.9, 31.1],
    "step_mb_per_hour": 22.5, "steady_mb_per_hour": -0.2,
    "steady_interval_mb_per_hour": [-13.8, 13.4], "warmup_s": 900.0,
    "warmup_source": "first quarter", "window_s": 2700.0, "wave_mb": 5.94,
    "steps": [{"t": 1580.0, "mb": 15.5}, {"t": 3050.0, "mb": 29.9}, {"t": 3100.0, "mb": -28.4}],
    "halves": [segment(900.0, 0.9, (-26.4, 28.1), 0.3),
               segment(2250.0, -0.9, (-28.0, 26.2), -0.3)],
    "late": [segment(2250.0, -0.9, (-28.0, 26.2), -0.3), segment(2930.0, 7.4, (-56.0, 70.8), 1.4),
             segment(3270.0, 82.7, (-27.5, 192.8), 7.6),
             segment(3440.0, 190.8, (-36.5, 418.1), 8.5)],
    "change": {"mb_per_hour": -1.7, "interval_mb_per_hour": [-7.3, 4.0]},
    "step_rate": {"count": 1, "mb_per_hour": 3.8, "interval_mb_per_hour": [0.1, 21.3],
                  "largest_mb": 29.9}}
LATE_HELD = {
    "leak_mb_per_hour": 1.8, "interval_mb_per_hour": [-4.3, 8.0], "window_s": 2700.0,
    "least_mb": 4.45, "wave_mb": 5.22,
    "steps": [{"t": 3470.0, "mb": 25.0}, {"t": 3510.0, "mb": -21.0}],
    "step_rate": {"count": 1, "mb_per_hour": 10.6, "interval_mb_per_hour": [0.3, 58.9],
                  "largest_mb": 25.0},
    "halves": [segment(900.0, 0.0, (-12.3, 12.3), 0.0),
               segment(2250.0, 5.8, (-17.3, 28.8), 2.2)],
    "late": [segment(2250.0, 5.8, (-17.3, 28.8), 2.2), segment(2930.0, 24.9, (-3.7, 53.5), 4.6),
             segment(3270.0, 42.5, (-161.8, 246.9), 3.9),
             segment(3440.0, 88.4, (-134.9, 253.2), 3.9)],
    "change": {"mb_per_hour": 4.8, "interval_mb_per_hour": [0.6, 9.5]},
    "steady_mb_per_hour": 1.5, "steady_interval_mb_per_hour": [-4.7, 7.6]}


@pytest.mark.parametrize("label, memory, says", [
    pytest.param(
        "the resident set rose 8 MB in its last three minutes, 1.4 of its waves", LATE_RESIDENT,
        "from 54:30 on, beyond the limit of 20 MB/h but not surely",
        marks=pytest.mark.xfail(strict=True, reason="a climb of less than one and a half "
                                "waves is not told from a sawtooth slower than the segment")),
    ("the memory held surely speeds up, its last quarter beyond the limit", {
        "warmup_s": 900.0, "held": LATE_HELD}, "from 48:50 on, beyond the limit of 20 MB/h"),
])
def test_a_rise_of_the_last_minutes_below_the_waves_that_fail_keeps_a_run_from_passing(
        label, memory, says):
    passed, sentence = judged(memory, 20.0)
    assert passed is None, label
    assert says in sentence, (label, sentence)



# The figures of a night whose leak of 200 MB/h began at 95% and hid its first 18 MB in
# memory the allocator kept free; sampled every 30 s, its ramp climbed the level by more
# than a step's least size between samples and reads as six steps, flat between them.
RAMP_IN_STEPS = {
    "peak_mb": 720.0, "leak_mb_per_hour": 0.133, "interval_mb_per_hour": [-1.561, 1.826],
    "step_mb_per_hour": 10.1, "steady_mb_per_hour": 0.082,
    "steady_interval_mb_per_hour": [-1.612, 1.775], "warmup_s": 7200.0,
    "warmup_source": "first quarter", "window_s": 21600.0, "wave_mb": 4.69,
    "growth_after_warmup_mb": 58.9,
    "steps": [{"t": 27840.0, "mb": 8.4}, {"t": 28020.0, "mb": 9.9}, {"t": 28260.0, "mb": 8.3},
              {"t": 28350.0, "mb": 9.0}, {"t": 28440.0, "mb": 9.6}, {"t": 28590.0, "mb": 9.4}],
    "step_rate": {"count": 6, "mb_per_hour": 18.199, "interval_mb_per_hour": [6.679, 39.612],
                  "largest_mb": 9.9},
    "halves": [segment(7200.0, -0.065, (-3.478, 3.349), -0.19),
               segment(18000.0, 0.369, (-3.016, 3.755), 1.11)],
    "late": [segment(18000.0, 0.369, (-3.016, 3.755), 1.11),
             segment(23400.0, 1.592, (-5.178, 8.363), 2.39),
             segment(26100.0, 7.047, (-6.494, 20.588), 5.29),
             segment(27450.0, 13.825, (-23.83, 51.479), 5.18),
             segment(28140.0, -31.992, (-121.447, 57.462), -5.87)],
    "change": {"mb_per_hour": 0.431, "interval_mb_per_hour": [0.048, 0.807]}}


def test_a_late_ramp_that_reads_as_steps_keeps_a_night_from_passing():
    # The steps' rate over the window's second half (+18 MB/h) is within the limit, but
    # they all came in its last 13 minutes.
    passed, sentence = judged(RAMP_IN_STEPS, 20.0)
    assert passed is None, sentence
    assert "from 6:30:00 on, beyond the limit of 20 MB/h" in sentence, sentence
    # One step held at the end of a night is a busy spell's as much as a leak's.
    one = {**RAMP_IN_STEPS, "steps": RAMP_IN_STEPS["steps"][-1:],
           "step_rate": {**RAMP_IN_STEPS["step_rate"], "count": 1, "mb_per_hour": 3.1}}
    assert judged(one, 20.0) == (True, None)


@pytest.mark.parametrize("name", ["cache_hour_rss.txt", "cache_hour_sawtooth_rss.txt"])
def test_a_cache_hour_whose_steps_blur_its_slowing_is_not_failed_on_the_resident_set(name):
    # Two steps taken out a MB or two off leave a bend as large as the cache's slowing:
    # the change of slope between the halves cannot rule the cache out, so no "something
    # is not being released". Beside a sawtooth of a few MB, a step's size is read off by
    # a share of its height, not by the spread of the level's rises alone.
    memory = runs.memory_trend(resident_of(name), HOUR)
    assert len(memory["steps"]) == 2
    passed, sentence = judged(memory, 20.0)
    assert passed is None, sentence
    assert "a cache filling towards a ceiling" in sentence, sentence


@pytest.mark.parametrize("name, every, hours, limit, said", [
    # The allocator gave back what it kept at 57:30 and kept it again as the temporaries
    # came: the last minutes rise steeply, but only back to where they were.
    ("trim_hour_rss.txt", 10.0, 1, 20.0,
     "from 57:20 on, beyond the limit of 20 MB/h, yet +2.0 MB in all with a fall of 9.2 MB "
     "in it: no more than memory that came and went in the window"),
    # One of the allocator's steps, too small beside a sawtooth to be taken for one, late
    # in a day: a rise of no more than that and the sawtooth is no leak.
    ("day_unseen_step_rss.txt", 60.0, 24, 2.0,
     "from 19:30:00 on, beyond the limit of 2 MB/h but not surely"),
])
def test_a_late_rise_of_memory_that_comes_and_goes_is_not_failed(name, every, hours, limit,
                                                                said):
    passed, sentence = judged(runs.memory_trend(resident_of(name, every), hours * HOUR), limit)
    assert passed is None, sentence
    assert said in sentence, sentence


def test_a_late_rise_no_larger_than_a_step_the_resident_set_could_not_see_is_no_verdict():
    # 12 MB in the last six minutes, surely steep: one of the allocator's jumps below the
    # 9 MB it takes for a step, with the window's 2 MB wave, rises as much.
    memory = {"window_s": 2700.0, "leak_mb_per_hour": 1.0, "interval_mb_per_hour": [-3.0, 5.0],
              "wave_mb": 2.0, "least_step_mb": 9.0, "steps": [],
              "late": [{"from_s": 3240.0, "mb_per_hour": 120.0,
                        "interval_mb_per_hour": [60.0, 180.0], "rise_mb": 12.0}]}
    passed, sentence = judged(memory, 20.0)
    assert passed is None, sentence
    assert "yet +12.0 MB in all: no more than one of the allocator's steps too small to be " \
           "told beside the window's wave" in sentence, sentence
    passed, sentence = judged({**memory, "late": [
        {**memory["late"][0], "rise_mb": 25.0}]}, 20.0)
    assert passed is False, sentence


def resident_of(name: str, every: float = 10.0) -> list[dict]:
    """The samples of a file of the resident set alone, in tenths of a MB."""
    rows = [line for line in (Path(__file__).parent / name).read_text()
            .splitlines() if not line.startswith("#")]
    values = [int(v) / 10 for line in rows for v in line.split()]
    return [{"t": every * i, "rss_mb": mb} for i, mb in enumerate(values)]


def hour_of(name: str) -> tuple[list[dict], list[dict]]:
    """The samples and readings of a file of the resident set and the memory held."""
    rows = [line.split() for line in (Path(__file__).parent / name).read_text()
            .splitlines() if not line.startswith("#")]
    samples = [{"t": 10.0 * i, "rss_mb": int(rss) / 10} for i, (rss, _) in enumerate(rows)]
    readings = [{"t": 10.0 * i, "held_mb": int(held) / 10, "heap_mb": None}
                for i, (_, held) in enumerate(rows)]
    return samples, readings


def test_busy_spells_still_in_progress_at_the_end_of_an_hour_are_no_leak():
    # Three spells rose and fell back; two more rose late and overlap at the end. Their
    # rises are memory held, but no larger than the falls before them: no "something is
    # not being released", on the memory held nor on the resident set, whose steps that
    # came and went are no steps that keep coming.
    samples, readings = hour_of("load_hour.txt")
    passed, sentence = judged(runs.memory_trend(samples, HOUR, readings=readings), 20.0)
    assert passed is None, sentence
    assert "2 steps (+61 MB) still held at the end" in sentence, sentence
    assert judged(runs.memory_trend(samples, HOUR), 20.0)[0] is not False


def test_a_staircase_beside_a_temporary_that_rose_and_fell_still_fails():
    # One temporary read as a step up and one down is no busy spell for three steps held.
    samples, readings = hour_of("staircase_hour.txt")
    passed, sentence = judged(runs.memory_trend(samples, HOUR, readings=readings), 20.0)
    assert passed is False, sentence
    assert "something is not being released" in sentence, sentence


def steps_of(*moments: tuple[float, float]) -> list[dict]:
    return [{"t": t, "mb": mb} for t, mb in moments]


def test_steps_that_keep_coming_are_counted_as_the_rule_counts_them():
    # Seven rises in the second half, two of which fell back: five steps keep coming.
    memory = {"window_s": 2700.0, "steady_mb_per_hour": 1.0,
              "steady_interval_mb_per_hour": [-3.0, 5.0],
              "late": [{"from_s": 2250.0, "mb_per_hour": 4.0,
                        "interval_mb_per_hour": [-10.0, 20.0], "rise_mb": 1.0}],
              "steps": steps_of(*((2300.0 + 150 * k, 12.0) for k in range(7)),
                                (2400.0, -12.0), (3000.0, -12.0)),
              "step_rate": {"count": 7, "mb_per_hour": 64.0,
                            "interval_mb_per_hour": [30.0, 110.0], "largest_mb": 12.0}}
    passed, sentence = judged(memory, 20.0)
    assert passed is False, sentence
    assert "steps that keep coming, 5 of up to 12 MB in the window's second half " \
           "(7 rises, 2 falls)" in sentence, sentence


def test_a_rise_whose_steps_all_fell_back_says_so_and_is_no_verdict():
    held = {"leak_mb_per_hour": 40.0, "interval_mb_per_hour": [30.0, 50.0],
            "steady_mb_per_hour": 2.0, "steady_interval_mb_per_hour": [-5.0, 9.0],
            "window_s": 2700.0, "steps": steps_of((1500.0, 30.0), (3000.0, -30.0))}
    passed, sentence = judged({"held": held}, 20.0)
    assert passed is None, sentence
    assert "steps rose and fell back (1 up, 1 down, +0 MB in all)" in sentence, sentence
    assert "still held" not in sentence, sentence


def test_a_cache_hour_beside_a_sawtooth_sampled_slower_than_it_runs_is_not_failed():
    # Read from the eighty group medians of each half, the halves' slopes did not slow
    # as the cache's do, and the hour failed as a leak; fitted to every sample, they do.
    samples, readings = hour_of("cache_hour_held.txt")
    passed, sentence = judged(runs.memory_trend(samples, HOUR, readings=readings), 20.0)
    assert passed is None, sentence
    assert "a cache filling towards a ceiling" in sentence, sentence


@pytest.mark.parametrize("held", [True, False], ids=["memory held", "resident set alone"])
def test_a_cache_hour_beside_a_sawtooth_sampled_about_four_times_a_period_is_not_failed(held):
    # The sawtooth's four-sample pattern drifts in phase, a slow wave of under a MB that the
    # neighbours' correlation does not see: resampled in blocks that short, the change of
    # slope between the halves looked sure enough to rule out the cache's slowing. The
    # resident set has a 14 MB step taken out of it too, and its change of slope read
    # +0.1 MB/h (95%: -3.6 to +3.8) where the cache slows by 4.7.
    samples, readings = hour_of("cache_hour_aliased.txt")
    trend = runs.memory_trend(samples, HOUR, readings=readings if held else None)
    passed, sentence = judged(trend, 20.0)
    assert passed is None, sentence
    assert "a cache filling towards a ceiling" in sentence, sentence


def test_a_leak_of_the_last_minutes_is_not_passed_for_a_temporary_read_as_two_steps():
    # What the step up and the step down did not give back is memory still held: with it,
    # the last segments rise beyond what the window's wave explains.
    samples, readings = hour_of("late_hour_held.txt")
    passed, sentence = judged(runs.memory_trend(samples, HOUR, readings=readings), 20.0)
    assert passed is None, sentence
    assert "the memory the program holds rose" in sentence, sentence
