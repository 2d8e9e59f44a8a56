"""A run while it runs: its samples so far, judged as if it had ended there, read while
another thread adds to it; and a result made again no more often than its cost allows."""

from __future__ import annotations

import threading

import pytest

from tovira.runs.sofar import SUMMARY_POINTS, RunSoFar, Throttle

SETTINGS = {"started_at": "2026-01-31T14:00:00.000+00:00", "planned_seconds": 600.0,
            "every": 1.0, "limits": {"max-growth-mb": 10.0, "max-slowdown": 0.5}}


def sample(t: float, rss_mb: float = 100.0, total: int | None = None) -> dict:
    count = int(t * 20) if total is None else total
    return {"t": t, "rss_mb": rss_mb, "total": count, "ok": count, "ng": 0, "error": 0,
            "dropped": 0, "state": "running", "throughput": 1200.0}


@pytest.mark.parametrize("taken", [0, 1, 2])
def test_a_run_with_almost_no_samples_is_judged_without_error(taken):
    so_far = RunSoFar("p1", SETTINGS)
    for t in range(taken):
        so_far.add(sample(float(t)))
    judged = so_far.judged()
    assert judged.report.seconds == (taken - 1 if taken else 0)
    assert judged.run.verdict in ("PASSED", "FAILED", "INCONCLUSIVE")


def test_the_readings_beside_the_samples_so_far_reach_the_page_of_the_run_so_far():
    so_far = RunSoFar("p1", SETTINGS)
    for t in range(10):
        so_far.add(sample(float(t)), {"fds": 5, "heap_mb": 20.0 + t, "held_mb": 90.0})
    so_far.add(sample(10.0))  # a station gone: no readings
    readings = so_far.judged().run.settings["resources"]["samples"]
    assert [(r["t"], r["heap_mb"], r["held_mb"]) for r in readings] == [
        (float(t), 20.0 + t, 90.0) for t in range(10)]


def test_a_leak_so_far_fails_growth_and_is_named_by_its_check():
    so_far = RunSoFar("p1", {**SETTINGS, "limits": {**SETTINGS["limits"],
                                                      "max-leak-mb-per-hour": 5.0}})
    for t in range(40):
        so_far.add(sample(float(t), rss_mb=100.0 + t))      # 1 MB a second
    judged = so_far.judged()
    failing = {check.name for check in judged.checks if check.failed}
    assert failing == {"max-growth-mb", "max-leak-mb-per-hour"}
    assert judged.member["memory"]["leak_mb_per_hour"] == pytest.approx(3600.0)
    assert judged.run.window.since == pytest.approx(1769868000.0)
    # Nothing in the run so far says it stopped: it has not.
    assert judged.run.stopped_early is None


def test_what_only_more_of_the_run_can_decide_is_undecided_not_failing():
    limits = {**SETTINGS["limits"], "max-leak-mb-per-hour": 5.0, "max-p95-ms": 50.0,
              "max-stall": 30.0}
    so_far = RunSoFar("p1", {**SETTINGS, "limits": limits})
    so_far.add(sample(0.0, total=0))            # the first sample: nothing inspected yet
    first = so_far.judged()
    assert first.failures == [] and first.inconclusive
    undecided = {check.name: check.sentence for check in first.checks if check.passed is None}
    assert undecided["inspected"] == "nothing inspected yet"
    assert undecided["max-leak-mb-per-hour"].startswith("so far the memory trend could not")
    assert "max-p95-ms" in undecided
    assert [c["passed"] for c in first.member["checks"]] == [c.passed for c in first.checks]
    # An engine that still inspects nothing once a stall could be told is failing.
    for t in range(1, 31):
        so_far.add(sample(float(t), total=0))
    later = so_far.judged()
    assert "nothing was inspected at all" in later.failures
    assert any("it has stalled" in sentence for sentence in later.failures)


def test_readers_in_other_threads_see_a_whole_prefix_while_samples_are_added():
    so_far = RunSoFar("p1", SETTINGS)
    done = threading.Event()
    seen_lengths = []
    problems = []

    def read() -> None:
        while not done.is_set():
            try:
                samples = so_far.samples
                assert [s["t"] for s in samples] == [float(i) for i in range(len(samples))]
                seen_lengths.append(len(samples))
                so_far.judged()
            except Exception as exc:  # noqa: BLE001 - reported below
                problems.append(exc)
                return

    reader = threading.Thread(target=read)
    reader.start()
    # As many as are held one by one: beyond them the run so far is a summary of them.
    for t in range(2 * SUMMARY_POINTS):
        so_far.add(sample(float(t)))
    done.set()
    reader.join()
    assert not problems, problems
    assert seen_lengths == sorted(seen_lengths) and len(so_far) == 2 * SUMMARY_POINTS


class Clock:
    def __init__(self) -> None:
        self.now = 0.0


def test_a_costly_result_is_kept_for_its_cost_over_its_share():
    clock = Clock()
    made = []

    def make() -> int:
        clock.now += 2.0            # takes 2 s
        made.append(clock.now)
        return len(made)

    throttle = Throttle(make, at_least=1.0, share=0.1, clock=lambda: clock.now)
    assert throttle() == 1
    for step in (5.0, 10.0, 17.0):     # 2 s at a tenth of the time: kept for 20 s from its start
        clock.now = step
        assert not throttle.due() and throttle() == 1
    clock.now = 20.0
    assert throttle.due() and throttle() == 2


def test_a_cheap_result_is_kept_for_the_least_time():
    clock = Clock()
    calls = []
    throttle = Throttle(lambda: calls.append(clock.now) or len(calls), at_least=1.0,
                        clock=lambda: clock.now)
    for step in (0.0, 0.5, 0.99, 1.0, 1.5, 2.0):
        clock.now = step
        throttle()
    assert calls == [0.0, 1.0, 2.0]
