"""The page of a running soak (``--html``), written while it runs.

A thread of its own writes it, so drawing the charts and reading the journal
never delay a sample: at the first sample, then once a minute, or less often
when a page takes long to make. Each write replaces the page whole. The soak's
final page replaces it at the end.
"""

from __future__ import annotations

import threading
import time
from pathlib import Path
from typing import Callable

from tovira.runs import Run
from tovira.runs.sofar import RunSoFar
from tovira.texts import why

INTERVAL_S = 60.0
# Making a page may take this share of the time at most: one that took 10 s is made
# again after 100 s, not 60.
SHARE = 0.1


class LivePage:
    """Writes the page of ``so_far`` to ``out`` in the background until :meth:`close`.

    ``write`` renders a run so far to a path. A page that cannot be written
    is tried again a minute later; the first reason is kept in ``problem``
    for the soak to say.
    """

    def __init__(self, so_far: RunSoFar, out: Path,
                 write: Callable[..., None]) -> None:
        self._so_far = so_far
        self._out = out
        self._write = write
        self._sampled = threading.Event()
        self._closing = threading.Event()
        self._woken = threading.Event()
        self._thread = threading.Thread(target=self._loop, name="live page", daemon=True)
        self.pages = 0
        """Pages written so far."""
        self.problem: str | None = None

    def start(self) -> LivePage:
        self._thread.start()
        return self

    def sampled(self) -> None:
        """A sample was taken: the first one starts the page."""
        self._sampled.set()

    def wake(self) -> None:
        """Make the next page now, not at its time: the run has news that cannot wait (an
        engine call that does not return), even before the first sample."""
        self._sampled.set()
        self._woken.set()

    def close(self) -> None:
        """Stop writing; a page being made is finished first, so none comes after the final."""
        self._closing.set()
        self._sampled.set()
        self._woken.set()
        if self._thread.is_alive():
            self._thread.join()

    def __enter__(self) -> LivePage:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _loop(self) -> None:
        self._sampled.wait()
        while not self._closing.is_set():
            began = time.monotonic()
            self._write_once()
            took = time.monotonic() - began
            self._woken.wait(max(INTERVAL_S, took / SHARE))
            self._woken.clear()

    def _write_once(self) -> None:
        try:
            judged = self._so_far.judged(journal=True)
            followed = self._so_far.followed
            if followed is None:
                self._write(judged.run, self._out, self._so_far.root)
            else:
                self._write(judged.run, self._out, self._so_far.root, followed=followed)
            self.pages += 1
        except Exception as exc:  # the run goes on without its live page
            if self.problem is None:
                self.problem = why(exc)
