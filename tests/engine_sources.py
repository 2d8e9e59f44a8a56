"""Engines the soak tests run, written into a test's folder as files a user would write.

``ENGINE_MODULE`` is an engine object for ``--engine``; ``STATION`` is a station
program for ``--cmd`` and ``--pid`` that appends to its product's journal.
"""

ENGINE_MODULE = '''
import os
import time
from dataclasses import dataclass
from enum import Enum


class State(Enum):
    RUNNING = "running"
    STOPPED = "stopped"
    CAMERA_LOST = "camera lost"


@dataclass
class Status:
    state: State
    total: int = 0
    ok: int = 0
    throughput_per_min: float = 0.0


class Station:
    """Inspects 10 parts per status call; leaks LEAK_KB with each call."""

    def __init__(self, leak_kb="0", state_text=""):
        self.state = State.STOPPED
        self.total = 0
        self.leak_kb = float(leak_kb)
        self.state_text = state_text
        self.kept = []

    def start(self, product_id):
        self.state = State.RUNNING

    def status(self):
        self.total += 10
        if self.leak_kb:
            self.kept.append(bytes(int(self.leak_kb * 1024)) + b"x")  # resident: written
        state = type("S", (), {"value": self.state_text})() if self.state_text else self.state
        return Status(state, self.total, self.total, 600.0)

    def is_running(self):
        return self.state is State.RUNNING

    def stop(self):
        self.state = State.STOPPED
        open("stopped", "a").write("stop\\n")


class StallingStation(Station):
    """Inspects as Station does for AFTER seconds, then, deadlocked, inspects nothing more
    while it still says it runs."""

    def __init__(self, after="1.5", **kwargs):
        super().__init__(**kwargs)
        self.after = float(after)

    def start(self, product_id):
        super().start(product_id)
        self.began = time.monotonic()

    def status(self):
        if time.monotonic() - self.began < self.after:
            return super().status()
        return Status(self.state, self.total, self.total, 0.0)


class DictStation(Station):
    def status(self):
        return {"total": 1, "state": "running"}


class FailingStation(Station):
    """Its status fails on the fourth call, as a real engine's camera driver might."""

    def status(self):
        if self.total >= 30:
            raise OSError(5, "camera link lost")
        return super().status()


class LostStation(Station):
    """Loses its camera just after the status of call AT was read; with REFUSES=yes, its
    status raises from then on, as a driver that lost its device might."""

    def __init__(self, at="3", refuses="no", **kwargs):
        super().__init__(**kwargs)
        self.at, self.refuses, self.calls = int(at), refuses == "yes", 0

    def status(self):
        if self.state is State.CAMERA_LOST and self.refuses:
            raise OSError(19, "no camera")
        status = super().status()
        self.calls += 1
        if self.calls == self.at:
            self.state = State.CAMERA_LOST
        return status


class HostileStation(Station):
    """Gives FIELD = VALUE (a Python expression) in its status from call AT on."""

    def __init__(self, field="total", value="0", at="1", **kwargs):
        super().__init__(**kwargs)
        self.field, self.value, self.at, self.calls = field, eval(value), int(at), 0

    def status(self):
        status = super().status()
        self.calls += 1
        if self.calls >= self.at:
            setattr(status, self.field, self.value)
        return status


class StuckStopStation(Station):
    """Its stop() never returns, or raises RAISES (a Python expression), as a driver might."""

    def __init__(self, raises="", **kwargs):
        super().__init__(**kwargs)
        self.raises = raises

    def stop(self):
        open("stopping", "w").close()
        if self.raises:
            raise eval(self.raises)
        while True:
            time.sleep(60)


def broken(**kwargs):
    raise RuntimeError("no camera on this bench")


def not_an_engine():
    return 42
'''

STATION = '''
"""A station: appends one journal record every 20 ms; starts a helper process.

usage: station.py ROOT PRODUCT [--leak-kb KB] [--exit-after S CODE] [--ignore-term]
                  [--stall-after S] [--daemon-mb MB] [--ts-ms] [--ts-text] [--without KEY]
Writes "pids" (its own and its helper's) into the current folder. With --stall-after it
stops appending after S seconds and goes on running, as a deadlocked station does. With
--daemon-mb it also daemonises a helper (double fork, setsid) that holds MB of memory and
writes "daemon.pid". With --ts-ms its records are dated in milliseconds, with --ts-text
as ISO 8601 text; --without leaves KEY out of every record.
"""
import json, os, signal, subprocess, sys, time

root, product = sys.argv[1], sys.argv[2]
opts = sys.argv[3:]
leak_kb = float(opts[opts.index("--leak-kb") + 1]) if "--leak-kb" in opts else 0.0
exit_after = float(opts[opts.index("--exit-after") + 1]) if "--exit-after" in opts else None
exit_code = int(opts[opts.index("--exit-after") + 2]) if "--exit-after" in opts else 0
stall_after = float(opts[opts.index("--stall-after") + 1]) if "--stall-after" in opts else None
daemon_mb = int(opts[opts.index("--daemon-mb") + 1]) if "--daemon-mb" in opts else 0
ts_scale = 1000 if "--ts-ms" in opts else 1
without = opts[opts.index("--without") + 1] if "--without" in opts else None
if "--ignore-term" in opts:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
helper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
with open("pids.partial", "w") as f:
    f.write(f"{os.getpid()} {helper.pid}\\n")
os.replace("pids.partial", "pids")
if daemon_mb:
    middle = os.fork()
    if middle == 0:
        os.setsid()
        if os.fork() == 0:
            held = b"x" * (daemon_mb << 20)
            with open("daemon.pid.partial", "w") as f:
                f.write(str(os.getpid()))
            os.replace("daemon.pid.partial", "daemon.pid")
            time.sleep(600)
        os._exit(0)
    os.waitpid(middle, 0)
logs = os.path.join(root, "products", product, "logs")
os.makedirs(logs, exist_ok=True)
kept, began, frame = [], time.time(), 0
while exit_after is None or time.time() - began < exit_after:
    if stall_after is not None and time.time() - began >= stall_after:
        time.sleep(0.02)
        continue
    frame += 1
    record = {"ts": time.time() * ts_scale, "frame_id": frame,
              "verdict": "NG" if frame % 4 == 0 else "OK", "score": 1.0, "elapsed_ms": 2.5}
    if "--ts-text" in opts:
        record["ts"] = time.strftime("%Y-%m-%dT%H:%M:%S")
    record.pop(without, None)
    with open(os.path.join(logs, "results.jsonl"), "a", encoding="utf-8") as journal:
        journal.write(json.dumps(record) + "\\n")
    if leak_kb:
        kept.append(bytes(int(leak_kb * 1024)) + b"x")
    time.sleep(0.02)
helper.kill()
sys.exit(exit_code)
'''
