"""What a station can run out of, on small tables: growth after the warm-up, the late CPU,
the disk, time to exhaustion in words, and run logs with and without the readings."""

from __future__ import annotations

import json

import pytest

from tovira import runs
from tovira.runs.resources import disk_warning, exhaustion_sentence, within
from tovira.runs.runlog import as_run, parse_run_log
from tovira.views.summary import resource_lines


def readings(n: int = 20, every: float = 1.0, **columns) -> list[dict]:
    """Readings whose figure KEY is ``columns[KEY](index)``."""
    return [{"t": i * every, **{key: f(i) for key, f in columns.items()}} for i in range(n)]


def test_growth_is_counted_from_the_first_reading_after_the_warm_up():
    # 20 descriptors opened during the warm-up (connections), then one leaked a second.
    table = readings(fds=lambda i: 30 + i if i >= 5 else 10 + 4 * i)
    figures = runs.resource_figures(table, 19.0)
    assert figures["fds"]["first"] == 35 and figures["fds"]["last"] == 49
    assert figures["fds"]["growth"] == 14
    assert figures["fds"]["per_hour"] == pytest.approx(3600, rel=0.01)


def test_a_figure_that_could_not_be_read_is_null_never_zero():
    table = readings(fds=lambda i: None, threads=lambda i: "many", cpu_percent=lambda i: None,
                     free_disk_mb=lambda i: float("nan"))
    figures = runs.resource_figures(table, 19.0)
    assert figures["fds"] == {"first": None, "last": None, "growth": None, "per_hour": None}
    assert figures["threads"]["growth"] is None
    assert figures["cpu_percent"]["late_mean"] is None
    assert figures["disk"]["free_mb"] is None and figures["disk"]["min_free_mb"] is None
    assert all(r["fds"] is None and r["threads"] is None for r in figures["samples"])


def test_cpu_is_the_mean_of_the_last_quarter_and_load_is_told_early_and_late():
    table = readings(cpu_percent=lambda i: 95.0 if i >= 15 else 10.0,
                     load_1m=lambda i: 4.0 if i >= 15 else 0.5)
    figures = runs.resource_figures(table, 19.0)
    assert figures["cpu_percent"]["late_mean"] == 95.0
    assert figures["load_1m"] == {"early": 0.5, "late": 4.0, "max": 4.0}


def member(*, leak=None, fds=None, nofile=None, written=None, free=None, available=None,
           interval=None, n=20, every=3600.0):
    """A run member of a run of ``n`` hourly readings with the trends given per hour."""
    table = readings(n, every,
                     fds=lambda i: None if fds is None else 100 + fds * i,
                     written_mb=lambda i: None if written is None else written * i,
                     free_disk_mb=lambda i: free, available_mb=lambda i: available,
                     nofile=lambda i: nofile)
    seconds = (n - 1) * every
    memory = {"leak_mb_per_hour": leak}
    if interval is not None:
        memory["interval_mb_per_hour"] = interval
    return {"memory": memory, "resources": runs.resource_figures(table, seconds)}


def test_time_to_exhaustion_of_memory_descriptors_and_disk():
    run = member(leak=10.0, available=2260.0, fds=2, nofile=1024, written=100.0,
                 free=5040.0)
    times = runs.exhaustion(run)
    assert times["memory_hours"] == pytest.approx(226.0)
    assert times["descriptors_hours"] == pytest.approx((1024 - 138) / 2)
    assert times["disk_hours"] == pytest.approx(50.4)
    assert exhaustion_sentence(run) == (
        "at this rate the station runs out of memory in 9.4 days, "
        "of file descriptors in 18.5 days and of disk space in 2.1 days")


@pytest.mark.parametrize("kwargs, sentence", [
    # nothing rising: no time to exhaustion at all
    ({"leak": 0.0, "available": 2000.0, "fds": 0, "nofile": 1024}, None),
    ({"leak": -5.0, "available": 2000.0}, None),
    # the run too short for a slope
    ({"leak": None, "available": 2000.0}, None),
    # a rise its interval does not confirm (a short run) promises no day at all
    ({"leak": 900.0, "interval": [-2200.0, 2600.0], "available": 2000.0}, None),
    ({"leak": 900.0, "interval": [300.0, 1500.0], "available": 1800.0},
     "at this rate the station runs out of memory in 2.0 hours"),
    # the limit that cannot be read: no time, rather than a guess
    ({"fds": 3, "nofile": None}, None),
    # a slow trend: said in words, not as a huge number
    ({"leak": 0.001, "available": 16000.0},
     "at this rate the station does not run out of memory within a year"),
    ({"leak": 0.001, "available": 16000.0, "written": 500.0, "free": 1000.0},
     "at this rate the station runs out of disk space in 2.0 hours, and not of memory "
     "within a year"),
])
def test_time_to_exhaustion_only_where_a_trend_rises(kwargs, sentence):
    assert exhaustion_sentence(member(**kwargs)) == sentence


@pytest.mark.parametrize("hours, text", [
    (0.25, "15 minutes"), (5.24, "5.2 hours"), (47.9, "47.9 hours"), (225.6, "9.4 days"),
    (24 * 365, "365.0 days"), (24 * 366, "not within a year"), (1e300, "not within a year"),
])
def test_a_time_to_exhaustion_in_words(hours, text):
    assert within(hours) == text


