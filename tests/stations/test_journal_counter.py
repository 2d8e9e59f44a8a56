"""Counting a station's inspections from the records it appends to its journal."""

from __future__ import annotations

import json
import os
import tracemalloc
from pathlib import Path

import pytest

from tovira.stations import JournalCounter
from tovira.stations.journal_counter import MAX_LINE_BYTES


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
    counter = JournalCounter(tmp_path, "p1", clock=clock, timer=clock)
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


def test_throughput_is_the_records_that_arrived_since_the_last_read_per_minute(journal):
    counter, clock = journal
    counter.begin()
    clock.now += 10
    # Their "ts" say nothing of when they came: an hour ago, far ahead, none at all.
    append(counter, line(ts=clock.now - 3600) * 30 + line(ts=clock.now + 7200) * 19
           + b'{"verdict": "OK"}\n')
    counter.read()
    assert counter.throughput_per_min() == 300.0
    clock.now += 2
    counter.read()
    assert counter.throughput_per_min() == 0.0
    clock.now += 0.5
    append(counter, line(ts=clock.now) * 5)
    counter.read()
    # Over the time since records last came, not only the last period.
    assert counter.throughput_per_min() == 120.0
    # Read between samples it stays what the last period gave.
    assert counter.throughput_per_min() == 120.0


def test_a_slow_station_slowing_down_shows_in_the_samples_that_saw_a_part(journal):
    counter, clock = journal
    counter.begin()
    seen = []
    for second in range(1, 97):  # a part every 4 s, then every 8 s from 48 s on
        clock.now += 1
        if second % (4 if second <= 48 else 8) == 0:
            append(counter, line())
        counter.read()
        seen.append(counter.throughput_per_min())
    positive = [rate for rate in seen if rate > 0]
    assert positive == [15.0] * 12 + [7.5] * 6


def test_a_line_that_never_ends_is_dropped_and_counting_goes_on(journal):
    counter, _ = journal
    counter.begin()
    piece = b"x" * (8 << 20)  # a station writing 8 MiB at a time, never a newline
    pieces = MAX_LINE_BYTES // len(piece) + 4
    tracemalloc.start()
    try:
        for _ in range(pieces):
            append(counter, piece)
            counter.read()
            assert counter.held_bytes <= MAX_LINE_BYTES
        append(counter, piece + b"\n" + line("NG"))
        counter.read()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # What it held is one bounded line and a read's chunk, never the whole line nor copies.
    assert peak < MAX_LINE_BYTES + (8 << 20)
    assert counter.held_bytes == 0 and counter.damaged == 1
    assert counter.counts == {"total": 1, "ok": 0, "ng": 1, "error": 0}


@pytest.mark.parametrize("ts", [
    "1" + "0" * 310, "-" + "9" * 400, "1e400", "NaN", "Infinity", "true", '"1000.0"', "null",
    "[1000.0]",
], ids=["huge int", "huge negative int", "huge float", "NaN", "inf", "bool", "text", "null",
        "list"])
def test_a_ts_that_is_no_time_is_counted_but_dates_nothing(journal, ts):
    counter, clock = journal
    counter.begin()
    clock.now += 120
    append(counter, b'{"ts": %s, "verdict": "OK", "elapsed_ms": 3}\n' % ts.encode())
    counter.read()
    assert counter.counts["total"] == 1 and counter.throughput_per_min() == 0.5
    assert counter.future_ts == 0 and counter.clock_skew_s is None
    assert counter.latency(-1e18, 1e18)["n"] == 0


def test_records_dated_in_the_future_are_counted_and_a_slowdown_shows(journal):
    counter, clock = journal
    clock.now = 1.7e9
    counter.begin()
    # Milliseconds for seconds: 10 records a second for a minute, then 1 a second.
    rates = []
    for rate in [10] * 60 + [1] * 60:
        clock.now += 1
        append(counter, line(ts=clock.now * 1000) * rate)
        counter.read()
        rates.append(counter.throughput_per_min())
    assert rates[:60] == [600.0] * 60 and rates[60:] == [60.0] * 60
    assert counter.future_ts == 660 and counter.counts["total"] == 660
    # Dated 50,000 years ahead: another unit, not a clock set wrong.
    assert counter.clock_skew_s is None and counter.notes() == []


