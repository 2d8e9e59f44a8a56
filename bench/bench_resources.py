"""The cost per sample of reading what a station can run out of, beside a sample period of 1 s.

Usage: python bench/bench_resources.py [--files N] [--reps K]

Measures one reading of the resource sampler (descriptors, threads, CPU,
bytes written under the logs folder, free disk space, load, available memory
and the descriptor limit):

- of this process (an engine run with --engine or --images);
- of a station process tree of 1 + 4 processes (--cmd, --pid);
- of a logs folder of N files (default 100,000 images, a night's worth), one
  new image written before each reading, against the plain way of counting
  what was written: listing and stat-ing every file at every reading.

A slow listing is made only now and then, so the cost is a mean over the readings;
a plain listing's too. Prints a Markdown table; figures depend on the machine.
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

import psutil

from tovira.stations.resources import ResourceSampler

PERIOD_S = 1.0


def mean_ms(call, reps: int, before=None) -> float:
    times = []
    for _ in range(reps):
        if before is not None:
            before()
        began = time.perf_counter()
        call()
        times.append((time.perf_counter() - began) * 1000)
    return statistics.fmean(times)


def plain_written(folder: Path) -> int:
    """Every file listed and stat-ed: what a sampler without memory of the folder does."""
    total = 0
    for place, _, names in os.walk(folder):
        for name in names:
            total += os.stat(os.path.join(place, name), follow_symlinks=False).st_size
    return total


def fill(logs: Path, files: int) -> None:
    logs.mkdir(parents=True)
    (logs / "results.jsonl").write_bytes(b"{}\n" * 1000)
    for i in range(files):
        (logs / f"ng-{i:07d}.jpg").write_bytes(b"x" * 64)
    past = time.time() - 60
    os.utime(logs, (past, past))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=100_000)
    parser.add_argument("--reps", type=int, default=40)
    args = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory(prefix="bench-resources-") as scratch:
        empty = Path(scratch) / "empty" / "logs"
        own = ResourceSampler(empty)
        own()
        rows.append(("this process, no logs folder", mean_ms(own, args.reps), None))

        tree = subprocess.Popen([sys.executable, "-c", (
            "import subprocess, sys, time\n"
            "kids = [subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(600)'])"
            " for _ in range(4)]\n"
            "time.sleep(600)")])
        try:
            time.sleep(1.0)
            root = psutil.Process(tree.pid)
            station = ResourceSampler(empty, lambda: [root, *root.children(recursive=True)])
            station()
            rows.append(("station tree of 5 processes", mean_ms(station, args.reps), None))
        finally:
            for child in psutil.Process(tree.pid).children(recursive=True):
                child.kill()
            tree.kill()
            tree.wait()

        logs = Path(scratch) / "full" / "logs"
        fill(logs, args.files)
        folder = ResourceSampler(logs)
        folder()
        made = iter(range(10**9))

        def new_image() -> None:
            (logs / f"new-{next(made)}.jpg").write_bytes(b"y" * 64)
            time.sleep(PERIOD_S)  # readings one period apart, as a soak takes them

        ours = mean_ms(folder, args.reps, new_image)
        plain = mean_ms(lambda: plain_written(logs), max(3, args.reps // 8), new_image)
        rows.append((f"this process, logs folder of {args.files:,} files", ours, plain))

    print(f"| reading | tovira | plain (every file stat-ed) | share of a {PERIOD_S:g} s "
          "period |")
    print("|---|---|---|---|")
    for label, ms, base in rows:
        baseline = "" if base is None else f"{base:.2f} ms"
        print(f"| {label} | {ms:.2f} ms | {baseline} | {ms / (PERIOD_S * 1000) * 100:.2f}% |")


if __name__ == "__main__":
    main()
