"""Each limit judged as a check: the harness's sentences, the figures beyond them, and
the checks a report holds read back whatever the file says."""

from __future__ import annotations

import json
from types import SimpleNamespace

import pytest

from tovira import runs, soak
from tovira.runs import Run, judge_run
from report_fixtures import report


def harness_report(*, growth=3.0, drop=0.0, last=None, stopped=None):
    return SimpleNamespace(memory_growth_mb=growth, throughput_drop=drop, stopped_early=stopped,
                           last=last)


def last_sample(**counts):
    return SimpleNamespace(**{"dropped": 0, "error": 0, "total": 10, **counts})


@pytest.mark.parametrize("made,name", [
    (dict(stopped="camera lost"), "completed"),
    (dict(growth=80.0), "max-growth-mb"),
    (dict(drop=0.4), "max-slowdown"),
    (dict(last=last_sample(dropped=12345678901234567890)), "dropped"),
    (dict(last=last_sample(error=3)), "errors"),
    (dict(last=last_sample(total=0)), "inspected"),
])
def test_each_harness_condition_fails_its_own_check_and_the_rest_pass(made, name):
    made.setdefault("last", last_sample())
    checks = runs.harness_checks(harness_report(**made), 50.0, 0.1)
    assert [c.name for c in checks if c.failed] == [name]
    assert runs.failures(checks) == soak.judge(harness_report(**made), 50.0, 0.1)
    assert {c.name for c in checks if c.passed} >= {"max-growth-mb", "max-slowdown"} - {name}


def test_a_run_without_samples_has_no_count_checks_but_its_limits():
    checks = runs.harness_checks(harness_report(growth=float("nan")), 50.0, 0.1)
    assert [c.name for c in checks] == ["completed", "max-growth-mb", "max-slowdown"]
    assert checks[1].as_dict()["value"] is None  # not NaN: the report stays valid JSON


def test_the_real_harness_sentences_are_all_told_apart():
    """The harness's own wording, not a copy of it, is what the checks say."""
    samples = [soak.Sample(t=t, rss_mb=rss, total=0, ok=0, ng=0, error=2, dropped=4,
                           state="running", throughput=rate)
               for t, rss, rate in [(i * 10.0, 100.0 + i * 30, 60.0 if i < 4 else 6.0)
                                    for i in range(8)]]
    made = soak.SoakReport("p1", 60.0, samples, "the camera was unplugged")
    fails = soak.judge(made, 50.0, 0.1)
    checks = runs.harness_checks(made, 50.0, 0.1)
    assert not [c for c in checks if c.name == "harness"]
    assert runs.failures(checks) == list(fails)
    assert len(fails) == 6


def test_judging_again_with_another_limit_turns_the_check_over(tmp_path):
    run = Run(report(12, leak_mb_per_sample=2.0))
    strict = judge_run(run, {"max-growth-mb": 1.0})
    loose = judge_run(run, {"max-growth-mb": 1000.0})
    failed, passed = (next(c for c in j.checks if c.name == "max-growth-mb")
                      for j in (strict, loose))
    assert failed.failed and passed.passed
    assert strict.failures and strict.failures[0] == failed.sentence
    assert strict.member["checks"] == [c.as_dict() for c in strict.checks]
    json.dumps(strict.member, allow_nan=False)


@pytest.mark.parametrize("stored,kept", [
    (None, []),
    ("all passed", []),
    ([{"name": 3}, "x", None], []),
    ([{"name": "max-stall", "value": "7", "limit": float("inf"), "unit": 5, "passed": 1,
       "sentence": 9}],
     [{"name": "max-stall", "value": None, "limit": None, "unit": "", "passed": None,
       "sentence": "9"}]),
])
def test_checks_a_report_holds_are_read_whatever_it_says(stored, kept):
    assert Run({"run": {"checks": stored}}).checks == kept


@pytest.mark.parametrize("taken", [0, 1, 2, 3])
def test_a_run_stopped_before_its_third_sample_has_not_shown_that_memory_does_not_grow(taken):
    samples = [soak.Sample(t=float(i), rss_mb=100.0, total=5 * i, ok=5 * i, ng=0, error=0,
                           dropped=0, state="running", throughput=300.0) for i in range(taken)]
    made = soak.SoakReport("p1", float(taken), samples, "stopped by the operator")
    growth = next(c for c in runs.harness_checks(made, 50.0, 0.1) if c.name == "max-growth-mb")
    if taken == 3:
        assert growth.passed is True
    else:
        assert growth.passed is None and growth.value is None
        assert growth.sentence == (f"memory growth not measured: {taken} sample"
                                   f"{'' if taken == 1 else 's'} taken, 3 needed (it is "
                                   "measured from the second sample)")
