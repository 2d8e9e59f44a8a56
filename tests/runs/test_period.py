"""The harness's clock that keeps the sampling period: a pause counts the turn before it."""

from __future__ import annotations

import time

import pytest

from tovira import soak as harness
from tovira.runs.period import PeriodClock, period_kept


class Recording:
    """A clock whose sleeps are only written down; its wall clock may be set back."""

    def __init__(self, set_back: float = 0.0) -> None:
        self.slept: list[float] = []
        self.set_back = set_back
        self.reads = 0

    def time(self) -> float:
        self.reads += 1
        return time.time() - (self.set_back if self.reads > 1 else 0.0)

    def sleep(self, seconds: float) -> None:
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        self.slept.append(seconds)

    def perf_counter(self) -> str:
        return "the clock's own"


@pytest.mark.parametrize("set_back", [0.0, 3600.0, -3600.0])
def test_a_pause_ends_a_period_after_its_turn_began_whatever_the_wall_clock_does(set_back):
    inner = Recording(set_back)
    clock = PeriodClock(inner)
    clock.time()
    time.sleep(0.05)  # the turn's work
    clock.sleep(0.2)
    assert len(inner.slept) == 1 and 0 < inner.slept[0] <= 0.15


def test_a_turn_longer_than_its_period_is_followed_at_once_without_catching_up():
    inner = Recording()
    clock = PeriodClock(inner)
    clock.time()
    time.sleep(0.06)
    clock.sleep(0.05)
    assert inner.slept == []
    clock.time()
    clock.sleep(0.2)  # a full period from this turn on, not one shortened by the late one
    assert len(inner.slept) == 1 and inner.slept[0] > 0.15


@pytest.mark.parametrize("pause", [0, -1])
def test_a_pause_of_nothing_or_less_is_the_host_clocks_own(pause):
    inner = Recording()
    clock = PeriodClock(inner)
    clock.time()
    if pause < 0:
        with pytest.raises(ValueError, match="non-negative"):
            clock.sleep(pause)
    else:
        clock.sleep(pause)
        assert inner.slept == [0]
    assert clock.perf_counter() == "the clock's own"


def test_the_harness_gets_the_clock_for_the_block_and_a_substitute_is_left_alone(monkeypatch):
    own = harness.time
    with period_kept(harness):
        assert isinstance(harness.time, PeriodClock)
    assert harness.time is own
    substitute = Recording()
    monkeypatch.setattr(harness, "time", substitute)
    with period_kept(harness):
        assert harness.time is substitute
