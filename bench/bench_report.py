"""Reading an eight-hour run back from the journal for the HTML report, beside a baseline.

Usage: python bench/bench_report.py [--hours H] [--rate R] [--reps K]

Generates (once, cached under bench/data/) the history of one run of H hours
at R inspections per second (default 8 h at 20/s: 576,000 records), then
measures, as medians of K runs:

- the report's read: the run's records a page at a time through the history
  query, reduced to latency per sample period (961 samples, every 30 s) and
  the newest 36 NG records;
- the baseline: one history query for the whole window (every record as a
  dictionary at once) and the same reduction in plain Python;
- the whole `tovira report --data` page (charts, thumbnails, HTML) for the run.

Figures depend on the machine; the page cache is warm after the first run.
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
import tempfile
import time
from datetime import datetime, timezone
from pathlib import Path

from tovira import paths
from tovira.runs import Run, read_run
from tovira.views import html
from tovira.management.inspection_journal import InspectionJournal

DATA = Path(__file__).resolve().parent / "data" / "report"
PRODUCT = "bench-run"
T0 = 1_700_000_000.0
EVERY = 30.0


def generate(root: Path, hours: float, rate: float) -> int:
    """The run's history file, written as the journal writes its lines."""
    logs = paths.product_logs_dir(PRODUCT, root)
    history = logs / "results.jsonl"
    n = int(hours * 3600 * rate)
    stamp = logs / f".made-{n}"
    if stamp.exists():
        return n
    logs.mkdir(parents=True, exist_ok=True)
    rng = random.Random(7)
    with open(history, "w", encoding="utf-8") as f:
        for i in range(n):
            ts = T0 + i / rate
            ng = rng.random() < 0.03
            record = {"ts": ts, "frame_id": i, "verdict": "NG" if ng else "OK",
                      "score": round(rng.random() * 60, 2), "threshold": 22.9,
                      "module": "golden-diff",
                      "elapsed_ms": round(4 + rng.random() * 3 + i / n * 2, 2),
                      "details": {"source": f"part_{i % 13:02d}.jpg"}}
            if ng:
                record["image"] = f"{int(ts * 1000)}_{i}_NG.jpg"
            f.write(json.dumps(record, ensure_ascii=False) + "\n")
    stamp.touch()
    return n


def payload(hours: float) -> dict:
    seconds = hours * 3600
    samples = [{"t": t, "rss_mb": 200.0, "total": 0, "ok": 0, "ng": 0, "error": 0, "dropped": 0,
                "state": "running", "throughput": 1200.0}
               for t in [i * EVERY for i in range(int(seconds / EVERY) + 1)]]
    return {"product_id": PRODUCT, "seconds": seconds, "n_samples": len(samples),
            "memory_growth_mb": 0.0, "throughput_drop": 0.0, "stopped_early": None,
            "totals": samples[-1], "samples": samples, "failures": [], "passed": True,
            "run": {"started_at": datetime.fromtimestamp(T0, timezone.utc).isoformat(),
                    "limits": {}, "latency": None}}


def report_read(root: Path, report: Run) -> int:
    window = report.window
    series, images = read_run(InspectionJournal(root), window,
                              [s["t"] for s in report.samples], html.MAX_THUMBNAILS)
    return series.n


def baseline_read(root: Path, report: Run) -> int:
    window = report.window
    records = InspectionJournal(root).tail(PRODUCT, 10 ** 9, window.since, window.until)
    edges = [s["t"] for s in report.samples]
    periods: dict[int, list[float]] = {}
    images = []
    for r in records:
        t = r["ts"] - window.since
        i = min(max(1, int(-(-t // EVERY))), len(edges) - 1)
        periods.setdefault(i, []).append(r["elapsed_ms"])
        if r["verdict"] == "NG" and len(images) < html.MAX_THUMBNAILS:
            images.append(r)
    for values in periods.values():
        values.sort()
        values[int(0.95 * (len(values) - 1))]
    return len(records)


def timed(fn, reps: int) -> tuple[float, int]:
    times, result = [], 0
    for _ in range(reps):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hours", type=float, default=8.0)
    parser.add_argument("--rate", type=float, default=20.0)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()

    n = generate(DATA, args.hours, args.rate)
    report = Run(payload(args.hours))
    size = (paths.product_logs_dir(PRODUCT, DATA) / "results.jsonl").stat().st_size
    print(f"{n:,} records ({size / 1e6:.0f} MB), {len(report.samples)} samples\n")

    ours, got = timed(lambda: report_read(DATA, report), args.reps)
    peak_ours = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    base, seen = timed(lambda: baseline_read(DATA, report), max(1, args.reps // 2))
    peak_base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    assert got == seen == n, (got, seen, n)
    with tempfile.TemporaryDirectory() as tmp:
        page, _ = timed(lambda: html.write_html(report, Path(tmp) / "r.html", DATA),
                        max(1, args.reps // 2))

    print("| measure | report | baseline | ratio |")
    print("|---|---|---|---|")
    print(f"| latency per period + newest NG records, {n:,} records | {ours:.2f} s | "
          f"{base:.2f} s (one query, plain Python) | {base / ours:.1f}x |")
    print(f"| peak memory of the process after it | {peak_ours:.0f} MB | "
          f"{peak_base:.0f} MB (one query) | |")
    print(f"| whole HTML page with `--data` | {page:.2f} s | | |")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
