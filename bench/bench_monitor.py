"""What the live page and the metrics cost an engine in the soak's own process.

Usage: python bench/bench_monitor.py [--seconds S] [--every E] [--ten-minutes]
       python bench/bench_monitor.py --week DAYS [--rate R] [--reps N]

Runs the README's smallest engine (``my_station:Station``, in the soak's
process) twice at the same time, as real ``tovira soak`` commands: once plain
(the baseline) and once with ``--html`` and ``--metrics-port``, its metrics
scraped every second and its page read every second. Prints, side by side, the
memory each soak measured (the engine's process: the soak's own resident set)
from its second sample to its last and at its peak, how many scrapes were
answered, and the resident set of the monitor process that made the page and
answered the scrapes. The figures depend on the machine; what matters is the
difference between the two columns (the goal: within 1 MB).

With ``--week DAYS``, a synthetic run of DAYS sampled every second with a
journal of R parts a second (made as ``bench/bench_week.py`` makes it) gives
instead the cost of one live page and one metrics scrape of the run so far at
hour 1 and at its end, the latency read from the whole journal (the baseline,
as a monitor without sketches would) beside the latency taken from the sketches
of the journal followed as it grew (:func:`page_and_scrape_costs`).
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from contextlib import closing
from pathlib import Path

import psutil

STATION = '''\
import time
from types import SimpleNamespace

class Station:
    def start(self, product_id):
        self.began, self.running = time.time(), True
    def status(self):
        total = int((time.time() - self.began) * 20)
        return SimpleNamespace(total=total, ok=total, throughput_per_min=1200.0,
                               state=SimpleNamespace(value="running"))
    def is_running(self):
        return self.running
    def stop(self):
        self.running = False
'''


def free_port() -> int:
    with closing(socket.socket()) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def soak(work: Path, name: str, seconds: float, every: float, *extra: str
         ) -> subprocess.Popen[bytes]:
    return subprocess.Popen(
        [sys.executable, "-m", "tovira", "soak", "--engine", "my_station:Station",
         "--product", name, "--data", str(work / name), "--seconds", str(seconds),
         "--every", str(every), "--max-growth-mb", "500", "--max-slowdown", "0.9",
         "--json", str(work / f"{name}.json"), *extra],
        cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def watch(process: subprocess.Popen[bytes], url: str, page: Path, counts: dict[str, float]
          ) -> None:
    """Scrape and read the page every second; keep the monitor's largest resident set."""
    while process.poll() is None:
        began = time.monotonic()
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                answer.read()
            counts["scrapes"] += 1
        except OSError:
            counts["failed"] += 1
        if page.exists():
            page.read_bytes()
        try:
            for child in psutil.Process(process.pid).children():
                if "tovira.monitor" in " ".join(child.cmdline()):
                    counts["monitor_mb"] = max(counts["monitor_mb"],
                                               child.memory_info().rss / 2**20)
        except psutil.Error:
            pass
        time.sleep(max(0.0, 1.0 - (time.monotonic() - began)))


def cpu(process: subprocess.Popen[bytes], spans: dict[str, float], after: float) -> None:
    """The soak process's own CPU time (not its children's) from ``after`` seconds on,
    to its last reading before it ended."""
    began = time.monotonic()
    while process.poll() is None:
        try:
            times = psutil.Process(process.pid).cpu_times()
        except psutil.Error:
            break
        now = time.monotonic() - began
        if now >= after:
            spans.setdefault("t0", now)
            spans.setdefault("cpu0", times.user + times.system)
            spans["t1"], spans["cpu1"] = now, times.user + times.system
        time.sleep(0.25)


def per_sample_ms(spans: dict[str, float], every: float) -> float:
    samples = (spans["t1"] - spans["t0"]) / every
    return (spans["cpu1"] - spans["cpu0"]) / samples * 1000 if samples > 0 else float("nan")