@pytest.mark.parametrize("offset, every, said", [
    (-7200, 1, "the station's clock is 2 h behind this machine's"),
    (5400 + 12, 1, "the station's clock is 1 h 30 min ahead of this machine's"),
    (-45, 1, None),
    (-150, 120, None),   # on time, its newest record a sample period old when read
    (-150, 60, "the station's clock is 2 min 30 s behind this machine's"),
    (30, 1, None),
])
def test_a_station_clock_set_wrong_is_said_once(journal, offset, every, said):
    counter, clock = journal
    counter.begin()
    for _ in range(20):
        clock.now += every
        append(counter, line(ts=clock.now + offset) * 3)
        counter.read()
        assert counter.throughput_per_min() == 180.0 / every
    assert counter.notes() == ([said] if said else [])
    assert counter.future_ts == (60 if offset > 60 else 0)


def test_a_clock_stepping_back_mid_run_changes_no_throughput(journal):
    counter, clock = journal
    counter.begin()
    rates = []
    for second in range(40):
        clock.now += 1
        stamp = clock.now - (3600 if second >= 20 else 0)
        append(counter, line(ts=stamp) * 4)
        counter.read()
        rates.append(counter.throughput_per_min())
    assert rates == [240.0] * 40
    assert counter.notes() == ["the station's clock is 1 h behind this machine's"]


def records(first: int, count: int) -> bytes:
    return b"".join(line("ERROR" if i % 3 == 0 else "OK", ts=1000.0 + i)
                    for i in range(first, first + count))


def renamed_away(counter: JournalCounter) -> None:
    os.replace(counter.path, counter.path.with_name("results.jsonl.1"))


def truncated(counter: JournalCounter) -> None:
    os.truncate(counter.path, 0)


@pytest.mark.parametrize("replace", [renamed_away, truncated])
def test_a_journal_replaced_between_reads_is_read_from_its_start(journal, replace):
    counter, _ = journal
    append(counter, records(-7, 7))  # history
    counter.begin()
    append(counter, records(0, 40))
    counter.read()
    replace(counter)
    append(counter, records(40, 50))  # larger than what was read before
    counter.read()
    errors = sum(1 for i in range(90) if i % 3 == 0)
    assert counter.counts == {"total": 90, "ok": 90 - errors, "ng": 0, "error": errors}


# Lines whose reading is a trap for a reader that is not the host's own json.loads.
TRAPS = [
    b'{"ts": 1000.0, "verdict": "ok", "elapsed_ms": 2.5}',           # lower case
    b'{"ts": 1000.0, "verdict": "Error"}',
    b'{"verdict": "\xe2\x84\xaaO".lower()}',                           # not JSON
    '{"verdict": "O\u212a"}'.encode(),                                 # Kelvin sign lowers to k
    b'{"verdict": "\\u004fK"}',                                        # escaped
    b'{"\\u0076erdict": "NG"}',                                        # escaped key
    b'{"verdict": "NG", "verdict": "OK"}',                             # the last one counts
    b'{"verdict": "NG", "verdict": 1}',
    b'{"verdict": true}', b'{"verdict": null}', b'{"verdict": ["NG"]}',
    b'\xef\xbb\xbf{"verdict": "NG"}',                                   # UTF-8 BOM: read
    '{"verdict": "NG"}'.encode("utf-16"),                              # UTF-16, BOM
    '{"verdict": "NG"}'.encode("utf-16-le")[:-1],                      # cut by the newline
    '{"verdict": "NG"}'.encode("utf-32-le"),
    b'{"verdict": "NG", "name": "\xc3\xa9t\xc3\xa9"}',                 # UTF-8
    b'{"verdict": "NG", "name": "\xed\xa0\x80"}',                      # an encoded surrogate
    b'{"verdict": "NG", "name": "\xe0\x80\xaf"}',                      # overlong: not UTF-8
    b'{"verdict": "NG", "name": "\xf4\x90\x80\x80"}',                  # past U+10FFFF
    b'{"verdict": "NG", "name": "\xc3"}',                              # cut
    b'{"verdict": "NG", "x": 1' + b"0" * 5000 + b'}',                  # past the digit limit
    b'{"verdict": "NG", "x": ' + b"[" * 5000 + b"]" * 5000 + b'}',     # too deep
    b'{"verdict": "NG", "x": ' + b"[" * 40 + b"]" * 40 + b'}',
    b'{"verdict": "NG", "x": NaN, "y": -Infinity}',
    b' \t{"verdict": "NG"}\r', b'\x0b{"verdict": "NG"}', b'{"verdict": "NG"}\x0c',
    b'\x0b', b' \x0c\r', b'\t', b'\x00', b'\x00{}', b'{"verdict": "NG"\x00}',
    b'[1, 2]', b'"text"', b'12', b'{}', b'{"a": }', b'{"a": 1,}', b'{"a": 01}',
    b'{"a": "\x01"}', b'{"a": "\\x"}', b'{"a": "\\ud800"}', b'{"a": 1.}', b'{"a": -}',
    b'{"ts": 1e400}', b'{"ts": 1e-400, "elapsed_ms": 1}', b'{"ts": -0, "elapsed_ms": 1e-400}',
    b'{"ts": 900.0, "elapsed_ms": true}', b'{"ts": 1070.0}', b'{"ts": 1061, "ts": 900}',
    b'{"ts": 9007199254740993, "elapsed_ms": 1}', b'{"ts": 1060.0000000000002}',
]


