"""Inspection result types shared by the engine, the journal and the UI."""

from __future__ import annotations

from dataclasses import dataclass, field
from enum import Enum
from typing import Any


class Verdict(Enum):
    """How one inspected part came out."""

    OK = "OK"
    NG = "NG"
    ERROR = "ERROR"


@dataclass
class InspectionResult:
    """The outcome of inspecting one frame."""

    inspected_at: float
    frame_id: Any
    verdict: Verdict
    score: float
    threshold: float
    module: str
    elapsed_ms: float
    details: dict[str, Any] = field(default_factory=dict)
    roi: dict[str, Any] | None = None
    overlay: str | None = None
