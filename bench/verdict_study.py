"""How often the memory-trend verdict is wrong: a study on made-up but realistic traces.

Usage: python bench/verdict_study.py [--traces N] [--seed S] [--jobs J] [--rows WORD]

Each trace is what a soak samples of a Python/numpy engine: its resident set
and, beside it, the memory the program holds ("held_mb": the resident set
less the free memory the allocator keeps) and the C allocator's bytes in use
("heap_mb"). The engine has a base level, a cache that fills in its first
20-40 s, a temporary of 20-60 MB caught by a sample now and then, a garbage
collector's sawtooth, noise and the 0.1 MB resolution of a report; the
resident set also keeps what the allocator keeps after a large temporary is
freed, a step of 13-31 MB whenever a temporary is the largest yet (frequent at
first, rarer the longer it runs). The families add to that:

- plain: nothing more;
- cache: a cache that fills towards a ceiling of 100-250 MB with a time
  constant of 0.5-3 h;
- trim: the allocator gives its kept memory back every 10-30 minutes and
  keeps it again as temporaries come (the resident set falls and refills);
- load: busy spells (on average 10 minutes, every 30) hold 20-60 MB more
  while they last, and give it back;
- spikes: a sample in 200 reads 100-500 MB too high, one in 200 reads 0.0;
- late N%: a leak that starts at N% of the run;
- staircase: a leak taken 15 MB at a time every 15 minutes.

A leak (MB/h) adds to the resident set and to the memory held alike; its first
0-20 MB fill memory the process already holds. Every trace is judged twice by
the functions a soak uses (``memory_trend`` and ``judge_leak``) at their
default settings: with the readings (the memory held judged) and without them
(the resident set judged, as for ``--pid``), and the table gives, a line per
family, leak and limit and a column per run length, how many failed,
were inconclusive and passed. A healthy trace that fails is a false alarm; a leak above the
limit that passes is missed.
"""

from __future__ import annotations

import os
os.environ.setdefault("OMP_NUM_THREADS", "1")  # one process a core, each on one thread
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import sys  # noqa: E402
import time
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

from tovira.runs.leak import judge_leak  # noqa: E402
from tovira.runs.trend import memory_trend  # noqa: E402

# (label, seconds, sample period)
LENGTHS = {"1 h": (3600.0, 10.0), "8 h": (8 * 3600.0, 30.0), "24 h": (24 * 3600.0, 60.0)}
# (family, leak MB/h, limit MB/h)
ROWS = (
    [(family, leak, 20.0) for family in ("plain", "cache", "trim", "load", "spikes")
     for leak in (0.0, 60.0)]
    + [(f"late {share}%", 200.0, 20.0) for share in (50, 80, 90, 95)]
    + [("late 80%", 60.0, 20.0), ("staircase", 60.0, 20.0), ("plain", 200.0, 20.0)]
    + [("plain", 0.0, 2.0), ("plain", 5.0, 2.0)]
)
VERDICTS = {True: "P", False: "F", None: "I"}


@dataclass
class Engine:
    """The hidden settings of one made-up engine."""

    base: float
    python_mb: float
    cache: float
    cache_fill_s: float
    temporary_every_s: float
    temporary_s: float
    gc_mb: float
    gc_period_s: float
    noise_mb: float
    slack_mb: float


def engine(rng: np.random.Generator) -> Engine:
    return Engine(base=rng.uniform(150, 400), python_mb=rng.uniform(20, 60),
                  cache=rng.uniform(50, 200), cache_fill_s=rng.uniform(20, 40),
                  temporary_every_s=8.0, temporary_s=rng.uniform(0.2, 1.0),
                  gc_mb=rng.uniform(1, 5), gc_period_s=rng.uniform(10, 60),
                  noise_mb=rng.uniform(0.05, 0.3), slack_mb=rng.uniform(0, 20))


