"""What reading back and watching a long run cost: a week sampled every second.

Usage: python bench/bench_week.py [--days D] [--rate R] [--keep DIR [--reuse]]

Runs a real short soak (`tovira demo`, 6 s at --every 1) and from its run-log
lines and journal records makes a synthetic run of D days (default 1; the
week: --days 7) sampled every second, with a journal of R parts a second
(default 20; 0 for none). Then prints, side by side:

- `tovira judge` of the run log (alone, writing its JSON report, reading
  latency from the journal) against the baseline, a plain line-by-line read
  of the same log into arrays of numbers: wall time and peak memory of each,
  as separate processes;
- one live page and one metrics scrape of the run so far (judged with the
  journal's latency, charts drawn), at hour 1 (with the journal of that hour)
  and at the run's end, and their cost as a multiple of hour 1's;
- the JSON report's size beside the run log's.

Figures depend on the machine; the page cache is warm after the first step.
The synthetic files are made in a temporary folder (or DIR, kept) and cost
about 360 bytes a sample and 300 bytes a record (7 days at 20 parts/s: 210 MB
of run log and 3.6 GB of journal).
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import json
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PRODUCT = "demo-part"
BASELINE = r"""
import json, sys
import numpy as np
t, rss, total, thr = [], [], [], []
with open(sys.argv[1], "rb") as f:
    next(f)
    for line in f:
        v = json.loads(line)
        if "t" in v:
            t.append(v["t"]); rss.append(v["rss_mb"]); total.append(v["total"])
            thr.append(v["throughput"])
