"""Helpers of the inspection journal tests."""

from __future__ import annotations

import dataclasses
import os

from tovira.schemas.common import InspectionResult, Verdict


def make_result(**changes) -> InspectionResult:
    """A plain OK result; keyword arguments replace its fields."""
    base = InspectionResult(
        inspected_at=1700000000.25,
        frame_id=7,
        verdict=Verdict.OK,
        score=0.5,
        threshold=0.8,
        module="patchcore",
        elapsed_ms=12.5,
    )
    return dataclasses.replace(base, **changes)


def open_fd_count() -> int:
    return len(os.listdir("/proc/self/fd"))
