"""Ten-minute soaks of a realistic numpy engine, in the soak's own process and as a station
of its own: a healthy one passes a leak limit of 50 MB/h, and one that leaks 200 MB/h
fails, whether it leaks numpy arrays (memory from malloc) or small Python objects (from
Python's own arenas). The eight soaks run side by side, so they take ten minutes in all."""

from __future__ import annotations

import json
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.slow

ENGINE = '''
import random
import threading
import time

import numpy as np


class Station:
    def __init__(self, leak_mb_per_hour="0", kind="arrays", seed="1"):
        self.leak = float(leak_mb_per_hour) / 3600
        self.kind = kind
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
            if now - began < 60 and len(cache) < 40:
                cache.append(frame.copy())
            if now >= next_temporary:
                temporary = np.ones(int(self.random.uniform(20, 60) * 2**20), dtype=np.uint8)
                float(temporary[::4096].sum())
                del temporary
                next_temporary = now + self.random.uniform(4, 12)
            owed += self.leak * (now - last)
            while owed >= 0.25:
                if self.kind == "arrays":
                    kept.append(np.ones(2**18, dtype=np.uint8))
                else:   # 0.25 MB of 200-byte objects, each from Python's small-object arenas
                    kept.extend(bytes(200) for _ in range(2**18 // 233))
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


# The same engine as a station of its own: it appends a journal record per frame.
STATION = ENGINE + '''

if __name__ == "__main__":
    import json, os, sys
    root, product, leak, kind = sys.argv[1:5]
    logs = os.path.join(root, "products", product, "logs")
    os.makedirs(logs, exist_ok=True)
    station = Station(leak, kind)
    station.start(product)
    seen = 0
    while True:
        time.sleep(0.05)
        if station.total > seen:
            seen = station.total
            record = {"ts": time.time(), "frame_id": seen, "verdict": "OK", "score": 1.0,
                      "elapsed_ms": 2.5}
            with open(os.path.join(logs, "results.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\\n")
'''


CASES = [(where, kind, leak, passed) for where in ("engine", "station")
         for kind in ("arrays", "objects") for leak, passed in ((0.0, True), (200.0, False))]


def start(folder: Path, where: str, kind: str, leak: float) -> subprocess.Popen[str]:
    folder.mkdir()
    if where == "engine":
        (folder / "ten_minute_station.py").write_text(ENGINE, encoding="utf-8")
        engine = ["--engine", "ten_minute_station:Station",
                  "--engine-arg", f"leak_mb_per_hour={leak:g}", "--engine-arg", f"kind={kind}"]
    else:
        (folder / "numpy_station.py").write_text(STATION, encoding="utf-8")
        engine = ["--cmd", shlex.join([sys.executable, "numpy_station.py", "data", "p1",
                                       f"{leak:g}", kind]), "--data", "data"]
    return subprocess.Popen(
        [sys.executable, "-m", "tovira", "soak", *engine, "--product", "p1",
         "--seconds", "600", "--every", "2", "--max-growth-mb", "10000",
         "--max-slowdown", "0.9", "--max-leak-mb-per-hour", "50", "--json", "r.json"],
        cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def test_ten_minute_soaks_pass_healthy_engines_and_fail_200_mb_leaks(tmp_path):
    soaks = {case: start(tmp_path / "-".join(map(str, case[:3])), *case[:3]) for case in CASES}
    try:
        said = {case: soak.communicate(timeout=900)[0] for case, soak in soaks.items()}
    finally:
        for soak in soaks.values():
            soak.kill()
    verdicts = {}
    for case in CASES:
        run = json.loads((tmp_path / "-".join(map(str, case[:3])) / "r.json")
                         .read_text(encoding="utf-8"))["run"]
        (check,) = [c for c in run["checks"] if c["name"] == "max-leak-mb-per-hour"]
        held = run["memory"].get("held") or {}
        print(*case[:3], check["passed"], held.get("leak_mb_per_hour"),
              held.get("interval_mb_per_hour"), run["memory"].get("leak_mb_per_hour"),
              run["memory"].get("interval_mb_per_hour"))
        verdicts[case] = check["passed"]
    wrong = {case[:3]: said[case] for case in CASES if verdicts[case] is not case[3]}
    assert not wrong, wrong
