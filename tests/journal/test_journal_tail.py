"""The history query: window, limit, damaged lines and the lock."""

from __future__ import annotations

import json
import math

import pytest

from tovira.management import inspection_journal as ij
from tovira.schemas.common import Verdict

from journal_helpers import make_result, open_fd_count


def lines(*records) -> bytes:
    return b"".join(json.dumps(r).encode() + b"\n" for r in records)


TEN = lines(*({"ts": t} for t in range(1, 11)))


@pytest.fixture(autouse=True)
def each_query_path(query_path):
    """Every test here runs on the native reader and on the host's json.loads."""
    return query_path


def times(records):
    return [r.get("ts", "-") for r in records]


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, [10, 9, 8, 7, 6, 5, 4, 3, 2, 1]),
        ({"limit": 1}, [10]),
        ({"limit": 3}, [10, 9, 8]),
        ({"limit": 0}, []),
        ({"limit": -5}, []),
        ({"since": 8}, [10, 9, 8]),
        ({"since": 7.5}, [10, 9, 8]),
        ({"until": 3}, [2, 1]),
        ({"since": 4, "until": 6}, [5, 4]),
        ({"since": 4, "until": 6.5, "limit": 1}, [6]),
        ({"since": 5, "until": 5}, []),
        ({"since": 6, "until": 2}, []),
        ({"since": 11}, []),
        ({"until": 1}, []),
        ({"since": -math.inf, "until": math.inf}, [10, 9, 8, 7, 6, 5, 4, 3, 2, 1]),
    ],
)
def test_window_and_limit(journal, history, kwargs, expected):
    history(TEN)
    assert times(journal.tail("p", **kwargs)) == expected


def test_positional_arguments(journal, history):
    history(TEN)
    assert times(journal.tail("p", 2, 3, 9)) == [8, 7]


def test_default_limit_is_one_hundred(journal, history):
    history(lines(*({"ts": t} for t in range(150))))
    assert times(journal.tail("p")) == list(range(149, 49, -1))


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"since": 5, "until": 5}, ["-", None, "x"]),
        ({"since": 2}, ["-", None, "x", 3, "-", 2]),
        ({"until": 2.5}, ["-", None, "x", "-", 2, 1]),
        ({"limit": 2, "since": 100}, ["-", None]),
    ],
)
def test_records_without_a_time_are_never_filtered(journal, history, kwargs, expected):
    history(lines({"ts": 1}, {"ts": 2}, {"a": 1}, {"ts": 3}, {"ts": "x"}, {"ts": None}, {"b": 2}))
    assert times(journal.tail("p", **kwargs)) == expected


def test_booleans_count_as_times_and_nan_passes_both_bounds(journal, history):
    history(b'{"ts": false}\n{"ts": NaN}\n{"ts": true}\n')
    got = journal.tail("p", since=0.5, until=0.9)
    assert len(got) == 1 and math.isnan(got[0]["ts"])


def test_an_older_record_ends_the_scan(journal, history):
    history(lines({"ts": 8}, {"ts": 3}, {"ts": 9}))
    assert times(journal.tail("p", since=5)) == [9]


GOOD_OLD, GOOD_NEW = b'{"ts": 1}', b'{"ts": 2}'


@pytest.mark.parametrize(
    "bad",
    [
        b'{"ts": 3, "frame',
        b'{"ts": 3}{"ts": 4}',
        b"garbage",
        b"\x00\x00\x00",
        b'{"ts": 3} x',
        b"[1, 2]",
        b"42",
        b"1e400",
        b'"text"',
        b"true",
        b"false",
        b"null",
        b"{\"ts\": " + b"9" * 5000 + b"}",
        b"[" * 100000 + b"]" * 100000,
        b'{"a": ' * 100000 + b"1" + b"}" * 100000,
        b'{"ts": 3, "bad": "\xff"',
    ],
    ids=lambda b: repr(b[:16]),
)
def test_lines_that_are_not_records_are_skipped(journal, history, bad):
    history(GOOD_OLD + b"\n" + bad + b"\n" + GOOD_NEW + b"\n" + bad)
    assert journal.tail("p") == [{"ts": 2}, {"ts": 1}]


def test_invalid_utf8_inside_a_string_is_replaced(journal, history):
    history(b'{"ts": 1, "m": "a\xffb"}\n')
    assert journal.tail("p") == [{"ts": 1, "m": "a\ufffdb"}]


def test_missing_logs_directory_gives_empty_and_is_created(journal, logs):
    assert journal.tail("p") == []
    assert logs.is_dir()


@pytest.mark.parametrize("data", [b"", b"\n\n  \n", b"junk\n[1]\n"])
def test_history_without_records_gives_empty(journal, history, data):
    history(data)
    assert journal.tail("p", limit=None) == []


def test_uncomparable_limit_raises_once_a_record_is_kept(journal, history):
    assert journal.tail("p", limit=None) == []
    history(TEN)
    with pytest.raises(TypeError):
        journal.tail("p", limit=None)
    assert journal._lock.acquire(blocking=False)


@pytest.mark.parametrize("bound", ["since", "until"])
def test_uncomparable_bound_raises_and_releases(journal, history, bound):
    history(lines({"a": 1}, {"ts": 1}))
    before = open_fd_count()
    with pytest.raises(TypeError):
        journal.tail("p", **{bound: "noon"})
    assert open_fd_count() == before
    assert journal._lock.acquire(blocking=False)


def test_scan_runs_under_the_lock_and_closes_the_file(journal, history, monkeypatch):
    history(TEN)
    seen = []

    class WatchingJson:
        @staticmethod
        def loads(text):
            seen.append(journal._lock.locked())
            return json.loads(text)

    monkeypatch.setattr(ij, "json", WatchingJson)
    before = open_fd_count()
    assert times(journal.tail("p", limit=2)) == [10, 9]
    assert seen == [True, True]
    assert open_fd_count() == before and not journal._lock.locked()


def test_rejected_product_id_raises_before_the_lock(journal):
    journal._lock.acquire()
    with pytest.raises(ValueError):
        journal.tail("a/b")


def test_records_come_back_with_every_key(journal):
    import numpy as np

    frame = np.zeros((4, 4, 3), np.uint8)
    journal.append("p", make_result(verdict=Verdict.NG, details={"k": [1, "ü"]}), frame)
    journal.append("p", make_result(inspected_at=1700000001.0, frame_id="f2"))
    newest, older = journal.tail("p")
    assert newest["frame_id"] == "f2" and "image" not in newest
    assert older["image"] == "1700000000250_7_NG.jpg" and older["details"] == {"k": [1, "ü"]}



def test_the_host_path_reads_every_line_with_the_modules_json(journal, history, query_path):
    history(TEN)
    assert times(journal.tail("p", limit=3)) == [10, 9, 8]
    assert len(query_path.host_calls) == (3 if query_path.name == "host" else 0)
