"""A run's memory trend, its latency early and late, the verdicts on both, and the
report's "run" member, on small tables."""

from __future__ import annotations

import json
import math
import os
import sys
from datetime import datetime
from pathlib import Path

import pytest

from tovira import paths, runs, soak
from tovira.views.summary import summary_lines

T0 = 1_800_000_000.0


def samples(mb_at, n: int = 25, every: float = 2.5) -> list[dict]:
    """Samples as the report holds them, memory given by ``mb_at(index, t)``."""
    return [{"t": round(i * every, 1), "rss_mb": round(mb_at(i, i * every), 1),
             "throughput": 1200.0} for i in range(n)]


def run_of(memory=None, latency=None, **limits) -> dict:
    return {"limits": {runs.option_name(k): v for k, v in limits.items()},
            "memory": memory or {}, "latency": latency}


# -- memory trend -------------------------------------------------------------------

def test_a_steady_leak_the_growth_limit_lets_pass_fails_the_slope_limit():
    # 28 MB a minute for 60 s stays under a 40 MB growth limit measured between
    # two samples, yet it is 1680 MB an hour.
    leak = samples(lambda i, t: 80 + 28 * t / 60, n=25, every=2.5)
    report = soak.SoakReport("p1", 60.0, [soak.Sample(s["t"], s["rss_mb"], 100 * i, 100 * i,
                                                      0, 0, 0, "running", 1200.0)
                                          for i, s in enumerate(leak)])
    assert soak.judge(report, 40.0, 0.25) == []

    memory = runs.memory_trend(leak, 60.0)
    assert memory["leak_mb_per_hour"] == pytest.approx(1680, rel=0.01)
    assert memory["per_24h_mb"] == pytest.approx(24 * 1680, rel=0.01)
    assert memory["peak_mb"] == leak[-1]["rss_mb"]
    fails = runs.figure_failures(run_of(memory, max_leak_mb_per_hour=100.0))
    assert len(fails) == 1
    assert fails[0].startswith("memory rose +1680 MB/h (95%: +")
    assert "(limit 100 MB/h)" in fails[0]


@pytest.mark.parametrize("spike_at", [6, 12, 18, 24])
def test_a_single_spike_moves_the_slope_not_at_all(spike_at):
    flat = samples(lambda i, t: 80 + (300 if i == spike_at else 0))
    memory = runs.memory_trend(flat, 60.0)
    assert memory["leak_mb_per_hour"] == 0.0
    assert memory["peak_mb"] == 380.0
    assert runs.figure_failures(run_of(memory, max_leak_mb_per_hour=1.0)) == []


@pytest.mark.parametrize("label, mb_at, expected", [
    ("warm-up growth left out", lambda i, t: 60 + min(t, 14) * 2, 0.0),
    ("falling memory", lambda i, t: 200 - t, -3600.0),
    ("two spikes far apart", lambda i, t: 80 + (300 if i in (8, 20) else 0), 0.0),
])
def test_slope_after_the_first_quarter(label, mb_at, expected):
    assert runs.memory_trend(samples(mb_at), 60.0)["leak_mb_per_hour"] == pytest.approx(
        expected, abs=1.0), label


@pytest.mark.parametrize("taken, seconds", [
    (0, 60.0),    # no sample at all
    (5, 10.0),    # 4 samples after the first quarter
    (25, 0.0),    # a run that measured no time
    (25, math.nan),
])
def test_too_short_a_run_has_no_slope_and_cannot_pass_a_slope_limit(taken, seconds):
    memory = runs.memory_trend(samples(lambda i, t: 80 + t, n=taken), seconds)
    assert memory["leak_mb_per_hour"] is None and memory["per_24h_mb"] is None
    fails = runs.figure_failures(run_of(memory, max_leak_mb_per_hour=10.0))
    assert fails == ["the memory trend could not be judged: fewer than 5 samples after the "
                     "warm-up"]
    (line,) = summary_lines(run_of(memory))
    assert line.startswith("  memory trend  too short to estimate a slope")


def test_unusable_samples_are_left_out_and_never_make_a_nan():
    good = samples(lambda i, t: 80 + t / 10)
    hostile = good + [{"t": 70.0, "rss_mb": math.nan}, {"t": math.inf, "rss_mb": 1.0},
                      {"t": 71.0, "rss_mb": "9e9"}, {"t": True, "rss_mb": 1e6},
                      {"t": 72.0, "rss_mb": 10 ** 400}, {"t": 73.0}, "not a sample", None]
    memory = runs.memory_trend(hostile, 60.0)
    assert memory == runs.memory_trend(good, 60.0)
    json.dumps(memory, allow_nan=False)


