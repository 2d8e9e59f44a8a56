"""What one sample of a station process costs the soak, and whether samples keep their period.

Usage: python bench/bench_sample_cost.py [--extra N] [--samples K] [--drift S]

Starts a station of 20 processes and 500 threads (a program, 19 children,
25 threads in each) as a child of this process, and N other processes on the
machine (default 1,200, idle). Then:

- one sample's readings of the station (its tree's resident memory, then its
  CPU, descriptors and threads, as a ``--cmd`` run takes them), K times:
  CPU per sample and its share of a core at ``--every 1``, side by side with
  the baseline: the tree found by psutil's search by parent id (which reads
  every process on the machine), walked again for each reading;
- an engine's call made on the thread of the engine's calls and waited for
  with its stall limit, against the same call made directly;
- with ``--drift S`` (default 60; 0 leaves it out): the harness's own run of S
  seconds at ``--every 1`` with those readings in each turn, with its plain
  pause after each sample (the baseline) and with the pause that counts the
  turn: the gaps between samples and how late the last one is against its
  period.

Figures depend on the machine; Linux only (the station's child lists).
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace
from typing import Any, Callable

import psutil

from tovira import soak as harness
from tovira.runs.period import period_kept
from tovira.stations.calls import BoundedCalls
from tovira.stations import process as station_process
from tovira.stations.process import ProcessMemory
from tovira.stations.resources import ResourceSampler

STATION = r"""
import subprocess, sys, threading, time
CHILD = "import threading, time\n" \
        "[threading.Thread(target=time.sleep, args=(3600,), daemon=True).start() for _ in range(24)]\n" \
        "time.sleep(3600)"
kids = [subprocess.Popen([sys.executable, "-c", CHILD]) for _ in range(19)]
for _ in range(24):
    threading.Thread(target=time.sleep, args=(3600,), daemon=True).start()
print("up", flush=True)
time.sleep(3600)
"""


def start_station() -> subprocess.Popen[str]:
    station = subprocess.Popen([sys.executable, "-c", STATION], stdout=subprocess.PIPE,
                               text=True)
    assert station.stdout is not None and station.stdout.readline() == "up\n"
    root = psutil.Process(station.pid)
    deadline = time.monotonic() + 60
    while sum(p.num_threads() for p in [root, *root.children(recursive=True)]) < 500:
        assert time.monotonic() < deadline, "the station did not come up"
        time.sleep(0.1)
    return station


CROWD = r"""
import subprocess, sys
crowd = [subprocess.Popen(["sleep", "3600"]) for _ in range(int(sys.argv[1]))]
print("up", flush=True)
sys.stdin.read()
for process in crowd:
    process.kill()
for process in crowd:
    process.wait()
"""


def start_extra(count: int) -> subprocess.Popen[str]:
    """``count`` idle processes elsewhere on the machine: children of a process of their
    own, not of this one."""
    crowd = subprocess.Popen([sys.executable, "-c", CROWD, str(count)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    assert crowd.stdout is not None and crowd.stdout.readline() == "up\n"
    return crowd


class Readings:
    """A sample's readings of the station as a --cmd run takes them."""

    def __init__(self, pid: int, logs: Path, baseline: bool) -> None:
        self.memory = ProcessMemory(psutil, pid, marker="bench")
        processes: Callable[[], Any] = (
            (lambda: list(self.memory.family())) if baseline else self.memory.latest_family)
        self.sampler = ResourceSampler(logs, processes)

    def __call__(self) -> dict[str, Any]:
        total, _ = self.memory.reading()
        return self.sampler(total / 1048576)


def baseline_walk() -> Any:
    """The tree found by psutil's search by parent id, as before the child lists."""
    return SimpleNamespace(child_pids=lambda pid: None)


def cpu_per_sample(readings: Readings, samples: int) -> tuple[float, float, int, int]:
    readings()
    cpu, wall = time.process_time(), time.perf_counter()
    for _ in range(samples):
        reading = readings()
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    return cpu / samples, wall / samples, reading["threads"], len(readings.memory.counted)


