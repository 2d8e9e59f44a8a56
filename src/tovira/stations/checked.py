"""An engine whose first status is checked before a run relies on it."""

from __future__ import annotations

from typing import Any, Callable

from tovira.engine import STATUS_ATTRIBUTES, Engine, fits_status
from tovira.stations.errors import UnfitStatus


class CheckedEngine:
    """Passes an engine's operations through and checks its first status once.

    A status with none of the attributes a run reads would give samples of
    zeros: that run stops at once (the harness then stops the engine) rather
    than judging nothing for hours.
    """

    def __init__(self, engine: Engine, on_stop: Callable[[], None] | None = None) -> None:
        self.engine = engine
        self.started = False
        self.stopped = False
        self._on_stop = on_stop
        self._checked = False

    def start(self, product_id: str) -> Any:
        result = self.engine.start(product_id)
        self.started = True
        return result

    def status(self) -> Any:
        status = self.engine.status()
        if not self._checked:
            self._checked = True
            if not fits_status(status):
                raise UnfitStatus(
                    f"the engine's status() gave {_describe(status)}, which has none of the "
                    f"attributes a soak run reads: {', '.join(STATUS_ATTRIBUTES)}")
        return status

    def is_running(self) -> bool:
        return self.engine.is_running()

    def stop(self) -> Any:
        if self._on_stop is not None:
            self._on_stop()
        result = self.engine.stop()
        self.stopped = True
        return result


def _describe(value: object) -> str:
    if value is None:
        return "None"
    name = type(value).__name__
    return f"an {name}" if name[:1].lower() in "aeiou" else f"a {name}"
