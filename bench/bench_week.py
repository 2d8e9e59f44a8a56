"""What reading back and watching a long run cost: a week sampled every second.

Usage: python bench/bench_week.py [--days D] [--rate R] [--keep DIR [--reuse]]
                                  [--ten-minutes] [--only-week]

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
- the JSON report's size beside the run log's, and the report read back by
  `tovira report`, `plot` and `compare` against the same baseline;
- the soak process's own memory at the run's end (its samples held, judged
  and written with its report), beyond the harness's own report of the same
  samples, against the dictionaries and whole texts it was made of before;
- samples' lateness at day D with the page and the metrics of the run so far
  made in a process apart (as the soak's monitor makes them), beside none;
- then, unless --only-week, the figures of the other benchmarks, each beside
  its own baseline: one sample's cost with 1,200 extra processes for a
  station of 20 processes and 500 threads (bench_sample_cost.py), an
  in-process engine's memory with and without --html --metrics-port
  (bench_monitor.py; 60 s, the full 10 minutes with --ten-minutes) and the
  journal counter at 300k records/s (bench_counter.py).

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
from typing import Any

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


# The soak's end at day D in a process of its own: the harness's report of D days of
# samples, then what the soak holds beside it (each sample once, with its reading) and
# what judging and writing the report adds. Figures beyond the harness's report, MB.
SOAK_END = r"""
import json, random, sys, time
from pathlib import Path
from tovira import runs, soak as harness
from tovira.runs import streamed
from tovira.runs.samples import SampleStore

def status(key):
    with open("/proc/self/status") as f:
        return float(next(l.split()[1] for l in f if l.startswith(key))) / 1024

days, mode, out = float(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
n = int(days * 86400) + 1
rng = random.Random(1)
taken = [harness.Sample(float(i), round(100 + rng.gauss(0, 0.2), 1), 20 * i, 15 * i, 5 * i,
                        0, 0, "running", 1200.0 + rng.gauss(0, 10)) for i in range(n)]
report = harness.SoakReport("demo-part", float(n - 1), taken)
harness_mb = status("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")   # the peak from here on
store = SampleStore()
for i, sample in enumerate(taken):
    store.add(sample, {"fds": 70 + i % 3, "threads": 19, "cpu_percent": 4.0,
                       "written_mb": i / 1e4, "free_disk_mb": 69704.1, "load_1m": 1.5,
                       "available_mb": 23000.0, "nofile": 20000, "heap_mb": 12.7,
                       "held_mb": 111.9 + i / 1e6})
held_mb = status("VmRSS:") - harness_mb
if mode == "columns":
    # As the soak does: the samples that count are the store's columns, and the
    # harness's report is let go before the run is judged.
    judged, readings = streamed.columns_report(report, store), store.reading_table(shared=True)
    del report, taken, sample
else:
    judged, readings = report, store.readings()
written = judged.as_dict()["samples"]
memory = runs.memory_trend(written, judged.seconds, None, readings)
member = runs.run_member(
    started_at=time.time() - n, planned_seconds=float(n - 1), every=1.0,
    limits={"max_growth_mb": 10.0}, engine={"kind": "replay"}, faults={}, memory=memory,
    latency=None, exit_code=0, stall=runs.longest_stall(written),
    resources=runs.resource_figures(readings, judged.seconds, memory.get("warmup_s")))
fails = harness.judge(judged, 10.0, 0.25)
if mode == "columns":
    streamed.write_report(judged, fails, member, out)
    run = runs.Run(streamed.as_read_back(streamed.report_document(judged, fails, member)))
else:
    full = runs.ReportWithRun(judged, fails, member)
    harness.write_json(full, fails, out)
    run = runs.Run(json.loads(json.dumps(full.as_dict())))
print(json.dumps({"harness": harness_mb, "held": held_mb,
                  "peak": status("VmHWM:") - harness_mb, "samples": len(run.samples)}))
"""


def soak_end(days: float, mode: str, out: Path) -> dict[str, float]:
    done = subprocess.run([sys.executable, "-c", SOAK_END, str(days), mode, str(out)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"the soak's end ({mode}) failed: {done.stderr}")
    return json.loads(done.stdout)


# Makes the page and the metrics of the run so far at day D over and over, as the soak's
# monitor process does, until it is ended.
MONITOR_LOAD = r"""
import sys
sys.path.insert(0, sys.argv[1])
from pathlib import Path
from bench_monitor import page_and_scrape_costs
log, root, upto = Path(sys.argv[2]), Path(sys.argv[3]), int(sys.argv[4])
print("up", flush=True)
while True:
    page_and_scrape_costs(log, root, upto, 1, sketched=False)
"""


def lateness(seconds: float, monitor: list[str] | None) -> tuple[float, float, int]:
    """Median and largest lateness (s) of the harness's samples at --every 1 against their
    period, in this process, with the monitor's work for day D in a process apart (or
    none), and how many samples were taken."""
    from tovira import soak as harness
    from tovira.runs.period import period_kept

    class Engine:
        def start(self, product_id: str) -> None:
            pass

        def status(self) -> Any:
            from types import SimpleNamespace
            return SimpleNamespace(total=1, ok=1, ng=0, error=0, dropped=0, state="running")

        def is_running(self) -> bool:
            return True

        def stop(self) -> None:
            pass

    load = None
    if monitor is not None:
        load = subprocess.Popen([sys.executable, "-c", MONITOR_LOAD, *monitor],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert load.stdout is not None
        load.stdout.readline()
        time.sleep(5)   # into its page, past reading the run log
    times: list[float] = []
    try:
        began = time.monotonic()
        with period_kept(harness):
            harness.run(Engine(), PRODUCT, seconds, 1.0,
                        lambda sample: times.append(time.monotonic()))
    finally:
        if load is not None:
            load.kill()
            load.wait()
    late = [max(0.0, at - (began + k)) for k, at in enumerate(times)]
    return statistics.median(late), max(late), len(times)


def other_benchmark(script: str, *args: str) -> None:
    """Another benchmark of the issue's figures, run as it is, its output as it prints it."""
    here = Path(__file__).resolve().parent
    print(f"\n## python bench/{script} {' '.join(args)}\n", flush=True)
    done = subprocess.run([sys.executable, str(here / script), *args])
    if done.returncode != 0:
        print(f"(bench/{script} ended with {done.returncode})")


