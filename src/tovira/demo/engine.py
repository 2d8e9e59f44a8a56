"""A replay inspection engine: a folder of images played in a loop as a camera.

A camera thread reads the next image of the folder at the target rate and
hands it to a bounded queue; worker threads take frames from the queue,
inspect them against the golden frame and record every result in the
inspection journal.  A frame that finds the queue full is dropped and
counted, as a real line loses a part when inspection cannot keep up.

Three faults can be switched on to show what a soak run catches: memory
leaked with every frame, inspections that get slower as the engine runs,
and a camera that drops out (the engine then stops by itself).
"""

from __future__ import annotations

import json
import queue
import threading
import time
from collections import deque
from dataclasses import dataclass
from enum import Enum
from pathlib import Path
from typing import Any, Callable, Protocol

import cv2
import numpy as np

from tovira import paths
from tovira.demo.scoring import heat_overlay, inspect
from tovira.engine import Status
from tovira.schemas.common import InspectionResult, Verdict

IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff")
DEFAULT_THRESHOLD = 20.0
MODULE_NAME = "golden-diff"


class Journal(Protocol):
    def append(self, product_id: str, result: InspectionResult, image: Any = None) -> None: ...


class EngineState(Enum):
    """Where the engine is in its life."""

    IDLE = "idle"
    RUNNING = "running"
    CAMERA_LOST = "camera lost"
    FAILED = "failed"
    STOPPED = "stopped"


# The engine's counters at one moment, as a soak run samples them.
EngineStatus = Status


@dataclass
class Faults:
    """Faults to inject; all off by default."""

    leak_kb_per_frame: float = 0.0
    slowdown_ms_per_s: float = 0.0
    camera_dropout_after_s: float | None = None

    def extra_delay_s(self, running_for_s: float) -> float:
        """How much longer each inspection takes after the engine ran this long."""
        return max(0.0, self.slowdown_ms_per_s * running_for_s / 1000.0)

    def camera_gone(self, running_for_s: float) -> bool:
        return self.camera_dropout_after_s is not None and running_for_s >= self.camera_dropout_after_s


@dataclass
class ProductImages:
    """A replay folder: the golden frame, the parts to play, and how to judge them."""

    golden: np.ndarray  # grey
    parts: list[Path]
    roi: dict[str, Any] | None
    threshold: float


def load_product(folder: str | Path) -> ProductImages:
    """Read a replay folder.

    The folder holds a golden frame (``golden.png`` or any image named
    ``golden``) and the part images, played in name order.  An optional
    ``product.json`` gives ``golden`` (file name), ``roi`` (``x``, ``y``,
    ``w``, ``h``) and ``threshold``.  Raises ``ValueError`` with a message for
    people when the folder cannot be used.
    """
    folder = Path(folder)
    if not folder.is_dir():
        raise ValueError(f"no such image folder: {folder}")
    settings: dict[str, Any] = {}
    settings_path = folder / "product.json"
    if settings_path.exists():
        try:
            settings = json.loads(settings_path.read_text(encoding="utf-8"))
        except (OSError, UnicodeDecodeError, json.JSONDecodeError) as exc:
            raise ValueError(f"cannot read {settings_path}: {exc}") from None
        if not isinstance(settings, dict):
            raise ValueError(f"{settings_path} does not hold a JSON object")
    images = sorted(p for p in folder.iterdir()
                    if p.is_file() and p.suffix.lower() in IMAGE_SUFFIXES)
    golden_path = _find_golden(folder, images, settings.get("golden"))
    golden = read_image(golden_path, cv2.IMREAD_GRAYSCALE)
    if golden is None:
        raise ValueError(f"the golden frame cannot be read: {golden_path}")
    parts = [p for p in images if p != golden_path]
    if not parts:
        raise ValueError(f"no part images besides the golden frame in {folder}")
    roi = settings.get("roi")
    if roi is not None and not isinstance(roi, dict):
        raise ValueError(f"{settings_path}: roi must be an object with x, y, w, h")
    try:
        threshold = float(settings.get("threshold", DEFAULT_THRESHOLD))
    except (TypeError, ValueError):
        raise ValueError(f"{settings_path}: threshold must be a number") from None
    return ProductImages(golden, parts, roi, threshold)


