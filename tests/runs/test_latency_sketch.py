"""The latency of a run so far from per-period sketches of its journal, followed as it grows,
against the exact figures of the same records."""

from __future__ import annotations

import json
import os
from pathlib import Path

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from tovira import paths
from tovira.runs import latency as latency_module
from tovira.runs.latency import FollowedLatency, run_latency, unusable_records

PRODUCT = "p1"
START = 1_700_000_000.0
# The sketch's buckets are 1/32 of an octave: a bucket's middle is within 1.1% of any time
# in it, and a percentile between two ranks stays within that of the exact one.
RELATIVE = 0.022


def journal(root: Path) -> Path:
    path = paths.product_logs_dir(PRODUCT, root) / "results.jsonl"
    path.parent.mkdir(parents=True, exist_ok=True)
    return path


def append(root: Path, lines: list[object]) -> None:
    with open(journal(root), "a", encoding="utf-8") as f:
        for line in lines:
            f.write((line if isinstance(line, str) else json.dumps(line)) + "\n")


def records(ts: list[float], elapsed: list[float]) -> list[dict]:
    return [{"ts": t, "elapsed_ms": ms, "verdict": "OK"} for t, ms in zip(ts, elapsed)]


def samples(n: int, every: float = 1.0) -> list[dict]:
    return [{"t": float(i * every)} for i in range(n)]


def near(value: float | None, exact: float) -> bool:
    return value is not None and abs(value - exact) <= RELATIVE * abs(exact) + 0.01


@settings(max_examples=60, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.floats(min_value=0.01, max_value=1e6, allow_nan=False), min_size=1,
                max_size=400))
def test_the_sketchs_p50_and_p95_are_numpys_within_its_error(tmp_path_factory, elapsed):
    root = tmp_path_factory.mktemp("root")
    append(root, records([START + i * 0.01 for i in range(len(elapsed))], elapsed))
    followed = FollowedLatency(root, PRODUCT, from_start=True)
    followed.follow()
    got = followed.figures(START, START + 60.0)
    values = np.asarray(elapsed)
    assert got["n"] == values.size and got["max"] == values.max()
    for q in (50, 95):
        assert near(got[f"p{q}"], float(np.percentile(values, q))), (q, got)