def page_and_scrape_side_by_side(log: Path, root: Path, upto: int, reps: int
                                 ) -> list[tuple[str, tuple[float, float, float]]]:
    """The page and scrape costs of the run so far, the journal read whole for latency (the
    baseline) beside the monitor's way, latency from the sketches of the journal followed
    as it grew (``bench_monitor.page_and_scrape_costs``)."""
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from bench_monitor import page_and_scrape_costs  # type: ignore[import-not-found]

    rows = []
    for label, sketched in (("journal read (baseline)", False), ("sketches", True)):
        costs = page_and_scrape_costs(log, root, upto, reps, sketched=sketched)
        rows.append((label, (costs["judged_s"], costs["page_s"], costs["scrape_s"])))
    return rows


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--days", type=float, default=1.0)
    parser.add_argument("--rate", type=float, default=20.0, help="journal parts a second")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--keep", type=Path, help="make the files here and keep them")
    parser.add_argument("--reuse", action="store_true",
                        help="with --keep: use the files made there by an earlier run")
    parser.add_argument("--lateness-seconds", type=float, default=30.0)
    parser.add_argument("--ten-minutes", action="store_true",
                        help="the in-process engine's memory over the full 10 minutes")
    parser.add_argument("--only-week", action="store_true",
                        help="leave out the other benchmarks' figures")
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
        back = [("tovira report (HTML)", ["report", str(report), "-o", str(out / "r.html")]),
                ("tovira plot", ["plot", str(report), "-o", str(out / "r.png")]),
                ("tovira compare (the report with itself)", ["compare", str(report),
                                                             str(report)])]
        print("| the JSON report read back | seconds | peak MB | vs baseline |")
        print("|---|---:|---:|---:|")
        for label, argv in back:
            took, peak = measured(["-m", "tovira", *argv])
            print(f"| {label} | {took:.1f} | {peak:.0f} | {took / base_s:.1f}x time, "
                  f"{peak / base_mb:.1f}x memory |")
        print("\n| the soak's end at day " f"{args.days:g} | harness's report MB | samples "
              "held MB | peak beyond the harness's report MB |")
        print("|---|---:|---:|---:|")
        for label, mode in (("baseline: dictionaries and whole texts", "dicts"),
                            ("tovira: columns, report streamed", "columns")):
            end = soak_end(args.days, mode, out / f"end-{mode}.json")
            print(f"| {label} | {end['harness']:.0f} | {end['held']:.0f} | "
                  f"{end['peak']:.0f} |")
        print(f"\n| samples at --every 1 for {args.lateness_seconds:g} s | samples | "
              "median late | latest |")
        print("|---|---:|---:|---:|")
        monitor = [str(Path(__file__).resolve().parent), str(log), str(root), str(samples)]
        for label, load in (("baseline: no page, no metrics", None),
                            (f"page and metrics of day {args.days:g} made apart", monitor)):
            median, latest, taken = lateness(args.lateness_seconds, load)
            print(f"| {label} | {taken} | {median * 1000:.1f} ms | {latest * 1000:.1f} ms |")
        print("\n| run so far | samples | judged, no journal s | page s | scrape s |")
        print("|---|---:|---:|---:|---:|")
        for label, upto, data in (("hour 1", 3601, out / "hour1"),
                                  (f"day {args.days:g}", samples, root)):
            for how, figures in page_and_scrape_side_by_side(log, data, upto, args.reps):
                print(f"| {label}, {how} | {upto:,} | " + " | ".join(
                    f"{cost:.2f}" for cost in figures) + " |")
        if not args.only_week:
            other_benchmark("bench_sample_cost.py", "--extra", "1200", "--drift", "0")
            other_benchmark("bench_monitor.py", *(["--ten-minutes"] if args.ten_minutes
                                                  else []))
            other_benchmark("bench_counter.py", "--rate", "300000")
        if args.days < 7:
            print("\nThe week: python bench/bench_week.py --days 7")
    finally:
        if args.keep is None:
            shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
