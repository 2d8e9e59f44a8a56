"""A night run that dies still leaves its samples: the run log, ``tovira judge`` of what was
recorded, and a terminal that closes under a run."""

from __future__ import annotations

import json
import os
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from engine_sources import STATION
from sanitizers import under_asan

LIMITS = ["--max-growth-mb", "100", "--max-slowdown", "0.9"]


def start_soak(work: Path, images: Path, *extra: object) -> subprocess.Popen[str]:
    return subprocess.Popen(
        [sys.executable, "-m", "tovira", "soak", "--images", str(images), "--product", "p1",
         "--data", "root", "--every", "0.2", *LIMITS, *map(str, extra)],
        cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)


def logged_samples(path: Path) -> int:
    try:
        return path.read_text(encoding="utf-8").count('"rss_mb"')
    except FileNotFoundError:
        return 0


def wait_for_samples(path: Path, n: int, timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while logged_samples(path) < n:
        assert time.monotonic() < deadline, f"fewer than {n} samples in {path}"
        time.sleep(0.05)


def test_a_soak_killed_outright_leaves_a_run_log_that_judge_and_report_read(
        images, tmp_path, tovira):
    child = start_soak(tmp_path, images, "--seconds", "60", "--json", "night.json",
                       "--leak-kb", "40")
    try:
        wait_for_samples(tmp_path / "night.run.jsonl", 12)
    finally:
        child.kill()
        child.wait()
    assert not (tmp_path / "night.json").exists()

    judged = tovira("judge", "night.run.jsonl", "--json", "judged.json", cwd=tmp_path)
    assert judged.returncode == 1, judged.stderr
    assert "- the run stopped early: the soak stopped unexpectedly after " in judged.stdout
    assert " of 1 min\n" in judged.stdout and "memory trend  +" in judged.stdout
    report = json.loads((tmp_path / "judged.json").read_text(encoding="utf-8"))
    assert report["n_samples"] >= 12 and report["passed"] is False
    assert report["run"]["limits"] == {"max-growth-mb": 100.0, "max-slowdown": 0.9,
                                       "max-stall": 60.0}
    # The journal beside the log gives the latency of what was recorded.
    assert report["run"]["latency"]["early"]["n"] > 0

    page = tovira("report", "night.run.jsonl", "-o", "night.html", cwd=tmp_path)
    assert page.returncode == 0, page.stderr
    html = (tmp_path / "night.html").read_text(encoding="utf-8")
    assert "FAILED" in html and "stopped unexpectedly" in html
    assert "latency, late quarter" in html  # read from the journal the log names


def test_judge_of_the_run_log_of_a_soak_still_running_says_it_is_still_going(
        images, tmp_path, tovira):
    first = start_soak(tmp_path, images, "--seconds", "120", "--json", "first.json")
    try:
        wait_for_samples(tmp_path / "first.run.jsonl", 6)
        judged = tovira("judge", "first.run.jsonl", cwd=tmp_path)
        assert judged.returncode == 0, judged.stdout + judged.stderr
        assert f"This run is still going: process {first.pid} has soaked it for " \
            in judged.stdout
        assert " of 2 min;\nit is judged on what it has recorded so far." in judged.stdout
        assert "stopped" not in judged.stdout
    finally:
        first.kill()
        first.wait()
    # Killed, its log is a run that stopped; the lock another soak of the product holds
    # now is no sign of it.
    second = start_soak(tmp_path, images, "--seconds", "120", "--json", "second.json")
    try:
        wait_for_samples(tmp_path / "second.run.jsonl", 2)
        judged = tovira("judge", "first.run.jsonl", cwd=tmp_path)
        assert judged.returncode == 1, judged.stdout + judged.stderr
        assert "- the run stopped early: the soak stopped unexpectedly after " in judged.stdout
        assert "still going" not in judged.stdout
        assert f"process {second.pid} has soaked it" in tovira(
            "judge", "second.run.jsonl", cwd=tmp_path).stdout
    finally:
        second.kill()
        second.wait()


def test_judge_uses_the_limits_given_else_the_runs_own(images, tmp_path, tovira):
    done = tovira("soak", "--images", images, "--product", "p1", "--data", "root",
                  "--seconds", "2", "--every", "0.2", *LIMITS, "--json", "r.json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert logged_samples(tmp_path / "r.run.jsonl") == json.loads(
        (tmp_path / "r.json").read_text(encoding="utf-8"))["n_samples"]
    for recorded in ("r.json", "r.run.jsonl"):
        own = tovira("judge", recorded, cwd=tmp_path)
        assert own.returncode == 0 and "\nPASSED" in own.stdout, own.stdout + own.stderr
        strict = tovira("judge", recorded, "--max-growth-mb", "0", "--max-slowdown", "0",
                        "--max-leak-mb-per-hour", "0", cwd=tmp_path)
        # A 2 s run's trend cannot decide a limit of 0 MB/h: with no growth and no drop
        # either (samples on their period), the verdict is inconclusive.
        assert strict.returncode in (0, 1, 4) and "memory trend" in strict.stdout


@pytest.mark.parametrize("content", [
    None,                                   # missing
    b"{oops",
    b'{"format": "tovira-run-log", "version": 1, "run": {}}\n',   # a log with no limits
    b"[1, 2]",
])
def test_what_cannot_be_judged_is_one_sentence_and_exit_2(tmp_path, tovira, content):
    if content is not None:
        (tmp_path / "x.json").write_bytes(content)
    done = tovira("judge", "x.json", cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("tovira judge: error: ")


FD_LEAK = """
import os, time
from types import SimpleNamespace

class Station:
    def start(self, product_id):
        self.kept, self.began = [], time.time()
    def status(self):
        self.kept += [os.open(os.devnull, os.O_RDONLY) for _ in range(20)]
        total = int((time.time() - self.began) * 20)
        return SimpleNamespace(total=total, ok=total, throughput_per_min=1200.0,
                               state=SimpleNamespace(value="running"))
    def is_running(self):
        return True
    def stop(self):
        pass
"""


def test_an_engine_that_uses_up_every_descriptor_still_gets_its_report(tmp_path):
    import resource

    if under_asan():
        pytest.skip("the sanitizer runtimes need descriptors of their own to report with")

    (tmp_path / "fd_leak.py").write_text(FD_LEAK, encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-m", "tovira", "soak", "--engine", "fd_leak:Station", "--product",
         "p1", "--data", "root", "--seconds", "30", "--every", "0.2", *LIMITS,
         "--json", "r.json", "--html", "r.html"], cwd=tmp_path, capture_output=True,
        text=True, timeout=120,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256)))
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    assert "the engine failed: OSError: [Errno 24] Too many open files" in done.stdout
    assert (tmp_path / "r.html").stat().st_size > 0
    report = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))
    assert report["n_samples"] == logged_samples(tmp_path / "r.run.jsonl") >= 3


