"""Signals that wait until a short step is over, then are handled as if they came then."""

from __future__ import annotations

import signal
import threading
from contextlib import contextmanager
from typing import Iterable, Iterator

# What stops a run: Ctrl-C, SIGTERM, and SIGHUP from the terminal (or the SSH session)
# that started it, gone.
STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


@contextmanager
def held_signals(signums: Iterable[int]) -> Iterator[None]:
    """Hold ``signums`` until the block ends, then give each to its handler there.

    For a step that must not be cut in two: a process started but not yet
    held by anyone, an extension module half loaded.  Only signals whose
    handler is a Python function are held (the interpreter runs those in the
    main thread only, so elsewhere this does nothing); a default or ignored
    one keeps its effect.  Blocking the signal in this thread would not do: the
    system hands a process's signal to any thread that does not block it (a
    pump of the station's output, a page server), and the interpreter then
    raises it in the main thread all the same.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    pressed: list[int] = []
    saved = {}
    for signum in signums:
        handler = signal.getsignal(signum)
        if callable(handler):
            saved[signum] = handler
            signal.signal(signum, lambda received, frame: pressed.append(received))
    try:
        yield
    finally:
        for signum, handler in saved.items():
            signal.signal(signum, handler)
        for signum in pressed:
            saved[signum](signum, None)
