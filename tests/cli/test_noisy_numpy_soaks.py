"""Real soaks of a noisy numpy engine: a healthy one is never failed for a leak, a leaking
one is, and a pinned allocator gives a flat baseline.

The engine inspects 20 frames a second of 0.5-3 MB, fills a cache in its first fifth,
and makes a 20-60 MB temporary every ~8 s: the allocator's arenas then rise in steps."""

from __future__ import annotations

import json

import pytest

pytestmark = pytest.mark.slow

NUMPY_ENGINE = '''
import random
import threading
import time

import numpy as np


class Station:
    def __init__(self, leak_mb_per_hour="0", seconds="60", seed="1"):
        self.leak = float(leak_mb_per_hour) / 3600
        self.seconds = float(seconds)
        self.random = random.Random(int(seed))
        self.total = 0
        self.running = False

    def start(self, product_id):
        self.running = True
        self.thread = threading.Thread(target=self._line, daemon=True)
        self.thread.start()

    def _line(self):
        began = last = time.monotonic()
        cache, kept, owed = [], [], 0.0
        next_temporary = began + self.random.uniform(4, 12)
        while self.running:
            now = time.monotonic()
            side = int((self.random.uniform(0.5, 3.0) * 2**20) ** 0.5)
            frame = np.random.randint(0, 255, (side, side), dtype=np.uint8)
            float(frame.mean())
            if now - began < self.seconds / 5 and len(cache) < 40:
                cache.append(frame.copy())
            if now >= next_temporary:
                mb = self.random.uniform(20, 60)
                temporary = np.ones(int(mb * 2**20), dtype=np.uint8)
                float(temporary[::4096].sum())
                del temporary
                next_temporary = now + self.random.uniform(4, 12)
            owed += self.leak * (now - last)
            while owed >= 0.25:
                kept.append(np.ones(2**18, dtype=np.uint8))
                owed -= 0.25
            last = now
            self.total += 1
            time.sleep(0.05)

    def status(self):
        kind = type("State", (), {"value": "running" if self.running else "stopped"})
        return type("Status", (), {"total": self.total, "ok": self.total,
                                   "throughput_per_min": 1200.0, "state": kind()})()

    def is_running(self):
        return self.running

    def stop(self):
        self.running = False
        self.thread.join(5)
'''

SECONDS = "60"


def soak(tovira, tmp_path, leak: float, env: dict[str, str] | None = None, seed: str = "1"):
    (tmp_path / "numpy_station.py").write_text(NUMPY_ENGINE, encoding="utf-8")
    done = tovira("soak", "--engine", "numpy_station:Station",
                  "--engine-arg", f"leak_mb_per_hour={leak:g}", "--engine-arg",
                  f"seconds={SECONDS}", "--engine-arg", f"seed={seed}", "--product", "p1", "--seconds", SECONDS, "--every", "0.5",
                  "--max-growth-mb", "10000", "--max-slowdown", "0.9",
                  "--max-leak-mb-per-hour", "100", "--json", "r.json", cwd=tmp_path, env=env,
                  timeout=300)
    run = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))["run"]
    (leak_check,) = [c for c in run["checks"] if c["name"] == "max-leak-mb-per-hour"]
    return done, run, leak_check


@pytest.mark.parametrize("seed", ["1", "2"])
def test_a_healthy_noisy_engine_is_never_failed_for_a_leak(tmp_path, tovira, seed):
    done, run, check = soak(tovira, tmp_path, 0.0, seed=seed)
    assert check["passed"] is not False, done.stdout
    assert done.returncode in (0, 4), done.stdout + done.stderr


def test_a_leaking_noisy_engine_fails(tmp_path, tovira):
    done, run, check = soak(tovira, tmp_path, 6000.0)
    assert check["passed"] is False, done.stdout
    assert done.returncode == 1 and ("  - memory rose +" in done.stdout
                                    or "  - the memory the program holds rose +" in done.stdout)


def test_a_pinned_allocator_leaves_no_steps(tmp_path, tovira):
    done, run, check = soak(tovira, tmp_path, 0.0, env={"MALLOC_MMAP_THRESHOLD_": "1048576"})
    assert run["memory"]["steps"] == [], done.stdout
    assert check["passed"] is not False, done.stdout
