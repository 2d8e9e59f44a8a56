"""How often the memory-trend verdict is wrong: a study on made-up but realistic traces.

Usage: python bench/verdict_study.py [--traces N] [--limit R] [--seed S]

Each trace is the resident set of a Python/numpy engine as a soak samples it:
a base level, a cache that fills in its first 20-40 s, steps of 13-31 MB
where the allocator keeps the arenas of a large temporary (whenever a
temporary is the largest yet: frequent at first, rarer the longer it runs),
a temporary of 20-60 MB caught by a sample now and then, a garbage collector's
sawtooth, noise, and the 0.1 MB resolution of a report; a leaking trace adds
a steady leak whose first 0-20 MB fill memory the process already holds.
Every trace is judged by the functions a soak uses (``memory_trend`` and
``judge_leak``) at their default settings, against ``--max-leak-mb-per-hour``
R (default 20), and the table gives, per run length, how many failed, were
inconclusive and passed. A healthy trace that fails is a false alarm; a leak
above R that fails is caught.
"""

from __future__ import annotations

import argparse
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

from tovira.runs.leak import judge_leak  # noqa: E402
from tovira.runs.trend import memory_trend  # noqa: E402

# (label, seconds, sample period)
LENGTHS = (("3 min", 180.0, 2.0), ("1 h", 3600.0, 10.0), ("8 h", 8 * 3600.0, 30.0))
LEAKS = (0.0, 60.0, 200.0, 2000.0)


@dataclass
class Engine:
    """The hidden settings of one made-up engine."""

    base: float
    cache: float
    cache_fill_s: float
    step_low: float
    step_high: float
    temporary_every_s: float
    temporary_s: float
    gc_mb: float
    gc_period_s: float
    noise_mb: float
    slack_mb: float


def engine(rng: np.random.Generator) -> Engine:
    return Engine(base=rng.uniform(150, 400), cache=rng.uniform(50, 200),
                  cache_fill_s=rng.uniform(20, 40), step_low=13.0, step_high=31.0,
                  temporary_every_s=8.0, temporary_s=rng.uniform(0.2, 1.0),
                  gc_mb=rng.uniform(1, 5), gc_period_s=rng.uniform(10, 60),
                  noise_mb=rng.uniform(0.1, 0.5), slack_mb=rng.uniform(0, 20))


def trace(rng: np.random.Generator, seconds: float, every: float, leak_mb_per_hour: float
          ) -> list[dict]:
    """Samples as a report holds them ("t", "rss_mb")."""
    e = engine(rng)
    t = np.round(np.arange(0.0, seconds + every / 2, every), 1)
    memory = e.base + e.cache * (1 - np.exp(-3 * t / e.cache_fill_s))
    # Temporaries: the allocator keeps arenas whenever one is the largest so far.
    arrivals = np.cumsum(rng.exponential(e.temporary_every_s, size=int(seconds / 4) + 10))
    arrivals = arrivals[arrivals < seconds]
    sizes = rng.uniform(20, 60, size=arrivals.size)
    record = np.maximum.accumulate(sizes)
    steps = arrivals[np.r_[True, sizes[1:] > record[:-1]]] if sizes.size else arrivals
    for at in steps:
        memory = memory + (t >= at) * rng.uniform(e.step_low, e.step_high)
    # A temporary alive while a sample is taken.
    alive = rng.random(t.size) < e.temporary_s / e.temporary_every_s
    memory = memory + alive * rng.uniform(20, 60, size=t.size)
    phase = rng.uniform(0, e.gc_period_s)
    memory = memory + e.gc_mb * ((t + phase) % e.gc_period_s) / e.gc_period_s
    memory = memory + rng.normal(0, e.noise_mb, size=t.size)
    memory = memory + np.maximum(0.0, leak_mb_per_hour * t / 3600.0 - e.slack_mb)
    return [{"t": float(a), "rss_mb": round(float(b), 1)} for a, b in zip(t, memory)]


def judge(samples: list[dict], seconds: float, limit: float) -> str:
    verdict = judge_leak(memory_trend(samples, seconds), limit)
    return {True: "passed", False: "failed", None: "inconclusive"}[verdict.passed]


def study(traces: int, limit: float, seed: int) -> list[tuple[str, str, dict[str, int]]]:
    rows = []
    for leak in LEAKS:
        for label, seconds, every in LENGTHS:
            rng = np.random.default_rng([seed, int(leak), int(seconds)])
            counts = {"failed": 0, "inconclusive": 0, "passed": 0}
            for _ in range(traces):
                counts[judge(trace(rng, seconds, every, leak), seconds, limit)] += 1
            kind = "healthy" if leak == 0 else f"leak {leak:g} MB/h"
            rows.append((kind, f"{label} (every {every:g} s)", counts))
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--traces", type=int, default=200)
    parser.add_argument("--limit", type=float, default=20.0)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    began = time.perf_counter()
    rows = study(args.traces, args.limit, args.seed)
    print(f"{args.traces} traces per row, --max-leak-mb-per-hour {args.limit:g}\n")
    print("| traces | run | failed | inconclusive | passed |")
    print("|---|---|---|---|---|")
    for kind, run, counts in rows:
        print(f"| {kind} | {run} | {counts['failed']} | {counts['inconclusive']} "
              f"| {counts['passed']} |")
    print(f"\n({time.perf_counter() - began:.0f} s)")


if __name__ == "__main__":
    main()
