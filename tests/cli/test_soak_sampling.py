"""How a soak samples: on its period, whatever a turn costs.

Every run is a child process on a temporary folder, as a person runs it.
"""

from __future__ import annotations

import json
import statistics
import subprocess
import sys
from pathlib import Path

ENGINE = '''
import time
from types import SimpleNamespace


class Slow:
    """Its status takes 0.15 s, as a busy engine's might."""

    total = 0

    def start(self, product_id):
        pass

    def status(self):
        time.sleep(0.15)
        self.total += 5
        return SimpleNamespace(total=self.total, state=SimpleNamespace(value="running"),
                               throughput_per_min=300.0)

    def is_running(self):
        return True

    def stop(self):
        pass
'''


def test_samples_keep_their_period_when_a_turn_takes_time(tmp_path: Path):
    (tmp_path / "slow_engine.py").write_text(ENGINE, encoding="utf-8")
    done = subprocess.run([sys.executable, "-m", "tovira", "soak", "--product", "p1",
                           "--engine", "slow_engine:Slow", "--seconds", "3", "--every", "0.3",
                           "--max-growth-mb", "50", "--max-slowdown", "0.9", "--json", "r.json"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    times = [s["t"] for s in json.loads((tmp_path / "r.json").read_text())["samples"]]
    gaps = [b - a for a, b in zip(times, times[1:])]
    # A pause of a whole period after each 0.15 s turn would space them 0.45 s apart.
    assert statistics.median(gaps) < 0.4, times
    assert 3.0 <= times[-1] and len(times) >= 10, times