def trace(rng: np.random.Generator, family: str, seconds: float, every: float,
          leak: float) -> tuple[list[dict], list[dict]]:
    """Samples ("t", "rss_mb") and readings ("t", "held_mb", "heap_mb") as a report
    holds them."""
    e = engine(rng)
    t = np.round(np.arange(0.0, seconds + every / 2, every), 1)
    held = e.base + e.cache * (1 - np.exp(-3 * t / e.cache_fill_s))
    # Temporaries: the allocator keeps arenas whenever one is the largest so far.
    arrivals = np.cumsum(rng.exponential(e.temporary_every_s, size=int(seconds / 4) + 10))
    arrivals = arrivals[arrivals < seconds]
    sizes = rng.uniform(20, 60, size=arrivals.size)
    kept = np.zeros(t.size)
    if family == "trim":
        trims = np.cumsum(rng.uniform(600, 1800, size=int(seconds / 600) + 2))
        since = np.searchsorted(trims, arrivals)          # trims before each temporary
        at_sample = np.searchsorted(trims, t)
        for period in np.unique(since):
            mine = since == period
            record = np.maximum.accumulate(sizes[mine]) * 0.6
            idx = np.searchsorted(arrivals[mine], t, side="right") - 1
            inside = (at_sample == period) & (idx >= 0)
            kept[inside] = record[idx[inside]]
    else:
        record = np.maximum.accumulate(sizes)
        steps = arrivals[np.r_[True, sizes[1:] > record[:-1]]] if sizes.size else arrivals
        for at in steps:
            kept = kept + (t >= at) * rng.uniform(13.0, 31.0)
    alive = (rng.random(t.size) < e.temporary_s / e.temporary_every_s) * rng.uniform(
        20, 60, size=t.size)
    held = held + alive
    phase = rng.uniform(0, e.gc_period_s)
    held = held + e.gc_mb * ((t + phase) % e.gc_period_s) / e.gc_period_s
    if family == "cache":
        held = held + rng.uniform(100, 250) * (1 - np.exp(-t / (rng.uniform(0.5, 3) * 3600)))
    if family == "load":
        busy = np.zeros(t.size)
        at = rng.exponential(1200)
        while at < seconds:
            length = rng.exponential(600)
            busy += ((t >= at) & (t < at + length)) * rng.uniform(20, 60)
            at += length + rng.exponential(1200)
        held = held + busy
    # A leak first fills memory the allocator keeps free: held at once, resident later.
    slack = np.zeros(t.size)
    if family.startswith("late"):
        start = seconds * int(family.split()[1].rstrip("%")) / 100
        held = held + leak * np.maximum(t - start, 0.0) / 3600.0
        slack = np.minimum(leak * np.maximum(t - start, 0.0) / 3600.0, e.slack_mb)
    elif family == "staircase":
        phase = rng.uniform(0, 900)
        held = held + 15.0 * np.floor((t + phase) / 900.0)
    else:
        held = held + leak * t / 3600.0
        slack = np.minimum(leak * t / 3600.0, e.slack_mb)
    rss = held - slack + kept + rng.normal(0, e.noise_mb, size=t.size)
    held = held + rng.normal(0, e.noise_mb / 2, size=t.size)
    heap = held - e.python_mb
    read = np.ones(t.size, bool)
    if family == "spikes":
        spike = rng.random(t.size) < 0.005
        rss = rss + spike * rng.uniform(100, 500, size=t.size)
        held = held + spike * rng.uniform(100, 500, size=t.size)
        read = rng.random(t.size) >= 0.005
    samples = [{"t": float(a), "rss_mb": round(float(b), 1) if ok else 0.0}
               for a, b, ok in zip(t, rss, read)]
    readings = [{"t": float(a), "held_mb": round(float(b), 1) if ok else None,
                 "heap_mb": round(float(c), 1) if ok else None}
                for a, b, c, ok in zip(t, held, heap, read)]
    return samples, readings


def judge_chunk(task: tuple[int, str, float, float, str, int, int]) -> tuple[int, dict]:
    """The verdicts of ``count`` traces of one row, with and without the readings."""
    row, family, leak, limit, length, seed, count = task
    seconds, every = LENGTHS[length]
    rng = np.random.default_rng([seed, row, int(seconds), count])
    counts = {"held": {"F": 0, "I": 0, "P": 0}, "rss": {"F": 0, "I": 0, "P": 0}}
    for _ in range(count):
        samples, readings = trace(rng, family, seconds, every, leak)
        for name, given in (("held", readings), ("rss", None)):
            verdict = judge_leak(memory_trend(samples, seconds, readings=given), limit)
            counts[name][VERDICTS[verdict.passed]] += 1
    return row, counts


def study(traces: int, seed: int, jobs: int, only: str | None) -> list[tuple]:
    chunk = max(1, min(25, traces))
    # A row's traces depend on its place in the whole table, so --rows gives the cells the
    # whole study gives.
    keys = {row: key for row, key in enumerate(
        (family, leak, limit, length) for family, leak, limit in ROWS for length in LENGTHS)
        if not only or only in key[0]}
    tasks = [(row, family, leak, limit, length, seed * 1000 + start, min(chunk, traces - start))
             for row, (family, leak, limit, length) in keys.items()
             for start in range(0, traces, chunk)]
    totals = {row: {"held": {"F": 0, "I": 0, "P": 0}, "rss": {"F": 0, "I": 0, "P": 0}}
              for row in keys}
    with ProcessPoolExecutor(jobs) as pool:
        for row, counts in pool.map(judge_chunk, tasks):
            for name in counts:
                for verdict, n in counts[name].items():
                    totals[row][name][verdict] += n
    return [(*key, totals[row]) for row, key in keys.items()]


def table(rows: list[tuple]) -> str:
    """The rows as one Markdown table, a line per family and leak, the run's lengths
    across: with the memory held read, then with the resident set alone."""
    lengths = list(LENGTHS)
    # Unpadded, so that a line fits 80 columns.
    lines = ["|family|MB/h|limit|" + "|".join(f"held {n}" if i == 0 else n
                                           for i, n in enumerate(lengths)) + "|"
             + "|".join(f"RSS {n}" if i == 0 else n for i, n in enumerate(lengths)) + "|",
             "|---" * (3 + 2 * len(lengths)) + "|"]
    cells: dict[tuple, dict[str, dict]] = {}
    for family, leak, limit, length, counts in rows:
        cells.setdefault((family, leak, limit), {})[length] = counts
    for (family, leak, limit), by_length in cells.items():
        kind = "healthy" if leak == 0 else f"{leak:g}"
        row = [family, kind, f"{limit:g}"]
        for name in ("held", "rss"):
            row += ["/".join(str(by_length[n][name][v]) for v in "FIP") if n in by_length
                    else "" for n in lengths]
        lines.append("|" + "|".join(row) + "|")
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--traces", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--rows", help="only the families whose name holds this")
    args = parser.parse_args()
    began = time.perf_counter()
    rows = study(args.traces, args.seed, args.jobs, args.rows)
    print(f"{args.traces} traces a cell: failed / inconclusive / passed\n")
    print(table(rows))
    print(f"\n({time.perf_counter() - began:.0f} s on {args.jobs} processes)")


if __name__ == "__main__":
    main()
