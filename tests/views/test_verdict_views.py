"""Every view of a judged run says what its one verdict says: the page's banner and rows,
JUnit, Markdown and the text summary, composed from the verdict and the figures."""

from __future__ import annotations

import xml.etree.ElementTree as ET

import pytest

from tovira import soak
from tovira.runs import Check, Run, Verdict, judge_run
from tovira.views.html import build_page, summary_rows
from tovira.views.junit import junit_xml
from tovira.views.markdown import markdown
from tovira.views.summary import summary
from tovira.views.verdict import outcome
from report_fixtures import report


def with_checks(checks: list[Check], *, passed: bool) -> Run:
    made = report(12)
    made["passed"] = passed
    made["run"]["checks"] = [check.as_dict() for check in checks]
    return Run(made)


GROWTH_FAILED = Check("max-growth-mb", 20.0, 50.0, "MB", False, "memory grew too much")


@pytest.mark.parametrize("run,said", [
    # A report whose pass flag says otherwise than its checks: the checks decide.
    (with_checks([GROWTH_FAILED], passed=True), "FAILED"),
    (with_checks([Check("max-growth-mb", 90.0, 50.0, "MB", True)], passed=False), "PASSED"),
    (with_checks([Check("max-leak-mb-per-hour", 9.0, 5.0, "MB/h", None, "inconclusive: x")],
                 passed=True), "INCONCLUSIVE"),
])
def test_every_view_says_the_verdict_of_the_checks(run, said):
    assert Verdict.of_run(run).outcome == said
    assert run.verdict == outcome(run) == build_page(run).verdict == said
    assert markdown(run, "").startswith(f"### tovira soak of p1: {said}\n")
    suite = ET.fromstring(junit_xml(run)).find("testsuite")
    assert suite.get("failures") == ("1" if said == "FAILED" else "0")


def state(run: Run, label: str) -> str:
    (row,) = [row for row in summary_rows(run) if row.label.startswith(label)]
    return row.state


def test_the_pages_rows_show_their_checks_not_their_figure_against_the_limit():
    # 20 MB under a limit of 50 that its check failed (judged with another limit).
    assert state(with_checks([GROWTH_FAILED], passed=False), "memory growth") == "bad"
    passed = Check("max-growth-mb", 90.0, 50.0, "MB", True)
    grown = report(12, leak_mb_per_sample=9.0)
    grown["run"]["checks"] = [passed.as_dict()]
    assert state(Run(grown), "memory growth") == "ok"
    # A late p95 beyond early p95 x 1.5 whose rise the interval does not confirm.
    latency = {"early": {"p50": 4.0, "p95": 6.0, "max": 9.0, "n": 600},
               "late": {"p50": 4.2, "p95": 10.0, "max": 12.0, "n": 600},
               "p95_rise": {"value": 0.67, "low": 0.2, "high": 1.0}}
    judged = judge_run(Run(report(12, latency=latency)))
    assert judged.verdict.check("max-latency-growth").passed is None
    assert state(judged.run, "latency, late quarter") == "unsure"
    # A report from before checks were kept is still shown against its limits.
    assert state(Run(report(12, leak_mb_per_sample=9.0)), "memory growth") == "bad"


def harness_report(**last) -> soak.SoakReport:
    samples = [soak.Sample(t=i * 10.0, rss_mb=100.0 + 9.0 * i, total=i * 10, ok=i * 10, ng=0,
                           error=0, dropped=0, state="running", throughput=600.0)
               for i in range(12)]
    if last:
        samples[-1] = soak.Sample(**{**soak.asdict(samples[-1]), **last})
    return soak.SoakReport("p1", 110.0, samples, None)


def harness_verdict(made: soak.SoakReport) -> Verdict:
    from tovira.runs import harness_checks

    return Verdict.of(harness_checks(made, 50.0, 0.1))


def test_the_summary_lays_out_the_harness_figures_and_says_the_verdict():
    made = harness_report(dropped=2, state="lost\x1b[2J")
    verdict = harness_verdict(made)
    text = summary(made, verdict, {"memory": {"growth_after_warmup_mb": 81.2}}, ran=110.0)
    diagnosis = soak.explain(made, verdict.failures).split("\n")
    lines = text.split("\n")
    assert lines[0] == diagnosis[0].replace(" h,", " h (1 min 50 s),")
    assert lines[1:3] == diagnosis[1:3] and lines[4:6] == diagnosis[4:6]
    assert lines[3] == diagnosis[3].replace(
        " since the start", " since the second sample, +81 MB after the warm-up")
    assert lines[6:9] == ["FAILED", "  - memory grew 90 MB (limit 50 MB) - something is not "
                           "being released",
                           "  - 2 frame(s) were dropped - the queue could not keep up"]


def test_the_summary_says_the_harness_reasons_in_its_current_words(monkeypatch):
    monkeypatch.setitem(soak.REASONS, "memory_growth", "memory rose\n{memory_growth_mb:.0f} MB")
    made = harness_report()
    text = summary(made, harness_verdict(made), {})
    assert "\n\nFAILED\n  - memory rose\\n90 MB\n\n" in text  # on its own line, escaped


@pytest.mark.parametrize("verdict,member,says", [
    (Verdict.of([Check("a", 1.0, 2.0, "", True)]), {},
     "PASSED - no growth, no slowdown, nothing dropped."),
    (Verdict.of([Check("a", 1.0, 2.0, "", True)]),
     {"memory": {"growth_after_warmup_mb": 3.4}},
     "PASSED - memory within its limits (+3 MB after the warm-up), no slowdown, nothing "
     "dropped."),
    (Verdict.of([Check("a", 1.0, 2.0, "", True), Check("b", None, 2.0, "", None,
                                                       "inconclusive: too short")]), {},
     "INCONCLUSIVE\n  - too short"),
    (Verdict.of([Check("a", 1.0, 2.0, "", False, "a failed")], interrupted=True), {},
     "INTERRUPTED - stopped by the operator after 1 min 50 s of the 8 h planned; the run is "
     "not judged.\ntovira judge judges what it recorded, from its report or its run log."),
])
def test_the_summary_says_each_outcome(verdict, member, says):
    text = summary(harness_report(), verdict, member, planned=8 * 3600.0)
    assert text.split("\n\n")[1] == says
