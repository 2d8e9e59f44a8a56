"""Recording results: the record line, the failure images and their names."""

from __future__ import annotations

import base64
import enum
import json
import math
import pathlib
import shutil
import subprocess
import sys
import threading
import types
import typing

import cv2
import numpy as np
import pytest

import tovira.paths
from tovira.management import inspection_journal as ij
from tovira.schemas.common import InspectionResult, Verdict

from journal_helpers import make_result

FRAME = np.arange(6 * 8 * 3, dtype=np.uint8).reshape(6, 8, 3)


def png_b64(img) -> str:
    return base64.b64encode(cv2.imencode(".png", img)[1].tobytes()).decode()


def history_lines(logs) -> list[bytes]:
    return (logs / "results.jsonl").read_bytes().splitlines(keepends=True)


def test_module_binds_its_names():
    expected = {
        "json": json, "shutil": shutil, "threading": threading, "Path": pathlib.Path,
        "Any": typing.Any, "cv2": cv2, "np": np, "paths": tovira.paths,
        "InspectionResult": InspectionResult, "Verdict": Verdict,
    }
    for name, value in expected.items():
        assert getattr(ij, name) is value, name


def test_loading_fails_when_an_import_fails():
    code = "import sys; sys.modules['cv2'] = None\nimport tovira.management.inspection_journal"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode != 0 and "ImportError" in done.stderr


def test_constructor_sets_root_and_lock(tmp_path, monkeypatch):
    made = []
    monkeypatch.setattr(ij, "threading", types.SimpleNamespace(Lock=lambda: made.append(1) or threading.Lock()))
    j = ij.InspectionJournal(str(tmp_path / "nowhere"))
    assert j._root == tmp_path / "nowhere" and isinstance(j._root, pathlib.Path)
    assert made == [1] and j._lock.acquire(blocking=False)
    assert not (tmp_path / "nowhere").exists()


@pytest.mark.parametrize(
    "changes, expected",
    [
        ({}, {"ts": 1700000000.25, "frame_id": 7, "verdict": "OK", "score": 0.5, "threshold": 0.8,
              "module": "patchcore", "elapsed_ms": 12.5, "details": {}}),
        (dict(frame_id="Kamera-ü/\"q\"\n\t\x01", module="模块", elapsed_ms=7, score=float("nan"),
              threshold=float("inf"), details={1: (1, 2), None: -math.inf, True: "ö", 2.5: [None, False]}),
         {"ts": 1700000000.25, "frame_id": "Kamera-ü/\"q\"\n\t\x01", "verdict": "OK", "score": float("nan"),
          "threshold": float("inf"), "module": "模块", "elapsed_ms": 7,
          "details": {1: (1, 2), None: -math.inf, True: "ö", 2.5: [None, False]}}),
    ],
)
def test_record_line_is_the_host_json_text(journal, logs, changes, expected):
    journal.append("p", make_result(**changes))
    want = (json.dumps(expected, ensure_ascii=False) + "\n").encode("utf-8")
    assert history_lines(logs) == [want]


@pytest.mark.parametrize("given, stored", [(2.675, "2.67"), (0.125, "0.12"), (12.345, "12.35"), (7, "7")])
def test_elapsed_ms_is_rounded_by_the_host(journal, logs, given, stored):
    journal.append("p", make_result(elapsed_ms=given))
    assert f'"elapsed_ms": {stored},'.encode() in history_lines(logs)[0]


def test_details_lose_only_the_overlay_entry(journal):
    details = {"b": 1, "overlay": "xyz", "a": 2}
    journal.append("p", make_result(details=details))
    assert list(journal.tail("p")[0]["details"].items()) == [("b", 1), ("a", 2)]
    assert details == {"b": 1, "overlay": "xyz", "a": 2}


@pytest.mark.parametrize(
    "roi, rows, cols",
    [
        ({"x": -5, "y": -3}, slice(0, 6), slice(0, 8)),
        ({"x": 2, "y": 1, "w": 3, "h": 2}, slice(1, 3), slice(2, 5)),
        ({"x": 8, "y": 6}, slice(5, 6), slice(7, 8)),
        ({"x": 100, "y": 100, "w": 5, "h": 5}, slice(5, 6), slice(7, 8)),
        ({"w": 0, "h": -4}, slice(0, 1), slice(0, 1)),
        ({"x": 5, "w": 50}, slice(0, 6), slice(5, 8)),
        ({"x": 2.9, "y": "1", "w": 10.9, "h": True}, slice(1, 2), slice(2, 8)),
    ],
)
def test_crop_holds_the_region_inside_the_frame(roi, rows, cols):
    cut = ij._crop(FRAME, roi)
    assert np.array_equal(cut, FRAME[rows, cols]) and np.shares_memory(cut, FRAME)


