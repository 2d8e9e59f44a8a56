"""A writer killed in the middle of heavy appends loses and corrupts nothing.

One process appends from several threads and is killed (SIGKILL) at a chosen
point while a second process keeps appending to the same product; then the
second one is killed as well. Each writer reports the id of every append that
returned, so the test knows which records must be there.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from tovira.management.inspection_journal import InspectionJournal
from tovira.schemas.common import InspectionResult, Verdict

WRITER = Path(__file__).with_name("journal_writer.py")
PRODUCT = "press-7"
THREADS_A = 4
THREADS_B = 2


class Writer:
    """A writer process and the ids of the appends it reported as returned."""

    def __init__(self, root: Path, tag: str, threads: int, huge: bool = False):
        self.proc = subprocess.Popen(
            [sys.executable, str(WRITER), str(root), PRODUCT, tag, str(threads)] + ["huge"] * huge,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        )
        self.acked: list[str] = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._collect, daemon=True)
        self._reader.start()

    def _collect(self) -> None:
        for line in self.proc.stdout:
            with self._cond:
                self.acked.append(line.decode().strip())
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for_acks(self, count: int) -> None:
        with self._cond:
            while len(self.acked) < count and self.proc.poll() is None:
                self._cond.wait(1.0)
        assert len(self.acked) >= count, self.proc.stderr.read().decode()

    def kill(self) -> None:
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self._reader.join()  # acks written before the kill are still in the pipe
        assert self.proc.returncode == -signal.SIGKILL, self.proc.stderr.read().decode()
        self.proc.stderr.close()


def assert_record_whole(rec: dict) -> None:
    details = rec["details"]
    assert rec["frame_id"] == details["id"]
    assert details["pad"] == "é" * details["len"]
    assert set(rec) >= {"ts", "frame_id", "verdict", "score", "threshold", "module", "elapsed_ms"}


def new_record(n: int) -> InspectionResult:
    return InspectionResult(
        inspected_at=1_800_000_000 + n, frame_id=f"after.{n}", verdict=Verdict.OK,
        score=1.0, threshold=0.5, module="crash", elapsed_ms=1.0,
        details={"id": f"after.{n}", "pad": "", "len": 0},
    )


@pytest.mark.parametrize("torn_tail", [False, True], ids=["clean-end", "torn-end"])
@pytest.mark.parametrize("kill_after, huge", [
    (1, False), (150, False), (1500, False),
    (2, True),  # megabyte records: the kill often cuts one short in the file
], ids=["after-1", "after-150", "after-1500", "huge-records"])
def test_killed_writers_lose_and_corrupt_no_record(tmp_path, kill_after, huge, torn_tail):
    b = Writer(tmp_path, "B", THREADS_B)
    b.wait_for_acks(1)
    a = Writer(tmp_path, "A", THREADS_A, huge)
    a.wait_for_acks(kill_after)
    a.kill()
    # B goes on after A's death, then dies too, in the middle of its appends.
    b.wait_for_acks(len(b.acked) + 200)
    b.kill()

    history = tmp_path / "products" / PRODUCT / "logs" / "results.jsonl"
    if torn_tail:
        with open(history, "ab") as f:
            f.write(b'{"ts": 1800000000, "frame_id": "torn", "details": {"id": "to')

    journal = InspectionJournal(tmp_path)
    journal.append(PRODUCT, new_record(1))
    journal.append(PRODUCT, new_record(2))

    records = journal.tail(PRODUCT, limit=10**9)
    assert [r["frame_id"] for r in records[:2]] == ["after.2", "after.1"]
    for rec in records:
        assert_record_whole(rec)
    ids = [r["details"]["id"] for r in records]
    assert len(ids) == len(set(ids)), "a record came back twice"
    found = set(ids)
    assert set(a.acked) <= found and set(b.acked) <= found, "an acknowledged record is missing"
    # Records written but not yet acknowledged: at most one per thread killed.
    assert len(found - set(a.acked) - set(b.acked) - {"after.1", "after.2"}) <= THREADS_A + THREADS_B
