"""The cost of one reading of the C allocator's heap, beside the resident set's.

Usage: python bench/bench_heap.py [--blocks N] [--reps K]

- In this process (--engine, --images): ``tovira.soak.heap_bytes()`` (glibc's
  mallinfo2, which walks the allocator's free lists under its locks) beside
  ``tovira.soak.rss_bytes()``, on a fresh heap and on one fragmented by N
  small blocks with every other one freed (the walk grows with the free lists).
- A --cmd station: what the soak pays per sample to read the station's record,
  beside reading the station's resident set with psutil; and what the station
  pays per record, from the CPU time of its reader thread ("tovira-heap") over
  a run at a short period, on a fresh and on a fragmented heap.

Prints a Markdown table; figures depend on the machine.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import psutil

from tovira import soak
from tovira.stations import StationHeap
from tovira.stations.process import ProcessMemory

STATION = """
import sys, time
blocks = int(sys.argv[1])
kept = [bytearray(600 + i % 400) for i in range(blocks)]  # past pymalloc: from malloc
del kept[::2]                       # a free list as long as half the blocks
print("ready", flush=True)
time.sleep(3600)
"""


def mean_us(call, reps: int) -> float:
    times = []
    for _ in range(reps):
        began = time.perf_counter()
        call()
        times.append((time.perf_counter() - began) * 1e6)
    return statistics.fmean(times)


def fragment(blocks: int) -> list[bytearray]:
    kept = [bytearray(600 + i % 400) for i in range(blocks)]  # past pymalloc: from malloc
    del kept[::2]
    return kept


def reader_thread_cpu_s(pid: int) -> float:
    """CPU seconds of the station's reader thread so far (the scheduler's nanoseconds)."""
    for task in Path(f"/proc/{pid}/task").iterdir():
        if (task / "comm").read_text().strip() == "tovira-heap":
            return int((task / "schedstat").read_text().split()[0]) / 1e9
    raise RuntimeError("no reader thread in the station")


def station_costs(blocks: int, reps: int, seconds: float = 4.0, period: float = 0.005
                  ) -> tuple[float, float, float]:
    """(soak's read of a record, psutil's read of the resident set, the station's cost per
    record), in microseconds."""
    heap = StationHeap(period)
    env = heap.environment(dict(os.environ))
    assert env is not None, heap.problem
    child = subprocess.Popen([sys.executable, "-c", STATION, str(blocks)], env=env,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.2)
        memory = ProcessMemory(psutil, child.pid)
        memory.reading()
        read = mean_us(lambda: heap.figures([child.pid]), reps)
        rss = mean_us(memory.reading, reps)
        before = reader_thread_cpu_s(child.pid)
        time.sleep(seconds)
        spent = reader_thread_cpu_s(child.pid) - before
        return read, rss, spent / (seconds / period) * 1e6
    finally:
        child.kill()
        child.wait()
        heap.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--blocks", type=int, default=200_000)
    parser.add_argument("--reps", type=int, default=2000)
    args = parser.parse_args()
    if soak.heap_bytes() is None:
        sys.exit("this process's malloc is not glibc's: nothing to measure")
    print("| reading | heap, us | resident set, us |")
    print("|---|---:|---:|")
    fresh = mean_us(soak.heap_bytes, args.reps), mean_us(soak.rss_bytes, args.reps)
    print(f"| this process, fresh heap | {fresh[0]:.1f} | {fresh[1]:.1f} |")
    kept = fragment(args.blocks)
    worn = mean_us(soak.heap_bytes, args.reps), mean_us(soak.rss_bytes, args.reps)
    print(f"| this process, {len(kept):,} free blocks | {worn[0]:.1f} | {worn[1]:.1f} |")
    del kept
    for blocks, label in ((1000, "fresh heap"), (args.blocks, f"{args.blocks // 2:,} free "
                                                                "blocks")):
        read, rss, per_record = station_costs(blocks, args.reps // 4)
        print(f"| --cmd station, {label}: the soak's read (record / psutil) | {read:.1f} | "
              f"{rss:.1f} |")
        print(f"| --cmd station, {label}: the station's cost per record | {per_record:.1f} "
              f"| - |")


if __name__ == "__main__":
    main()
