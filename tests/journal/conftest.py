"""Shared fixtures of the inspection journal tests."""

from __future__ import annotations

import dataclasses
import os

import pytest

from tovira.management import inspection_journal as ij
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


@pytest.fixture
def journal(tmp_path):
    return ij.InspectionJournal(tmp_path)


@pytest.fixture
def logs(tmp_path):
    """The logs directory of product "p" under the journal's root."""
    return tmp_path / "products" / "p" / "logs"


@pytest.fixture
def history(logs):
    """Writes raw bytes as the history file of product "p" and returns its path."""

    def write(data: bytes):
        logs.mkdir(parents=True, exist_ok=True)
        path = logs / "results.jsonl"
        path.write_bytes(data)
        return path

    return write
