"""Prunes killed at random moments while stations of each documented kind append.

Each kind of writer appends as fast as it goes, every third record dated 40 days
back, and says each record once its write has returned. Meanwhile prunes run one
after another, a third of them killed (SIGKILL) at a random moment of their work.
No acknowledged record newer than the cut may be missing or doubled. The figures
are printed (run with -s to see them).
"""

from __future__ import annotations

import json
import random
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

DAY = 86400
ROUNDS = 48  # two thirds of them run to the end: 30 and more prunes per writer

# Keeps the file open, takes the lock around each write and opens the file again when
# the name leads elsewhere once the lock is held.
KEPT_OPEN = """
import fcntl, os, sys, time
path = sys.argv[1]
flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT
fd, n = os.open(path, flags), 0
while True:
    fcntl.flock(fd, fcntl.LOCK_EX)
    held, named = os.fstat(fd), os.stat(path)
    if (held.st_dev, held.st_ino) != (named.st_dev, named.st_ino):
        os.close(fd)
        fd = os.open(path, flags)
        continue
    ts = time.time() - (40 * 86400 if n % 3 == 0 else 0)
    os.write(fd, b'{"ts": %f, "frame_id": "w%d"}\\n' % (ts, n))
    fcntl.flock(fd, fcntl.LOCK_UN)
    print(f"w{n}", flush=True)
    n += 1
    time.sleep(0.0005)
"""

# Opens the file for each line, and likewise.
PER_LINE = """
import fcntl, os, sys, time
path = sys.argv[1]
n = 0
while True:
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    fcntl.flock(fd, fcntl.LOCK_EX)
    held, named = os.fstat(fd), os.stat(path)
    if (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino):
        ts = time.time() - (40 * 86400 if n % 3 == 0 else 0)
        os.write(fd, b'{"ts": %f, "frame_id": "w%d"}\\n' % (ts, n))
        print(f"w{n}", flush=True)
        n += 1
    os.close(fd)
"""

# The shell form the README gives.
SHELL = r"""
f=$1 n=0
while :; do
    ts=$EPOCHSECONDS
    [ $((n % 3)) -eq 0 ] && ts=$((ts - 40 * 86400))
    flock "$f" -c "printf '%s\n' '{\"ts\": $ts, \"frame_id\": \"w$n\"}' >> '$f'" && echo "w$n"
    n=$((n + 1))
done
"""

WRITERS = {
    "kept open with the lock": [sys.executable, "-c", KEPT_OPEN],
    "per line with flock": [sys.executable, "-c", PER_LINE],
    "shell with flock": ["bash", "-c", SHELL, "shell"],
}

# Prunes each time it reads a line, saying what it did.
PRUNER = """
import sys, time
from pathlib import Path
from tovira.retention import prune
print("ready", flush=True)
for _ in sys.stdin:
    done = prune(Path(sys.argv[1]), time.time() - 30 * 86400)
    print(int(done.rewritten), len(done.stragglers), flush=True)
"""


def seed(path: Path) -> None:
    """40,000 records to begin with, half of them old: a prune takes a while."""
    now = time.time()
    path.parent.mkdir(parents=True)
    path.write_bytes(b"".join(
        json.dumps({"ts": now - (40 * DAY if i % 2 else 0), "frame_id": f"seed{i}",
                    "pad": "x" * 60}).encode() + b"\n" for i in range(40_000)))


class Pruner:
    def __init__(self, logs: Path) -> None:
        self.proc = subprocess.Popen([sys.executable, "-c", PRUNER, str(logs)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline() == "ready\n", self.proc.communicate()

    def run(self) -> tuple[bool, int]:
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, self.proc.communicate()
        rewritten, stragglers = map(int, line.split())
        return bool(rewritten), stragglers

    def kill_after(self, delay: float) -> None:
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()
        time.sleep(delay)
        self.proc.send_signal(signal.SIGKILL)
        self.proc.communicate()


@pytest.mark.slow
@pytest.mark.parametrize("kind", WRITERS)
def test_no_acknowledged_record_is_lost_to_prunes_killed_at_random(tmp_path, kind):
    logs = tmp_path / "products" / "p1" / "logs"
    history = logs / "results.jsonl"
    seed(history)
    rng = random.Random(29)
    writer = subprocess.Popen([*WRITERS[kind], str(history)], stdout=subprocess.PIPE,
                              text=True)
    acks: list[str] = []
    reader = threading.Thread(target=lambda: acks.extend(writer.stdout), daemon=True)
    reader.start()
    prunes = kills = rewritten = 0
    took = 0.05
    try:
        pruner = Pruner(logs)
        for _ in range(ROUNDS):
            if rng.random() < 1 / 3:
                pruner.kill_after(rng.uniform(0, took * 1.5))
                kills += 1
                pruner = Pruner(logs)
                continue
            began = time.monotonic()
            done, stragglers = pruner.run()
            took = time.monotonic() - began
            assert stragglers == 0
            prunes += 1
            rewritten += done
        pruner.proc.stdin.close()
        pruner.proc.wait(timeout=60)
    finally:
        writer.kill()
        writer.wait()
        reader.join(timeout=30)
    acked = [ack.strip() for ack in acks]
    assert writer.returncode == -signal.SIGKILL and len(acked) > 300
    frames = [json.loads(line)["frame_id"] for line in history.read_bytes().splitlines()]
    new = {f"w{n}" for n in range(len(acked)) if n % 3}
    present = [frame for frame in frames if frame in new]
    lost = sorted(new - set(present))
    doubled = len(present) - len(set(present))
    print(f"\n{kind}: {len(acked):,} records written and acknowledged "
          f"({len(new):,} newer than the cut), {len(set(present)):,} kept, {len(lost)} lost, "
          f"{doubled} doubled; {prunes} prunes ({rewritten} rewrote the history), "
          f"{kills} killed")
    assert not lost and not doubled
    assert rewritten >= 30
