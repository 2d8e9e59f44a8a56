"""What a soak shows while it runs, as real subprocesses: an engine call that has not
returned yet (in the metrics, so an alert can fire before the stall limit ends the run, and
on the live page), and the latency of the journal followed as it grows."""

from __future__ import annotations

import re
import socket
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

import pytest

from tovira.stations import calls as calls_module
from tovira.stations.calls import BoundedCalls

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX processes and signals")

ENGINE = '''
import os
import time
from types import SimpleNamespace


class Engine:
    """status() blocks for HOLD seconds at its AFTER-th call, while a file "hold" is there."""

    def __init__(self, hold="8", after="4"):
        self.hold, self.after, self.calls, self.total = float(hold), int(after), 0, 0

    def start(self, product_id):
        pass

    def status(self):
        self.calls += 1
        if self.calls == self.after:
            open("holding", "w").close()
            deadline = time.monotonic() + self.hold
            while os.path.exists("hold") and time.monotonic() < deadline:
                time.sleep(0.05)
            open("released", "w").close()
        self.total += 5
        return SimpleNamespace(total=self.total, ok=self.total, throughput_per_min=300.0,
                               state=SimpleNamespace(value="running"))

    def is_running(self):
        return True

    def stop(self):
        pass
'''


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def scrape(port: int) -> str:
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as answer:
            return answer.read().decode()
    except OSError:
        return ""


def outstanding(text: str) -> tuple[float | None, str | None]:
    seconds = re.search(r"^tovira_soak_engine_call_outstanding_seconds\{[^}]*\} (\S+)$", text,
                        re.MULTILINE)
    call = re.search(r'^tovira_soak_engine_call_outstanding\{[^}]*call="([^"]+)"[^}]*\} 1\.0$',
                     text, re.MULTILINE)
    return (float(seconds.group(1)) if seconds else None, call.group(1) if call else None)


def text_of(path: Path) -> str:
    try:
        return path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return ""


def wait_until(predicate, child: subprocess.Popen[str], timeout: float = 60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        assert child.poll() is None, child.communicate()
        time.sleep(0.1)
    raise AssertionError("not in time")


def test_a_status_that_blocks_is_in_the_metrics_and_on_the_page_while_it_blocks(tmp_path):
    (tmp_path / "slow_engine.py").write_text(ENGINE, encoding="utf-8")
    (tmp_path / "hold").touch()
    port = free_port()
    child = subprocess.Popen(
        [sys.executable, "-m", "tovira", "soak", "--engine", "slow_engine:Engine",
         "--engine-arg", "hold=60", "--product", "p1", "--seconds", "8", "--every", "0.5",
         "--max-stall", "120", "--max-growth-mb", "500", "--max-slowdown", "0.99",
         "--metrics-port", str(port), "--html", "live.html", "--json", "r.json"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Before the call blocks: no call outstanding.
        before = wait_until(lambda: outstanding(scrape(port))[0] is not None and scrape(port),
                            child)
        assert outstanding(before) == (0.0, None)
        wait_until(lambda: (tmp_path / "holding").exists(), child)
        seen = wait_until(lambda: (o := outstanding(scrape(port)))[0] and o[0] >= 2.0 and o,
                          child)
        assert seen[1] == "status"
        page = wait_until(lambda: "has not returned for" in (
            text := text_of(tmp_path / "live.html")) and text, child)
        assert re.search(r"status\(\) has not returned for [\d.]+ s", page)
        assert "RUNNING" in page
        (tmp_path / "hold").unlink()
        wait_until(lambda: (tmp_path / "released").exists(), child)
        wait_until(lambda: outstanding(scrape(port)) == (0.0, None), child)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode in (0, 1) and "Traceback" not in err, out + err


def test_bounded_calls_tell_their_watch_of_a_slow_call_and_of_its_return(monkeypatch):
    monkeypatch.setattr(calls_module, "WATCH_AFTER_S", 0.05)
    told: list[tuple[str | None, float | None]] = []
    calls = BoundedCalls(30.0)
    calls.watch = lambda name, since: told.append((name, since))
    assert calls.call("status", lambda: 1) == 1 and told == []   # quick: nothing said
    release = threading.Event()
    threading.Timer(0.4, release.set).start()
    began = time.time()
    assert calls.call("status", lambda: release.wait(5) and 2) == 2
    assert [name for name, _ in told] == ["status", None]
    assert told[0][1] == pytest.approx(began, abs=0.1)


def test_a_soaks_metrics_show_the_latency_of_its_journal_while_it_runs(images, tmp_path):
    port = free_port()
    child = subprocess.Popen(
        [sys.executable, "-m", "tovira", "soak", "--images", str(images), "--product", "p1",
         "--data", "root", "--seconds", "30", "--every", "0.5", "--max-growth-mb", "500",
         "--max-slowdown", "0.99", "--max-latency-growth", "100", "--metrics-port", str(port),
         "--json", "r.json"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    pattern = re.compile(r'^tovira_soak_latency_p95_milliseconds\{[^}]*quarter="(early|late)"'
                         r'[^}]*\} (\S+)$', re.MULTILINE)
    try:
        text = wait_until(lambda: len(pattern.findall(t := scrape(port))) == 2 and t, child)
        p95 = dict(pattern.findall(text))
        assert all(float(value) > 0 for value in p95.values()), p95
        assert re.search(r"^tovira_soak_latency_max_milliseconds\{", text, re.MULTILINE)
        out, err = child.communicate(timeout=90)
    finally:
        child.kill()
    assert child.returncode == 0, out + err


@pytest.mark.slow
def test_a_soaks_live_page_shows_the_latency_of_its_journal(images, tmp_path):
    # The page is made at the first sample and then once a minute: the second one has it.
    child = subprocess.Popen(
        [sys.executable, "-m", "tovira", "soak", "--images", str(images), "--product", "p1",
         "--data", "root", "--seconds", "90", "--every", "1", "--max-growth-mb", "500",
         "--max-slowdown", "0.99", "--html", "live.html", "--json", "r.json"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    late = re.compile(r'latency, late quarter</th><td class="value">p50 ([\d.]+) / p95 '
                      r'([\d.]+) / max ([\d.]+) ms \((\d+) records\)')
    try:
        page = wait_until(lambda: "RUNNING" in (t := text_of(tmp_path / "live.html"))
                          and late.search(t) and t, child, timeout=85)
        figures = late.search(page)
        assert figures is not None and float(figures.group(2)) > 0 and int(figures.group(4)) > 0
        out, err = child.communicate(timeout=90)
    finally:
        child.kill()
    assert child.returncode == 0, out + err