def drift(readings: Readings, seconds: float, keep_period: bool) -> tuple[list[float], float]:
    class Engine:
        total = 0

        def start(self, product_id: str) -> None:
            pass

        def status(self) -> Any:
            self.total += 1
            return SimpleNamespace(total=self.total, state=SimpleNamespace(value="running"))

        def is_running(self) -> bool:
            return True

        def stop(self) -> None:
            pass

    times: list[float] = []

    def on_sample(sample: Any) -> None:
        times.append(time.monotonic() - readings_cost(readings))

    with period_kept(harness) if keep_period else _nothing():
        harness.run(Engine(), "bench", seconds, 1.0, on_sample)
    gaps = [b - a for a, b in zip(times, times[1:])]
    return gaps, times[-1] - times[0] - (len(times) - 1) * 1.0


def readings_cost(readings: Readings) -> float:
    """Take the sample's readings; 0, so that the sample's time is when it was taken."""
    readings()
    return 0.0


class _nothing:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: object) -> None:
        return None


def call_cost(calls: int = 20_000) -> tuple[float, float]:
    """CPU per call of a trivial status(): made directly, and waited for on its thread."""
    bounded = BoundedCalls(60.0)

    def status() -> int:
        return 1

    bounded.call("status", status)
    began = time.process_time()
    for _ in range(calls):
        status()
    direct = (time.process_time() - began) / calls
    began = time.process_time()
    for _ in range(calls):
        bounded.call("status", status)
    return direct, (time.process_time() - began) / calls


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--extra", type=int, default=1200)
    parser.add_argument("--samples", type=int, default=100)
    parser.add_argument("--drift", type=float, default=60.0)
    args = parser.parse_args()
    station_process.become_subreaper()
    station = start_station()
    extra = start_extra(args.extra)
    try:
        with tempfile.TemporaryDirectory(prefix="bench-sample-") as scratch:
            logs = Path(scratch) / "logs"
            print(f"{len(psutil.pids())} processes on the machine; station of "
                  f"{1 + len(psutil.Process(station.pid).children(recursive=True))} "
                  f"processes\n")
            real_child_pids = station_process.child_pids
            rows = []
            for label, baseline in (("baseline: psutil search by parent id, per reading",
                                     True), ("tovira: child lists, one walk a sample", False)):
                station_process.child_pids = (baseline_walk().child_pids if baseline
                                              else real_child_pids)
                try:
                    cpu, wall, threads, processes = cpu_per_sample(
                        Readings(station.pid, logs, baseline), args.samples)
                finally:
                    station_process.child_pids = real_child_pids
                rows.append((label, cpu, wall, threads, processes))
            print("| one sample's readings | CPU per sample | wall per sample | "
                  "% of a core at --every 1 | threads, processes read |")
            print("|---|---|---|---|---|")
            for label, cpu, wall, threads, processes in rows:
                print(f"| {label} | {cpu * 1000:.2f} ms | {wall * 1000:.2f} ms | "
                      f"{cpu * 100:.2f}% | {threads}, {processes} |")
            direct, watched = call_cost()
            print(f"\n| an engine call | CPU per call | % of a core at --every 1 "
                  f"(status and is_running) |")
            print("|---|---|---|")
            print(f"| baseline: made directly | {direct * 1e6:.2f} us | "
                  f"{2 * direct * 100:.4f}% |")
            print(f"| tovira: on the engine's thread, waited for | {watched * 1e6:.2f} us | "
                  f"{2 * watched * 100:.4f}% |")
            if args.drift > 0:
                print(f"\n| {args.drift:g} s run at --every 1 | median gap | longest gap | "
                      "last sample behind its period |")
                print("|---|---|---|---|")
                for label, baseline in (("baseline: pause after the turn, psutil search",
                                         True), ("tovira: pause counts the turn, child lists",
                                                 False)):
                    station_process.child_pids = (baseline_walk().child_pids if baseline
                                                  else real_child_pids)
                    try:
                        gaps, late = drift(Readings(station.pid, logs, baseline), args.drift,
                                           keep_period=not baseline)
                    finally:
                        station_process.child_pids = real_child_pids
                    print(f"| {label} | {statistics.median(gaps):.3f} s | {max(gaps):.3f} s | "
                          f"{late:.2f} s |")
    finally:
        for child in psutil.Process(station.pid).children(recursive=True):
            child.kill()
        station.kill()
        station.wait()
        extra.communicate("")


if __name__ == "__main__":
    main()
