"""Ctrl-C, SIGTERM and a closed terminal during a soak run: the first ends the run, none
costs the report."""

from __future__ import annotations

import os
import signal
import threading
from typing import Any

from tovira.held_signals import STOPS


class Interrupts:
    """Ctrl-C, SIGTERM or SIGHUP ends a run once; later ones never cost the report.

    The first raises KeyboardInterrupt, which the harness turns into
    "stopped by the operator"; any after it, and any once the run is over
    (``defer``), only count, so stopping the engine and writing the report
    finish.  After SIGHUP the terminal is gone: what would be printed on it
    goes nowhere instead of failing the writes that follow.  Only the main
    thread can install signal handlers; elsewhere this does nothing.
    """

    def __init__(self) -> None:
        self.pressed = 0
        self.pressed_since_defer = 0
        self._deferring = False
        self._saved: dict[int, Any] = {}
        self._terminals: list[int] = []

    def __enter__(self) -> Interrupts:
        if threading.current_thread() is threading.main_thread():
            # Asked now: once the terminal has hung up, it no longer says it is one.
            self._terminals = [fd for fd in (1, 2) if _is_terminal(fd)]
            for signum in STOPS:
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
        if signum == signal.SIGHUP:
            _to_null(self._terminals)
        self.pressed += 1
        if self._deferring:
            self.pressed_since_defer += 1
            return
        if self.pressed == 1:
            raise KeyboardInterrupt


def _is_terminal(fd: int) -> bool:
    try:
        return os.isatty(fd)
    except OSError:
        return False


def _to_null(fds: list[int]) -> None:
    """Point the given descriptors (a terminal that hung up) at the null device."""
    if not fds:
        return
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        for fd in fds:
            try:
                os.dup2(null, fd)
            except OSError:
                pass
    finally:
        os.close(null)
