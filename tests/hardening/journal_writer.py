"""Appends records to one product's journal from several threads, forever.

Run as a separate process by the crash tests:

    python journal_writer.py ROOT PRODUCT TAG THREADS [huge]

Every record carries a unique id in its details ("TAG.thread.n"), a padding
whose length it also states, and non-ASCII text, so that a reader can tell a
whole record from a torn or mixed one; with "huge" every record is some
megabytes long, so that a kill is likely to land inside its write. After each
append returns, the id is written to stdout as one line: those are the
records the caller may count on.
"""

from __future__ import annotations

import os
import sys
import threading

import numpy as np

from tovira.management.inspection_journal import InspectionJournal
from tovira.schemas.common import InspectionResult, Verdict

FRAME = np.zeros((12, 16, 3), dtype=np.uint8)


HUGE = False


def pad_length(thread: int, n: int) -> int:
    """Mostly short lines, now and then one that spans many pages."""
    if HUGE:
        return 1_000_000 + (n * 7919 + thread * 104729) % 500_000
    if n % 97 == 13:
        return 20000 + (n * 7919 + thread * 104729) % 50000
    return (n * 7919 + thread * 104729) % 600


def record(tag: str, thread: int, n: int) -> InspectionResult:
    length = pad_length(thread, n)
    ng = n % 16 == 5
    return InspectionResult(
        inspected_at=1_700_000_000 + n / 1000,
        frame_id=f"{tag}.{thread}.{n}",
        verdict=Verdict.NG if ng else Verdict.OK,
        score=n / 7,
        threshold=0.5,
        module="crash",
        elapsed_ms=n % 100 / 8,
        details={"id": f"{tag}.{thread}.{n}", "pad": "é" * length, "len": length},
        roi={"x": 2, "y": 3, "w": 5, "h": 4} if ng else None,
    )


def write_forever(journal: InspectionJournal, product: str, tag: str, thread: int) -> None:
    n = 0
    while True:
        journal.append(product, record(tag, thread, n), FRAME)
        os.write(1, f"{tag}.{thread}.{n}\n".encode())
        n += 1


def main() -> None:
    global HUGE
    root, product, tag, threads = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    HUGE = sys.argv[5:] == ["huge"]
    journal = InspectionJournal(root)
    workers = [
        threading.Thread(target=write_forever, args=(journal, product, tag, t), daemon=True)
        for t in range(threads)
    ]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


if __name__ == "__main__":
    main()
