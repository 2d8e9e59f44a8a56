"""Samples that keep their period: the harness's clock with a sleep that counts the turn.

The harness sleeps its period after each sample, so the work of a turn (the
engine's status, the memory reading, recording the sample) is added to every
period: at one sample a second, a turn of 100 ms gives a sample every 1.1 s.
The harness reads its clock once at the start of each turn and looks its
``time`` up on its module at each use; set there for a run, a
:class:`PeriodClock` ends each sleep when the period, counted from that start,
is over.
"""

from __future__ import annotations

import time as _host_time
from contextlib import contextmanager
from typing import Any, Iterator


class PeriodClock:
    """A clock for the harness whose ``sleep(s)`` ends ``s`` seconds after the current turn
    began, not ``s`` seconds from now.

    A turn that took longer than its period is followed at once, with no catching up
    in bursts afterwards. The period is counted on the monotonic clock, so a wall clock
    that is set back or forward meanwhile changes no pause; no pause is longer than the
    one asked for. A pause of 0 or less is the host's own (a negative one fails there,
    as it would without this clock). Every other name is the ``clock`` module's own.
    """

    def __init__(self, clock: Any = _host_time) -> None:
        self._clock = clock
        self._turn: float | None = None

    def time(self) -> float:
        # The harness's last pause is cut to the time left, counted from the turn's reading
        # of the clock: the turn counts from that same moment, so the run's last sample is
        # never taken before its end.
        self._turn = _host_time.monotonic()
        return self._clock.time()

    def sleep(self, seconds: float) -> None:
        if self._turn is None or not seconds > 0:
            self._clock.sleep(seconds)
            return
        left = min(seconds, self._turn + seconds - _host_time.monotonic())
        self._turn = None
        if left > 0:
            self._clock.sleep(left)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._clock, name)


@contextmanager
def period_kept(harness: Any) -> Iterator[None]:
    """The harness's samples keep their period for the block (its clock is the host's)."""
    own = harness.time
    if own is not _host_time:  # a substitute clock is the caller's, and left as it is
        yield
        return
    harness.time = PeriodClock(own)
    try:
        yield
    finally:
        harness.time = own
