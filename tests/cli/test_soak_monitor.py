"""The page and the metrics of a running soak come from a monitor process of its own: it
says when the soak was killed instead of RUNNING for ever, and it never outlives the soak
for long."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request
from contextlib import closing
from pathlib import Path

import psutil
import pytest

LIMITS = ("--max-growth-mb", "500", "--max-slowdown", "0.9")


def free_port() -> int:
    import socket

    with closing(socket.socket(socket.AF_INET, socket.SOCK_STREAM)) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_soak(images: Path, work: Path, *args: object) -> subprocess.Popen[str]:
    env = {**os.environ, "TMPDIR": str(work / "tmp")}
    (work / "tmp").mkdir(exist_ok=True)
    return subprocess.Popen(
        [sys.executable, "-m", "tovira", "soak", "--images", str(images), "--product", "p1",
         "--data", "root", *LIMITS, *map(str, args)],
        cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def wait_until(what, timeout: float = 60.0, step: float = 0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = what()
        if value:
            return value
        time.sleep(step)
    return what()


def monitor_of(soak: subprocess.Popen[str]) -> psutil.Process:
    def find() -> psutil.Process | None:
        for child in psutil.Process(soak.pid).children():
            try:
                if "tovira.monitor" in child.cmdline():
                    return child
            except psutil.NoSuchProcess:
                pass
        return None

    found = wait_until(find)
    assert found is not None, "the soak started no monitor"
    return found


def page_text(page: Path) -> str:
    try:
        return page.read_text(encoding="utf-8")
    except FileNotFoundError:
        return ""


def scrape(url: str) -> str:
    with urllib.request.urlopen(url, timeout=10) as answer:
        return answer.read().decode()


def metric(text: str, name: str) -> float | None:
    found = re.search(rf"^tovira_soak_{name}\{{[^}}]*\}} (\S+)$", text, re.M)
    return None if found is None else float(found.group(1))


def gone(process: psutil.Process) -> bool:
    try:
        return process.status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


@pytest.mark.slow
def test_a_killed_soak_is_said_on_the_page_and_in_the_metrics(images, tmp_path):
    port, page = free_port(), tmp_path / "live.html"
    url = f"http://127.0.0.1:{port}/metrics"
    soak = start_soak(images, tmp_path, "--seconds", "600", "--every", "0.5", "--html", page,
                      "--metrics-port", port)
    try:
        monitor = monitor_of(soak)
        assert wait_until(lambda: "RUNNING" in page_text(page)), soak.stderr
        assert wait_until(lambda: (metric(scrape(url), "samples_total") or 0) >= 2)
        assert metric(scrape(url), "stopped_unexpectedly") == 0
    finally:
        soak.kill()
        soak.communicate(timeout=60)

    # The page of a run that died, not RUNNING: it says when, and no longer reloads itself.
    assert wait_until(lambda: "stopped unexpectedly at" in page_text(page))
    final = page_text(page)
    assert 'http-equiv="refresh"' not in final
    said = re.search(r"stopped unexpectedly at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC, after "
                     r"[^<]+ of 10 min", final)
    assert said, re.findall(r"stopped[^<]*", final)
    # What a Prometheus alert reads: the soak stopped, and when.
    text = scrape(url)
    assert metric(text, "stopped_unexpectedly") == 1
    assert abs(metric(text, "stopped_unexpectedly_time_seconds") - time.time()) < 600
    # Served a while for the scrape to see it, then gone.
    assert wait_until(lambda: gone(monitor), timeout=120), "the monitor outlived the soak"


def test_a_killed_soak_with_a_page_only_leaves_the_page_and_no_monitor(images, tmp_path):
    page = tmp_path / "live.html"
    soak = start_soak(images, tmp_path, "--seconds", "600", "--every", "0.5", "--html", page)
    try:
        monitor = monitor_of(soak)
        assert wait_until(lambda: "RUNNING" in page_text(page))
    finally:
        soak.send_signal(signal.SIGKILL)
        soak.communicate(timeout=60)
    assert wait_until(lambda: gone(monitor), timeout=30), "the monitor outlived the soak"
    assert "stopped unexpectedly at" in page_text(page)
    assert "RUNNING" not in page_text(page)


@pytest.mark.parametrize("how", ["ends", "interrupted"])
def test_the_monitor_ends_with_the_soak_and_leaves_nothing_behind(images, tmp_path, how):
    port, page = free_port(), tmp_path / "live.html"
    seconds = "3" if how == "ends" else "600"
    soak = start_soak(images, tmp_path, "--seconds", seconds, "--every", "0.5", "--html", page,
                      "--metrics-port", port, "--json", tmp_path / "report.json")
    monitor = monitor_of(soak)
    if how == "interrupted":
        assert wait_until(lambda: "RUNNING" in page_text(page))
        soak.send_signal(signal.SIGINT)
    out, err = soak.communicate(timeout=120)
    assert soak.returncode == (0 if how == "ends" else 130), out + err
    assert gone(monitor) or wait_until(lambda: gone(monitor), timeout=10)
    final = page_text(page)
    assert "RUNNING" not in final and "stopped unexpectedly" not in final
    assert ("INTERRUPTED" in final) == (how == "interrupted")
    assert (tmp_path / "report.json").is_file()
    # The run log the monitor followed was the soak's own, private, and is removed.
    assert os.listdir(tmp_path / "tmp") == []
    assert f"metrics: http://127.0.0.1:{port}/metrics" in err


PROBE_STATION = '''\
import json, sys, threading, time
from types import SimpleNamespace

WATCHED = ("matplotlib", "prometheus_client", "jinja2", "tovira.views.html")

class Station:
    def start(self, product_id):
        self.began, self.running, self.seen = time.time(), True, set()
    def status(self):
        # What the soak's process holds while it measures this engine.
        self.seen |= {m for m in WATCHED if m in sys.modules}
        self.seen |= {"thread " + t.name for t in threading.enumerate()}
        total = int((time.time() - self.began) * 20)
        return SimpleNamespace(total=total, ok=total, throughput_per_min=1200.0,
                               state=SimpleNamespace(value="running"))
    def is_running(self):
        return self.running
    def stop(self):
        self.running = False
        with open("seen.json", "w") as out:
            json.dump(sorted(self.seen), out)
'''


def test_an_engine_in_the_soaks_process_shares_it_with_no_page_or_metrics_work(tmp_path):
    (tmp_path / "probe_station.py").write_text(PROBE_STATION)
    port, page = free_port(), tmp_path / "live.html"
    done = subprocess.run(
        [sys.executable, "-m", "tovira", "soak", "--engine", "probe_station:Station",
         "--product", "p1", "--data", "root", *LIMITS, "--seconds", "3", "--every", "0.5",
         "--html", str(page), "--metrics-port", str(port)],
        cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    seen = json.loads((tmp_path / "seen.json").read_text())
    # The soak's own threads: its main one, and the one the engine's calls are made on
    # (watched for a call that never returns).
    assert seen == ["thread MainThread", "thread engine calls"], seen
    # The final page, drawn once the run was measured, is there.
    assert "PASSED" in page.read_text() and "RUNNING" not in page.read_text()
