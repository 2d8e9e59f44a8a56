"""Stand-ins for the inspection engine and the wall clock of a soak run."""

from types import SimpleNamespace

import pytest

import tovira.soak as soak


class FakeClock:
    """A wall clock that only moves when slept on (plus `tick` per reading)."""

    def __init__(self, start=1_000.0, tick=0.0):
        self.now = start
        self.tick = tick
        self.sleeps = []

    def time(self):
        now = self.now
        self.now += self.tick
        return now

    def sleep(self, seconds):
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        self.sleeps.append(seconds)
        self.now += seconds


class FakeEngine:
    """Records every call; `status_of(n)` gives the status of the n-th turn."""

    def __init__(self, status=None, running=True):
        self.calls = []
        self.status_obj = status if status is not None else SimpleNamespace(
            total=10, ok=8, ng=1, error=1, dropped=0,
            state=SimpleNamespace(value="RUNNING"), throughput_per_min=120.0)
        self.running = running

    def start(self, product_id):
        self.calls.append(("start", product_id))

    def status(self):
        self.calls.append("status")
        return self.status_obj

    def is_running(self):
        self.calls.append("is_running")
        return self.running(self) if callable(self.running) else self.running

    def stop(self):
        self.calls.append("stop")

    def count(self, name):
        return self.calls.count(name)


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(soak, "time", fake)
    return fake


@pytest.fixture
def fixed_memory(monkeypatch):
    """rss_bytes reports 100 MiB."""
    monkeypatch.setattr(soak, "rss_bytes", lambda: 100 * 1048576)


@pytest.fixture
def engine():
    return FakeEngine()