@pytest.mark.parametrize("roi", [None, {}])
def test_crop_without_region_returns_the_frame_itself(roi):
    assert ij._crop(FRAME, roi) is FRAME


@pytest.mark.parametrize("roi, error", [({"x": "left"}, ValueError), ({"w": None}, TypeError)])
def test_crop_rejects_values_int_cannot_take(roi, error):
    with pytest.raises(error):
        ij._crop(FRAME, roi)


class Untouchable(BaseException):
    """Raised by attributes that must not be read; not caught by the journal."""


class StrictResult(InspectionResult):
    @property
    def roi(self):
        raise Untouchable

    @roi.setter
    def roi(self, value):
        pass

    @property
    def overlay(self):
        raise Untouchable

    @overlay.setter
    def overlay(self, value):
        pass


@pytest.mark.parametrize(
    "verdict, image, files",
    [
        (Verdict.OK, FRAME, set()),
        (Verdict.NG, None, set()),
        (Verdict.NG, FRAME, {"image", "heatmap"}),
        (Verdict.ERROR, FRAME, {"image", "heatmap"}),
    ],
)
def test_images_only_for_failures_with_a_frame(journal, logs, verdict, image, files):
    result = make_result(verdict=verdict, overlay=png_b64(FRAME[:, :, 0]))
    if not files:
        result = StrictResult(**{f: getattr(result, f) for f in ("inspected_at", "frame_id", "verdict", "score",
                                                                 "threshold", "module", "elapsed_ms")})
    journal.append("p", result, image)
    rec = journal.tail("p")[0]
    stem = f"1700000000250_7_{verdict.value}"
    names = {"image": stem + ".jpg", "heatmap": stem + "_heat.jpg"}
    assert {k: rec[k] for k in files} == {k: names[k] for k in files}
    assert set(rec) & {"image", "heatmap"} == files
    assert sorted(p.name for p in logs.glob("*.jpg")) == sorted(names[k] for k in files)


def test_stored_images_hold_the_cut_and_the_overlay(journal, logs):
    frame = np.full((40, 60), 200, np.uint8)
    heat = np.zeros((10, 12, 3), np.uint8)
    journal.append("p", make_result(verdict=Verdict.NG, roi={"x": 10, "y": 5, "w": 20, "h": 15},
                                    overlay=png_b64(heat)), frame)
    rec = journal.tail("p")[0]
    assert cv2.imread(str(logs / rec["image"]), cv2.IMREAD_UNCHANGED).shape == (15, 20)
    assert cv2.imread(str(logs / rec["heatmap"])).shape == (10, 12, 3)


@pytest.mark.parametrize("overlay", ["not base64 at all!", "QUJD", base64.b64encode(b"\x89PNG junk").decode(), "A"])
def test_undecodable_overlay_stores_no_heatmap(journal, logs, overlay):
    journal.append("p", make_result(verdict=Verdict.NG, overlay=overlay), FRAME)
    rec = journal.tail("p")[0]
    assert "heatmap" not in rec and "image" in rec
    assert [p.name for p in logs.glob("*_heat.jpg")] == []


@pytest.mark.parametrize("roi", [{"x": "left"}, {"h": None}])
def test_failed_cut_leaves_out_the_image_only(journal, roi):
    journal.append("p", make_result(verdict=Verdict.NG, roi=roi), FRAME)
    assert "image" not in journal.tail("p")[0]


class FakeCv2:
    """Stands in for the image codec; `outcome` decides what imwrite does."""

    IMREAD_COLOR = cv2.IMREAD_COLOR

    def __init__(self, outcome):
        self.outcome = outcome
        self.written = []

    def imdecode(self, buf, flags):
        return cv2.imdecode(buf, flags)

    def imwrite(self, path, img):
        assert isinstance(path, str)
        self.written.append(path)
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


@pytest.mark.parametrize("outcome", [False, 0, None, OSError("disk full")])
def test_image_write_that_fails_is_not_named(journal, monkeypatch, outcome):
    fake = FakeCv2(outcome)
    monkeypatch.setattr(ij, "cv2", fake)
    journal.append("p", make_result(verdict=Verdict.NG, overlay=png_b64(FRAME)), FRAME)
    rec = journal.tail("p")[0]
    assert len(fake.written) == 2 and "image" not in rec and "heatmap" not in rec


class OddVerdict(enum.Enum):
    NG = "N/G"
    ERROR = "E\\R\0R"


