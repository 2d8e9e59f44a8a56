"""The replay engine: verdicts, journal feed, injected faults and clean stops."""

from __future__ import annotations

import base64
import threading
import time
from pathlib import Path

import cv2
import numpy as np
import pytest

from tovira.demo import DemoEngine, EngineState, Faults, load_product
from tovira.demo.engine import _RateMeter
from tovira.demo.scoring import crop
from tovira.schemas.common import Verdict


class RecordingJournal:
    """Keeps what the engine appends; can be told to fail."""

    def __init__(self, fail: bool = False) -> None:
        self.rows: list[tuple[str, object, object]] = []
        self.fail = fail
        self._lock = threading.Lock()

    def append(self, product_id, result, image=None):
        if self.fail:
            raise OSError("disk full")
        with self._lock:
            self.rows.append((product_id, result, image))


def wait_until(condition, deadline_s: float = 30.0) -> None:
    end = time.monotonic() + deadline_s
    while not condition():
        assert time.monotonic() < end, "the engine never got there"
        time.sleep(0.01)


def engine_threads() -> list[str]:
    return [t.name for t in threading.enumerate() if t.name.startswith("tovira-")]


def run_until(engine: DemoEngine, condition) -> None:
    engine.start("p1")
    try:
        wait_until(condition)
    finally:
        engine.stop()


def test_replay_records_every_result_with_the_right_verdict(images):
    journal = RecordingJournal()
    engine = DemoEngine(load_product(images), journal, rate=500, queue_size=64)
    run_until(engine, lambda: engine.status().total >= 40)

    status = engine.status()
    assert status.state is EngineState.STOPPED and not engine.is_running()
    assert engine_threads() == []
    assert status.total == len(journal.rows) == status.ok + status.ng + status.error
    for product, result, image in journal.rows:
        assert product == "p1"
        expected = Verdict.NG if result.details["source"].startswith("defect") else Verdict.OK
        assert result.verdict is expected
        assert (image is None) == (expected is Verdict.OK)
        assert (result.overlay is None) == (expected is Verdict.OK)
    _, ng, frame = next(row for row in journal.rows if row[1].verdict is Verdict.NG)
    heat = cv2.imdecode(np.frombuffer(base64.b64decode(ng.overlay), np.uint8), cv2.IMREAD_COLOR)
    assert heat.shape[:2] == crop(frame, ng.roi).shape[:2]


def test_unreadable_image_gives_error_without_a_frame(images, tmp_path):
    for name in ("golden.png", "good_01.jpg", "product.json"):
        (tmp_path / name).write_bytes((images / name).read_bytes())
    (tmp_path / "broken.jpg").write_bytes(b"not an image")
    journal = RecordingJournal()
    engine = DemoEngine(load_product(tmp_path), journal, rate=500)
    run_until(engine, lambda: engine.status().error >= 2)

    errors = [(r, img) for _, r, img in journal.rows if r.verdict is Verdict.ERROR]
    assert all(r.details["source"] == "broken.jpg" and img is None for r, img in errors)


def test_full_queue_drops_frames(images):
    engine = DemoEngine(load_product(images), RecordingJournal(), rate=1000, workers=1,
                        queue_size=1, faults=Faults(slowdown_ms_per_s=1000))
    run_until(engine, lambda: engine.status().dropped >= 5)
    assert engine_threads() == []


def test_camera_dropout_stops_the_engine_by_itself(images):
    engine = DemoEngine(load_product(images), RecordingJournal(), rate=200,
                        faults=Faults(camera_dropout_after_s=0.0))
    engine.start("p1")
    wait_until(lambda: not engine.is_running())
    assert engine.status().state is EngineState.CAMERA_LOST
    engine.stop()
    assert engine.status().state is EngineState.CAMERA_LOST
    assert engine_threads() == []


def test_journal_failure_stops_the_engine_and_keeps_the_error(images):
    engine = DemoEngine(load_product(images), RecordingJournal(fail=True), rate=200)
    engine.start("p1")
    wait_until(lambda: not engine.is_running())
    engine.stop()
    assert engine.status().state is EngineState.FAILED
    assert isinstance(engine.failure, OSError)


def test_leak_keeps_memory_for_every_frame(images):
    engine = DemoEngine(load_product(images), RecordingJournal(), rate=500,
                        faults=Faults(leak_kb_per_frame=4))
    run_until(engine, lambda: engine.status().total >= 10)
    assert sum(block.nbytes for block in engine._leaked) == engine.status().total * 4096


def test_engine_can_run_again_with_fresh_counts(images):
    journal = RecordingJournal()
    engine = DemoEngine(load_product(images), journal, rate=500)
    run_until(engine, lambda: engine.status().total >= 5)
    first = len(journal.rows)
    run_until(engine, lambda: engine.status().total >= 5)
    assert engine.status().total == len(journal.rows) - first
    assert engine_threads() == []


def test_start_rejects_a_product_id_the_paths_module_rejects(images):
    engine = DemoEngine(load_product(images), RecordingJournal())
    with pytest.raises(ValueError):
        engine.start("../elsewhere")
    assert engine_threads() == []


def test_rate_meter_reads_a_steady_rate_and_falls_when_nothing_completes():
    meter = _RateMeter(window_s=10.0)
    for i in range(50):
        meter.add(i * 0.5)  # two per second
    assert meter.per_minute(24.5) == pytest.approx(120.0, rel=0.05)
    assert meter.per_minute(30.0) < meter.per_minute(25.0)
    assert meter.per_minute(100.0) == 0.0


def test_slowdown_grows_with_running_time():
    faults = Faults(slowdown_ms_per_s=20)
    assert [faults.extra_delay_s(t) for t in (0, 10, 60)] == pytest.approx([0.0, 0.2, 1.2])
    assert Faults().extra_delay_s(3600) == 0.0


@pytest.mark.parametrize("setup, message", [
    (lambda d: None, "no golden frame"),
    (lambda d: (d / "golden.png").write_bytes(b"x"), "cannot be read"),
    (lambda d: (d / "product.json").write_text("[1]"), "JSON object"),
    (lambda d: (d / "product.json").write_text('{"threshold": "high"}'), "threshold"),
])
def test_unusable_folder_is_refused_with_a_reason(images, tmp_path, setup, message):
    (tmp_path / "good_01.jpg").write_bytes((images / "good_01.jpg").read_bytes())
    if "golden" not in message:
        (tmp_path / "golden.png").write_bytes((images / "golden.png").read_bytes())
    setup(tmp_path)
    with pytest.raises(ValueError, match=message):
        load_product(tmp_path)


def test_folder_with_only_a_golden_frame_is_refused(images, tmp_path):
    (tmp_path / "golden.png").write_bytes((images / "golden.png").read_bytes())
    with pytest.raises(ValueError, match="no part images"):
        load_product(tmp_path)
    with pytest.raises(ValueError, match="no such image folder"):
        load_product(tmp_path / "missing")
