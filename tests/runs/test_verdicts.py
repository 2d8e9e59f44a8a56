"""Verdicts that know how sure they are: steps told apart from a trend, the trend's interval,
the three answers of the leak limit, the warm-up, and latency judged against its noise."""

from __future__ import annotations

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


@pytest.mark.parametrize("limit, passed, says", [
    (20.0, None, "the steps of the window's second half add +115 MB/h, beyond the limit of "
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
    assert rows["  95% interval"][1] == "-" and rows["  95% interval"][2].endswith(" MB/h")
    assert rows["  steady trend"][1] == "-" and rows["  steady trend"][2].endswith(" MB/h")
    assert not any(row[0].startswith("  ") for row in runs.compare(old, old).rows)