def test_a_long_densely_sampled_run_keeps_the_slope_and_ignores_spikes():
    # 8 hours every 0.5 s, rising 12 MB an hour, with a +200 MB spike every 97 samples.
    dense = samples(lambda i, t: 80 + 12 * t / 3600 + (200 if i % 97 == 0 else 0),
                    n=57_601, every=0.5)
    memory = runs.memory_trend(dense, 28_800.0)
    assert memory["leak_mb_per_hour"] == pytest.approx(12.0, abs=0.2)


# -- latency ------------------------------------------------------------------------

@pytest.mark.parametrize("n, early, late", [
    (3, None, None),
    (4, (0, 1), (2, 3)),
    (8, (0, 2), (5, 7)),    # early span samples 1-2, late span samples 6-7
    (11, (0, 2), (8, 10)),
    (12, (0, 3), (8, 11)),
])
def test_quarters_are_the_throughput_comparisons_spans_as_time(n, early, late):
    timed = [{"t": float(i)} for i in range(n)]
    windows = runs.quarter_windows(T0, timed)
    if early is None:
        assert windows is None
    else:
        assert windows == ((T0 + early[0], T0 + early[1]), (T0 + late[0], T0 + late[1]))


def write_history(root: Path, product: str, lines: list[object]) -> None:
    logs = paths.product_logs_dir(product, root)
    logs.mkdir(parents=True, exist_ok=True)
    with open(logs / "results.jsonl", "a", encoding="utf-8") as out:
        for line in lines:
            out.write((line if isinstance(line, str) else json.dumps(line)) + "\n")


def records(first: float, last: float, step: float, elapsed_ms) -> list[dict]:
    count = int(round((last - first) / step))
    return [{"ts": T0 + first + k * step, "frame_id": k, "verdict": "OK",
             "elapsed_ms": elapsed_ms(k)} for k in range(count)]


EIGHT = [{"t": float(i * 10)} for i in range(8)]  # quarters: 0-20 s and 50-70 s


def test_a_150_times_slower_inspection_fails_the_latency_limit(tmp_path):
    # the same spread of inspection times, 150 times slower from 50 s on
    write_history(tmp_path, "p1", records(
        0, 70, 0.05, lambda k: round((2.0 + k % 7 * 0.1) * (150 if k >= 1000 else 1), 2)))
    latency = runs.run_latency(tmp_path, "p1", T0, EIGHT)
    assert latency["early"]["n"] == latency["late"]["n"] == 400
    assert latency["late"]["p95"] == pytest.approx(150 * latency["early"]["p95"], rel=0.01)
    assert runs.figure_failures(run_of(latency=latency, max_latency_growth=10.0)) == [
        f"p95 inspection time rose from {latency['early']['p95']:.2f} ms to "
        f"{latency['late']['p95']:.2f} ms (+14900%, 95%: +14900% to +14900%; limit +1000%) - "
        "inspections slow down "
        "as it runs"]
    assert runs.figure_failures(run_of(latency=latency, max_latency_growth=150.0)) == []


def test_only_timed_records_inside_the_quarters_count(tmp_path):
    inside = records(0, 20, 1, lambda k: 1.0) + records(50, 70, 1, lambda k: 3.0)
    outside = [
        {"ts": T0 - 0.001, "elapsed_ms": 1e6},        # before the run
        {"ts": T0 + 20.0, "elapsed_ms": 1e6},         # the early window's end is open
        {"ts": T0 + 35, "elapsed_ms": 1e6},           # between the quarters
        {"ts": T0 + 70.0, "elapsed_ms": 1e6},         # at the last sample: the end is open
        {"elapsed_ms": 1e6}, {"ts": None, "elapsed_ms": 1e6}, {"ts": "soon", "elapsed_ms": 1e6},
        {"ts": T0 + 60.5, "elapsed_ms": "slow"}, {"ts": T0 + 60.6},
        {"ts": T0 + 60.7, "elapsed_ms": True},
        '{"ts": %r, "elapsed_ms": NaN}' % (T0 + 60.8),
        '{"ts": %r, "elapsed_ms": Infinity}' % (T0 + 60.9),
        "a damaged line",
    ]
    write_history(tmp_path, "p1", [outside[0]] + inside[:20] + outside[1:3] + inside[20:]
                  + outside[3:])
    write_history(tmp_path, "other", records(0, 70, 0.5, lambda k: 1e6))
    latency = runs.run_latency(tmp_path, "p1", T0, EIGHT)
    assert latency == {"early": {"p50": 1.0, "p95": 1.0, "max": 1.0, "n": 20},
                       "late": {"p50": 3.0, "p95": 3.0, "max": 3.0, "n": 20},
                       "p95_rise": {"value": 2.0, "low": 2.0, "high": 2.0}}