@pytest.mark.parametrize(
    "frame_id, verdict, stem",
    [
        ("../../escape", OddVerdict.NG, "1700000000250_.._.._escape_N_G"),
        ("a\\b\0c", OddVerdict.ERROR, "1700000000250_a_b_c_E_R_R"),
        ("cam 1:é..", OddVerdict.NG, "1700000000250_cam 1:é.._N_G"),
        (("/",), OddVerdict.NG, "1700000000250_('_',)_N_G"),
    ],
)
def test_file_names_stay_in_the_logs_directory(journal, logs, monkeypatch, frame_id, verdict, stem):
    monkeypatch.setattr(ij, "Verdict", OddVerdict)
    journal.append("p", make_result(frame_id=frame_id, verdict=verdict, overlay=png_b64(FRAME)), FRAME)
    rec = journal.tail("p")[0]
    assert (rec["image"], rec["heatmap"]) == (stem + ".jpg", stem + "_heat.jpg")
    assert sorted(p.name for p in logs.iterdir()) == sorted([stem + ".jpg", stem + "_heat.jpg", "results.jsonl"])


@pytest.mark.parametrize("inspected_at, first", [(0.25, "250"), (0.0015, "1"), (-0.0015, "-1"), (3, "3000")])
def test_stem_starts_with_whole_milliseconds(journal, inspected_at, first):
    journal.append("p", make_result(inspected_at=inspected_at, verdict=Verdict.NG), FRAME)
    assert journal.tail("p")[0]["image"] == f"{first}_7_NG.jpg"


@pytest.mark.parametrize(
    "details, error",
    [({"a": np.zeros(2)}, TypeError), ({"a": np.int64(3)}, TypeError), ({"a": "\ud800"}, UnicodeEncodeError)],
)
def test_unserialisable_record_writes_nothing(journal, logs, details, error):
    journal.append("p", make_result())
    before = (logs / "results.jsonl").read_bytes()
    with pytest.raises(error):
        journal.append("p", make_result(verdict=Verdict.NG, details=details), FRAME)
    assert (logs / "results.jsonl").read_bytes() == before
    assert (logs / "1700000000250_7_NG.jpg").exists()
    assert journal._lock.acquire(blocking=False)


def test_unserialisable_first_record_leaves_an_empty_file(journal, logs):
    with pytest.raises(TypeError):
        journal.append("p", make_result(details={"a": object()}))
    assert (logs / "results.jsonl").read_bytes() == b""


@pytest.mark.parametrize("where", ["module name", "dumps of the json module"])
def test_a_substituted_json_writer_is_the_one_called(journal, logs, monkeypatch, where):
    calls = []

    def dumps(obj, **kwargs):
        calls.append((dict(obj), kwargs))
        return "line é"

    if where == "module name":
        monkeypatch.setattr(ij, "json", types.SimpleNamespace(dumps=dumps))
    else:
        monkeypatch.setattr(json, "dumps", dumps)
    journal.append("p", make_result())
    assert calls == [({"ts": 1700000000.25, "frame_id": 7, "verdict": "OK", "score": 0.5, "threshold": 0.8,
                       "module": "patchcore", "elapsed_ms": 12.5, "details": {}}, {"ensure_ascii": False})]
    assert history_lines(logs) == ["line é\n".encode()]


def test_open_error_comes_before_the_serialising_error(journal, logs):
    (logs / "results.jsonl").mkdir(parents=True)
    with pytest.raises(IsADirectoryError):
        journal.append("p", make_result(details={"a": object()}))
    assert journal._lock.acquire(blocking=False)


def test_paths_module_is_asked_at_each_call(journal, tmp_path, monkeypatch):
    asked = []

    def elsewhere(product_id, root):
        asked.append((product_id, root))
        return tmp_path / "elsewhere" / product_id

    monkeypatch.setattr(tovira.paths, "product_logs_dir", elsewhere)
    journal.append("p", make_result())
    assert asked == [("p", tmp_path)]
    assert (tmp_path / "elsewhere" / "p" / "results.jsonl").exists()


def test_rejected_product_id_raises_and_writes_nothing(journal, tmp_path):
    with pytest.raises(ValueError):
        journal.append("../p", make_result())
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "before, joint",
    [
        (b"", b""),
        (b'{"ts": 1}\n', b""),
        (b'{"ts": 1}\n{"ts": 2, "fra', b"\n"),
        (b'{"ts": 1}\n\0\0\0\0', b"\n"),
        (b'{"ts": 1}', b"\n"),
        (b'{"ts": 1}\r', b"\n"),
    ],
)
def test_record_after_a_cut_line_starts_on_its_own_line(journal, logs, history, before, joint):
    history(before)
    journal.append("p", make_result())
    line = (json.dumps(journal.tail("p", 1)[0], ensure_ascii=False) + "\n").encode()
    assert (logs / "results.jsonl").read_bytes() == before + joint + line
    assert journal.tail("p", 1)[0]["ts"] == 1700000000.25
