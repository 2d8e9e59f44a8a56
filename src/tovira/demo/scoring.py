"""The demo product's inspection: local mean absolute difference to a golden frame."""

from __future__ import annotations

import base64
from dataclasses import dataclass
from typing import Any

import cv2
import numpy as np

#: Side of the square window over which the absolute difference is averaged.
WINDOW = 9


@dataclass
class Finding:
    """What one inspection found: the score and the heat map behind it."""

    score: float
    heat: np.ndarray  # float32, same size as the region, the windowed difference


def crop(image: np.ndarray, roi: dict[str, Any] | None) -> np.ndarray:
    """The part of ``image`` that ``roi`` covers, held inside the frame.

    Frames of one product differ slightly in size, so the region's corner is
    kept inside the frame, its size is at least one pixel and it is cut at the
    right and bottom edges; a missing width or height runs to the edge.  This
    is the same rule the inspection journal uses for the stored NG image.
    """
    if not roi:
        return image
    h, w = image.shape[:2]
    x = max(0, min(int(roi.get("x", 0)), w - 1))
    y = max(0, min(int(roi.get("y", 0)), h - 1))
    cw = max(1, min(int(roi.get("w", w)), w - x))
    ch = max(1, min(int(roi.get("h", h)), h - y))
    return image[y:y + ch, x:x + cw]


def to_gray(image: np.ndarray) -> np.ndarray:
    """A single-channel 8-bit view of a grey or BGR frame."""
    if image.ndim == 2:
        return image
    return cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)


def inspect(frame: np.ndarray, golden: np.ndarray, roi: dict[str, Any] | None) -> Finding:
    """Compare ``frame`` with the grey ``golden`` frame inside ``roi``.

    The score is the largest mean absolute difference over any
    ``WINDOW`` x ``WINDOW`` window of the region, in grey levels (0 to 255):
    sensor noise averages out, while a scratch, a stain or a missing feature
    stands out.  A frame whose region differs in size from the golden one is
    scaled to it first.
    """
    ref = crop(golden, roi)
    part = crop(to_gray(frame), roi)
    if part.shape != ref.shape:
        part = cv2.resize(part, (ref.shape[1], ref.shape[0]), interpolation=cv2.INTER_AREA)
    diff = cv2.absdiff(part, ref).astype(np.float32)
    heat = cv2.blur(diff, (WINDOW, WINDOW))
    return Finding(score=float(heat.max()), heat=heat)


def heat_overlay(frame: np.ndarray, finding: Finding, roi: dict[str, Any] | None,
                 threshold: float) -> str:
    """The region with its heat map blended over it, as Base64 PNG text.

    The colour scale saturates at twice the threshold, so everything red is
    well past the limit.
    """
    region = crop(frame, roi)
    if region.ndim == 2:
        region = cv2.cvtColor(region, cv2.COLOR_GRAY2BGR)
    heat = finding.heat
    if heat.shape[:2] != region.shape[:2]:
        heat = cv2.resize(heat, (region.shape[1], region.shape[0]))
    scale = 255.0 / max(2.0 * threshold, 1e-6)
    levels = np.clip(heat * scale, 0, 255).astype(np.uint8)
    coloured = cv2.applyColorMap(levels, cv2.COLORMAP_JET)
    blended = cv2.addWeighted(np.ascontiguousarray(region), 0.5, coloured, 0.5, 0.0)
    ok, png = cv2.imencode(".png", blended)
    if not ok:
        raise ValueError("the heat map could not be encoded")
    return base64.b64encode(png.tobytes()).decode("ascii")