@pytest.mark.parametrize("free, rate, limit, warned", [
    (1500.0, 100.0, 1000.0, "in 5.0 hours"),   # crosses the limit within 24 h
    (5000.0, 100.0, 1000.0, None),             # 40 h away
    (900.0, 100.0, 1000.0, None),              # already below: a failure, not a warning
    (1500.0, 0.0, 1000.0, None),               # not writing
    (1500.0, 100.0, None, None),               # no limit asked for
])
def test_free_space_is_warned_of_when_the_runs_writing_crosses_the_limit_within_a_day(
        free, rate, limit, warned):
    run = member(written=rate, free=free)
    run["limits"] = {} if limit is None else {"min-free-disk-mb": limit}
    warning = disk_warning(run)
    if warned is None:
        assert warning is None
    else:
        assert warning.startswith(f"at this run's rate of writing ({rate:,.0f} MB/h), free "
                                  f"disk space falls below {limit:,.0f} MB")
        assert warning.endswith(warned)
        assert any(line.startswith("  warning       at this run's rate")
                   for line in resource_lines(run))


def _log(*samples: dict, end: bool = True) -> bytes:
    head = {"format": "tovira-run-log", "version": 1, "product_id": "p1", "data": None,
            "run": {"started_at": "2026-01-31T14:00:00+00:00", "planned_seconds": 10,
                    "every": 1.0, "limits": {"max-growth-mb": 50, "max-slowdown": 0.5}}}
    lines = [head, *samples] + ([{"end": {"seconds": 9.0, "stopped_early": None,
                                          "exit_code": 0}}] if end else [])
    return b"".join(json.dumps(line).encode() + b"\n" for line in lines)


def _sample(i: int, **resources) -> dict:
    fields = {"t": float(i), "rss_mb": 50.0, "total": i, "ok": i, "ng": 0, "error": 0,
              "dropped": 0, "state": "running", "throughput": 60.0}
    return {**fields, "resources": resources} if resources else fields


def test_a_run_log_written_before_the_readings_is_read_and_judged_without_them(tmp_path):
    run = as_run(parse_run_log(_log(*(_sample(i) for i in range(10))), tmp_path / "old.jsonl"))
    assert "resources" not in run.settings
    judged = runs.judge_run(run, {"max-fd-growth": 5.0})
    assert "resources" not in judged.member
    assert resource_lines(judged.member) == []


def test_a_run_log_keeps_the_readings_of_a_station_alive_and_leaves_out_the_gone(tmp_path):
    lines = [_sample(i, fds=10 + 3 * i, threads=4) for i in range(9)]
    gone = {**_sample(9, fds=None, threads=None), "station_gone": True}
    run = as_run(parse_run_log(_log(*lines, gone, end=False), tmp_path / "died.jsonl"))
    resources = run.settings["resources"]
    assert [r["t"] for r in resources["samples"]] == [float(i) for i in range(9)]
    assert resources["fds"]["last"] == 34 and resources["threads"]["growth"] == 0
    judged = runs.judge_run(run)
    assert judged.member["resources"]["fds"]["growth"] == 34 - 16   # from t = 2 s on
    assert judged.member["exhaustion"]["descriptors_hours"] is None   # no limit recorded


@pytest.mark.parametrize("fds, passed, says", [
    ({"growth": 9, "first": 10, "last": 19}, False, "from 10 to 19 (limit 5 descriptors)"),
    ({"growth": 9, "first": None, "last": "x"}, False, "after the warm-up (limit 5 descriptors)"),
    ({"growth": 5, "first": 10, "last": 15}, True, None),
    ({"growth": None}, False, "could not be judged: fewer than 2 readings"),
    ("not read", False, "could not be judged: this run did not record them"),
])
def test_a_resource_limit_is_judged_whatever_the_report_holds(fds, passed, says):
    from tovira.runs import figure_checks

    [check] = figure_checks({"resources": {"fds": fds}}, {"max-fd-growth": 5})
    assert check.passed is passed
    assert (check.sentence is None) if says is None else (says in check.sentence)


@pytest.mark.parametrize("option, key, says", [
    # another user's station: the system gives its threads but never its descriptors
    ("max-fd-growth", "fds", "open file descriptors could not be judged: the system gave "
                             "no reading of them"),
    ("max-thread-growth", "threads", "threads could not be judged: the system gave no "
                                     "reading of them"),
])
@pytest.mark.parametrize("read_once", [False, True])
def test_a_count_never_read_is_told_from_one_read_too_rarely(option, key, says, read_once):
    table = readings(20, fds=lambda i: None, threads=lambda i: None)
    if read_once:
        table[10][key] = 12   # read once after the warm-up: too few, but readable
    run = {"resources": runs.resource_figures(table, 19.0)}
    [check] = runs.figure_checks(run, {option: 5})
    assert check.passed is False
    if read_once:
        assert check.sentence.endswith("fewer than 2 readings of them after the warm-up")
    else:
        assert check.sentence.startswith(says)


def test_counts_grow_from_the_end_of_the_warm_up_the_memory_trend_found():
    rows = readings(40, fds=lambda i: 10 + i)  # one more descriptor a second
    default = runs.resource_figures(rows, 39.0)["fds"]
    later = runs.resource_figures(rows, 39.0, warmup=30.0)["fds"]
    assert (default["first"], default["growth"]) == (20, 29)  # from the first quarter
    assert (later["first"], later["growth"]) == (40, 9)
