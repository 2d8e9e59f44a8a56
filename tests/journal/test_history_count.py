"""Counting a history file's records natively gives what reading every line with the
host's json.loads gives, the way the history query reads them."""

from __future__ import annotations

import json
import os
import threading
import time

import pytest
from hypothesis import example, given, settings, strategies as st

from tovira.products import HistoryCount, count_history
from tovira.management import inspection_journal as ij
from tovira.schemas.common import InspectionResult, Verdict

SPACE = b" \t\n\v\f\r"


def oracle(data: bytes) -> HistoryCount:
    """Every line read with json.loads, as the history query reads it."""
    count = HistoryCount()
    for raw in data.split(b"\n"):
        line = raw.strip(SPACE)
        if not line:
            continue
        try:
            record = json.loads(line.decode("utf-8", "replace"))
        except (ValueError, RecursionError):
            continue
        if not isinstance(record, dict):
            continue
        count.records += 1
        count.ng += record.get("verdict") == "NG"
        count.error += record.get("verdict") == "ERROR"
        ts = record.get("ts")
        if isinstance(ts, (int, float)):
            if count.first is None:
                count.first = ts
            count.newest = ts
    return count


def same(a: HistoryCount, b: HistoryCount) -> bool:
    # NaN times compare unequal to themselves.
    as_text = lambda c: (c.records, c.ng, c.error, repr(c.first), repr(c.newest))
    return as_text(a) == as_text(b)


LINE = '{"ts": 5, "frame_id": 1, "verdict": "NG", "score": 0.5, "details": {}}'
TRICKY = {
    # Only the record's own verdict counts, wherever else the bytes appear.
    "verdict text inside details": '{"ts": 1, "frame_id": 2, "verdict": "OK", '
                                   '"details": {"\\"verdict": "NG", "note": "\\"verdict\\": \\"NG\\""}}',
    "frame id holding the verdict bytes": '{"ts": 1, "frame_id": "x\\", \\"verdict\\": \\"NG", '
                                          '"verdict": "OK"}',
    "nested object frame id": '{"ts": 1, "frame_id": {"verdict": "NG"}, "verdict": "ERROR"}',
    "verdict key nested only": '{"ts": 1, "details": {"verdict": "NG"}}',
    "duplicate verdict, last wins": '{"verdict": "NG", "ts": 1, "verdict": "OK"}',
    "duplicate ts, last wins": '{"ts": 1, "verdict": "NG", "ts": "late"}',
    "escaped key": '{"ts": 1, "verd\\u0069ct": "NG"}',
    "escaped verdict value": '{"ts": 1, "verdict": "N\\u0047"}',
    "verdict in lower case": '{"ts": 1, "verdict": "ng"}',
    "verdict not a string": '{"ts": 1, "verdict": ["NG"]}',
    "ts true": '{"ts": true, "verdict": "NG"}',
    "ts NaN": '{"ts": NaN, "verdict": "ERROR"}',
    "ts -Infinity": '{"ts": -Infinity}',
    "ts a string": '{"ts": "5", "verdict": "NG"}',
    "ts null": '{"ts": null}',
    "integer past the digits the host reads": '{"ts": 1, "n": ' + "9" * 5000 + "}",
    "long integer it still reads": '{"ts": 1, "n": ' + "9" * 600 + "}",
    "huge float": '{"ts": 1e999, "n": ' + "9" * 5000 + ".5}",
    "deep nesting": '{"ts": 1, "d": ' + "[" * 40 + "]" * 40 + "}",
    "too deep for the host": '{"ts": 1, "d": ' + "[" * 100000 + "]" * 100000 + "}",
    "lone surrogate escape": '{"ts": 1, "verdict": "NG", "t": "a\\ud800"}',
    "raw control character": '{"ts": 1, "verdict": "NG", "t": "a\x01"}',
    "raw DEL": '{"ts": 1, "verdict": "NG", "t": "a\x7f"}',
    "bad escape": '{"ts": 1, "verdict": "NG", "t": "\\x41"}',
    "short unicode escape": '{"ts": 1, "verdict": "NG", "t": "\\u12"}',
    "trailing comma": '{"ts": 1, "verdict": "NG",}',
    "two records run together": '{"ts": 1, "verdict": "NG"}{"ts": 2}',
    "half-written then a record": '{"ts": 1, "frame_id": 2, "verdict": "NG", "sc{"ts": 2, "verdict": "NG"}',
    "leading zero": '{"ts": 01, "verdict": "NG"}',
    "fraction without digits": '{"ts": 1., "verdict": "NG"}',
    "exponent without digits": '{"ts": 1e, "verdict": "NG"}',
    "minus alone": '{"ts": -, "verdict": "NG"}',
    "array line": '[{"ts": 1, "verdict": "NG"}]',
    "number line": "42",
    "spaces inside": '{ "ts" :1 ,\t"verdict"\r: "NG" }',
    "vertical tab inside": '{"ts": 1,\x0b"verdict": "NG"}',
    "byte-order mark": '\ufeff{"ts": 1, "verdict": "NG"}',
    "empty object": "{}",
    "non-ASCII text": '{"ts": 1, "verdict": "ERROR", "t": "Prüfung 検査 \U0001f600"}',
}


@pytest.mark.parametrize("line", TRICKY.values(), ids=TRICKY.keys())
def test_tricky_line_counts_as_json_loads_reads_it(history, line):
    data = (LINE + "\n" + line + "\n" + LINE + "\n").encode("utf-8")
    assert same(count_history(history(data)), oracle(data))


