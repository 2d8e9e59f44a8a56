"""``tovira soak`` of stations that run out of something other than memory: descriptors,
threads, disk space, time per inspection; judged as they run and again afterwards."""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="descriptor counts of a station process")

STATION = r'''
"""A station: one journal record every 20 ms taking ELAPSED ms; with --leak-fds it opens a
descriptor it never closes every 50 ms, with --leak-threads it starts a thread that never
ends every 50 ms."""
import json, os, sys, threading, time

root, product = sys.argv[1], sys.argv[2]
opts = sys.argv[3:]
elapsed = float(opts[opts.index("--elapsed-ms") + 1]) if "--elapsed-ms" in opts else 2.5
logs = os.path.join(root, "products", product, "logs")
os.makedirs(logs, exist_ok=True)
held, forever, frame, last_leak = [], threading.Event(), 0, 0.0
while True:
    frame += 1
    record = {"ts": time.time(), "frame_id": frame, "verdict": "OK", "score": 1.0,
              "elapsed_ms": elapsed}
    with open(os.path.join(logs, "results.jsonl"), "a", encoding="utf-8") as journal:
        journal.write(json.dumps(record) + "\n")
    if time.monotonic() - last_leak >= 0.05:
        last_leak = time.monotonic()
        if "--leak-fds" in opts:
            held.append(os.open(os.devnull, os.O_RDONLY))
        if "--leak-threads" in opts:
            threading.Thread(target=forever.wait, daemon=True).start()
    time.sleep(0.02)
'''

RUN = ["--seconds", "3", "--every", "0.2", "--max-growth-mb", "200", "--max-slowdown", "0.9"]


def soak(tovira, tmp_path: Path, *station_options: str, limits: tuple[str, ...] = ()):
    (tmp_path / "station.py").write_text(STATION, encoding="utf-8")
    command = " ".join([sys.executable, "station.py", "data", "p1", *station_options])
    done = tovira("soak", "--cmd", command, "--data", "data", "--product", "p1", *RUN,
                  *limits, "--json", "r.json", "--run-log", "r.run.jsonl", cwd=tmp_path)
    report = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))
    return done, report


def _check(report: dict, name: str) -> dict:
    return next(c for c in report["run"]["checks"] if c["name"] == name)


@pytest.mark.parametrize("leak, option, words", [
    ("--leak-fds", "--max-fd-growth", "open file descriptors grew by "),
    ("--leak-threads", "--max-thread-growth", "threads grew by "),
])
def test_a_station_leaking_descriptors_or_threads_fails_its_growth_limit(
        tovira, tmp_path, leak, option, words):
    done, report = soak(tovira, tmp_path, leak, limits=(option, "10"))
    assert done.returncode == 1, done.stdout + done.stderr
    sentence = next(line for line in done.stdout.splitlines() if words in line)
    # About 20 a second for the last three quarters of 3 s: well over the limit of 10.
    assert "after the warm-up" in sentence and "(limit 10 " in sentence
    check = _check(report, option[2:])
    assert check["passed"] is False and check["value"] > 25
    unit = "descriptors" if leak == "--leak-fds" else "threads"
    assert check["unit"] == unit and f"limit 10 {unit})" in check["sentence"]


def test_a_healthy_station_passes_every_limit_and_its_readings_are_kept(tovira, tmp_path):
    limits = ("--max-fd-growth", "3", "--max-thread-growth", "1", "--max-cpu-percent", "95",
              "--min-free-disk-mb", "1", "--max-p95-ms", "50")
    done, report = soak(tovira, tmp_path, limits=limits)
    assert done.returncode == 0, done.stdout + done.stderr
    for name in ("max-fd-growth", "max-thread-growth", "max-cpu-percent",
                 "min-free-disk-mb", "max-p95-ms"):
        assert _check(report, name)["passed"] is True, name
    resources = report["run"]["resources"]
    # A reading may catch the journal's handle, opened for each record: one at most.
    assert abs(resources["fds"]["growth"]) <= 1 and resources["threads"]["growth"] == 0
    assert resources["disk"]["written_mb"] > 0        # its journal grew
    assert resources["memory_available_mb"] > 0 and resources["nofile_limit"] > 0
    summary = done.stdout
    assert "\n  descriptors   " in summary and "\n  machine load  " in summary
    assert "\n  exhaustion    " in summary and "MB per 24 h" not in summary

    lines = (tmp_path / "r.run.jsonl").read_text(encoding="utf-8").splitlines()
    logged = [json.loads(line) for line in lines[1:-1]]
    assert all(set(line["resources"]) >= {"fds", "threads", "cpu_percent", "written_mb",
                                          "free_disk_mb", "load_1m"} for line in logged)


def test_an_absolute_p95_limit_fails_a_slow_station(tovira, tmp_path):
    done, report = soak(tovira, tmp_path, "--elapsed-ms", "80",
                        limits=("--max-p95-ms", "50"))
    assert done.returncode == 1, done.stdout + done.stderr
    assert ("  - the late quarter's p95 inspection time was 80.00 ms (limit 50 ms)"
            in done.stdout)
    assert _check(report, "max-p95-ms")["value"] == 80.0


