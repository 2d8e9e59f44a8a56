"""Long runs read back and watched: a run log read as a stream into columns judges as its
samples did as dictionaries, whatever lines it holds; the run so far is judged on a
summary that stays small, with its counts, growth, throughput drop and stall those of
every sample."""

from __future__ import annotations

import json
import math
import random
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

from sanitizers import under_asan
from tovira import soak as harness
from tovira.runs import ReportWithRun, RunError, RunLog, judge_run, read_recorded, read_run_log
from tovira.runs.report import Run
from tovira.runs.sofar import SUMMARY_POINTS, RunSoFar

SETTINGS = {"started_at": "2027-01-01T00:00:00.000+00:00", "planned_seconds": 3600.0,
            "every": 1.0, "limits": {"max-growth-mb": 5.0, "max-slowdown": 0.2,
                                     "max-leak-mb-per-hour": 2.0, "max-stall": 30.0}}


def sample(i: int, rng: random.Random, *, leak: float = 0.0, stall: range = range(0),
           slow_after: int | None = None) -> dict[str, Any]:
    total = 20 * min(i, stall.start) + 20 * max(0, i - stall.stop) if stall else 20 * i
    throughput = 0.0 if i == 0 or i in stall else 1200.0 + rng.gauss(0, 20)
    if slow_after is not None and i > slow_after:
        throughput *= 0.5
    return {"t": float(i), "rss_mb": round(100.0 + leak * i + rng.gauss(0, 0.2), 1),
            "total": total, "ok": total, "ng": 0, "error": 0, "dropped": 0,
            "state": "running", "throughput": throughput}


def readings(i: int) -> dict[str, Any]:
    return {"fds": 40 + i // 500, "threads": 12, "cpu_percent": None if i == 0 else 7.5,
            "written_mb": i / 1000, "free_disk_mb": 5000.0, "load_1m": 0.5,
            "available_mb": 8000.0, "nofile": 1024, "heap_mb": 20.0, "held_mb": 90.0 + i / 1e4}


def write_log(path: Path, rows: list[Any], *, end: bool = True) -> None:
    """A run log with the soak's own first line, then ``rows`` (samples, each with its
    readings under "resources", or raw lines) as the soak writes them."""
    RunLog(path, "p1", SETTINGS).close()
    with open(path, "ab") as out:
        for row in rows:
            out.write(row if isinstance(row, bytes)
                      else (json.dumps(row, ensure_ascii=False) + "\n").encode())
        if end:
            ended = {"seconds": len(rows) - 1.0, "stopped_early": None, "exit_code": 0}
            out.write((json.dumps({"end": ended}) + "\n").encode())


def judged_text(run: Run) -> tuple[Any, ...]:
    judged = judge_run(run)
    report = judged.report
    written = ReportWithRun(report, judged.failures, judged.member).as_dict()
    return (harness.explain(report, judged.failures), judged.failures,
            json.dumps(written["run"], sort_keys=True), written["samples"][1:])


def irregular(rows: list[Any], at: int, kind: str) -> list[Any]:
    rows = list(rows)
    if kind == "count as float":
        rows[at] = {**rows[at], "total": float(rows[at]["total"])}
    elif kind == "text reading":
        rows[at] = {**rows[at], "resources": {**rows[at]["resources"], "fds": "many"}}
    elif kind == "huge count":
        rows[at] = {**rows[at], "dropped": 10 ** 30}
    elif kind == "int time":
        rows[at] = {**rows[at], "t": int(rows[at]["t"])}
    return rows


@pytest.mark.parametrize("kind", [None, "count as float", "text reading", "huge count",
                                  "int time"])
