"""Stand-ins for the inspection engine and the wall clock of a soak run."""

from types import SimpleNamespace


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
    """Records every call; `running` is a truth value or a function of the engine."""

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