def test_free_disk_space_below_the_limit_fails_and_judge_reads_the_limits_again(
        tovira, tmp_path):
    done, report = soak(tovira, tmp_path, "--leak-fds", limits=("--min-free-disk-mb", "1e12"))
    assert done.returncode == 1
    assert "  - free disk space fell to " in done.stdout and "(limit 1,000,000,000,000 MB)" \
        in done.stdout

    # The run log judged again: the disk limit of the run, a descriptor limit given now.
    judged = tovira("judge", "r.run.jsonl", "--min-free-disk-mb", "1", "--max-fd-growth", "5",
                    "--json", "judged.json", cwd=tmp_path)
    assert judged.returncode == 1, judged.stdout + judged.stderr
    assert "open file descriptors grew by " in judged.stdout
    assert "free disk space fell" not in judged.stdout
    again = json.loads((tmp_path / "judged.json").read_text(encoding="utf-8"))
    assert again["run"]["limits"]["max-fd-growth"] == 5
    assert again["run"]["resources"]["fds"] == report["run"]["resources"]["fds"]
    assert again["run"]["exhaustion"]["descriptors_hours"] > 0

    # And the JSON report judged again, with a limit the leak keeps to.
    passed = tovira("judge", "r.json", "--min-free-disk-mb", "1", "--max-fd-growth", "100000",
                    cwd=tmp_path)
    assert passed.returncode == 0, passed.stdout + passed.stderr
    said = " ".join(passed.stdout.split())  # wrapped at 80 columns
    assert "runs out of " in said and "file descriptors in " in said


def test_compare_shows_when_each_run_runs_out(tovira, tmp_path):
    leaking, healthy = tmp_path / "leaking", tmp_path / "healthy"
    for folder, options in ((leaking, ("--leak-fds",)), (healthy, ())):
        folder.mkdir()
        soak(tovira, folder, *options)
    done = tovira("compare", healthy / "r.json", leaking / "r.json", cwd=tmp_path)
    rows = {line.split("  ")[0]: line for line in done.stdout.splitlines()}
    assert "descriptors run out in" in rows
    base_new = rows["descriptors run out in"].split()[4:]
    assert base_new[0] == "-"                       # the healthy run's are not rising
    assert base_new[2] in ("hours", "days", "minutes")
    # The station opens its journal for each record, so a reading may catch that one
    # handle open: the healthy run's count moves by one at most.
    assert rows["descriptor growth"].split()[2] in ("-1", "+0", "+1")


def test_the_html_report_charts_the_readings_and_tells_when_the_station_runs_out(
        tovira, tmp_path):
    soak(tovira, tmp_path, "--leak-fds", limits=("--max-fd-growth", "10"))
    done = tovira("report", "r.json", "-o", "r.html", "--data", "data", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    page = (tmp_path / "r.html").read_text(encoding="utf-8")
    for caption in ("Descriptors and threads", "CPU and machine load", "Disk"):
        assert f'alt="{caption} over time"' in page
    assert "<th>file descriptors run out in</th>" in page
    assert "<th>file descriptors, after the warm-up</th>" in page
    assert "trend over 24 h" not in page


ODD_RESOURCES = {
    "a list": [1, 2, 3],
    "every member text": {"samples": "many", "fds": "x", "threads": [], "cpu_percent": 7,
                          "disk": "full", "load_1m": None, "nofile_limit": "1024"},
    "readings of the wrong kinds": {"samples": [None, 5, {"t": "late", "fds": 3},
                                                {"t": 1e400, "fds": 10 ** 400}]},
    "400 digits everywhere": {"fds": {"first": 1, "last": 10 ** 400, "growth": 10 ** 400,
                                      "per_hour": 10 ** 400},
                              "disk": {"free_mb": 10 ** 400, "write_mb_per_hour": 1.0},
                              "memory_available_mb": 10 ** 400, "nofile_limit": 10 ** 400},
}


@pytest.mark.parametrize("command", [
    ["report", "r.json", "-o", "r.html"],
    ["compare", "r.json", "r.json"],
    ["judge", "r.json", "--max-fd-growth", "5", "--min-free-disk-mb", "1"],
])
@pytest.mark.parametrize("odd", ODD_RESOURCES.values(), ids=ODD_RESOURCES.keys())
def test_odd_resource_figures_in_a_report_are_shown_as_missing_not_a_traceback(
        tovira, tmp_path, command, odd):
    from report_fixtures import report

    payload = report()
    payload["run"]["resources"] = odd
    payload["run"]["limits"]["max-fd-growth"] = 5
    (tmp_path / "r.json").write_text(json.dumps(payload), encoding="utf-8")
    done = tovira(*command, cwd=tmp_path)
    assert "Traceback" not in done.stderr, done.stderr[-2000:]
    assert done.returncode in (0, 1), done.stdout + done.stderr
    if command[0] == "judge":
        # Asked for and not measurable: a failure that says why, never a pass.
        assert "could not be judged" in done.stdout