def test_a_run_log_judges_as_its_samples_did_whatever_samples_it_holds(tmp_path, kind):
    rng = random.Random(1)
    rows = [{**sample(i, rng, leak=0.002), "resources": readings(i)} for i in range(3000)]
    if kind is not None:
        rows = irregular(rows, 2500, kind)   # late: the columns read so far are given back
    path = tmp_path / "r.run.jsonl"
    write_log(path, rows)
    recorded = read_run_log(path)
    assert len(recorded.samples) == 3000
    assert [(s["t"], s["total"], s["resources"]["held_mb"]) for s in recorded.samples] == [
        (s["t"], s["total"], s["resources"]["held_mb"]) for s in rows]
    streamed = judged_text(read_recorded(path))
    # The same log with a first sample no column holds: read as dictionaries throughout.
    rows[0] = {**rows[0], "t": 0}
    write_log(tmp_path / "d.run.jsonl", rows)
    assert streamed == judged_text(read_recorded(tmp_path / "d.run.jsonl"))


def test_damaged_odd_and_blank_lines_are_left_out_wherever_they_fall(tmp_path):
    rng = random.Random(2)
    rows: list[Any] = [sample(i, rng) for i in range(6000)]
    # Two samples on one line, a line cut short, a blank line, an array, a text that
    # spells a lone surrogate, bytes that are no UTF-8: one line each, none a sample.
    odd = [json.dumps(sample(10, rng)).encode() + b"," + json.dumps(sample(11, rng)).encode()
           + b"\n", b'{"t": 5000.5, "rss_mb": 1\n', b"\n", b"[1, 2]\n",
           b'{"note": "\\ud800"}\n', b'{"t": 1e999, "rss_mb": "\xff"}\n']
    for at, line in zip((100, 2500, 2501, 4000, 5000, 5999), odd):
        rows.insert(at, line)
    path = tmp_path / "r.run.jsonl"
    write_log(path, rows)
    recorded = read_run_log(path)
    assert [s["t"] for s in recorded.samples] == [float(i) for i in range(6000)]


def test_a_sample_out_of_time_order_is_named_by_its_line_far_into_the_log(tmp_path):
    rng = random.Random(3)
    rows = [sample(i, rng) for i in range(20000)]
    rows[15000] = {**rows[15000], "t": 3.0}
    path = tmp_path / "r.run.jsonl"
    write_log(path, rows)
    with pytest.raises(RunError, match=r"t = 3 s after t = 14999 s, line 15002\)"):
        read_run_log(path)


def test_a_long_run_so_far_is_judged_on_a_bounded_summary_with_every_samples_counts():
    rng = random.Random(4)
    taken = [sample(i, rng, leak=0.001, stall=range(30000, 30100), slow_after=45000)
             for i in range(60000)]
    so_far = RunSoFar("p1", SETTINGS)
    for i, row in enumerate(taken):
        so_far.add(row, readings(i))
    assert len(so_far) == 60000
    # At most twice the summary's points, and the samples of the group being filled.
    assert len(so_far.samples) <= 2 * SUMMARY_POINTS + 200
    judged = so_far.judged()
    every = [{**readings(i), "t": float(i)} for i in range(60000)]
    exact = judge_run(Run({**harness.SoakReport("p1", 59999.0, [harness.Sample(**s) for s in
                                                                  taken]).as_dict(),
                           "run": {**SETTINGS, "resources": {"samples": every}}}))
    assert judged.report.as_dict()["n_samples"] == 60000
    assert judged.report.memory_growth_mb == exact.report.memory_growth_mb
    assert judged.report.throughput_drop == pytest.approx(exact.report.throughput_drop,
                                                          rel=1e-9)
    assert judged.member["stall"] == exact.member["stall"]
    assert exact.member["stall"]["longest_s"] == 100.0
    assert {c.name for c in judged.checks if c.failed} == \
        {c.name for c in exact.checks if c.failed}
    assert len({c.name for c in exact.checks if c.failed}) >= 3
    assert judged.member["memory"]["leak_mb_per_hour"] == pytest.approx(
        exact.member["memory"]["leak_mb_per_hour"], rel=0.05)
    assert judged.run.settings["summary"] == {"samples": 60000,
                                              "points": len(so_far.samples)}
    assert so_far.last == {**taken[-1], "resources": readings(59999)}