@pytest.mark.parametrize("history, expected", [
    ([], None),
    (records(100, 120, 1, lambda k: 1.0), None),          # only after the run
    (records(50, 70, 1, lambda k: 4.0), "early quarter"),  # nothing early
])
def test_missing_latency_is_none_and_cannot_pass_a_latency_limit(tmp_path, history, expected):
    write_history(tmp_path, "p1", history)
    latency = runs.run_latency(tmp_path, "p1", T0, EIGHT)
    if expected is None:
        assert latency is None
        missing = "the run's first and last quarter"
    else:
        assert latency["early"] == {"p50": None, "p95": None, "max": None, "n": 0}
        assert latency["late"]["n"] == 20
        missing = f"the {expected}"
    assert runs.figure_failures(run_of(latency=latency, max_latency_growth=0.5)) == [
        f"latency could not be judged: no inspection records of {missing} in the journal"]


@pytest.mark.parametrize("early, late, limit, failed", [
    (10.0, 15.0, 0.5, False),   # exactly at the limit
    (10.0, 15.01, 0.5, True),
    (10.0, 5.0, 0.0, False),    # faster late
    (0.0, 0.0, 0.0, False),
    (0.0, 0.01, 10.0, True),    # from nothing to something is any growth
])
def test_latency_growth_limit(early, late, limit, failed):
    latency = {name: {"p50": p95, "p95": p95, "max": p95, "n": 5}
               for name, p95 in (("early", early), ("late", late))}
    fails = runs.figure_failures(run_of(latency=latency, max_latency_growth=limit))
    assert bool(fails) is failed
    if early == 0 and failed:
        assert fails[0].startswith("p95 inspection time rose from 0.00 ms to 0.01 ms (limit")


def test_no_limits_no_extra_failures_whatever_the_figures():
    run = run_of({"leak_mb_per_hour": 1e6}, None, max_growth_mb=1.0, max_slowdown=0.1)
    assert runs.figure_failures(run) == []


# -- the report's "run" member ---------------------------------------------------------------

def test_run_member_holds_no_made_up_number_and_writes_as_utf8():
    undecodable = os.fsdecode(b"parts-\xff\xfe")
    run = runs.run_member(
        started_at=T0 + 0.25, planned_seconds=60.0, every=2.5,
        limits={"max_growth_mb": 40.0, "max_slowdown": 0.25, "max_leak_mb_per_hour": None,
                "max_latency_growth": 0.5},
        engine={"kind": "replay", "images": undecodable, "rate": math.inf},
        faults={"leak_kb": math.nan, "camera_dropout": None},
        memory={"peak_mb": 90.0, "leak_mb_per_hour": None, "per_24h_mb": None},
        latency=None, exit_code=1)
    assert list(run) == ["started_at", "planned_seconds", "every", "limits", "warmup", "engine",
                         "faults",
                         "version", "host", "python", "memory", "latency", "stall",
                         "exit_code"]
    assert datetime.fromisoformat(run["started_at"]).timestamp() == T0 + 0.25
    assert run["started_at"].endswith("+00:00")
    assert run["limits"] == {"max-growth-mb": 40.0, "max-slowdown": 0.25,
                             "max-latency-growth": 0.5}
    assert run["engine"] == {"kind": "replay", "images": "parts-\\xff\\xfe", "rate": None}
    assert run["faults"] == {"leak_kb": None, "camera_dropout": None}
    assert run["python"] == ".".join(map(str, sys.version_info[:3]))
    assert run["stall"] is None  # not measured by this caller
    json.dumps(run, allow_nan=False, ensure_ascii=False).encode("utf-8")


def test_the_report_keeps_write_jsons_text_and_ends_with_run(tmp_path):
    report = soak.SoakReport("Prüfteil-ß", 3.0, [
        soak.Sample(0.0, 50.0, 0, 0, 0, 0, 0, "running", math.nan),
        soak.Sample(1.5, 50.1, 9, 8, 1, 0, 0, "läuft", 1e-300),
        soak.Sample(3.0, 50.2, 18, 17, 1, 0, 0, "running", 360.0)])
    fails = ["memory rose 1.0 MB per hour"]
    soak.write_json(report, fails, tmp_path / "r.json")
    written = (tmp_path / "r.json").read_text(encoding="utf-8")

    soak.write_json(runs.ReportWithRun(report, fails, {"exit_code": 1, "latency": None}),
                    fails, tmp_path / "r.json")
    text = (tmp_path / "r.json").read_text(encoding="utf-8")
    assert text.startswith(written[:-2] + ',\n  "run": {\n    "exit_code": 1,')
    assert text.endswith('"latency": null\n  }\n}')
    assert "NaN" in text and "1e-300" in text and "Prüfteil-ß" in text
