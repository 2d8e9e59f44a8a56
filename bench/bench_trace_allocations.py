"""What ``tovira soak --trace-allocations`` costs a small numpy engine.

Usage: python bench/bench_trace_allocations.py [--seconds S] [--reps K]

The engine inspects 480x640 frames as fast as it can in a thread of its own
(a few numpy operations and a result dictionary per frame, as an inspection
does). Each run is ``tovira soak --engine`` as a person starts it, with and
without tracing, alternated K times; the figures are medians:

- inspections per second over the run, and their ratio (the baseline is the
  same soak untraced);
- the resident memory the soak grew by over the run;
- the cost of the tracing's own work, measured in this process on the same
  engine: the two snapshots and their comparison.

Figures depend on the machine.
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ENGINE = '''
import threading
import time
from types import SimpleNamespace

import numpy as np


class Engine:
    def __init__(self):
        self.total, self.running, self.results = 0, False, []
        self.frame = np.random.default_rng(1).integers(0, 255, (480, 640), dtype=np.uint8)

    def start(self, product_id):
        self.running = True
        self.began = time.monotonic()
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        golden = self.frame.astype(np.int16)
        while self.running:
            frame = np.roll(self.frame, self.total % 7, axis=1).astype(np.int16)
            diff = np.abs(frame - golden)
            score = float((diff > 40).mean())
            result = {"frame_id": self.total, "score": score, "verdict": "OK",
                      "regions": [(int(x), int(y)) for x, y in np.argwhere(diff[:4, :4] > 200)]}
            self.results = self.results[-100:] + [result]
            self.total += 1

    def status(self):
        rate = self.total / max(1e-9, time.monotonic() - self.began) * 60
        return SimpleNamespace(total=self.total, ok=self.total, throughput_per_min=rate,
                               state=SimpleNamespace(value="running"))

    def is_running(self):
        return self.running

    def stop(self):
        self.running = False
        self.thread.join()
'''


def soak_once(folder: Path, seconds: float, traced: bool) -> dict[str, float]:
    report = folder / "r.json"
    command = [sys.executable, "-m", "tovira", "soak", "--engine", "bench_engine:Engine",
               "--product", "bench", "--data", str(folder / "data"), "--seconds", str(seconds),
               "--every", "0.5", "--max-growth-mb", "1000", "--max-slowdown", "0.99",
               "--json", str(report)] + (["--trace-allocations"] if traced else [])
    subprocess.run(command, cwd=folder, check=True, capture_output=True)
    payload = json.loads(report.read_text())
    samples = payload["samples"]
    return {"per_s": payload["totals"]["total"] / payload["seconds"],
            "growth_mb": samples[-1]["rss_mb"] - samples[1]["rss_mb"]}


def tracing_work(folder: Path, seconds: float) -> dict[str, float]:
    """The snapshots and their comparison, timed on the engine running in this process."""
    sys.path.insert(0, str(folder))
    from bench_engine import Engine

    from tovira.runs.allocations import AllocationTracer, engine_files_of

    engine = Engine()
    with AllocationTracer() as tracer:
        engine.start("bench")
        time.sleep(seconds / 4)
        began = time.perf_counter()
        tracer.take_warmup(seconds / 4)
        warmup = time.perf_counter() - began
        time.sleep(seconds * 3 / 4)
        began = time.perf_counter()
        tracer.take_end(seconds)
        end = time.perf_counter() - began
        engine.stop()
    began = time.perf_counter()
    tracer.member(engine_files_of(engine))
    compared = time.perf_counter() - began
    return {"warmup_ms": warmup * 1e3, "end_ms": end * 1e3, "compare_ms": compared * 1e3,
            "tracing_mb": tracer.tracing_mb or 0.0}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench-trace-") as scratch:
        folder = Path(scratch)
        (folder / "bench_engine.py").write_text(ENGINE, encoding="utf-8")
        runs: dict[bool, list[dict[str, float]]] = {False: [], True: []}
        for _ in range(args.reps):
            for traced in (False, True):
                runs[traced].append(soak_once(folder, args.seconds, traced))
        work = tracing_work(folder, args.seconds)

    def median(traced: bool, key: str) -> float:
        return statistics.median(run[key] for run in runs[traced])

    plain, traced = median(False, "per_s"), median(True, "per_s")
    print(f"{args.seconds:g} s soaks sampled every 0.5 s, medians of {args.reps}\n")
    print("| measure | traced | untraced (baseline) | ratio |")
    print("|---|---|---|---|")
    print(f"| inspections per second | {traced:,.0f} | {plain:,.0f} | {traced / plain:.2f}x |")
    print(f"| memory growth over the run | {median(True, 'growth_mb'):+.1f} MB | "
          f"{median(False, 'growth_mb'):+.1f} MB |  |")
    print(f"| warm-up snapshot | {work['warmup_ms']:.1f} ms |  |  |")
    print(f"| end snapshot | {work['end_ms']:.1f} ms |  |  |")
    print(f"| comparison of the two | {work['compare_ms']:.1f} ms |  |  |")
    print(f"| memory the tracing held at the end | {work['tracing_mb']:.2f} MB |  |  |")


if __name__ == "__main__":
    main()
