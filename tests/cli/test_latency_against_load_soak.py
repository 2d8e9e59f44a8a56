"""A real soak of a station whose work per part grows by half while the machine, busy with
other processes at first, goes quiet: the quieter machine hides the slowdown from the p95
inspection time, and the station's own CPU time per part fails the latency check."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

pytestmark = [pytest.mark.slow,
              pytest.mark.skipif(not sys.platform.startswith("linux"),
                                 reason="the load average and CPU affinity of Linux")]

SECONDS = 240
# The station's work per part is flat for a quarter, grows over the middle half and is
# half as much again in the last quarter.
STATION = r'''
import json, os, sys, time

root, product, seconds, cores = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
os.sched_setaffinity(0, {int(c) for c in cores.split(",")})
logs = os.path.join(root, "products", product, "logs")
os.makedirs(logs, exist_ok=True)
began, frame = time.monotonic(), 0
while True:
    frame += 1
    share = min(max((time.monotonic() - began - seconds / 4) / (seconds / 2), 0.0), 1.0)
    start = time.perf_counter()
    x = 0
    for i in range(int(120_000 * (1 + 0.5 * share))):
        x += i * i
    elapsed = (time.perf_counter() - start) * 1000
    record = {"ts": time.time(), "frame_id": frame, "verdict": "OK", "elapsed_ms": elapsed}
    with open(os.path.join(logs, "results.jsonl"), "a", encoding="utf-8") as journal:
        journal.write(json.dumps(record) + "\n")
    time.sleep(0.03)
'''
# A hog dies with the test's process (PR_SET_PDEATHSIG), so a test runner that is killed
# leaves no busy loop behind on the machine.
HOG = r'''
import ctypes, os, signal, sys
ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)
if os.getppid() != int(sys.argv[2]):
    sys.exit()
os.sched_setaffinity(0, {int(c) for c in sys.argv[1].split(",")})
while True:
    pass
'''


def _load() -> float:
    return os.getloadavg()[0]


def test_more_work_per_part_fails_though_the_machine_going_quiet_hides_it(tmp_path):
    # The hogs share two cores with the station, so the load rises by twice the cores while
    # the rest of the machine stays free for other work.
    cores = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[-2:])
    (tmp_path / "station.py").write_text(STATION, encoding="utf-8")
    hogs = [subprocess.Popen([sys.executable, "-c", HOG, cores, str(os.getpid())])
            for _ in range(2 * (os.cpu_count() or 1))]
    try:
        quiet = _load()
        deadline = time.monotonic() + 90
        while _load() < quiet + len(hogs) / 2 and time.monotonic() < deadline:
            time.sleep(1)
        station = f"{sys.executable} station.py data p1 {SECONDS} {cores}"
        soak = subprocess.Popen(
            [sys.executable, "-m", "tovira", "soak", "--cmd", station, "--data", "data",
             "--product", "p1", "--seconds", str(SECONDS), "--every", "2",
             "--max-growth-mb", "200", "--max-slowdown", "0.9",
             "--max-latency-growth", "0.3", "--json", "r.json"],
            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(SECONDS / 2)
    finally:
        for hog in hogs:
            hog.kill()
        for hog in hogs:
            hog.wait()
    out, err = soak.communicate(timeout=SECONDS)
    run = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))["run"]
    [check] = [c for c in run["checks"] if c["name"] == "max-latency-growth"]
    load, latency = run["resources"]["load_1m"], run["latency"]
    seen = (f"load {load}, p95 {latency['p95_rise']}, CPU per part "
            f"{latency.get('cpu_per_part')}\n{out}{err}")
    assert soak.returncode == 1 and check["passed"] is False, f"{check}\n{seen}"
    assert 0.3 < latency["cpu_per_part"]["rise"]["low"], seen
    if latency["p95_rise"]["low"] > 0.3:
        # Other work on a shared machine kept the load up: the p95 alone showed the rise.
        assert "inspections slow down as it runs" in check["sentence"], seen
        return
    assert (load["late"] + 1) * 1.1 < load["early"] + 1, seen
    assert "- the work per inspection grew" in check["sentence"], seen
    assert "the station's CPU time per part rose from " in out, seen
