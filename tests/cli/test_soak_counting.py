"""``tovira soak`` counting parts as a person runs it: a station whose clock is set wrong,
one whose rate drops within a short run, an engine whose counts start again.

Every run is a child process on a temporary folder.
"""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX processes and signals")

# Appends its records at RATE a second, RATE_AFTER from AFTER seconds on, dated by a clock
# OFFSET seconds from this machine's (OFFSET_AFTER from AFTER on).
STATION = '''
import json, os, sys, time
root, product, rate, rate_after, after, offset, offset_after = sys.argv[1:8]
rate, rate_after, after = float(rate), float(rate_after), float(after)
offset, offset_after = float(offset), float(offset_after)
logs = os.path.join(root, "products", product, "logs")
os.makedirs(logs, exist_ok=True)
began, written, frame = time.monotonic(), 0.0, 0
with open(os.path.join(logs, "results.jsonl"), "a", encoding="utf-8") as journal:
    while True:
        time.sleep(0.02)
        late = time.monotonic() - began >= after
        written += 0.02 * (rate_after if late else rate)
        while frame < int(written):
            frame += 1
            journal.write(json.dumps({"ts": time.time() + (offset_after if late else offset),
                                      "frame_id": frame, "verdict": "OK",
                                      "elapsed_ms": 2.0}) + "\\n")
        journal.flush()
'''

ENGINE = '''
from types import SimpleNamespace

class Restarting:
    """Inspects 10 parts per status call; its counts start again at its 17th call."""

    def __init__(self):
        self.calls, self.total, self.running = 0, 0, False

    def start(self, product_id):
        self.running = True

    def status(self):
        self.calls += 1
        self.total = 3 if self.calls == 17 else self.total + 10
        return SimpleNamespace(state=SimpleNamespace(value="running"), total=self.total,
                               ok=self.total, ng=0, error=0, dropped=0,
                               throughput_per_min=600.0)

    def is_running(self):
        return self.running

    def stop(self):
        self.running = False
'''


@pytest.fixture
def work(tmp_path: Path) -> Path:
    (tmp_path / "station.py").write_text(STATION, encoding="utf-8")
    (tmp_path / "restarting.py").write_text(ENGINE, encoding="utf-8")
    return tmp_path


def soak(work: Path, *args: object, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tovira", "soak", "--product", "p1",
                           *map(str, args)], cwd=work, capture_output=True, text=True,
                          timeout=timeout)


def station(rate: float, rate_after: float, after: float, offset: float = 0.0,
            offset_after: float | None = None) -> list[str]:
    offset_after = offset if offset_after is None else offset_after
    command = [sys.executable, "station.py", "data", "p1", rate, rate_after, after, offset,
               offset_after]
    return ["--cmd", " ".join(map(str, command)), "--data", "data"]


def drop(work: Path) -> float:
    return json.loads((work / "r.json").read_text(encoding="utf-8"))["throughput_drop"]


@pytest.mark.parametrize("offset, said", [
    (-7200, "the station's clock is 2 h behind this machine's"),
    (7200, "the station's clock is 2 h ahead of this machine's"),
])
def test_a_slowdown_fails_whatever_the_station_clock_says(work, offset, said):
    # A fifth of the rate from the second half on.
    done = soak(work, *station(100, 20, 3, offset), "--seconds", "6", "--every", "0.5",
                "--max-slowdown", "0.5", "--max-growth-mb", "50", "--json", "r.json")
    assert done.returncode == 1, done.stdout + done.stderr
    assert "throughput fell" in done.stdout and drop(work) > 0.7, done.stdout
    assert done.stderr.count(said) == 1, done.stderr
    assert "dated in the future" not in done.stderr


def test_a_clock_stepping_back_mid_run_is_no_slowdown(work):
    done = soak(work, *station(100, 100, 3, 0, -3600), "--seconds", "6", "--every", "0.5",
                "--max-slowdown", "0.3", "--max-growth-mb", "50", "--json", "r.json")
    assert done.returncode == 0, done.stdout + done.stderr
    assert drop(work) < 0.15, done.stdout
    assert done.stderr.count("the station's clock is 1 h behind this machine's") == 1


@pytest.mark.slow
def test_a_rate_drop_in_a_short_run_at_one_second_is_measured_in_full(work):
    # 93% fewer parts from 12 s on, in a 24 s run sampled every second.
    done = soak(work, *station(150, 10.5, 12), "--seconds", "24", "--every", "1",
                "--max-slowdown", "0.9", "--max-growth-mb", "50", "--json", "r.json")
    assert drop(work) == pytest.approx(0.93, abs=0.04), done.stdout
    assert done.returncode == 1 and "throughput fell 9" in done.stdout, done.stdout


def test_an_engine_whose_counts_start_again_fails_and_keeps_what_it_counted(work):
    done = soak(work, "--engine", "restarting:Restarting", "--seconds", "4", "--every", "0.2",
                "--max-growth-mb", "50", "--max-slowdown", "0.9", "--json", "r.json")
    assert done.returncode == 1, done.stdout + done.stderr
    report = json.loads((work / "r.json").read_text(encoding="utf-8"))
    sentence = ("the engine's total fell from 160 to 3 at 0:03 - it restarted or its "
                "counters were reset")
    assert f"  - {sentence}" in done.stdout, done.stdout
    checks = {check["name"]: check for check in report["run"]["checks"]}
    assert checks["counter-reset"]["passed"] is False
    # The parts before the reset are counted: none is lost, and the totals never fall.
    totals = [sample["total"] for sample in report["samples"]]
    assert totals == sorted(totals) and report["totals"]["total"] == 10 * (len(totals) - 1) + 3
    assert "nothing was inspected" not in done.stdout
    # Judged again from the report or the run log, it fails the same way.
    for judged in ("r.json", "r.run.jsonl"):
        again = subprocess.run([sys.executable, "-m", "tovira", "judge", judged], cwd=work,
                               capture_output=True, text=True, timeout=60)
        assert again.returncode == 1 and f"  - {sentence}" in again.stdout, again.stdout