columns = [np.array(c, dtype=float) for c in (t, rss, total, thr)]
print(len(columns[0]))
"""


def real_soak(folder: Path) -> tuple[list[dict], dict, list[dict]]:
    """A real 6-second soak's run-log header, samples and journal records."""
    subprocess.run([sys.executable, "-m", "tovira", "demo", "--data", str(folder),
                    "--seconds", "6", "--every", "1", "-q"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = next((folder / "reports").glob("*.run.jsonl"))
    lines = [json.loads(line) for line in log.read_text().splitlines()]
    samples = [line for line in lines[1:] if "t" in line]
    journal = folder / "products" / PRODUCT / "logs" / "results.jsonl"
    records = [json.loads(line) for line in journal.read_text().splitlines()]
    return samples, lines[0], records


def synthesize(out: Path, days: float, rate: float, started_at: float) -> tuple[Path, Path]:
    """The run log and data root of a synthetic run of ``days`` made from a real soak."""
    real = out / "real"
    samples, head, records = real_soak(real)
    root = out / "data"
    seconds = int(days * 86400)
    head = {**head, "data": None}   # the journal is read where --data gives it
    head["run"] = {**head["run"], "planned_seconds": float(seconds), "every": 1.0,
                   "started_at": time.strftime("%Y-%m-%dT%H:%M:%S.000+00:00",
                                               time.gmtime(started_at))}
    rng = random.Random(3)
    log = out / "week.run.jsonl"
    templates = samples[1:] or samples
    with open(log, "w", encoding="utf-8") as f:
        f.write(json.dumps(head) + "\n")
        for i in range(seconds + 1):
            sample = dict(templates[i % len(templates)])
            rss = round(sample["rss_mb"] + 0.5 * i / 86400 + rng.gauss(0, 0.2), 1)
            sample.update(t=float(i), rss_mb=rss, total=20 * i, ok=15 * i, ng=5 * i,
                          throughput=1200.0 + rng.gauss(0, 10))
            resources = dict(sample.get("resources") or {})
            if resources.get("held_mb") is not None:
                resources["held_mb"] = round(rss - 6.0, 2)
            sample["resources"] = resources
            f.write(json.dumps(sample) + "\n")
        f.write(json.dumps({"end": {"seconds": float(seconds), "stopped_early": None,
                                    "exit_code": 0}}) + "\n")
    # The journal of the whole run, and the one its first hour had written.
    journals = [root / "products" / PRODUCT / "logs" / "results.jsonl",
                out / "hour1" / "products" / PRODUCT / "logs" / "results.jsonl"]
    for journal in journals:
        journal.parent.mkdir(parents=True, exist_ok=True)
    with open(journals[0], "w", encoding="utf-8") as whole, \
            open(journals[1], "w", encoding="utf-8") as first:
        n = int(seconds * rate)
        for i in range(n):
            record = dict(records[i % len(records)])
            record.update(ts=started_at + i / rate, frame_id=i + 1,
                          elapsed_ms=round(1.5 + rng.random(), 2))
            line = json.dumps(record) + "\n"
            whole.write(line)
            if i < 3600 * rate:
                first.write(line)
    return log, root


# Runs a module (-m NAME ARGS) or code (CODE ARGS) and reports its own peak on standard
# error: a child's rusage would keep the peak of the process it was forked from.
PEAK = """
import atexit, runpy, sys
def peak():
    with open("/proc/self/status") as status:
        kb = next(line.split()[1] for line in status if line.startswith("VmHWM:"))
    sys.stderr.write(f"\\npeak {kb}\\n")
atexit.register(peak)
args = sys.argv[1:]
if args[0] == "-m":
    sys.argv = args[1:]
    runpy.run_module(args[1], run_name="__main__", alter_sys=True)
else:
    sys.argv = ["-c", *args[1:]]
    exec(compile(args[0], "<baseline>", "exec"), {"__name__": "__main__"})
"""


def measured(argv: list[str]) -> tuple[float, float]:
    """Wall seconds and peak resident MB of one Python process (``argv`` after the
    interpreter)."""
    began = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", PEAK, *argv], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    took = time.perf_counter() - began
    if done.returncode not in (0, 1, 4):
        raise SystemExit(f"{argv} ended with {done.returncode}: {done.stderr}")
    return took, float(done.stderr.rsplit("peak ", 1)[1]) / 1024


def page_and_scrape(log: Path, root: Path, upto: int, reps: int
                    ) -> tuple[float, float, float]:
    """Median seconds of judging the run so far after ``upto`` samples without its journal,
    and of one live page and one metrics scrape of it (journal read for latency)."""
    from prometheus_client import CollectorRegistry, generate_latest

    from tovira.runs.sofar import RunSoFar
    from tovira.views.html import write_live_html
    from tovira.views.metrics import RunCollector

    with open(log, encoding="utf-8") as f:
        head = json.loads(next(f))
        so_far = RunSoFar(PRODUCT, head["run"], root)
        for _, line in zip(range(upto), f):
            sample = json.loads(line)
            so_far.add(sample, sample.pop("resources", None))
    pages, scrapes, bare = [], [], []
    with tempfile.TemporaryDirectory() as scratch:
        for _ in range(reps):
            began = time.perf_counter()
            so_far.judged()
            bare.append(time.perf_counter() - began)
            began = time.perf_counter()
            judged = so_far.judged(journal=True)
            write_live_html(judged.run, Path(scratch) / "live.html", root)
            pages.append(time.perf_counter() - began)
            collector = RunCollector()
            registry = CollectorRegistry()
            registry.register(collector)
            collector.watch(so_far, run="bench", engine="replay")
            began = time.perf_counter()
            generate_latest(registry)   # a fresh collector judges afresh
            scrapes.append(time.perf_counter() - began)
    return statistics.median(bare), statistics.median(pages), statistics.median(scrapes)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--days", type=float, default=1.0)
    parser.add_argument("--rate", type=float, default=20.0, help="journal parts a second")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--keep", type=Path, help="make the files here and keep them")
    parser.add_argument("--reuse", action="store_true",
                        help="with --keep: use the files made there by an earlier run")
    args = parser.parse_args()
    out = args.keep or Path(tempfile.mkdtemp(prefix="bench-week-"))
    out.mkdir(parents=True, exist_ok=True)
    try:
        log, root = out / "week.run.jsonl", out / "data"
        if not (args.reuse and log.exists()):
            log, root = synthesize(out, args.days, args.rate, time.time() - args.days * 86400)
        samples = int(args.days * 86400) + 1
        print(f"# {args.days:g} day(s) at --every 1: {samples:,} samples, run log "
              f"{log.stat().st_size / 1e6:.0f} MB, journal {args.rate:g} parts/s\n")
        base_s, base_mb = measured([BASELINE, str(log)])
        tovira = ["-m", "tovira", "judge", str(log)]
        report = out / "week.json"
        rows = [("baseline: plain line read into numbers", base_s, base_mb),
                ("tovira judge", *measured(tovira)),
                ("tovira judge --json", *measured([*tovira, "--json", str(report)])),
                ("tovira judge --data (latency from the journal)",
                 *measured([*tovira, "--data", str(root)]))]
        print("| read of the run log | seconds | peak MB | vs baseline |")
        print("|---|---:|---:|---:|")
        for label, took, peak in rows:
            print(f"| {label} | {took:.1f} | {peak:.0f} | {took / base_s:.1f}x time, "
                  f"{peak / base_mb:.1f}x memory |")
        print(f"\nreport size: {report.stat().st_size / 1e6:.0f} MB, "
              f"{report.stat().st_size / log.stat().st_size:.2f}x the run log\n")
        print("| run so far | samples | judged, no journal s | page s | scrape s |")
        print("|---|---:|---:|---:|---:|")
        first = None
        for label, upto, data in (("hour 1", 3601, out / "hour1"),
                                  (f"day {args.days:g}", samples, root)):
            costs = page_and_scrape(log, data, upto, args.reps)
            first = first or costs
            print(f"| {label} | {upto:,} | " + " | ".join(
                f"{cost:.2f} ({cost / base:.1f}x)" for cost, base in zip(costs, first)) + " |")
        if args.days < 7:
            print("\nThe week: python bench/bench_week.py --days 7")
    finally:
        if args.keep is None:
            shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