def memory(report: Path) -> dict[str, float]:
    samples = json.loads(report.read_text())["samples"]
    rss = [s["rss_mb"] for s in samples]
    return {"samples": len(rss), "from": rss[1], "last": rss[-1],
            "growth": rss[-1] - rss[1], "peak": max(rss) - rss[1]}


def page_and_scrape_costs(run_log: Path, data_root: Path, upto: int | None = None,
                          reps: int = 3, *, sketched: bool = True) -> dict[str, float]:
    """Median seconds of one live page and one metrics scrape of the run so far after
    ``upto`` samples (default: every sample) of ``run_log``, its journal under
    ``data_root``.

    With ``sketched`` (the monitor's way), the latency comes from the sketches of
    the journal followed as it grew: it is followed once from its start first, and
    that one pass is timed as ``follow_s`` (with ``records`` and ``sketches``);
    without, each page and scrape reads the run's records from the journal.
    Returns ``page_s``, ``scrape_s`` and ``judged_s`` (the run so far judged without
    latency), and ``samples``.
    """
    from prometheus_client import CollectorRegistry, generate_latest

    from tovira.runs.latency import FollowedLatency
    from tovira.runs.sofar import RunSoFar
    from tovira.views.html import write_live_html
    from tovira.views.metrics import RunCollector

    with open(run_log, encoding="utf-8") as f:
        head = json.loads(next(f))
        so_far = RunSoFar(str(head["product_id"]), head["run"], data_root)
        for i, line in enumerate(f):
            if upto is not None and i >= upto:
                break
            sample = json.loads(line)
            if "t" in sample:
                so_far.add(sample, sample.pop("resources", None))
    costs: dict[str, float] = {"samples": float(len(so_far))}
    extra = {}
    if sketched:
        began = time.perf_counter()
        followed = FollowedLatency(data_root, so_far.product, from_start=True)
        followed.follow()
        costs["follow_s"] = time.perf_counter() - began
        costs["records"] = float(followed.records)
        costs["sketches"] = float(followed.sketches)
        costs["period_s"] = followed.period_s
        so_far.followed = followed
        extra["followed"] = followed
    pages, scrapes, bare = [], [], []
    with tempfile.TemporaryDirectory() as scratch:
        for _ in range(reps):
            began = time.perf_counter()
            so_far.judged()
            bare.append(time.perf_counter() - began)
            began = time.perf_counter()
            judged = so_far.judged(journal=True)
            write_live_html(judged.run, Path(scratch) / "live.html", data_root, **extra)
            pages.append(time.perf_counter() - began)
            collector = RunCollector()
            registry = CollectorRegistry()
            registry.register(collector)
            collector.watch(so_far, run="bench", engine="replay")
            began = time.perf_counter()
            generate_latest(registry)   # a fresh collector judges afresh
            scrapes.append(time.perf_counter() - began)
    costs.update(page_s=statistics.median(pages), scrape_s=statistics.median(scrapes),
                 judged_s=statistics.median(bare))
    return costs


