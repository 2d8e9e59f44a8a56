"""Hand-made soak reports and a journal holding one run, for the report and compare tests."""

from __future__ import annotations

import json
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

import numpy as np

START = 1_800_000_000.0      # the run's start, Unix seconds
EVERY = 10.0


def iso(ts: float) -> str:
    return datetime.fromtimestamp(ts, timezone.utc).isoformat()


def report(n: int = 12, *, product: str = "p1", leak_mb_per_sample: float = 0.0,
           drops_at: tuple[int, ...] = (), failures: tuple[str, ...] = (),
           run: bool = True, memory: dict[str, Any] | None = None,
           latency: dict[str, Any] | None = None) -> dict[str, Any]:
    """A soak report as the command writes it: ``n`` samples ``EVERY`` seconds apart."""
    samples, dropped = [], 0
    for i in range(n):
        dropped += 3 if i in drops_at else 0
        samples.append({"t": i * EVERY, "rss_mb": round(100.0 + leak_mb_per_sample * i, 1),
                        "total": i * 200, "ok": i * 190, "ng": i * 9, "error": i // 6,
                        "dropped": dropped, "state": "running",
                        "throughput": 0.0 if i == 0 else 1200.0})
    growth = samples[-1]["rss_mb"] - samples[1]["rss_mb"] if n >= 3 else 0.0
    payload: dict[str, Any] = {
        "product_id": product, "seconds": (n - 1) * EVERY, "n_samples": n,
        "memory_growth_mb": round(growth, 1), "throughput_drop": 0.0, "stopped_early": None,
        "totals": samples[-1] if samples else None, "samples": samples,
        "failures": list(failures), "passed": not failures}
    if run:
        payload["run"] = {
            "started_at": iso(START), "planned_seconds": (n - 1) * EVERY, "every": EVERY,
            "limits": {"max-growth-mb": 50, "max-slowdown": 0.2, "max-leak-mb-per-hour": 30,
                       "max-latency-growth": 0.5},
            "engine": {"kind": "replay", "images": "parts", "rate": 20.0},
            "faults": {"leak-kb": 0.0}, "version": "0.1.0", "host": "line-3",
            "python": "3.11.7",
            "memory": memory if memory is not None else
            {"peak_mb": samples[-1]["rss_mb"], "leak_mb_per_hour": leak_mb_per_sample * 360,
             "per_24h_mb": leak_mb_per_sample * 360 * 24},
            "latency": latency if latency is not None else
            {"early": {"p50": 4.0, "p95": 6.0, "max": 9.0, "n": 600},
             "late": {"p50": 4.2, "p95": 6.5, "max": 12.0, "n": 600}},
            "exit_code": 1 if failures else 0}
    return payload


def write(path: Path, payload: Any) -> Path:
    # Escaped, so that texts holding lone surrogates can be written too.
    path.write_text(json.dumps(payload, indent=2), encoding="utf-8")
    return path


def frame(label: int) -> np.ndarray:
    """A small frame with a mark that differs per label, so thumbnails are not blank."""
    img = np.full((120, 160, 3), 60, np.uint8)
    img[20:100, 20 + label % 5 * 20:60 + label % 5 * 20] = (40, 200, 240)
    return img


def fill_journal(root: Path, product: str = "p1", seconds: float = 110.0) -> dict[str, float]:
    """Records of one run (``START`` to ``START + seconds``) with NG images, and some outside it.

    Returns the frame ids of the NG records by where they fall: "before", "inside", "after".
    """
    from tovira.management.inspection_journal import InspectionJournal
    from tovira.schemas.common import InspectionResult, Verdict

    journal = InspectionJournal(root)
    where: dict[str, list[int]] = {"before": [], "inside": [], "after": []}
    plan = [(-30.0, "before")] + [(t, "inside") for t in range(0, int(seconds), 2)] + \
           [(seconds + 5, "after")]
    for frame_id, (offset, place) in enumerate(plan):
        ng = place != "inside" or frame_id % 10 == 0
        verdict = Verdict.NG if ng else Verdict.OK
        elapsed = 5.0 + offset / 20      # slower as the run goes on
        journal.append(product, InspectionResult(
            inspected_at=START + offset, frame_id=frame_id, verdict=verdict, score=50.0,
            threshold=20.0, module="test", elapsed_ms=elapsed), frame(frame_id) if ng else None)
        if ng:
            where[place].append(frame_id)
    return where