def read_image(path: Path, flags: int) -> np.ndarray | None:
    """``cv2.imread`` for any file name: None when the file cannot be read or decoded.

    OpenCV's binding crashes the process on a name that is not valid UTF-8 (a
    folder named in another encoding), so the bytes are read here and decoded
    from memory.
    """
    try:
        data = np.fromfile(path, dtype=np.uint8)
    except (OSError, ValueError):
        return None
    return cv2.imdecode(data, flags) if data.size else None


def _find_golden(folder: Path, images: list[Path], name: Any) -> Path:
    if name is not None:
        path = folder / Path(str(name)).name
        if not path.is_file():
            raise ValueError(f"the golden frame named in product.json is missing: {path}")
        return path
    for path in images:
        if path.stem.lower() == "golden":
            return path
    raise ValueError(f"no golden frame (golden.png) in {folder}")


class _RateMeter:
    """Inspections per minute, from the completions of a sliding time window.

    The rate is the number of intervals between the completions in the window
    over the time from the first of them to now, so a steady engine reads its
    true rate from the second completion on, and an engine that stalls reads
    lower and lower while nothing completes.
    """

    def __init__(self, window_s: float = 10.0) -> None:
        self._window = window_s
        self._times: deque[float] = deque()

    def reset(self) -> None:
        self._times.clear()

    def add(self, now: float) -> None:
        self._times.append(now)

    def per_minute(self, now: float) -> float:
        horizon = now - self._window
        while self._times and self._times[0] < horizon:
            self._times.popleft()
        if len(self._times) < 2 or now <= self._times[0]:
            return 0.0
        return (len(self._times) - 1) * 60.0 / (now - self._times[0])


_POLL_S = 0.05  # how often an idle worker looks whether it should stop