def week(days: float, rate: float, reps: int) -> int:
    """Page and scrape at hour 1 and at the end of a synthetic run, read against sketched."""
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from bench_week import synthesize

    with tempfile.TemporaryDirectory(prefix="bench-monitor-week-") as scratch:
        out = Path(scratch)
        log, root = synthesize(out, days, rate, time.time() - days * 86400)
        samples = int(days * 86400) + 1
        print(f"# {days:g} day(s) at --every 1: {samples:,} samples, journal {rate:g} "
              f"parts/s ({sum(p.stat().st_size for p in root.rglob('*.jsonl')) / 1e6:.0f} MB)\n")
        print("| run so far | latency | page s | scrape s | vs hour 1 (page, scrape) |")
        print("|---|---|---:|---:|---:|")
        first: dict[bool, dict[str, float]] = {}
        follows = []
        for label, upto, data in (("hour 1", 3601, out / "hour1"),
                                  (f"day {days:g}", samples, root)):
            for sketched in (False, True):
                costs = page_and_scrape_costs(log, data, upto, reps, sketched=sketched)
                base = first.setdefault(sketched, costs)
                way = "sketches (followed)" if sketched else "baseline: read from the journal"
                print(f"| {label} | {way} | {costs['page_s']:.2f} | {costs['scrape_s']:.2f} | "
                      f"{costs['page_s'] / base['page_s']:.1f}x, "
                      f"{costs['scrape_s'] / base['scrape_s']:.1f}x |")
                if sketched:
                    follows.append((label, costs))
        print()
        for label, costs in follows:
            print(f"following the journal of {label} once: {costs['records']:,.0f} records in "
                  f"{costs['follow_s']:.1f} s ({costs['records'] / costs['follow_s']:,.0f} "
                  f"records/s), {costs['sketches']:,.0f} sketches of {costs['period_s']:g} s "
                  f"held")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--every", type=float, default=1.0)
    parser.add_argument("--ten-minutes", action="store_true", help="--seconds 600")
    parser.add_argument("--week", type=float, metavar="DAYS",
                        help="page and scrape of a synthetic run of DAYS instead")
    parser.add_argument("--rate", type=float, default=20.0, help="with --week: parts a second")
    parser.add_argument("--reps", type=int, default=3, help="with --week: repetitions")
    args = parser.parse_args()
    if args.week is not None:
        return week(args.week, args.rate, args.reps)
    seconds = 600.0 if args.ten_minutes else args.seconds
    with tempfile.TemporaryDirectory(prefix="bench-monitor-") as scratch:
        work = Path(scratch)
        (work / "my_station.py").write_text(STATION)
        port, page = free_port(), work / "live.html"
        plain = soak(work, "plain", seconds, args.every)
        watched = soak(work, "watched", seconds, args.every, "--html", str(page),
                       "--metrics-port", str(port))
        counts = {"scrapes": 0.0, "failed": 0.0, "monitor_mb": 0.0}
        scraper = threading.Thread(target=watch, args=(
            watched, f"http://127.0.0.1:{port}/metrics", page, counts))
        scraper.start()
        spans: tuple[dict[str, float], dict[str, float]] = ({}, {})
        timers = [threading.Thread(target=cpu, args=(process, span, min(10.0, seconds / 4)))
                  for process, span in zip((plain, watched), spans)]
        for timer in timers:
            timer.start()
        codes = plain.wait(), watched.wait()
        scraper.join()
        for timer in timers:
            timer.join()
        if any(code != 0 for code in codes):
            print(f"a soak did not pass: exit codes {codes}", file=sys.stderr)
            return 1
        base, seen = memory(work / "plain.json"), memory(work / "watched.json")
    print(f"tovira soak --engine my_station:Station --seconds {seconds:g} "
          f"--every {args.every:g}, both at once\n")
    print("| figure | plain (baseline) | --html --metrics-port, scraped every 1 s | "
          "difference |")
    print("|---|---:|---:|---:|")
    for key, label in (("samples", "samples"), ("from", "memory at the 2nd sample, MB"),
                       ("last", "memory at the last sample, MB"),
                       ("growth", "growth, 2nd to last sample, MB"),
                       ("peak", "peak above the 2nd sample, MB")):
        fmt = "{:.0f}" if key == "samples" else "{:.2f}"
        print(f"| {label} | {fmt.format(base[key])} | {fmt.format(seen[key])} | "
              f"{seen[key] - base[key]:+.2f} |")
    costs = [per_sample_ms(span, args.every) for span in spans]
    print(f"| the soak process's CPU per sample, ms | {costs[0]:.2f} | {costs[1]:.2f} | "
          f"{costs[1] - costs[0]:+.2f} |")
    print(f"\nscrapes answered: {counts['scrapes']:.0f} (failed {counts['failed']:.0f}); "
          f"the monitor process's largest resident set: {counts['monitor_mb']:.1f} MB "
          f"(not the engine's)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