def test_windows_merge_the_periods_they_span_and_no_other(tmp_path):
    # One record a second for ten minutes, its time the minute it is in: a window's
    # figures are those of its records alone.
    ts = [START + i for i in range(600)]
    elapsed = [10.0 * (1 + i // 60) for i in range(600)]
    append(tmp_path, records(ts, elapsed))
    followed = FollowedLatency(tmp_path, PRODUCT, from_start=True)  # 1 s periods
    followed.follow()
    for since, until in ((0, 600), (60, 120), (130, 410), (599, 600)):
        chosen = np.asarray(elapsed[since:until])
        got = followed.figures(START + since, START + until)
        assert got["n"] == chosen.size and got["max"] == chosen.max()
        assert near(got["p50"], float(np.percentile(chosen, 50)))
        assert near(got["p95"], float(np.percentile(chosen, 95)))


def test_a_long_run_is_sketched_in_longer_periods_and_its_windows_still_merge(tmp_path):
    # 20,000 s at a record a second: 1 s periods twice merged, into 5,000 of 4 s.
    elapsed = [float(1 + i % 97) for i in range(20_000)]
    append(tmp_path, records([START + i for i in range(20_000)], elapsed))
    followed = FollowedLatency(tmp_path, PRODUCT, from_start=True)
    followed.follow()
    assert followed.period_s == 4.0 and followed.sketches == 5000
    for since, until in ((0, 20_000), (4000, 8000), (12, 9996)):
        chosen = np.asarray(elapsed[since:until])
        got = followed.figures(START + since, START + until)
        assert got["n"] == chosen.size and got["max"] == chosen.max()
        assert near(got["p95"], float(np.percentile(chosen, 95)))


def test_run_so_far_from_sketches_is_the_exact_reading_within_the_sketchs_error(tmp_path):
    rng = np.random.default_rng(5)
    n = 4000
    ts = START + np.arange(n) * 0.1          # 400 s of records, ten a second
    elapsed = np.where(ts - START < 200, rng.gamma(4, 2.0, n), rng.gamma(4, 3.0, n))
    append(tmp_path, records(ts.tolist(), np.round(elapsed, 3).tolist()))
    run = samples(401)
    exact = run_latency(tmp_path, PRODUCT, START, run)
    followed = FollowedLatency(tmp_path, PRODUCT, from_start=True)
    sketched = followed.run_latency(START, run)
    assert exact is not None and sketched is not None
    for quarter in ("early", "late"):
        assert sketched[quarter]["n"] == exact[quarter]["n"]
        assert sketched[quarter]["max"] == exact[quarter]["max"]
        for figure in ("p50", "p95"):
            assert near(sketched[quarter][figure], exact[quarter][figure])
    rise, exact_rise = sketched["p95_rise"], exact["p95_rise"]
    assert rise is not None and exact_rise is not None
    assert rise["value"] == pytest.approx(exact_rise["value"], abs=0.05)
    # A late p95 half as high again: an interval around it, clear of no rise at all.
    assert 0.0 < rise["low"] < rise["value"] < rise["high"]
    assert rise["low"] == pytest.approx(exact_rise["low"], abs=0.15)
    assert rise["high"] == pytest.approx(exact_rise["high"], abs=0.15)


def test_no_interval_without_enough_records_in_a_quarter(tmp_path):
    append(tmp_path, records([START + 1, START + 2, START + 398], [5.0, 6.0, 7.0]))
    got = FollowedLatency(tmp_path, PRODUCT, from_start=True).run_latency(
        START, samples(401))
    assert got is not None and got["p95_rise"] is None and got["early"]["n"] == 2


def test_following_takes_each_appended_record_once_through_damage_and_a_cut(tmp_path):
    run = samples(401)
    append(tmp_path, ["old history: before the run began"])
    append(tmp_path, records([START - 5.0], [99.0]))
    followed = FollowedLatency(tmp_path, PRODUCT)   # from now on
    append(tmp_path, records([START + 10, START + 20], [1.0, 2.0]))
    append(tmp_path, ['{"ts": 1700000030, "elapsed_ms"', "not json", "[1, 2]",
                      {"ts": START + 40}, {"elapsed_ms": 3.0}, {"ts": "soon", "elapsed_ms": 4.0},
                      {"ts": True, "elapsed_ms": 4.0}, {"ts": START + 50, "elapsed_ms": None}])
    followed.follow()
    followed.follow()   # nothing new: nothing counted again
    assert followed.run_latency(START, run)["early"]["n"] == 2
    # Cut (copy and truncate) while followed: the records after the cut are new.
    os.truncate(journal(tmp_path), 0)
    append(tmp_path, records([START + 30, START + 380], [3.0, 50.0]))
    got = followed.run_latency(START, run)
    assert got["early"]["n"] == 3 and got["early"]["max"] == 3.0
    assert got["late"]["n"] == 1 and got["late"]["max"] == 50.0
    # Replaced (rotated away, a new file at its path): the new file from its start.
    os.rename(journal(tmp_path), journal(tmp_path).with_name("results.jsonl.1"))
    append(tmp_path, records([START + 390], [60.0]))
    assert followed.run_latency(START, run)["late"]["n"] == 2


def test_times_all_over_the_calendar_keep_the_runs_own_periods(tmp_path):
    append(tmp_path, records([START + 10.0, START + 390.0], [1.0, 2.0]))
    # Milliseconds for seconds, each in a period of its own, more than the sketch keeps.
    far = [START * 1000 + i * 1000.0 for i in range(21_000)]
    append(tmp_path, records(far, [5.0] * len(far)))
    got = FollowedLatency(tmp_path, PRODUCT, from_start=True).run_latency(
        START, samples(401))
    assert got is not None and got["early"]["n"] == 1 and got["late"]["n"] == 1


@pytest.mark.parametrize("lines", [
    [{"elapsed_ms": 3.0, "verdict": "OK"}] * 3,
    [{"ts": START + 10, "verdict": "OK"}, {"ts": START + 390, "verdict": "OK"}],
    [{"ts": (START + 10) * 1000, "elapsed_ms": 2.0},
     {"ts": (START + 390) * 1000, "elapsed_ms": 2.0}],
    [],
], ids=["no ts", "no elapsed_ms", "ts in milliseconds", "no records"])
def test_unusable_records_are_said_as_the_exact_reader_says_them(tmp_path, lines):
    journal(tmp_path).touch()
    append(tmp_path, lines)
    run = samples(401)
    followed = FollowedLatency(tmp_path, PRODUCT, from_start=True)
    assert followed.run_latency(START, run) is None
    assert followed.unusable(START, run) == unusable_records(tmp_path, PRODUCT, START, run)


def test_the_live_series_has_one_point_per_sketch_period_at_most(tmp_path):
    append(tmp_path, records([START + i * 0.5 for i in range(800)], [float(i % 7 + 1)
                                                                    for i in range(800)]))
    followed = FollowedLatency(tmp_path, PRODUCT, from_start=True)  # 1 s periods
    followed.follow()
    series = followed.series(START, [t / 4 for t in range(1601)])   # a sample each 0.25 s
    assert series is not None and series.n == 800
    assert len(series.t) == 400 and all(b - a >= 1.0 for a, b in zip(series.t, series.t[1:]))
    assert max(series.max) == 7.0


def test_the_live_images_are_a_bounded_read_of_the_newest_records(tmp_path, monkeypatch):
    monkeypatch.setattr(latency_module, "LIVE_IMAGE_RECORDS", 50)
    lines = [{"ts": START + i, "elapsed_ms": 1.0, "verdict": "NG" if i % 10 == 0 else "OK",
              "image": f"{i}.jpg"} for i in range(200)]
    append(tmp_path, lines)
    found = FollowedLatency(tmp_path, PRODUCT).image_records(START, START + 400, 3)
    assert [r["image"] for r in found] == ["190.jpg", "180.jpg", "170.jpg"]
    assert len(FollowedLatency(tmp_path, PRODUCT).image_records(
        START, START + 400, 100)) == 5   # among the newest 50 only


def test_the_live_page_shows_the_sketched_latency_and_reads_no_run_records(tmp_path,
                                                                           monkeypatch):
    from tovira.runs.sofar import RunSoFar
    from tovira.views import html

    ts = [START + i * 0.1 for i in range(4000)]
    append(tmp_path, records(ts, [2.0 if t < START + 200 else 4.0 for t in ts]))
    settings = {"started_at": "2023-11-14T22:13:20.000+00:00", "planned_seconds": 400.0,
                "every": 1.0, "limits": {"max-growth-mb": 500, "max-slowdown": 0.9}}
    so_far = RunSoFar(PRODUCT, settings, tmp_path)
    for i in range(401):
        so_far.add({"t": float(i), "rss_mb": 50.0, "total": i * 10, "ok": i * 10, "ng": 0,
                    "error": 0, "dropped": 0, "throughput": 600.0, "state": "running"})
    so_far.followed = FollowedLatency(tmp_path, PRODUCT, from_start=True)

    def no_whole_read(*args, **kwargs):
        raise AssertionError("the run's records read whole")

    monkeypatch.setattr(html, "read_run", no_whole_read)
    monkeypatch.setattr(latency_module, "run_latency", no_whole_read)
    judged = so_far.judged(journal=True)
    late = judged.member["latency"]["late"]
    assert late["n"] == 1000 and near(late["p95"], 4.0)
    html.write_live_html(judged.run, tmp_path / "live.html", tmp_path, followed=so_far.followed)
    page = (tmp_path / "live.html").read_text(encoding="utf-8")
    assert "RUNNING" in page and "p95 4.0" in page and "(1000 records)" in page