def test_a_short_run_so_far_is_judged_on_every_sample_as_it_was():
    rng = random.Random(5)
    taken = [sample(i, rng, leak=0.01, slow_after=300) for i in range(600)]
    so_far = RunSoFar("p1", SETTINGS)
    for row in taken:
        so_far.add(row)
    judged = so_far.judged()
    assert [dict(s) for s in so_far.samples] == taken
    assert "summary" not in judged.run.settings
    report = harness.SoakReport("p1", 599.0, [harness.Sample(**s) for s in taken])
    assert judged.report.throughput_drop == report.throughput_drop
    assert judged.report.memory_growth_mb == report.memory_growth_mb


@pytest.mark.parametrize("throughputs", [
    [0.0] * 20,                                       # nothing inspected
    [0.0] + [1200.0] * 15 + [0.0] * 5,                # stopped inspecting late
    [0.0, math.nan] + [900.0 + i for i in range(18)],  # a NaN among them, and a rise
    [0.0] + [1e308, 1e308] + [1.0] * 17,              # sums beyond any float
])
def test_the_harness_figures_of_columns_are_the_harnesss_own(tmp_path, throughputs):
    rng = random.Random(6)
    rows = [{**sample(i, rng, leak=0.3), "throughput": v} for i, v in enumerate(throughputs)]
    write_log(tmp_path / "r.run.jsonl", rows)
    judged = judge_run(read_recorded(tmp_path / "r.run.jsonl"))
    report = harness.SoakReport("p1", len(rows) - 1.0, [harness.Sample(**s) for s in rows])
    for figure in ("memory_growth_mb", "throughput_drop"):
        mine, theirs = getattr(judged.report, figure), getattr(report, figure)
        assert mine == theirs or (math.isnan(mine) and math.isnan(theirs))
    assert harness.explain(judged.report, []) == harness.explain(report, [])
    assert judged.report.as_dict()["totals"] == report.as_dict()["totals"]


# The command, reporting its own peak: a child's rusage would keep the peak of the
# test process it was forked from.
PEAK = """
import atexit, sys
def peak():
    with open("/proc/self/status") as status:
        kb = next(line.split()[1] for line in status if line.startswith("VmHWM:"))
    sys.stderr.write(f"peak {kb}\\n")
atexit.register(peak)
from tovira.cli import main
sys.exit(main(sys.argv[1:]))
"""


def peak_mb(args: list[str], cwd: Path) -> tuple[int, float, str]:
    done = subprocess.run([sys.executable, "-c", PEAK, *args], cwd=cwd, capture_output=True,
                          text=True)
    peak = float(done.stderr.rsplit("peak ", 1)[1]) / 1024
    return done.returncode, peak, done.stdout + done.stderr


def test_tovira_judge_reads_a_long_run_log_in_little_memory_and_writes_its_report(tmp_path):
    rng = random.Random(7)
    rows = [{**sample(i, rng), "resources": readings(i)} for i in range(150_000)]
    write_log(tmp_path / "r.run.jsonl", rows)
    size_mb = (tmp_path / "r.run.jsonl").stat().st_size / 2 ** 20
    code, peak, out = peak_mb(["judge", "r.run.jsonl"], tmp_path)
    assert code == 0, out
    assert "150000 sample(s)" in out
    # As dictionaries the samples alone took over 1 GB. Under ASan every allocation
    # carries redzones and freed memory waits in quarantine: no bound of this build's.
    assert under_asan() or peak < 150 + 2 * size_mb, (peak, size_mb)
    code, _, out = peak_mb(["judge", "r.run.jsonl", "--json", "r.json"], tmp_path)
    assert code == 0, out
    written = json.loads((tmp_path / "r.json").read_text())
    assert written["n_samples"] == len(written["samples"]) == 150_000
    assert written["samples"][-1] == {k: v for k, v in rows[-1].items() if k != "resources"}
    assert written["run"]["resources"]["samples"][-1]["fds"] == float(rows[-1]["resources"]
                                                                      ["fds"])
