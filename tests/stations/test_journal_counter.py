"""Counting a station's inspections from the records it appends to its journal."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from tovira.stations import JournalCounter


class Clock:
    def __init__(self, now: float = 1000.0) -> None:
        self.now = now

    def __call__(self) -> float:
        return self.now


def line(verdict: str = "OK", ts: float = 1000.0) -> bytes:
    return (json.dumps({"ts": ts, "frame_id": 1, "verdict": verdict}) + "\n").encode()


@pytest.fixture
def journal(tmp_path: Path):
    clock = Clock()
    counter = JournalCounter(tmp_path, "p1", clock=clock)
    counter.path.parent.mkdir(parents=True)
    return counter, clock


def append(counter: JournalCounter, data: bytes) -> None:
    with open(counter.path, "ab") as file:
        file.write(data)


def test_history_before_the_start_is_never_counted_nor_read_again(journal):
    counter, _ = journal
    history = line("NG") * 1000
    append(counter, history)
    counter.begin()
    append(counter, line("OK") * 3)
    counter.read()
    # Rewrite the history in place as other, equally long records: a counter that went
    # back over it would count them.
    with open(counter.path, "r+b") as file:
        file.write(line("OK") * 1000)
    append(counter, line("NG"))
    counter.read()
    assert counter.counts == {"total": 4, "ok": 3, "ng": 1, "error": 0}


@pytest.mark.parametrize("pieces, counts", [
    # a record written in two pieces counts once, when its end arrives
    ([line()[:10], line()[10:]], {"total": 1, "ok": 1, "ng": 0, "error": 0}),
    # damaged lines are no inspections: not JSON, not UTF-8, too deep, not an object
    ([b"{nope\n", b"\xff\xfe\n", b"[" * 100000 + b"\n", b"[1, 2]\n", b"\n", line("ERROR")],
     {"total": 1, "ok": 0, "ng": 0, "error": 1}),
    # an unknown verdict or none is still an inspection
    ([b'{"ts": 1000.0, "verdict": "MAYBE"}\n', b'{"ts": 1000.0}\n'],
     {"total": 2, "ok": 0, "ng": 0, "error": 0}),
], ids=["split record", "damaged lines", "unknown verdicts"])
def test_records_are_counted_as_they_complete(journal, pieces, counts):
    counter, _ = journal
    counter.begin()
    for piece in pieces:
        append(counter, piece)
        counter.read()
    assert counter.counts == counts


def test_a_cleared_journal_is_counted_from_its_new_start(journal):
    counter, _ = journal
    counter.begin()
    append(counter, line() * 5)
    counter.read()
    counter.path.write_bytes(line("NG") * 2)  # cleared, then two new records
    counter.read()
    assert counter.counts == {"total": 7, "ok": 5, "ng": 2, "error": 0}


def test_a_missing_journal_counts_nothing_until_it_appears(journal):
    counter, _ = journal
    counter.path.parent.rmdir()
    counter.begin()
    counter.read()
    assert counter.counts["total"] == 0
    counter.path.parent.mkdir()
    append(counter, line())
    counter.read()
    assert counter.counts["total"] == 1


def test_throughput_is_the_last_minute_of_records_per_minute(journal):
    counter, clock = journal
    counter.begin()
    clock.now += 120
    # 30 records a minute ago and older, 90 within the last minute, one without a time
    append(counter, b"".join(line(ts=clock.now - 90 + i) for i in range(30)))
    append(counter, b"".join(line(ts=clock.now - 59 + i * 0.5) for i in range(90)))
    append(counter, b'{"verdict": "OK"}\n')
    counter.read()
    assert counter.throughput_per_min() == 91.0
    clock.now += 61
    assert counter.throughput_per_min() == 0.0


def test_throughput_early_in_a_run_is_scaled_to_a_minute(journal):
    counter, clock = journal
    counter.begin()
    clock.now += 10
    append(counter, b"".join(line(ts=clock.now - i * 0.1) for i in range(100)))
    counter.read()
    assert counter.throughput_per_min() == pytest.approx(600.0)
