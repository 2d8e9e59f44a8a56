"""Whether the journal counter keeps up with a fast station, beside the host's counter.

Usage: python bench/bench_counter.py [--rate N] [--seconds S] [--every E]

A writer process appends records of about 150 bytes (as the journal's own
append writes them) at ``--rate`` records a second, in pieces every 10 ms;
this process reads the journal with ``JournalCounter`` every ``--every``
seconds, as a soak samples a station, and prints for each counter: the
records it counted per second, what one read costs (median and longest, as a
share of the period), the samples that came late because a read outlasted
its period (the next one then cannot be on time), and how much the process's resident memory grew. The baseline is
the same counter with every line read by the host's ``json.loads`` (the
exact path it keeps for lines it cannot decide). Then both count a prepared
journal as fast as they can. Figures depend on the machine.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import psutil

from tovira.stations import JournalCounter, journal_counter

PRODUCT = "bench"

WRITER = r'''
import json, os, sys, time
path, rate, seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
def line(i):
    return json.dumps({"ts": time.time(), "frame_id": i, "product_id": "bench",
                       "verdict": "NG" if i % 31 == 0 else "OK", "score": 0.4123,
                       "elapsed_ms": 2.0 + (i % 97) / 10, "module": "patchcore"},
                      ensure_ascii=False) + "\n"
block = "".join(line(i) for i in range(int(rate) // 100 + 1)).encode()
per_piece = block.count(b"\n")
fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
began, written = time.monotonic(), 0
while (now := time.monotonic() - began) < seconds:
    due = int(now * rate)
    while written + per_piece <= due:
        os.write(fd, block)
        written += per_piece
    time.sleep(0.01)
print(written)
'''


class HostsLoads:
    """The module's json with a loads of its own: every line goes to the host's reader."""

    loads = staticmethod(lambda text: json.loads(text))


def rss_mb() -> float:
    return psutil.Process().memory_info().rss / 1e6


def soak_like(root: Path, rate: float, seconds: float, every: float, host: bool) -> dict:
    counter = JournalCounter(root, PRODUCT)
    counter.path.parent.mkdir(parents=True, exist_ok=True)
    counter.path.unlink(missing_ok=True)
    counter.path.touch()
    saved = journal_counter.json
    if host:
        journal_counter.json = HostsLoads  # type: ignore[assignment]
    try:
        counter.begin()
        before = rss_mb()
        writer = subprocess.Popen([sys.executable, "-c", WRITER, str(counter.path), str(rate),
                                   str(seconds)], stdout=subprocess.PIPE, text=True)
        costs, late, peak = [], 0, before
        began = time.monotonic()
        due = began + every
        while writer.poll() is None:
            time.sleep(max(0.0, due - time.monotonic()))
            start = time.monotonic()
            counter.read()
            counter.throughput_per_min()
            cost = time.monotonic() - start
            costs.append(cost)
            late += cost > every  # the next sample cannot be on time
            peak = max(peak, rss_mb())
            # Like the harness: the next sample a period after this one was due, or now
            # when this one ran over.
            due = max(due + every, time.monotonic())
        start = time.monotonic()
        counter.read()
        lasted = time.monotonic() - began
        written = int(writer.stdout.read() or 0) if writer.stdout else 0
        writer.wait()
    finally:
        journal_counter.json = saved
    counted = counter.counts["total"]
    return {"written": written, "counted": counted, "per_s": counted / lasted,
            "cost_p50": statistics.median(costs) / every, "cost_max": max(costs) / every,
            "samples": len(costs), "late": late, "growth_mb": peak - before}


def flat_out(root: Path, records: int, host: bool) -> float:
    """Records a second of counting a prepared journal in one read."""
    counter = JournalCounter(root, PRODUCT)
    counter.path.parent.mkdir(parents=True, exist_ok=True)
    counter.path.unlink(missing_ok=True)
    counter.begin()  # before the journal is there: all of it is new
    line = json.dumps({"ts": 1.7e9, "frame_id": 1, "product_id": "bench", "verdict": "OK",
                       "score": 0.4123, "elapsed_ms": 2.5, "module": "patchcore"}) + "\n"
    counter.path.write_bytes(line.encode() * records)
    saved = journal_counter.json
    if host:
        journal_counter.json = HostsLoads  # type: ignore[assignment]
    try:
        start = time.perf_counter()
        counter.read()
        took = time.perf_counter() - start
    finally:
        journal_counter.json = saved
    assert counter.counts["total"] == records
    return records / took


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=float, default=300_000)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--every", type=float, default=1.0)
    parser.add_argument("--records", type=int, default=2_000_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        print(f"station writing {args.rate:,.0f} records/s for {args.seconds:g} s, "
              f"read every {args.every:g} s\n")
        print(f"| counter | written | counted | counted/s | read cost p50 | longest "
              f"| samples (of {args.seconds / args.every:.0f}) | late | memory growth |")
        print("|---|---|---|---|---|---|---|---|---|")
        for name, host in (("native", False), ("host json.loads (baseline)", True)):
            r = soak_like(root, args.rate, args.seconds, args.every, host)
            print(f"| {name} | {r['written']:,} | {r['counted']:,} | {r['per_s']:,.0f} "
                  f"| {r['cost_p50']:.1%} | {r['cost_max']:.1%} | {r['samples']} "
                  f"| {r['late']} | {r['growth_mb']:+.1f} MB |")
        print(f"\ncounting a prepared journal of {args.records:,} records in one read:")
        native = flat_out(root, args.records, False)
        host = flat_out(root, args.records, True)
        print(f"  native {native:,.0f} records/s, host json.loads {host:,.0f} records/s "
              f"({native / host:.1f}x)")


if __name__ == "__main__":
    main()