class DemoEngine:
    """Replays a folder of images through the golden-frame inspection.

    ``journal`` receives every result (``append(product_id, result, image)``):
    an NG result comes with its frame, region and heat-map overlay; an image
    that cannot be read gives an ERROR result, which has no frame to show.
    ``rate`` is the camera's frames per second, ``workers`` the number of
    inspection threads and ``queue_size`` the frames that may wait for them.
    ``throughput_window_s`` is how far back the reported throughput looks.
    ``clock`` (monotonic seconds) paces the camera and measures throughput and
    the faults; ``wall`` stamps the results.

    Use ``start(product_id)``, ``status()``, ``is_running()`` and ``stop()``;
    ``stop()`` ends and joins every thread, and the engine can be started again.
    """

    def __init__(self, images: ProductImages, journal: Journal, *, rate: float = 20.0,
                 workers: int = 2, queue_size: int = 8, faults: Faults | None = None,
                 throughput_window_s: float = 10.0,
                 clock: Callable[[], float] = time.monotonic,
                 wall: Callable[[], float] = time.time) -> None:
        if rate <= 0 or workers < 1 or queue_size < 1:
            raise ValueError("rate, workers and queue_size must be positive")
        self._images = images
        self._journal = journal
        self._rate = float(rate)
        self._workers = workers
        self._queue: queue.Queue[Any] = queue.Queue(maxsize=queue_size)
        self._faults = faults or Faults()
        self._clock = clock
        self._wall = wall
        self._lock = threading.Lock()
        self._halt = threading.Event()
        self._threads: list[threading.Thread] = []
        self._leaked: list[np.ndarray] = []
        self._meter = _RateMeter(throughput_window_s)
        self._state = EngineState.IDLE
        self._counts = dict(total=0, ok=0, ng=0, error=0, dropped=0)
        self._product_id = ""
        self._started_at = 0.0
        self.failure: BaseException | None = None
        """The error that made the engine stop by itself, if any."""

    # -- operations ---------------------------------------------------------

    def start(self, product_id: str) -> None:
        """Start replaying for ``product_id``; counters start again from zero."""
        paths.check_product_id(product_id)
        if self._threads:
            raise RuntimeError("the engine is already started")
        self._product_id = product_id
        self._halt.clear()
        self._drain_queue()
        self.failure = None
        now = self._clock()
        with self._lock:
            self._counts = dict.fromkeys(self._counts, 0)
            self._meter.reset()
            self._started_at = now
            self._state = EngineState.RUNNING
        self._threads = [threading.Thread(target=self._worker_loop, name=f"tovira-worker-{i}",
                                          daemon=True) for i in range(self._workers)]
        self._threads.append(threading.Thread(target=self._camera_loop, name="tovira-camera",
                                              daemon=True))
        for thread in self._threads:
            thread.start()

    def status(self) -> EngineStatus:
        """The state and counters now."""
        now = self._clock()
        with self._lock:
            return EngineStatus(state=self._state, throughput_per_min=self._meter.per_minute(now),
                                **self._counts)

    def is_running(self) -> bool:
        """False once the engine has stopped, by ``stop()`` or by itself."""
        with self._lock:
            return self._state is EngineState.RUNNING

    def stop(self) -> None:
        """Stop the camera and the workers and wait for their threads to end."""
        self._halt.set()
        for thread in self._threads:
            thread.join()
        self._threads = []
        self._drain_queue()
        with self._lock:
            if self._state is EngineState.RUNNING:
                self._state = EngineState.STOPPED

    # -- camera -------------------------------------------------------------

    def _camera_loop(self) -> None:
        period = 1.0 / self._rate
        parts = self._images.parts
        frame_id = 0
        due = self._clock()
        while not self._halt.is_set():
            if self._faults.camera_gone(self._clock() - self._started_at):
                self._stop_by_itself(EngineState.CAMERA_LOST)
                return
            path = parts[frame_id % len(parts)]
            frame_id += 1
            frame = read_image(path, cv2.IMREAD_COLOR)
            try:
                self._queue.put_nowait((frame_id, path, frame))
            except queue.Full:
                with self._lock:
                    self._counts["dropped"] += 1
            due += period
            wait = due - self._clock()
            if wait < -1.0:  # far behind (a stalled machine): do not burst to catch up
                due = self._clock()
            elif wait > 0.0:
                self._halt.wait(wait)

    def _drain_queue(self) -> None:
        while True:
            try:
                self._queue.get_nowait()
            except queue.Empty:
                return

    # -- workers ------------------------------------------------------------

    def _worker_loop(self) -> None:
        while not self._halt.is_set():
            try:
                item = self._queue.get(timeout=_POLL_S)
            except queue.Empty:
                continue
            try:
                self._inspect_and_record(*item)
            except Exception as exc:  # the journal failed: stop rather than lose results
                self.failure = exc
                self._stop_by_itself(EngineState.FAILED)
                return

    def _inspect_and_record(self, frame_id: int, path: Path, frame: np.ndarray | None) -> None:
        began = self._clock()
        delay = self._faults.extra_delay_s(began - self._started_at)
        if delay and self._halt.wait(delay):
            return
        result, image = self._verdict(frame_id, path, frame, began)
        if self._faults.leak_kb_per_frame > 0:
            self._leak(self._faults.leak_kb_per_frame)
        self._journal.append(self._product_id, result, image)
        with self._lock:
            self._counts["total"] += 1
            self._counts[result.verdict.value.lower()] += 1
            self._meter.add(self._clock())

    def _verdict(self, frame_id: int, path: Path, frame: np.ndarray | None,
                 began: float) -> tuple[InspectionResult, np.ndarray | None]:
        images = self._images
        details: dict[str, Any] = {"source": path.name}
        overlay = None
        if frame is None:
            verdict, score = Verdict.ERROR, 0.0
            details["reason"] = "the frame could not be read"
        else:
            finding = inspect(frame, images.golden, images.roi)
            score = round(finding.score, 2)
            verdict = Verdict.NG if finding.score > images.threshold else Verdict.OK
            if verdict is Verdict.NG:
                overlay = heat_overlay(frame, finding, images.roi, images.threshold)
        elapsed_ms = (self._clock() - began) * 1000.0
        result = InspectionResult(
            inspected_at=self._wall(), frame_id=frame_id, verdict=verdict, score=score,
            threshold=images.threshold, module=MODULE_NAME, elapsed_ms=elapsed_ms,
            details=details, roi=images.roi, overlay=overlay)
        return result, (frame if verdict is Verdict.NG else None)

    def _leak(self, kb: float) -> None:
        # Filled, not just allocated, so the pages really count as resident.
        self._leaked.append(np.full(max(1, int(kb * 1024)), 0x5A, np.uint8))

    def _stop_by_itself(self, state: EngineState) -> None:
        with self._lock:
            if self._state is EngineState.RUNNING:
                self._state = state
        self._halt.set()
