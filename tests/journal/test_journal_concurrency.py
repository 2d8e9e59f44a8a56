"""Many writers and a reader at once; memory over many calls."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import threading

import pytest

from tovira.management import inspection_journal as ij

from journal_helpers import make_result
from sanitizers import under_asan

THREADS, PER_THREAD = 8, 250


def expected_record(writer: int, i: int) -> dict:
    return {"ts": 1000.0 + i, "frame_id": f"w{writer}-{i}", "verdict": "OK", "score": 0.5,
            "threshold": 0.8, "module": "patchcore", "elapsed_ms": 12.5,
            "details": {"pad": "x" * (i % 97), "writer": writer}}


def test_writers_and_a_reader_see_only_whole_records(journal, logs):
    done = threading.Event()
    problems: list[str] = []

    def write(writer):
        for i in range(PER_THREAD):
            journal.append("p", make_result(inspected_at=1000.0 + i, frame_id=f"w{writer}-{i}",
                                            details={"pad": "x" * (i % 97), "writer": writer}))

    def read():
        while not done.is_set():
            for rec in journal.tail("p", limit=50):
                writer, i = (int(n) for n in rec["frame_id"][1:].split("-"))
                if rec != expected_record(writer, i):
                    problems.append(repr(rec))

    reader = threading.Thread(target=read)
    writers = [threading.Thread(target=write, args=(w,)) for w in range(THREADS)]
    reader.start()
    for t in writers:
        t.start()
    for t in writers:
        t.join()
    done.set()
    reader.join()

    assert problems == []
    assert len(journal.tail("p", limit=10**6)) == THREADS * PER_THREAD
    raw = (logs / "results.jsonl").read_bytes().split(b"\n")
    assert raw[-1] == b"" and len(raw) == THREADS * PER_THREAD + 1


PROCESS_WRITER = """
import sys
from tovira.management.inspection_journal import InspectionJournal
from tovira.schemas.common import InspectionResult, Verdict
journal = InspectionJournal(sys.argv[1])
for i in range(int(sys.argv[3])):
    journal.append("p", InspectionResult(float(i), sys.argv[2] + "-" + str(i), Verdict.OK, 0.1, 0.2, "m", 1.0,
                                         {"pad": "y" * (i % 300)}))
"""


def test_writers_in_other_processes_never_interleave(tmp_path, logs):
    procs = [subprocess.Popen([sys.executable, "-c", PROCESS_WRITER, str(tmp_path), f"proc{n}", "300"])
             for n in range(4)]
    assert [p.wait() for p in procs] == [0] * 4
    lines = (logs / "results.jsonl").read_bytes().splitlines()
    assert len(lines) == 1200
    assert sorted(json.loads(line)["frame_id"] for line in lines) == sorted(
        f"proc{n}-{i}" for n in range(4) for i in range(300))


def rss_pages() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1])


def test_memory_stays_flat_over_many_calls(journal):
    def churn(rounds):
        for i in range(rounds):
            journal.append("p", make_result(inspected_at=float(i), details={"i": i, "s": "é" * 50}))
            journal.tail("p", limit=20, since=i - 10)
            if i % 500 == 250:
                journal.clear_logs("p")
        list(ij._reversed_lines(journal._log_dir("p") / "results.jsonl", 7))

    churn(2000)  # warm up allocator pools and caches
    before = rss_pages()
    churn(6000)
    grown_mb = (rss_pages() - before) * os.sysconf("SC_PAGE_SIZE") / 2**20
    if under_asan():
        # The calls ran under the sanitizers; only the figure is void.
        pytest.skip("ASan holds freed memory in quarantine, so the resident set shows nothing")
    assert grown_mb < 8, f"resident memory grew by {grown_mb:.1f} MB"
