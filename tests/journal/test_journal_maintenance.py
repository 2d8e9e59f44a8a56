"""Finding stored images and removing a product's history."""

from __future__ import annotations

import pathlib

import numpy as np
import pytest

from tovira.schemas.common import Verdict

from journal_helpers import make_result


@pytest.fixture
def stored(logs):
    logs.mkdir(parents=True)
    for name in ["1_a_NG.jpg", "results.jsonl", "notes.txt"]:
        (logs / name).write_bytes(b"x")
    return logs


@pytest.mark.parametrize(
    "filename, found",
    [
        ("1_a_NG.jpg", "1_a_NG.jpg"),
        ("a/b/1_a_NG.jpg", "1_a_NG.jpg"),
        ("../../1_a_NG.jpg", "1_a_NG.jpg"),
        ("/abs/1_a_NG.jpg/", "1_a_NG.jpg"),
        ("1_a_NG.jpg/.", "1_a_NG.jpg"),
        (pathlib.PurePosixPath("x/1_a_NG.jpg"), "1_a_NG.jpg"),
        ("results.jsonl", "results.jsonl"),
        ("missing.jpg", None),
        ("", None),
        ("..", None),
        ("a/..", None),
        (".", None),
        ("/", None),
    ],
)
def test_image_path_uses_only_the_name(journal, stored, filename, found):
    got = journal.image_path("p", filename)
    assert got == (None if found is None else stored / found)


def test_image_path_creates_the_logs_directory(journal, logs):
    assert journal.image_path("p", "x.jpg") is None
    assert logs.is_dir()


def test_image_path_rejects_what_is_not_a_path(journal):
    with pytest.raises(TypeError):
        journal.image_path("p", 12)


def test_delete_removes_only_the_logs_directory(journal, logs):
    journal.append("p", make_result(verdict=Verdict.NG), np.zeros((2, 2), np.uint8))
    assert journal.delete("p") is True
    assert not logs.exists() and logs.parent.is_dir()
    assert journal.delete("p") is False
    assert journal.tail("p") == [] and logs.is_dir()


@pytest.mark.parametrize("removes", [True, False])
def test_delete_removes_through_the_modules_shutil_each_call(journal, logs, monkeypatch,
                                                             removes):
    import shutil
    import types

    from tovira.management import inspection_journal as ij

    journal.append("p", make_result())
    calls = []

    def rmtree(path, **kwargs):
        calls.append((path, kwargs))
        if removes:
            shutil.rmtree(path, **kwargs)

    monkeypatch.setattr(ij, "shutil", types.SimpleNamespace(rmtree=rmtree))
    # What the removal leaves is left; the folder existed all the same.
    assert journal.delete("p") is True
    assert calls == [(logs, {"ignore_errors": True})]
    assert logs.exists() is not removes
    monkeypatch.setattr(ij, "shutil", shutil)
    assert journal.delete("p") is (not removes)
    assert not logs.exists() and len(calls) == 1


def test_delete_of_an_unknown_product_creates_nothing(journal, tmp_path):
    assert journal.delete("p") is False
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("product_id", ["", "..", "a/b", "a\0b", 5])
def test_rejected_product_id(journal, product_id):
    journal._lock.acquire()  # neither call may wait for the lock first
    assert journal.delete(product_id) is False
    with pytest.raises(ValueError):
        journal.clear_logs(product_id)


def test_clear_logs_counts_the_images_it_deletes(journal, logs):
    frame = np.zeros((4, 4, 3), np.uint8)
    import base64
    import cv2

    overlay = base64.b64encode(cv2.imencode(".png", frame)[1].tobytes()).decode()
    for i in range(3):
        journal.append("p", make_result(frame_id=i, verdict=Verdict.NG, overlay=overlay if i < 2 else None), frame)
    assert len(list(logs.glob("*.jpg"))) == 5
    assert journal.clear_logs("p") == 5
    assert logs.is_dir() and list(logs.iterdir()) == []
    assert journal.tail("p") == []


def test_clear_logs_keeps_what_it_cannot_delete_and_other_files(journal, logs):
    logs.mkdir(parents=True)
    for name in ["a.jpg", ".hidden.jpg", "keep.txt", "a.jpeg", "results.jsonl"]:
        (logs / name).write_bytes(b"x")
    (logs / "folder.jpg").mkdir()
    assert journal.clear_logs("p") == 2
    assert sorted(p.name for p in logs.iterdir()) == ["a.jpeg", "folder.jpg", "keep.txt"]


def test_clear_logs_of_an_unknown_product_creates_nothing(journal, tmp_path):
    assert journal.clear_logs("p") == 0
    assert list(tmp_path.iterdir()) == []
    assert journal._lock.acquire(blocking=False)
