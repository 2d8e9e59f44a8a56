"""Speed of a soak run's figures beside plain-Python baselines.

Usage: python bench/benchruns.py [--hours H] [--reps K]

Uses the history of bench_journal.py (20 inspections per second, generated
once under bench/data/) for an H-hour run (default 8: 576,000 records) sampled
every 30 s, and measures:

- the latency figures of the run's early and late quarter, read with the
  journal's history query, against reading the whole file forward in Python
  (json.loads per line) and taking the percentiles with the statistics module;
- the memory trend of the run's samples against a Theil-Sen slope written in
  plain Python, and of the same run sampled every 0.1 s.

Prints a Markdown table of medians; figures depend on the machine.
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import json
import random
import resource
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_journal import PRODUCT, STEP, T0, history  # noqa: E402

from tovira import paths  # noqa: E402
from tovira import runs  # noqa: E402


def samples_of(hours: float, every: float, leak_mb_per_hour: float = 12.0) -> list[dict]:
    """Samples as a report holds them: a steady leak with noise and a few spikes."""
    rng = random.Random(7)
    n = int(hours * 3600 / every) + 1
    out = []
    for i in range(n):
        t = round(i * every, 1)
        mb = 80.0 + leak_mb_per_hour * t / 3600 + rng.gauss(0, 0.3)
        if rng.random() < 0.01:
            mb += 200.0
        out.append({"t": t, "rss_mb": round(mb, 1), "throughput": 1200.0})
    return out


def plain_latency(root: Path, started_at: float, samples: list[dict]) -> dict:
    """The same figures as a user would compute them: the file forward, line by line."""
    (a, b), (c, d) = runs.quarter_windows(started_at, samples)
    early, late = [], []
    path = paths.product_logs_dir(PRODUCT, root) / "results.jsonl"
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            rec = json.loads(line)
            ts = rec.get("ts")
            if a <= ts < b:
                early.append(rec["elapsed_ms"])
            elif c <= ts < d:
                late.append(rec["elapsed_ms"])

    def figures(values):
        cuts = statistics.quantiles(values, n=100, method="inclusive")
        return {"p50": round(cuts[49], 2), "p95": round(cuts[94], 2), "max": max(values),
                "n": len(values)}
    return {"early": figures(early), "late": figures(late)}


def plain_theil_sen(samples: list[dict], seconds: float) -> float:
    kept = [(s["t"], s["rss_mb"]) for s in samples if s["t"] >= seconds / 4]
    slopes = [(y2 - y1) / (t2 - t1) for i, (t1, y1) in enumerate(kept)
              for t2, y2 in kept[i + 1:] if t2 > t1]
    return statistics.median(slopes) * 3600


def median_time(fn, reps: int) -> tuple[float, object]:
    return median_times(fn, reps)[0], median_times.result


def median_times(fn, reps: int) -> tuple[float, float]:
    """Median wall-clock and CPU seconds of ``fn``; its last result is kept on the side."""
    wall, cpu = [], []
    for _ in range(reps):
        began, began_cpu = time.perf_counter(), time.process_time()
        median_times.result = fn()
        wall.append(time.perf_counter() - began)
        cpu.append(time.process_time() - began_cpu)
    return statistics.median(wall), statistics.median(cpu)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hours", type=float, default=8.0)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args(argv)

    records = int(args.hours * 3600 / STEP)
    root = history(records)
    samples = samples_of(args.hours, 30.0)
    seconds = samples[-1]["t"]

    ours_s, ours_cpu = median_times(lambda: runs.run_latency(root, PRODUCT, T0, samples),
                                    args.reps)
    ours = median_times.result
    base_s, base_cpu = median_times(lambda: plain_latency(root, T0, samples), args.reps)
    base = median_times.result
    assert ours == base, (ours, base)
    trend_s, trend = median_time(lambda: runs.memory_trend(samples, seconds), args.reps)
    plain_trend_s, plain_slope = median_time(lambda: plain_theil_sen(samples, seconds), 1)
    assert abs(trend["leak_mb_per_hour"] - plain_slope) < 1e-3, (trend, plain_slope)
    dense = samples_of(args.hours, 0.1)
    dense_s, dense_trend = median_time(lambda: runs.memory_trend(dense, seconds), 1)

    n = ours["early"]["n"] + ours["late"]["n"]
    print(f"{args.hours:g} h run: {records:,} journal records, {len(samples)} samples every 30 s; "
          f"{n:,} records in the two quarters; medians of {args.reps}\n")
    print("| measure | tovira | baseline | ratio |")
    print("|---|---|---|---|")
    print(f"| latency figures, early and late quarter | {ours_s * 1000:,.0f} ms | "
          f"{base_s * 1000:,.0f} ms (file forward, json.loads, statistics) | "
          f"{base_s / ours_s:.1f}x |")
    print(f"|   same, CPU time of this process | {ours_cpu * 1000:,.0f} ms | "
          f"{base_cpu * 1000:,.0f} ms | {base_cpu / ours_cpu:.1f}x |")
    print(f"| memory trend, {len(samples)} samples | {trend_s * 1000:,.1f} ms | "
          f"{plain_trend_s * 1000:,.1f} ms (Theil-Sen in plain Python) | "
          f"{plain_trend_s / trend_s:.1f}x |")
    print(f"| memory trend, {len(dense):,} samples (every 0.1 s) | {dense_s * 1000:,.1f} ms | "
          f"(plain Python: {len(dense) ** 2 / 2:.1e} pairs, not run) | |")
    print(f"\nslope {trend['leak_mb_per_hour']:.2f} MB/h from 30 s samples, "
          f"{dense_trend['leak_mb_per_hour']:.2f} MB/h from 0.1 s samples (true: 12, "
          f"with 1% spikes of +200 MB)")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak resident memory of this process: {peak:,.0f} MB; load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