def test_a_run_log_on_a_full_disk_costs_the_log_not_the_run(images, tmp_path, tovira):
    done = tovira("soak", "--images", images, "--product", "p1", "--data", "root",
                  "--seconds", "1", "--every", "0.2", *LIMITS, "--json", "r.json",
                  "--run-log", "/dev/full", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr.count("the run log could not be written: No space left on device") == 1
    assert json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))["n_samples"] >= 5


@pytest.mark.skipif(shutil.which("tmux") is None, reason="needs tmux")
def test_a_closed_terminal_ends_the_run_like_sigterm(tmp_path, tmux, tovira):
    (tmp_path / "station.py").write_text(STATION, encoding="utf-8")
    station = shlex.join([sys.executable, "station.py", "data", "p1"])
    command = shlex.join([sys.executable, "-m", "tovira", "soak", "--cmd", station,
                          "--data", "data", "--product", "p1", "--seconds", "60",
                          "--every", "0.2", *LIMITS, "--json", "r.json"])
    tmux("new-session", "-d", "-x", "100", "-y", "12", "-c", str(tmp_path),
         f"{command}; echo $? > code")
    wait_for_samples(tmp_path / "r.run.jsonl", 5)
    tmux("kill-session")   # the terminal closes: SIGHUP to what runs in it
    deadline = time.monotonic() + 30
    while not (tmp_path / "r.json").exists():
        assert time.monotonic() < deadline, "no report after the terminal closed"
        time.sleep(0.1)
    report = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))
    assert report["stopped_early"] == "stopped by the operator"
    assert report["run"]["exit_code"] == 130
    last = (tmp_path / "r.run.jsonl").read_text(encoding="utf-8").splitlines()[-1]
    assert json.loads(last)["end"]["exit_code"] == 130
    pids = [int(p) for p in (tmp_path / "pids").read_text().split()]
    deadline = time.monotonic() + 15
    while any(_alive(pid) for pid in pids):
        assert time.monotonic() < deadline, "the station outlived the soak"
        time.sleep(0.1)
    # Not judged when it stopped; judged on what it recorded when asked.
    judged = tovira("judge", "r.json", cwd=tmp_path)
    assert judged.returncode == 0, judged.stdout + judged.stderr
    assert "\nPASSED" in judged.stdout and "The operator stopped this run after " in judged.stdout


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().split(") ")[-1][:1] != "Z"
    except OSError:
        return False
