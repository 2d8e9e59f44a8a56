"""A small synthetic product: a golden frame, good parts and defective ones.

Everything the demo needs is drawn here with NumPy and OpenCV, so a soak run
works without outside data.  The folder also gets ``product.json`` with the
inspection region and a threshold calibrated on the drawn images.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from pathlib import Path

import cv2
import numpy as np

from tovira.demo.scoring import inspect

WIDTH, HEIGHT = 320, 240
ROI = {"x": 30, "y": 30, "w": 260, "h": 180}
PRODUCT_FILE = "product.json"
GOLDEN_FILE = "golden.png"

_BACKGROUND = 40
_BODY = 180
_HOLES = ((95, 120), (225, 120))


@dataclass
class DemoSet:
    """What ``write_demo_images`` wrote."""

    folder: Path
    golden: Path
    good: list[Path]
    defective: list[Path]
    threshold: float


def _golden() -> np.ndarray:
    img = np.full((HEIGHT, WIDTH, 3), _BACKGROUND, np.uint8)
    body, r = (_BODY,) * 3, 8  # a plate with rounded corners
    cv2.rectangle(img, (50 + r, 50), (270 - r, 190), body, thickness=-1)
    cv2.rectangle(img, (50, 50 + r), (270, 190 - r), body, thickness=-1)
    for corner in ((50 + r, 50 + r), (270 - r, 50 + r), (50 + r, 190 - r), (270 - r, 190 - r)):
        cv2.circle(img, corner, r, body, thickness=-1, lineType=cv2.LINE_AA)
    for centre in _HOLES:
        cv2.circle(img, centre, 14, (_BACKGROUND,) * 3, thickness=-1)
    cv2.rectangle(img, (130, 95), (190, 145), (120, 130, 110), thickness=-1)
    cv2.putText(img, "T17", (137, 128), cv2.FONT_HERSHEY_SIMPLEX, 0.7, (230, 230, 230), 2,
                cv2.LINE_AA)
    return img


def _shot(golden: np.ndarray, rng: np.random.Generator) -> bytes:
    """The part as the camera delivers it: noise, a little light change, JPEG."""
    noise = rng.normal(0.0, 2.5, golden.shape) + rng.uniform(-3.0, 3.0)
    img = np.clip(golden.astype(np.float32) + noise, 0, 255).astype(np.uint8)
    return cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, 95])[1].tobytes()


def _decode(jpeg: bytes) -> np.ndarray:
    return cv2.imdecode(np.frombuffer(jpeg, np.uint8), cv2.IMREAD_COLOR)


def _scratch(img: np.ndarray, rng: np.random.Generator) -> None:
    x0, y0 = int(rng.integers(60, 120)), int(rng.integers(60, 90))
    cv2.line(img, (x0, y0), (x0 + 90, y0 + 70), (90, 90, 90), 2, cv2.LINE_AA)


def _filled_hole(img: np.ndarray, rng: np.random.Generator) -> None:
    centre = _HOLES[int(rng.integers(0, len(_HOLES)))]
    cv2.circle(img, centre, 14, (_BODY,) * 3, thickness=-1)


def _stain(img: np.ndarray, rng: np.random.Generator) -> None:
    centre = (int(rng.integers(210, 250)), int(rng.integers(60, 80)))
    cv2.ellipse(img, centre, (12, 7), 30.0, 0, 360, (110, 100, 95), thickness=-1)


def _chipped_corner(img: np.ndarray, rng: np.random.Generator) -> None:
    pts = np.array([[262, 150], [276, 150], [276, 196], [236, 196]], np.int32)
    cv2.fillPoly(img, [pts], (_BACKGROUND,) * 3)


_DEFECTS = (("scratch", _scratch), ("hole", _filled_hole), ("stain", _stain),
            ("chip", _chipped_corner))


def _calibrate(golden: np.ndarray, good: list[bytes], bad: list[bytes]) -> float:
    """A threshold half-way between the worst good part and the mildest defect."""
    grey = cv2.cvtColor(golden, cv2.COLOR_BGR2GRAY)
    worst_good = max(inspect(_decode(jpeg), grey, ROI).score for jpeg in good)
    mildest_bad = min(inspect(_decode(jpeg), grey, ROI).score for jpeg in bad)
    if worst_good >= mildest_bad:
        raise RuntimeError("the drawn defects do not stand out from the good parts")
    return round((worst_good + mildest_bad) / 2.0, 1)


def write_demo_images(folder: str | Path, *, good: int = 12, seed: int = 17) -> DemoSet:
    """Draw the demo product into ``folder`` (created if missing).

    Writes ``golden.png``, ``good`` good parts and one part per kind of defect
    (scratch, filled hole, stain, chipped corner) as JPEG files, and
    ``product.json`` with the region and the calibrated threshold.  The same
    ``seed`` always gives the same pictures.
    """
    folder = Path(folder)
    rng = np.random.default_rng(seed)
    golden = _golden()
    good_imgs = [_shot(golden, rng) for _ in range(good)]
    bad_imgs = []
    for _, draw in _DEFECTS:
        img = golden.copy()
        draw(img, rng)
        bad_imgs.append(_shot(img, rng))
    threshold = _calibrate(golden, good_imgs, bad_imgs)

    folder.mkdir(parents=True, exist_ok=True)
    golden_path = folder / GOLDEN_FILE
    cv2.imwrite(str(golden_path), golden)
    good_paths = [folder / f"good_{i + 1:02d}.jpg" for i in range(good)]
    bad_paths = [folder / f"defect_{i + 1:02d}_{name}.jpg" for i, (name, _) in enumerate(_DEFECTS)]
    for path, jpeg in zip(good_paths + bad_paths, good_imgs + bad_imgs):
        path.write_bytes(jpeg)
    settings = {"golden": GOLDEN_FILE, "roi": ROI, "threshold": threshold}
    (folder / PRODUCT_FILE).write_text(json.dumps(settings, indent=2) + "\n", encoding="utf-8")
    return DemoSet(folder, golden_path, good_paths, bad_paths, threshold)
