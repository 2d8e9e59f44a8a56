"""Histories written by the real journal, and the command run as a person runs it."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

from tovira.management.inspection_journal import InspectionJournal
from tovira.schemas.common import InspectionResult, Verdict

T0 = 1_765_000_000.0  # 2025-12-06T05:46:40Z
FRAME = np.full((6, 8, 3), 90, dtype=np.uint8)
# A 1x1 PNG: the journal stores it as the heat map.
OVERLAY = ("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElF"
           "TkSuQmCC")


def write_history(root: Path, product: str, verdicts: str, t0: float = T0) -> list[dict]:
    """Appends one result per letter of ``verdicts`` (O, N, E), one second apart, NG
    and ERROR with their frame; returns the records as the journal wrote them."""
    journal = InspectionJournal(root)
    kinds = {"O": Verdict.OK, "N": Verdict.NG, "E": Verdict.ERROR}
    for i, letter in enumerate(verdicts):
        verdict = kinds[letter]
        details = {"reason": f"frame {i} could not be read"} if verdict is Verdict.ERROR else {}
        journal.append(product, InspectionResult(
            inspected_at=t0 + i, frame_id=i, verdict=verdict, score=0.25 + i / 1000,
            threshold=0.5, module="demo", elapsed_ms=3.25, details=details,
            overlay=OVERLAY if verdict is Verdict.NG else None),
            None if verdict is Verdict.OK else FRAME)
    history = root / "products" / product / "logs" / "results.jsonl"
    return [json.loads(line) for line in history.read_text(encoding="utf-8").splitlines()]


def tovira(*args: object, cwd: Path, env: dict[str, str] | None = None,
           timeout: float = 60) -> subprocess.CompletedProcess[str]:
    """``python -m tovira`` in a child process, with no terminal on its standard input."""
    return subprocess.run([sys.executable, "-m", "tovira", *map(str, args)], cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, **(env or {})})


def snapshot(top: Path) -> dict[str, bytes | None]:
    """Every entry under ``top`` with the bytes of each file."""
    return {str(p.relative_to(top)): (p.read_bytes() if p.is_file() and not p.is_symlink()
                                       else None)
            for p in sorted(top.rglob("*"))}
