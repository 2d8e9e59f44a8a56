"""The retention model: which lines a prune keeps, which images it may remove, and the
history replaced under it."""

from __future__ import annotations

import errno
import fcntl
import json
import math
import os
import stat
import time
from pathlib import Path

import pytest

from tovira import retention
from tovira.retention import image_names, plan_prune, prune, usable_time


@pytest.mark.parametrize("ts, usable", [
    (1_765_000_000, True), (1_765_000_000.5, True), (-5, True), (10**30, True),
    (True, False), (False, False), (math.nan, False), (math.inf, False), (-math.inf, False),
    ("1765000000", False), (None, False), ([1], False),
])
def test_usable_time(ts, usable):
    assert (usable_time({"ts": ts}) is not None) == usable


@pytest.mark.parametrize("record, names", [
    ({"image": "1_NG.jpg", "heatmap": "1_NG_heat.jpg"}, ["1_NG.jpg", "1_NG_heat.jpg"]),
    ({"image": "/etc/../x.jpg"}, ["x.jpg"]),
    ({"image": "..\\..\\x.jpg"}, ["x.jpg"]),
    ({"image": "results.jsonl", "heatmap": "notes.txt"}, []),
    ({"image": "a/"}, []),
    ({"image": "x.jpg\0"}, []),
    ({"image": 5, "heatmap": ["x.jpg"]}, []),
    ({"picture": "x.jpg"}, []),
])
def test_image_names_stay_names_in_the_folder(record, names):
    assert image_names(record) == names


def write(logs: Path, *lines: bytes) -> Path:
    logs.mkdir(parents=True, exist_ok=True)
    history = logs / "results.jsonl"
    history.write_bytes(b"".join(lines))
    return history


def rec(ts: float, frame: int) -> bytes:
    return json.dumps({"ts": ts, "frame_id": frame}).encode() + b"\n"


def test_a_line_too_long_to_read_is_kept_as_it_is(tmp_path, monkeypatch):
    monkeypatch.setattr(retention, "LONGEST_LINE", 64)
    long = b'{"ts": 1, "pad": "' + b"x" * 500 + b'"}\n'
    history = write(tmp_path, rec(1, 0), long, rec(2, 1), rec(500, 2), long[:-1])
    done = prune(tmp_path, 100)
    assert (done.records, done.other_lines, done.kept) == (2, 2, 1)
    assert history.read_bytes() == long + rec(500, 2) + long[:-1]


def test_a_copy_held_by_a_running_prune_is_not_swept(tmp_path):
    history = write(tmp_path, rec(1, 0), rec(500, 1))
    held = tmp_path / f"{retention.TEMP_PREFIX}running"
    held.write_bytes(b"half a copy")
    stale = tmp_path / f"{retention.TEMP_PREFIX}dead"
    stale.write_bytes(b"left by a killed prune")
    past = time.time() - retention.STALE_AFTER - 1
    for path in (held, stale):
        os.utime(path, (past, past))
    with open(held, "rb") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        prune(tmp_path, 100)
    assert sorted(p.name for p in tmp_path.iterdir()) == [held.name, "results.jsonl"]
    assert history.read_bytes() == rec(500, 1)


def test_a_history_replaced_during_the_copy_is_read_again(tmp_path, monkeypatch):
    history = write(tmp_path, rec(1, 0), rec(500, 1))
    real_read = retention._Sorter.read
    replaced = []

    def read(self, f, start, end, final):
        if not replaced:
            # Another prune or a clear and a fresh history, between the two passes.
            replaced.append(True)
            fresh = tmp_path / "fresh"
            fresh.write_bytes(rec(2, 2) + rec(600, 3))
            fresh.rename(history)
        return real_read(self, f, start, end, final)

    monkeypatch.setattr(retention._Sorter, "read", read)
    done = prune(tmp_path, 100)
    assert done.records == 1 and history.read_bytes() == rec(600, 3)


def test_a_history_that_never_holds_still_is_given_up(tmp_path, monkeypatch):
    history = write(tmp_path, rec(1, 0), rec(500, 1))
    real_read = retention._Sorter.read

    def read(self, f, start, end, final):
        if not final:
            # The same bytes, another file each time.
            (tmp_path / "again").write_bytes(history.read_bytes())
            (tmp_path / "again").rename(history)
        return real_read(self, f, start, end, final)

    monkeypatch.setattr(retention._Sorter, "read", read)
    with pytest.raises(retention.HistoryChanged):
        prune(tmp_path, 100)
    assert history.read_bytes() == rec(1, 0) + rec(500, 1)
    assert [p.name for p in tmp_path.iterdir()] == ["results.jsonl"]


def test_the_plan_counts_only_images_that_are_there(tmp_path):
    write(tmp_path, json.dumps({"ts": 1, "image": "a.jpg", "heatmap": "gone.jpg"}).encode()
          + b"\n", json.dumps({"ts": 2, "image": "folder.jpg"}).encode() + b"\n")
    (tmp_path / "a.jpg").write_bytes(b"x" * 5000)
    (tmp_path / "folder.jpg").mkdir()
    plan = plan_prune(tmp_path, 100)
    assert (plan.records, plan.images) == (2, 1) and plan.image_bytes >= 5000
    done = prune(tmp_path, 100)
    assert (done.records, done.images, done.images_left) == (2, 1, [])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder.jpg", "results.jsonl"]


@pytest.mark.parametrize("refusal", [None, errno.EINVAL, errno.ENOTSUP])
def test_the_pruned_history_is_put_on_the_disk_as_every_output_is(tmp_path, monkeypatch, refusal):
    """The new history and its folder are synced; a file system that cannot sync (its
    data is written all the same) does not fail the prune, as it fails no other output."""
    history = write(tmp_path, rec(1, 0), rec(500, 1))
    synced = []

    def fsync(fd: int) -> None:
        st = os.fstat(fd)
        synced.append((stat.S_ISDIR(st.st_mode), st.st_ino))
        if refusal is not None:
            raise OSError(refusal, os.strerror(refusal))

    monkeypatch.setattr(os, "fsync", fsync)
    done = prune(tmp_path, 100)
    assert done.records == 1 and history.read_bytes() == rec(500, 1)
    assert (False, history.stat().st_ino) in synced
    assert (True, tmp_path.stat().st_ino) in synced
