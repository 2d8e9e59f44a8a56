"""What watching a running soak costs, and whether the samples feel it.

Usage: python bench/bench_live.py [--reps K]

For an 8-hour run sampled every 30 s (961 samples) and every 3 s (9,601),
measures:

- making the page of the run so far (judged as if it ended there, charts
  drawn, no journal), beside a scrape of the metrics (judged afresh, then
  while the judged verdict is kept) and, as the baseline, the final page of
  the same samples;
- how late a 0.1 s sampling loop wakes (what the harness's sleep between
  samples sees) while the live page is made over and over in its thread,
  against the same loop alone.

Prints a Markdown table of medians; figures depend on the machine.
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import random
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

from tovira.runs.sofar import RunSoFar
from tovira.views import html

SETTINGS = {"started_at": "2026-01-31T14:00:00.000+00:00", "planned_seconds": 8 * 3600.0,
            "limits": {"max-growth-mb": 50.0, "max-slowdown": 0.1,
                       "max-leak-mb-per-hour": 5.0, "max-stall": 90.0}}


def run_so_far(every: float) -> RunSoFar:
    rng = random.Random(7)
    so_far = RunSoFar("p1", {**SETTINGS, "every": every})
    for i in range(int(8 * 3600 / every) + 1):
        t = round(i * every, 1)
        total = int(t * 20)
        so_far.add({"t": t, "rss_mb": 80.0 + 12.0 * t / 3600 + rng.gauss(0, 0.3),
                    "total": total, "ok": total - total // 10, "ng": total // 10, "error": 0,
                    "dropped": 0, "state": "running",
                    "throughput": 1200.0 + rng.gauss(0, 10)})
    return so_far


def median_ms(action, reps: int) -> float:
    times = []
    for _ in range(reps):
        began = time.perf_counter()
        action()
        times.append((time.perf_counter() - began) * 1000)
    return statistics.median(times)


def lateness_ms(seconds: float, busy: threading.Event | None = None) -> tuple[float, float]:
    """Median and worst lateness of 0.1 s sleeps over ``seconds``."""
    late = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        began = time.monotonic()
        time.sleep(0.1)
        late.append((time.monotonic() - began - 0.1) * 1000)
    return statistics.median(late), max(late)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    from prometheus_client import CollectorRegistry, generate_latest

    from tovira.views import live_page
    from tovira.views.live_page import LivePage
    from tovira.views.metrics import RunCollector

    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / "live.html"
        for every in (30.0, 3.0):
            so_far = run_so_far(every)
            judged = so_far.judged()
            final = judged.run
            html.write_live_html(final, out, None)   # fonts and templates loaded once
            live = median_ms(lambda: html.write_live_html(so_far.judged().run, out, None),
                             args.reps)
            baseline = median_ms(lambda: html.write_html(final, out, None), args.reps)
            collector = RunCollector()
            collector.watch(so_far, run="bench", engine="replay")
            registry = CollectorRegistry()
            registry.register(collector)
            first = median_ms(lambda: so_far.judged(), args.reps)
            kept = median_ms(lambda: generate_latest(registry), args.reps * 20)
            rows.append((f"{len(so_far):,} samples", live, baseline, first, kept))

        print("| run so far | live page | final page (baseline) | metrics, judged afresh "
              "| metrics scrape, verdict kept |")
        print("|---|---|---|---|---|")
        for name, live, baseline, first, kept in rows:
            print(f"| {name} | {live:,.0f} ms | {baseline:,.0f} ms | {first:,.1f} ms "
                  f"| {kept:,.2f} ms |")

        quiet = lateness_ms(6.0)
        live_page.INTERVAL_S = 0.0       # pages made back to back: the worst case
        live_page.SHARE = 1.0
        page = LivePage(run_so_far(3.0), out,
                        lambda run, path, root: html.write_live_html(run, path, None)).start()
        page.sampled()
        try:
            busy = lateness_ms(6.0)
        finally:
            page.close()
        print()
        print("| 0.1 s sampling sleep | median late | worst late |")
        print("|---|---|---|")
        print(f"| alone (baseline) | {quiet[0]:.2f} ms | {quiet[1]:.2f} ms |")
        print(f"| live page made back to back ({page.pages} pages) | {busy[0]:.2f} ms "
              f"| {busy[1]:.2f} ms |")


if __name__ == "__main__":
    sys.exit(main())
