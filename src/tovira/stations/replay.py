"""The replay engine: a folder of images played through the demo engine as a camera."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from tovira.stations.errors import StationError


def replay_engine(images: Path, root: Path, product: str, *, every: float, rate: float,
                  workers: int, queue: int, leak_kb: float = 0.0, slowdown_ms: float = 0.0,
                  camera_dropout: float | None = None) -> Any:
    """The replay engine for ``images``, recording into the journal under ``root``.

    Its throughput looks back over one sampling period (1 to 60 seconds), so
    every sample shows how the engine did since the one before. The faults
    are injected as the demo engine describes them: KB leaked per frame, ms
    of slowdown per second of running, a camera that drops out after S s.
    """
    from tovira.demo import DemoEngine, Faults, load_product
    from tovira.management.inspection_journal import InspectionJournal

    try:
        product_images = load_product(images)
    except ValueError as exc:
        raise StationError(str(exc)) from None
    faults = Faults(leak_kb_per_frame=leak_kb, slowdown_ms_per_s=slowdown_ms,
                    camera_dropout_after_s=camera_dropout)
    return DemoEngine(product_images, InspectionJournal(root), rate=rate, workers=workers,
                      queue_size=queue, faults=faults,
                      throughput_window_s=min(60.0, max(1.0, every)))