class HostsOwnLoads:
    """The module's ``json`` with a ``loads`` that is not the host's own object."""

    def __init__(self) -> None:
        self.calls = 0

    def loads(self, text: bytes) -> object:
        self.calls += 1
        return json.loads(text)


def figures(counter: JournalCounter) -> tuple:
    return (counter.counts, counter.damaged, counter.future_ts,
            counter.latency(-1e18, 1e18))


@pytest.mark.parametrize("ending", [b"\n", b"\r\n"])
def test_the_native_counter_reads_every_line_as_the_hosts_json_loads(journal, monkeypatch,
                                                                      ending):
    from tovira.stations import journal_counter

    counter, clock = journal
    data = b"".join(trap + ending for trap in TRAPS)
    counter.begin()
    append(counter, data)
    counter.read()
    native = figures(counter)
    host = HostsOwnLoads()
    monkeypatch.setattr(journal_counter, "json", host)
    counter.path.unlink()
    other = JournalCounter(counter.path.parents[3], "p1", clock=clock, timer=clock)
    other.begin()
    append(other, data)
    other.read()
    # Every line went to the module's own reader, and each count came out the same.
    assert host.calls == sum(1 for trap in TRAPS if trap + ending != b"\n")
    assert figures(other) == native
    assert native[0]["total"] > 20 and native[1] > 20 and native[2] == 3


def test_records_read_natively_and_by_the_host_add_up_as_they_arrive(journal):
    counter, clock = journal
    counter.begin()
    mixed = line("NG") + b'{"\\u0076erdict": "NG"}\n'  # an escaped key is the host's to read
    for _ in range(50):
        clock.now += 1
        append(counter, mixed * 7)
        counter.read()
    assert counter.counts["total"] == 700 and counter.counts["ng"] == 700
    assert counter.throughput_per_min() == 840.0


def test_latency_by_minute_agrees_with_the_exact_figures_within_a_bucket(journal):
    import numpy as np

    from tovira.runs import latency_figures

    counter, clock = journal
    counter.begin()
    generator = np.random.default_rng(7)
    times = {minute: generator.lognormal(1.0 + minute / 10, 0.6, 3000) for minute in range(30)}
    data = b"".join(
        (json.dumps({"ts": 60.0 * (100 + minute) + i % 60, "verdict": "OK",
                     "elapsed_ms": float(ms)}) + "\n").encode()
        for minute, values in times.items() for i, ms in enumerate(values))
    append(counter, data + b'{"ts": 9000.0, "elapsed_ms": 0}\n{"ts": 9000.0}\n')
    counter.read()
    for first, last in [(0, 30), (0, 5), (20, 30), (12, 13)]:
        exact = latency_figures(np.concatenate([times[m] for m in range(first, last)]))
        sketched = counter.latency(60.0 * (100 + first), 60.0 * (100 + last))
        assert sketched["n"] == exact["n"] and sketched["max"] == exact["max"]
        for figure in ("p50", "p95"):
            assert sketched[figure] == pytest.approx(exact[figure], rel=0.025)
    # The minute with a time of 0 ms and a record without one.
    assert counter.latency(9000.0, 9060.0)["n"] == 1
    assert counter.latency(0.0, 5000.0) == {"p50": None, "p95": None, "max": None, "n": 0}


def test_a_fifo_at_the_journal_path_holds_no_sample(journal):
    import threading

    counter, clock = journal
    os.mkfifo(counter.path)
    reading = threading.Thread(target=lambda: (counter.begin(), counter.read()), daemon=True)
    reading.start()
    reading.join(5)
    if reading.is_alive():  # let the stuck reader go before failing
        os.close(os.open(counter.path, os.O_WRONLY | os.O_NONBLOCK))
    assert not reading.is_alive(), "the read waited for a writer to the FIFO"
    counter.path.unlink()
    append(counter, line("NG"))
    counter.read()
    assert counter.counts["total"] == 1
