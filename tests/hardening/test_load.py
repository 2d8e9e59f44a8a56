"""Memory stays flat under sustained load.

The full runs (a minute of back-to-back soak sampling, a million journal
appends) carry the `slow` marker and run only when asked for (`-m slow`);
the normal suite runs the same checks briefly.
"""

from __future__ import annotations

import gc
import os
import sys

import numpy as np
import pytest

from sanitizers import under_asan

import tovira.soak as soak
from tovira.management.inspection_journal import InspectionJournal
from tovira.schemas.common import InspectionResult, Verdict

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")

MB = 1024 * 1024


def current_rss() -> int:
    """The resident set of this process now (not its peak), in bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def assert_flat(readings: list[int], tolerance: int) -> None:
    """After the first quarter (warm-up: allocator pools, caches), the
    resident set may wander but must not climb."""
    if under_asan():
        # The load itself ran under the sanitizers; only the figure is void.
        pytest.skip("ASan holds freed memory in quarantine, so the resident set shows no leak")
    settled = readings[len(readings) // 4:]
    growth = max(settled) - settled[0]
    assert growth <= tolerance, f"grew {growth / MB:.1f} MB over {len(settled)} readings: {readings}"


class State:
    value = "RUNNING"


class Status:
    total = 10
    ok = 8
    ng = 1
    error = 1
    dropped = 0
    state = State()
    throughput_per_min = 600.0


class Engine:
    def start(self, product_id):
        pass

    def status(self):
        return Status()

    def is_running(self):
        return True

    def stop(self):
        pass


@pytest.mark.parametrize("seconds", [pytest.param(60.0, marks=pytest.mark.slow), 3.0])
def test_back_to_back_soak_run_keeps_memory_flat(monkeypatch, seconds):
    # The report keeps every sample by design; to see memory that the run
    # itself loses, the callback empties the report's list as it goes.
    reports = []
    real_report = soak.SoakReport

    def keep_report(*args, **kwargs):
        reports.append(real_report(*args, **kwargs))
        return reports[-1]

    monkeypatch.setattr(soak, "SoakReport", keep_report)
    readings = []
    count = 0

    def on_sample(sample):
        nonlocal count
        count += 1
        if count % 2000 == 0:
            reports[0].samples.clear()
            gc.collect()
            readings.append(current_rss())

    report = soak.run(Engine(), "p", seconds, 0, on_sample)
    assert report is reports[0] and report.stopped_early is None
    assert len(readings) >= 4
    assert_flat(readings, 8 * MB)


def result(n: int) -> InspectionResult:
    ng = n % 1000 == 0
    return InspectionResult(
        inspected_at=1_700_000_000 + n / 100, frame_id=n, verdict=Verdict.NG if ng else Verdict.OK,
        score=n % 97 / 97, threshold=0.5, module="load", elapsed_ms=n % 13 / 3,
        details={"n": n, "note": "é" * (n % 40)}, roi={"x": n % 7, "w": 9} if ng else None,
    )


FRAME = np.full((24, 32, 3), 77, dtype=np.uint8)


@pytest.mark.parametrize("appends", [pytest.param(1_000_000, marks=pytest.mark.slow), 20_000])
def test_appends_with_queries_keep_memory_flat(tmp_path, appends):
    journal = InspectionJournal(tmp_path)
    readings = []
    every = appends // 20
    for n in range(1, appends + 1):
        journal.append("p", result(n), FRAME)
        if n % 1000 == 0:
            newest = journal.tail("p", 50)
            assert newest[0]["frame_id"] == n and len(newest) == 50
            window = journal.tail("p", 100, since=1_700_000_000 + (n - 20) / 100, until=1_700_000_000 + n / 100)
            assert [r["frame_id"] for r in window] == list(range(n - 1, n - 21, -1))
            assert journal.image_path("p", f"{(1_700_000_000 * 1000 + n * 10)}_{n}_NG.jpg") is not None
        if n % every == 0:
            # Keeps the history file from growing without bound; a clear
            # under load must not leak either.
            if n % (every * 5) == 0:
                assert journal.clear_logs("p") >= 1
            gc.collect()
            readings.append(current_rss())
    assert_flat(readings, 16 * MB)
