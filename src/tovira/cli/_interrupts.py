"""Ctrl-C and SIGTERM during a soak run: the first ends the run, none costs the report."""

from __future__ import annotations

import signal
import threading
from typing import Any


class Interrupts:
    """Ctrl-C (or SIGTERM) ends a run once; later presses never cost the report.

    The first press raises KeyboardInterrupt, which the harness turns into
    "stopped by the operator"; presses after it, and any once the run is over
    (``defer``), only count, so stopping the engine and writing the report
    finish.  Only the main thread can install signal handlers; elsewhere this
    does nothing.
    """

    def __init__(self) -> None:
        self.pressed = 0
        self.pressed_since_defer = 0
        self._deferring = False
        self._saved: dict[int, Any] = {}

    def __enter__(self) -> Interrupts:
        if threading.current_thread() is threading.main_thread():
            for signum in (signal.SIGINT, signal.SIGTERM):
                if signal.getsignal(signum) is not signal.SIG_IGN:  # nohup and the like
                    self._saved[signum] = signal.signal(signum, self._handle)
        return self

    def __exit__(self, *exc: object) -> None:
        self.restore()

    def defer(self) -> None:
        self._deferring = True

    def restore(self) -> None:
        for signum, handler in self._saved.items():
            signal.signal(signum, handler)
        self._saved.clear()

    def _handle(self, signum: int, frame: Any) -> None:
        self.pressed += 1
        if self._deferring:
            self.pressed_since_defer += 1
            return
        if self.pressed == 1:
            raise KeyboardInterrupt