@pytest.mark.parametrize("data", [
    b"",
    b"\n\n  \r\n",
    LINE.encode() + b"\r\n" + LINE.encode(),         # CR LF, no final line feed
    b'{"ts": 1, "verdict": "NG", "t": "\xff\xfe"}\n',  # invalid UTF-8 in a string
    b'{"ts": 1, "verdict": "NG"\xff}\n',               # ... and outside one
    b'{"ts": 1, "verdict": "NG", "t": "\xed\xa0\x80"}\n',  # an encoded surrogate
    b'{"ts": 1, "verdict": "NG", "t": "a\x00b"}\n',
    b'{"ts": 1, "verdict": "NG", "t": "\xc3"}\n',      # a cut sequence before the quote
], ids=["empty", "blank lines", "crlf", "invalid utf-8 in string", "invalid utf-8 outside",
        "encoded surrogate", "NUL", "cut sequence"])
def test_line_ends_and_bytes_count_as_json_loads_reads_them(history, data):
    assert same(count_history(history(data)), oracle(data))


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=True) | st.text(),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=8), inner,
                                                                max_size=3),
    max_leaves=8)
records = st.fixed_dictionaries(
    {"ts": st.one_of(st.floats(), st.integers(), st.booleans(), st.none(), st.text(max_size=3)),
     "frame_id": json_values,
     "verdict": st.sampled_from(["OK", "NG", "ERROR", "ng", ""])},
    optional={"details": st.dictionaries(st.sampled_from(["verdict", '"verdict', "ts", "x"]),
                                         json_values, max_size=3)})


@settings(max_examples=300, deadline=None)
@given(st.lists(st.one_of(
    records.map(lambda r: json.dumps(r, ensure_ascii=False)),
    records.map(lambda r: json.dumps(r)[: len(json.dumps(r)) // 2]),  # half-written
    st.text(alphabet='{}[]":,. \\tnulraeNI-0123456789\ud800', max_size=30),
), max_size=12))
@example(['{"ts": 1, "frame_id": {"verdict": "NG", "a": [1, 2]}, "verdict": "OK"}'])
def test_any_history_counts_as_json_loads_reads_it(tmp_path_factory, lines):
    path = tmp_path_factory.mktemp("h") / "results.jsonl"
    data = "\n".join(lines).encode("utf-8", "surrogatepass")
    path.write_bytes(data)
    assert same(count_history(path), oracle(data))


def test_journal_written_lines_are_all_decided_natively(journal, logs):
    for i, verdict in enumerate([Verdict.OK, Verdict.NG, Verdict.ERROR] * 20):
        journal.append("p", InspectionResult(
            inspected_at=1700000000.0 + i, frame_id=f"f{i}\u00e9", verdict=verdict, score=0.5,
            threshold=0.8, module="patchcore", elapsed_ms=12.5,
            details={"reason": "camera \"cam0\" lost"} if verdict is Verdict.ERROR
            else {"n": [1.5, None]}))
    records, ng, error, first, last, in_doubt, size = ij._count_history(logs / "results.jsonl")
    assert (records, ng, error, in_doubt) == (60, 20, 20, [])
    assert size == (logs / "results.jsonl").stat().st_size
    assert count_history(logs / "results.jsonl").first == 1700000000.0
    assert count_history(logs / "results.jsonl").newest == 1700000059.0


def test_a_fifo_or_folder_is_refused_without_blocking(tmp_path):
    fifo = tmp_path / "results.jsonl"
    os.mkfifo(fifo)
    with pytest.raises(OSError, match="not a regular file"):
        ij._count_history(fifo)
    with pytest.raises(IsADirectoryError):
        ij._count_history(tmp_path)
    with pytest.raises(FileNotFoundError):
        ij._count_history(tmp_path / "missing")


def test_a_link_to_a_history_is_followed(history, tmp_path):
    target = history((LINE + "\n").encode())
    link = tmp_path / "link.jsonl"
    link.symlink_to(target)
    assert count_history(link).ng == 1


def test_a_file_that_shrinks_or_grows_while_counted_gives_a_consistent_count(history):
    line = (LINE + "\n").encode()
    path = history(line * 200_000)
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            with open(path, "r+b") as f:
                f.truncate(len(line) * 1000)
            with open(path, "ab") as f:
                f.write(line * 199_000)

    worker = threading.Thread(target=churn)
    worker.start()
    try:
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            count = count_history(path)
            # Only whole records are counted and a cut line at the end may go
            # either way, but never more than the file ever held.
            assert count.records <= 200_000 and count.ng == count.records
    finally:
        stop.set()
        worker.join()


def test_a_line_longer_than_a_read_is_counted_once(history):
    big = '{"ts": 3, "verdict": "NG", "t": "' + "x" * 3_000_000 + '"}'
    data = f"{LINE}\n{big}\n{LINE}".encode()
    assert same(count_history(history(data)), oracle(data))


def test_a_large_file_counted_in_parts_matches_line_by_line(history):
    # Past the size where the count is split: tricky lines on both sides of the
    # split, and times only near the two ends.
    body = "\n".join(line for line in TRICKY.values() if len(line) < 1000)
    untimed = '{"verdict": "NG", "frame_id": "' + "x" * 200 + '"}'
    data = "\n".join(['{"ts": 1.5, "verdict": "OK"}', body, *[untimed] * 30_000, body,
                      *[untimed] * 30_000, body, '{"ts": 9, "verdict": "ERROR"}', ""]).encode()
    assert len(data) > 12 << 20
    counted = count_history(history(data))
    assert same(counted, oracle(data)) and (counted.first, counted.newest) == (1.5, 9)
