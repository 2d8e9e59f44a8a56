"""One verdict: the harness's conditions decided from the report's figures, whatever words
the harness says them in, and the outcome and exit code that the checks come to."""

from __future__ import annotations

import math

import pytest

from tovira import runs, soak
from tovira.runs import Check, Run, Verdict, judge_run
from report_fixtures import report

HOUR = 3600.0


def sample(t: float, rss_mb: float, **counts) -> soak.Sample:
    fields = {"total": int(t * 10), "ok": int(t * 10), "ng": 0, "error": 0, "dropped": 0,
              "state": "running", "throughput": 600.0, **counts}
    return soak.Sample(t=t, rss_mb=rss_mb, **fields)


def grown(mb: float, n: int = 12, stopped: str | None = None, **last) -> soak.SoakReport:
    """A report of ``n`` samples whose memory grew ``mb`` from the second to the last."""
    samples = [sample(i * 10.0, 100.0 + mb * max(0, i - 1) / (n - 2)) for i in range(n)]
    if last:
        samples[-1] = sample(samples[-1].t, samples[-1].rss_mb, **last)
    return soak.SoakReport("p1", (n - 1) * 10.0, samples, stopped)


def slowed(drop: float, n: int = 12) -> soak.SoakReport:
    samples = [sample(i * 10.0, 100.0, throughput=600.0 if i < n - n // 4 else 600.0 * (1 - drop))
               for i in range(n)]
    return soak.SoakReport("p1", (n - 1) * 10.0, samples, None)


# Each condition of the harness, a report that meets it, and the check that fails for it.
CONDITIONS = [
    ("stopped_early", grown(0.0, stopped="the camera was unplugged"), "completed"),
    ("memory_growth", grown(90.0), "max-growth-mb"),
    ("throughput_drop", slowed(0.5), "max-slowdown"),
    ("dropped", grown(0.0, dropped=3), "dropped"),
    ("error", grown(0.0, error=2), "errors"),
    ("nothing_inspected", grown(0.0, total=0, ok=0), "inspected"),
]


@pytest.mark.parametrize("condition,made,name", CONDITIONS, ids=[c[0] for c in CONDITIONS])
def test_rewording_a_reason_changes_only_its_words(monkeypatch, condition, made, name):
    before = runs.harness_checks(made, 50.0, 0.1)
    monkeypatch.setitem(soak.REASONS, condition, "REWORDED " + soak.REASONS[condition])
    after = runs.harness_checks(made, 50.0, 0.1)
    assert [(c.name, c.passed, c.value, c.limit) for c in after] == \
        [(c.name, c.passed, c.value, c.limit) for c in before]
    (failed,) = [c for c in after if c.failed]
    assert failed.name == name and failed.sentence.startswith("REWORDED ")
    assert runs.failures(after) == soak.judge(made, 50.0, 0.1)
    verdict = Verdict.of(after)
    assert (verdict.outcome, verdict.exit_code()) == ("FAILED", 1)


def test_a_growth_reworded_still_fails_its_own_check_and_no_other(monkeypatch):
    """90 MB against 50 MB, the harness saying "rose" for "grew": the growth check fails,
    and no check beyond the harness's own conditions appears."""
    monkeypatch.setitem(soak.REASONS, "memory_growth",
                        "memory rose {memory_growth_mb:.0f} MB (limit {max_growth_mb:.0f} MB)")
    checks = runs.harness_checks(grown(90.0), 50.0, 0.1)
    assert [c.name for c in checks] == ["completed", "max-growth-mb", "max-slowdown",
                                        "dropped", "errors", "inspected"]
    (growth,) = [c for c in checks if c.name == "max-growth-mb"]
    assert (growth.passed, growth.value, growth.sentence) == (
        False, 90.0, "memory rose 90 MB (limit 50 MB)")
    judged = judge_run(Run(report(12, leak_mb_per_sample=9.0)), {"max-growth-mb": 50.0})
    assert judged.failures[0].startswith("memory rose 90 MB")
    assert judged.verdict.exit_code() == 1
    assert [c["name"] for c in judged.member["checks"]].count("harness") == 0


@pytest.mark.parametrize("made,growth,slowdown", [
    (grown(50.0), 50.0, 0.1),                       # at the limit: no failure
    (slowed(0.25), 50.0, 0.25),
    (grown(float("nan")), 50.0, 0.1),               # NaN exceeds nothing
    (grown(0.0, stopped=""), 50.0, 0.1),            # an empty text is no early stop
    (soak.SoakReport("p1", 0.0, [], None), 50.0, 0.1),
    (soak.SoakReport("p1", 0.0, [], "stopped by the operator"), 50.0, 0.1),
    (grown(0.0, total=0, ok=0, dropped=0), -1.0, -1.0),
    (grown(90.0, stopped="x", dropped=1, error=1, total=0), 50.0, 0.1),
    (grown(1e300), float("inf"), math.inf),
])
def test_the_checks_fail_exactly_where_the_harness_does(made, growth, slowdown):
    checks = runs.harness_checks(made, growth, slowdown)
    assert runs.failures(checks) == soak.judge(made, growth, slowdown)


def test_an_unknown_condition_has_no_reason():
    with pytest.raises(ValueError, match="no such condition"):
        soak.reason("memory grew", grown(0.0), 50.0, 0.1)


def check(name: str, passed: bool | None) -> Check:
    return Check(name, 1.0, 2.0, "MB", passed, None if passed else f"{name} said so")


@pytest.mark.parametrize("checks,interrupted,recorded,outcome,codes", [
    ([check("a", True)], False, None, "PASSED", (0, 0, 0)),
    ([check("a", True), check("b", None)], False, None, "INCONCLUSIVE", (4, 1, 0)),
    ([check("a", False), check("b", None)], False, None, "FAILED", (1, 1, 1)),
    ([check("a", False)], True, None, "INTERRUPTED", (130, 130, 130)),
    ([], False, True, "PASSED", (0, 0, 0)),            # a report from before checks
    ([], False, False, "FAILED", (1, 1, 1)),
    ([], False, None, "UNKNOWN", (1, 1, 1)),
    ([check("a", True)], False, False, "PASSED", (0, 0, 0)),  # the checks, not the flag
])
def test_the_outcome_and_exit_code(checks, interrupted, recorded, outcome, codes):
    verdict = Verdict(tuple(checks), interrupted, recorded)
    assert verdict.outcome == outcome
    assert tuple(verdict.exit_code(choice) for choice in (None, "fail", "pass")) == codes


def test_inconclusive_says_why_only_when_nothing_failed():
    undecided = Check("max-leak-mb-per-hour", 3.0, 2.0, "MB/h", None,
                      "inconclusive: the trend straddles the limit")
    assert Verdict.of([check("a", True), undecided]).undecided_reasons == [
        "the trend straddles the limit"]
    assert Verdict.of([check("a", False), undecided]).undecided_reasons == []
