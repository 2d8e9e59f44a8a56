"""Latency judged against the machine: where the machine's load moved between the run's
first and last quarter, the station's CPU time per part (which the load hardly moves)
decides what the p95 alone cannot: more work per part fails whatever the load did, a
busier machine is no slowdown, and a quieter one no improvement."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pytest

from report_fixtures import iso
from tovira.runs.checks import figure_checks
from tovira.runs.columns import SampleColumns
from tovira.runs.latency import cpu_per_part

LIMIT = {"max-latency-growth": 0.3}
FLAT, GREW, UNSURE = (0.02, -0.03, 0.06), (0.52, 0.40, 0.64), (0.25, 0.10, 0.40)


def judged(load: tuple[float, float], p95: tuple[float, float, float],
           work: tuple[float, float, float] | None):
    rise, low, high = p95
    latency = {"early": {"p50": 9.0, "p95": 14.0, "max": 20.0, "n": 1200},
               "late": {"p50": 9.0, "p95": round(14.0 * (1 + rise), 2), "max": 40.0,
                        "n": 1200},
               "p95_rise": {"value": rise, "low": low, "high": high}}
    if work is not None:
        latency["cpu_per_part"] = {"early_ms": 4.1, "late_ms": round(4.1 * (1 + work[0]), 4),
                                   "rise": dict(zip(("value", "low", "high"), work))}
    run = {"latency": latency,
           "resources": {"load_1m": {"early": load[0], "late": load[1], "max": 12.0}}}
    (check,) = figure_checks(run, LIMIT)
    return check


QUIETER, BUSIER, STEADY = (9.0, 1.2), (1.0, 9.0), (2.0, 2.2)
FASTER, SLOWER, UNSURE_P95, WITHIN = ((-0.18, -0.25, -0.10), (0.6, 0.45, 0.8),
                                      (0.35, 0.10, 0.60), (0.05, -0.02, 0.12))


@pytest.mark.parametrize("load, p95, work, passed, says", [
    # The soaks: work +50% hidden by a machine going quiet.
    (QUIETER, FASTER, GREW, False,
     "the station's CPU time per part rose from 4.10 ms to 6.23 ms (+52%, 95%: +40% to "
     "+64%; limit +30%) while the machine's load fell from 9.0 to 1.2 and the p95 "
     "inspection time changed -18% - the work per inspection grew"),
    (QUIETER, UNSURE_P95, GREW, False, "the work per inspection grew"),
    # The hogs on the station's own two cores stopped: the machine's load fell a little.
    ((14.1, 10.8), (-0.03, -0.06, 0.26), GREW, False, "the work per inspection grew"),
    ((2.0, 1.9), WITHIN, GREW, True, None),           # a dip within the load's noise
    ((14.1, 10.8), (-0.03, -0.06, 0.26), UNSURE, True, None),
    # A machine going quiet is no improvement: a pass needs the work to be within the limit.
    (QUIETER, FASTER, FLAT, True, None),
    (QUIETER, FASTER, UNSURE, None, "CPU time per part changed +25% (95%: +10% to +40%), "
                                    "not surely within the limit of +30%"),
    (QUIETER, SLOWER, FLAT, False, "inspections slow down as it runs"),
    # A busy machine is no slowdown, but more work per part is one.
    (BUSIER, SLOWER, FLAT, None, "the busier machine slowed it, not more work per part"),
    (BUSIER, SLOWER, UNSURE, None, "nor surely the station's own slowdown"),
    (BUSIER, SLOWER, GREW, False, "while the machine's load rose from 1.0 to 9.0 and the "
                                  "p95 inspection time changed +60% - the work per "
                                  "inspection grew"),
    (BUSIER, UNSURE_P95, GREW, False, "the work per inspection grew"),
    (BUSIER, WITHIN, GREW, True, None),
    # A load that did not move leaves the p95 to decide, as it did.
    (STEADY, WITHIN, GREW, True, None),
    (STEADY, SLOWER, FLAT, False, "inspections slow down as it runs"),
])
def test_the_work_per_part_decides_where_the_load_moved(load, p95, work, passed, says):
    check = judged(load, p95, work)
    assert check.passed is passed, check.sentence
    assert (check.sentence is None) if says is None else (says in check.sentence)


@pytest.mark.parametrize("load, p95", [(QUIETER, FASTER), (BUSIER, SLOWER), (STEADY, WITHIN),
                                       (STEADY, SLOWER), (QUIETER, UNSURE_P95)])
@pytest.mark.parametrize("figure", [None, {"early_ms": "4.1", "late_ms": 6.2, "rise": None},
                                    {"early_ms": 4.1, "late_ms": 6.2,
                                     "rise": {"value": 0.5, "low": 0.7, "high": 0.4}}])
def test_without_a_usable_work_per_part_the_verdict_is_the_p95s(load, p95, figure):
    unknown = judged(load, p95, None)
    run = {"latency": {"early": {"p95": 14.0}, "late": {"p95": round(14.0 * (1 + p95[0]), 2)},
                       "p95_rise": dict(zip(("value", "low", "high"), p95)),
                       "cpu_per_part": figure},
           "resources": {"load_1m": {"early": load[0], "late": load[1]}}}
    (check,) = figure_checks(run, LIMIT)
    assert (check.passed, check.sentence) == (unknown.passed, unknown.sentence)


def test_a_failure_on_the_work_per_part_is_judged_on_its_rise():
    check = judged(QUIETER, FASTER, GREW)
    assert (check.value, check.limit, check.unit) == (0.52, 0.3, "fraction")


# -- the CPU time per part of a run's samples and readings ----------------------------------

def run_trace(n: int = 81, *, every: float = 1.0, parts: int = 10,
              cpu_at=lambda t: 40.0, seed: int = 3):
    """Samples of a station counting ``parts`` a period and readings of its CPU (% of one
    core since the reading before), 2% noise on the CPU."""
    rng = np.random.default_rng(seed)
    samples, readings = [], []
    for i in range(n):
        t = round(i * every, 1)
        samples.append({"t": t, "rss_mb": 50.0, "total": parts * i, "ok": parts * i, "ng": 0,
                        "error": 0, "dropped": 0, "state": "running", "throughput": 1.0})
        cpu = None if i == 0 else round(cpu_at(t) * rng.normal(1.0, 0.02), 1)
        readings.append({"t": t, "cpu_percent": cpu, "load_1m": 1.0})
    return samples, readings


def grows_by_half(t: float) -> float:
    """40% of a core at a constant rate of parts, 60% from the middle of the run on."""
    return 40.0 if t < 40 else 60.0


def test_the_cpu_time_per_part_rises_with_the_work():
    figures = cpu_per_part(*run_trace(cpu_at=grows_by_half))
    assert figures["early_ms"] == pytest.approx(40.0, rel=0.02)
    assert figures["late_ms"] == pytest.approx(60.0, rel=0.02)
    rise = figures["rise"]
    assert 0.4 < rise["low"] <= rise["value"] <= rise["high"] < 0.6


def test_a_steady_station_reads_flat_and_columns_read_as_dictionaries():
    samples, readings = run_trace()
    figures = cpu_per_part(samples, readings)
    assert figures["rise"]["low"] < 0 < figures["rise"]["high"] < 0.05
    columns = SampleColumns()
    for sample, reading in zip(samples, readings):
        columns.add({**sample, "resources": {k: v for k, v in reading.items() if k != "t"}})
    table = columns.table()
    assert cpu_per_part(table, table.readings()) == figures


def test_periods_it_cannot_read_are_left_out_not_counted_as_idle():
    samples, readings = run_trace(cpu_at=grows_by_half)
    for i in (70, 71, 72):
        readings[i]["cpu_percent"] = None        # the station's tree could not be read
    for sample in samples[75:]:
        sample["total"] -= 700                   # it restarted: its count went down once
    del readings[5]                              # a sample without a reading
    readings[8]["cpu_percent"] = -40.0           # figures edited by hand, or damaged
    readings[9]["cpu_percent"] = 1e308
    readings[10]["cpu_percent"] = True
    samples[12]["total"] = "many"
    figures = cpu_per_part(samples, readings)
    assert figures["late_ms"] == pytest.approx(60.0, rel=0.02)
    assert figures["early_ms"] == pytest.approx(40.0, rel=0.02)


@pytest.mark.parametrize("trace", [
    run_trace(n=12),                                   # 2 periods a quarter
    run_trace(parts=0),                                # nothing counted
    run_trace(cpu_at=lambda t: 0.0 if t < 40 else 5.0),  # no CPU time read early
    (run_trace()[0], []),                              # no readings
    (run_trace()[0][:3], run_trace()[1][:3]),          # too short for quarters
])
def test_too_little_to_measure_the_work_is_no_figure(trace):
    assert cpu_per_part(*trace) is None


# -- a recorded run judged again ------------------------------------------------------------

START = 1_800_000_000.0


def recorded_run(tmp_path: Path, *, late_cpu: float) -> Path:
    """A 160 s run sampled every 2 s of a station counting 20 parts a period, 40% of a core
    early; the machine's load falls from 9 to 1.2 in the middle, and the p95 inspection
    time with it by 20%. ``late_cpu`` is its CPU in the second half."""
    rng = np.random.default_rng(7)
    samples, readings = [], []
    for i in range(81):
        t = 2.0 * i
        samples.append({"t": t, "rss_mb": 60.0, "total": 20 * i, "ok": 20 * i, "ng": 0,
                        "error": 0, "dropped": 0, "state": "running",
                        "throughput": 0.0 if i == 0 else 10.0})
        cpu = None if i == 0 else round((40.0 if t < 80 else late_cpu) * rng.normal(1, .03), 1)
        readings.append({"t": t, "fds": 5, "threads": 2, "cpu_percent": cpu,
                         "written_mb": 0.0, "free_disk_mb": 9000.0,
                         "load_1m": 9.0 if t < 80 else 1.2, "available_mb": 4000.0,
                         "nofile": 1024, "heap_mb": None, "held_mb": None})
    logs = tmp_path / "data" / "products" / "p1" / "logs"
    logs.mkdir(parents=True)
    with open(logs / "results.jsonl", "w", encoding="utf-8") as journal:
        for k in range(1600):
            ts = k * 0.1
            ms = rng.gamma(9.0, 1.0) * (1.0 if ts < 80 else 0.8)
            journal.write(json.dumps({"ts": START + ts, "frame_id": k, "verdict": "OK",
                                      "elapsed_ms": round(float(ms), 3)}) + "\n")
    report = {"product_id": "p1", "seconds": 160.0, "n_samples": 81, "memory_growth_mb": 0.0,
              "throughput_drop": 0.0, "stopped_early": None, "totals": samples[-1],
              "samples": samples, "failures": [], "passed": True,
              "run": {"started_at": iso(START), "every": 2.0,
                      "planned_seconds": 160.0, "limits": {}, "engine": {"kind": "command"},
                      "faults": {}, "memory": {}, "latency": None,
                      "resources": {"samples": readings}}}
    path = tmp_path / "r.json"
    path.write_text(json.dumps(report), encoding="utf-8")
    return path


@pytest.mark.parametrize("late_cpu, code, says", [
    (60.0, 1, "- the work per inspection grew"),   # today: inconclusive, the load fell
    (40.5, 0, None),                               # the same work: the quieter machine passes
])
def test_judge_reads_the_work_per_part_of_a_recorded_run(tmp_path, tovira, late_cpu, code,
                                                         says):
    recorded_run(tmp_path, late_cpu=late_cpu)
    done = tovira("judge", "r.json", "--data", "data", "--max-growth-mb", "50",
                  "--max-slowdown", "0.5", "--max-latency-growth", "0.3",
                  "--json", "judged.json", cwd=tmp_path)
    assert done.returncode == code, done.stdout + done.stderr
    run = json.loads((tmp_path / "judged.json").read_text(encoding="utf-8"))["run"]
    [check] = [c for c in run["checks"] if c["name"] == "max-latency-growth"]
    work = run["latency"]["cpu_per_part"]
    assert work["early_ms"] == pytest.approx(40.0, rel=0.03)
    assert work["late_ms"] == pytest.approx(late_cpu, rel=0.03)
    if says is None:
        assert check["passed"] is True and run["latency"]["p95_rise"]["high"] < 0
    else:
        assert check["passed"] is False and says in check["sentence"]
        assert says in done.stdout
