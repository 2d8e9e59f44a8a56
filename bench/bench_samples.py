"""What a soak's own record of its samples costs the measured process, per sample.

Usage: python bench/bench_samples.py [--samples N]

Feeds N samples (default 100,000; a day at ``--every 1`` is 86,400), each with
a station's resource reading, into the recorder's store, and, as the baseline,
into what the soak held before it: each sample's dictionary with its reading
(the run so far), a second dictionary of the reading with the sample's time
(the figures at the end) and a list of the samples for the live line. The
harness's own report of the samples is the same in both and not counted.

Prints a Markdown table: bytes per sample (tracemalloc) and the time to add
one; figures depend on the machine.
"""

from __future__ import annotations

import argparse
import gc
import time
import tracemalloc
from dataclasses import asdict
from typing import Any, Callable

from tovira import soak as harness
from tovira.runs.samples import SampleStore


def samples(n: int) -> list[Any]:
    return [harness.Sample(t=round(i * 1.0, 1), rss_mb=round(50 + (i % 97) / 10, 1),
                           total=i * 20, ok=i * 18, ng=i * 2, error=0, dropped=0,
                           state="running", throughput=1200.0 + i % 7) for i in range(n)]


def reading(i: int) -> dict[str, Any]:
    return {"fds": 40 + i % 3, "threads": 12, "cpu_percent": round(3.0 + i % 11 / 10, 1),
            "written_mb": round(i * 0.004, 3), "free_disk_mb": 51234.5 - i * 0.004,
            "load_1m": 0.42, "available_mb": 12000.0 + i % 5, "nofile": 1024,
            "heap_mb": round(20 + i % 13 / 10, 2), "held_mb": round(40 + i % 17 / 10, 2)}


class Dictionaries:
    """The soak's record as it was: three holds of each sample."""

    def __init__(self) -> None:
        self.so_far: list[dict[str, Any]] = []
        self.readings: list[dict[str, Any]] = []
        self.shown: list[Any] = []

    def add(self, sample: Any, resources: dict[str, Any]) -> None:
        self.readings.append({"t": sample.t, **resources})
        fields = asdict(sample)
        fields["resources"] = dict(resources)
        self.so_far.append(fields)
        self.shown.append(sample)


def measure(make: Callable[[], Any], given: list[Any], readings: list[dict[str, Any]]
            ) -> tuple[float, float]:
    """Bytes per sample held by what ``make`` returns once fed, and microseconds an add."""
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    store = make()
    began = time.perf_counter()
    for sample, resources in zip(given, readings):
        store.add(sample, resources)
    took = time.perf_counter() - began
    gc.collect()
    held = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    del store
    return held / len(given), took / len(given) * 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=100_000)
    args = parser.parse_args()
    given = samples(args.samples)
    # Readings made afresh by the station each sample: made before, so that only what
    # is kept of them counts.
    readings = [reading(i) for i in range(args.samples)]
    old_bytes, old_us = measure(Dictionaries, given, readings)
    new_bytes, new_us = measure(SampleStore, given, readings)
    print(f"{args.samples:,} samples, each with a resource reading of {len(readings[0])} "
          f"figures\n")
    print("| held by | bytes a sample | us to add one |")
    print("|---|---:|---:|")
    print(f"| dictionaries (baseline: before) | {old_bytes:,.0f} | {old_us:.1f} |")
    print(f"| the recorder's store | {new_bytes:,.0f} | {new_us:.1f} |")
    print(f"\n{old_bytes / new_bytes:.1f}x less memory; "
          f"{args.samples * (old_bytes - new_bytes) / 2 ** 20:,.0f} MB saved over the run")


if __name__ == "__main__":
    main()
