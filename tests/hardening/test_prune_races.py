"""``tovira prune`` while a station appends, and a prune killed or interrupted half way."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from tovira.retention import STALE_AFTER, TEMP_PREFIX

PRODUCT = "line-3"
DAY = 86400

# Appends through the journal until told to stop: each result to the data root being
# pruned and, the same, to a mirror root nobody prunes, whose file therefore holds the
# exact lines the station wrote. Every other result is dated 40 days back, so each prune
# has records to remove that were appended while it ran. Prints each acknowledged frame.
APPENDER = """
import os, sys, time
from pathlib import Path
from tovira.management.inspection_journal import InspectionJournal
from tovira.schemas.common import InspectionResult, Verdict

live, mirror = InspectionJournal(sys.argv[1]), InspectionJournal(sys.argv[2])
stop = Path(sys.argv[3])
n = 0
while not stop.exists():
    when = time.time() - (40 * 86400 if n % 2 else 0)
    result = InspectionResult(when, f"f{n}", Verdict.OK, 0.25, 0.5, "m", 1.0,
                              {"pad": "\u00e9" * (n * 7919 % 3000)})
    live.append("line-3", result)
    mirror.append("line-3", result)
    print(n, flush=True)
    n += 1
"""


def history(root: Path) -> Path:
    return root / "products" / PRODUCT / "logs" / "results.jsonl"


def old_and_new_lines(count: int) -> list[bytes]:
    """Records alternately 40 days old and 2 days old, some with images."""
    now = time.time()
    lines = []
    for i in range(count):
        ts = now - (40 if i % 2 else 2) * DAY + i / 1000
        rec = {"ts": ts, "frame_id": f"seed{i}", "verdict": "OK", "pad": "x" * (i % 200)}
        lines.append(json.dumps(rec).encode() + b"\n")
    return lines


def is_new(raw: bytes) -> bool:
    return json.loads(raw)["ts"] > time.time() - 30 * DAY


def prune(root: Path, cwd: Path, **popen) -> subprocess.Popen[str]:
    return subprocess.Popen([sys.executable, "-m", "tovira", "prune", PRODUCT, "--older-than",
                             "30d", "--data", str(root), "--yes"], cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **popen)


def test_prune_keeps_every_record_appended_while_it_runs(tmp_path):
    root, mirror, stop = tmp_path / "root", tmp_path / "mirror", tmp_path / "stop"
    seed = old_and_new_lines(60_000)
    history(root).parent.mkdir(parents=True)
    history(root).write_bytes(b"".join(seed))
    appender = subprocess.Popen([sys.executable, "-c", APPENDER, str(root), str(mirror),
                                 str(stop)], stdout=subprocess.PIPE, text=True)
    acks: list[str] = []
    reader = threading.Thread(target=lambda: acks.extend(appender.stdout), daemon=True)
    reader.start()
    try:
        for round in range(4):
            while len(acks) < 10 * (round + 1) and appender.poll() is None:
                time.sleep(0.01)
            done = prune(root, tmp_path)
            out, err = done.communicate(timeout=120)
            assert done.returncode == 0, err
            assert out.startswith("pruned the history of line-3: removed ")
    finally:
        stop.touch()
        appender.wait(timeout=60)
        reader.join(timeout=60)
    assert appender.returncode == 0
    acked = len(acks)
    written = history(mirror).read_bytes().splitlines(keepends=True)
    assert len(written) == acked > 20
    # The seed's newer half and every newer record the station wrote, in order, byte for
    # byte; of the old ones, only those appended after the last prune read the file.
    final = history(root).read_bytes().splitlines(keepends=True)
    assert [raw for raw in final if is_new(raw)] == [raw for raw in seed + written
                                                     if is_new(raw)]
    tail = [raw for raw in written if not is_new(raw)]
    old_left = [raw for raw in final if not is_new(raw)]
    assert old_left == tail[len(tail) - len(old_left):]


@pytest.fixture
def big(tmp_path):
    """A history of about 60 MB, half of it older than 30 days: long enough to catch a
    prune in the middle of its copy."""
    root = tmp_path / "root"
    history(root).parent.mkdir(parents=True)
    with open(history(root), "wb") as f:
        for _ in range(8):
            f.write(b"".join(old_and_new_lines(30_000)))
    return root


def wait_for_temporary(logs: Path, proc: subprocess.Popen[str]) -> Path:
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        found = [p for p in logs.iterdir() if p.name.startswith(TEMP_PREFIX)]
        if found and found[0].stat().st_size > 0:
            return found[0]
        time.sleep(0.005)
    raise AssertionError(f"the prune never began its copy: {proc.communicate()}")


@pytest.mark.parametrize("how", [signal.SIGINT, signal.SIGKILL])
def test_a_prune_stopped_half_way_leaves_the_history_whole(big, tmp_path, how):
    logs = history(big).parent
    before = history(big).read_bytes()
    proc = prune(big, tmp_path)
    wait_for_temporary(logs, proc)
    proc.send_signal(how)
    out, err = proc.communicate(timeout=60)
    assert history(big).read_bytes() == before
    left = [p for p in logs.iterdir() if p.name.startswith(TEMP_PREFIX)]
    if how == signal.SIGINT:
        assert proc.returncode == 130 and err.endswith("interrupted\n")
        assert left == []
        return
    # The next prune clears what a killed one left, once it is clearly nobody's.
    assert proc.returncode == -signal.SIGKILL and len(left) == 1
    past = time.time() - STALE_AFTER - 1
    os.utime(left[0], (past, past))
    again = prune(big, tmp_path)
    again.communicate(timeout=120)
    assert again.returncode == 0
    assert [p.name for p in logs.iterdir()] == ["results.jsonl"]
    assert history(big).read_bytes() == b"".join(
        raw for raw in before.splitlines(keepends=True) if is_new(raw))
