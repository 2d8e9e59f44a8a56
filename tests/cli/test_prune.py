"""``tovira prune``: a product's records older than a span of time go, with the images only
they named; every other line stays byte for byte and in order."""

from __future__ import annotations

import json
import os
import stat
import time
from pathlib import Path

import pytest

from history_tools import snapshot, tovira

LOGS = Path("root/products/p1/logs")
DAY = 86400
NOW = time.time()
OLD = NOW - 40 * DAY  # beyond --older-than 30d
NEW = NOW - 2 * DAY


def line(ts: object, frame: object, **more: object) -> bytes:
    return json.dumps({"ts": ts, "frame_id": frame, "verdict": "OK", **more}).encode() + b"\n"


def ng(ts: float, frame: int) -> bytes:
    return line(ts, frame, verdict="NG", image=f"{frame}_NG.jpg", heatmap=f"{frame}_NG_heat.jpg")


# Each line with whether prune keeps it.
HISTORY = [
    (line(OLD, 0), False),
    (ng(OLD + 1, 1), False),
    (b"not json at all\n", True),
    (line(OLD + 2, 2, image="shared.jpg"), False),
    (b"\n", True),
    (line("2025-01-01", 3), True),  # a ts that is text is no usable time
    (line(True, 4), True),
    (b'{"ts": NaN, "frame_id": 5}\n', True),
    (b'[1, 2, 3]\n', True),
    (line(OLD + 3, 6, image="../../../outside.jpg"), False),
    (line(OLD + 4, 7, image="results.jsonl", heatmap="sub/../linked.jpg"), False),
    (ng(NEW, 8), True),
    (line(OLD + 5, 9), False),  # out of order: still older than the cut
    (line(NEW + 1, 10, image="shared.jpg").replace(b"\n", b"\r\n"), True),
    (line(NOW - 30 * DAY + 3600, 11, note="caf\u00e9 \u2603"), True),
    (b'{"ts": 1, "frame_id": 12, "verdi', True),  # cut short by a crash, at the end
]
IMAGES = ["1_NG.jpg", "1_NG_heat.jpg", "8_NG.jpg", "8_NG_heat.jpg", "shared.jpg", "spare.jpg",
          "outside.jpg"]


@pytest.fixture
def work(tmp_path):
    """./root with p1's history above, its images, a note, and a file outside the root that
    a removed record names through a link in the logs folder."""
    logs = tmp_path / LOGS
    logs.mkdir(parents=True)
    (logs / "results.jsonl").write_bytes(b"".join(text for text, _ in HISTORY))
    for name in IMAGES:
        (logs / name).write_bytes(b"\xff\xd8" + name.encode() * 500)
    (logs / "notes.txt").write_text("kept", encoding="utf-8")
    (tmp_path / "target.jpg").write_bytes(b"not in the root")
    (logs / "linked.jpg").symlink_to(tmp_path / "target.jpg")
    (tmp_path / "outside.jpg").write_bytes(b"outside the logs folder")
    return tmp_path


def without_lock(files: dict) -> dict:
    """A snapshot less the soak lock prune takes, which stays behind as a soak's does."""
    return {name: data for name, data in files.items() if not str(name).endswith("soak.lock")}


def kept_bytes() -> bytes:
    return b"".join(text for text, keep in HISTORY if keep)


def test_prune_keeps_every_newer_line_byte_for_byte(work):
    done = tovira("prune", "p1", "--older-than", "30d", "--data", "root", "--yes", cwd=work)
    assert done.returncode == 0, done.stderr
    logs = work / LOGS
    assert (logs / "results.jsonl").read_bytes() == kept_bytes()
    # Only images named by removed records alone go; a link goes as a link.
    assert sorted(p.name for p in logs.iterdir()) == [
        "8_NG.jpg", "8_NG_heat.jpg", "notes.txt", "results.jsonl", "shared.jpg", "spare.jpg"]
    assert (work / "target.jpg").read_bytes() == b"not in the root"
    assert (work / "outside.jpg").exists()
    out = done.stdout.splitlines()
    assert out[0].startswith("pruned the history of p1: removed 6 record(s) older than ")
    assert " and 4 image(s), " in out[0] and out[0].endswith("; 6 record(s) kept")
    assert out[1:] == ["kept 3 record(s) without a usable time",
                       "kept 3 line(s) that are no record as they are"]


def test_asks_and_only_says_without_yes(work):
    before = snapshot(work)
    dry = tovira("prune", "p1", "--older-than", "30d", "--data", "root", "--dry-run", cwd=work)
    assert dry.returncode == 0, dry.stderr
    assert dry.stdout.startswith(f"would remove from {LOGS}: 6 record(s) older than ")
    assert " and 4 image(s), " in dry.stdout.splitlines()[0]
    asked = tovira("prune", "p1", "--older-than", "30d", "--data", "root", cwd=work)
    assert asked.returncode == 2 and asked.stdout == ""
    [sentence] = asked.stderr.splitlines()
    assert sentence.startswith("tovira prune: error: Prune the history of p1: remove 6 record(s)")
    assert sentence.endswith("not asked without a terminal, so nothing was removed; add --yes "
                             "to go ahead")
    assert snapshot(work) == before


def test_nothing_older_leaves_the_file_as_it_was(work):
    history = work / LOGS / "results.jsonl"
    inode = history.stat().st_ino
    done = tovira("prune", "p1", "--older-than", "100d", "--data", "root", "--yes", cwd=work)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("nothing to prune: p1 has no record older than ")
    assert history.stat().st_ino == inode
    assert len(list((work / LOGS).glob("*.jpg"))) == len(IMAGES) + 1


def test_the_new_history_keeps_the_old_ones_mode(work):
    history = work / LOGS / "results.jsonl"
    history.chmod(0o640)
    done = tovira("prune", "p1", "--older-than", "30d", "--data", "root", "--yes", cwd=work)
    assert done.returncode == 0, done.stderr
    assert stat.S_IMODE(history.stat().st_mode) == 0o640
    assert [p.name for p in (work / LOGS).iterdir() if p.name.startswith(".")] == []


@pytest.mark.parametrize("duration", ["3w", "30", "-1d", "1.d", "d", "30 days", "1e3s", "",
                                      "9" * 30 + "d"])
def test_a_duration_that_is_not_one_number_and_unit_is_refused(work, duration):
    before = snapshot(work)
    done = tovira("prune", "p1", "--older-than", duration, "--data", "root", "--yes", cwd=work)
    assert done.returncode == 2 and done.stdout == ""
    [sentence] = done.stderr.splitlines()
    assert sentence.startswith("tovira prune: error: argument --older-than: ")
    assert snapshot(work) == before


@pytest.mark.parametrize("duration, seconds", [("30d", 30 * DAY), ("12h", 12 * 3600),
                                               ("45m", 45 * 60), ("90s", 90), ("1.5H", 5400),
                                               ("1d12h", 1.5 * DAY)])
def test_durations(tmp_path, duration, seconds):
    logs = tmp_path / LOGS
    logs.mkdir(parents=True)
    now = time.time()
    # A minute either side of the cut: only the older record goes.
    (logs / "results.jsonl").write_bytes(line(now - seconds - 60, 0) + line(now - seconds + 60, 1))
    done = tovira("prune", "p1", "--older-than", duration, "--data", "root", "--yes", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (logs / "results.jsonl").read_bytes() == line(now - seconds + 60, 1)


@pytest.mark.parametrize("args, says", [
    (("p2", "--older-than", "1d"), "unknown product 'p2'"),
    (("../p1", "--older-than", "1d"), "invalid product id"),
    (("p1",), "the following arguments are required: --older-than"),
])
def test_refusals(work, args, says):
    before = snapshot(work)
    done = tovira("prune", *args, "--data", "root", "--yes", cwd=work)
    assert done.returncode == 2 and says in done.stderr
    assert snapshot(work) == before


def test_a_product_without_history_file(work):
    (work / LOGS / "results.jsonl").unlink()
    done = tovira("prune", "p1", "--older-than", "1d", "--data", "root", "--yes", cwd=work)
    assert done.returncode == 0 and done.stdout.startswith("nothing to prune")


def test_a_history_that_is_a_fifo_is_not_waited_on(work):
    history = work / LOGS / "results.jsonl"
    history.unlink()
    os.mkfifo(history)
    done = tovira("prune", "p1", "--older-than", "1d", "--data", "root", "--yes", cwd=work,
                  timeout=20)
    assert done.returncode == 1
    assert "cannot prune the history of p1, which is as it was: not a regular file" in done.stderr
    assert stat.S_ISFIFO(history.lstat().st_mode)


def test_a_read_only_mount_changes_nothing(work, read_only_mount):
    before = snapshot(work)
    read_only_mount(work / "root")
    done = tovira("prune", "p1", "--older-than", "30d", "--data", "root", "--yes", cwd=work)
    assert done.returncode == 1
    assert done.stderr == ("tovira prune: error: cannot prune the history of p1, which is as "
                           "it was: Read-only file system\n")
    assert snapshot(work) == before


@pytest.fixture
def small_disk(tmp_path):
    """A 1 MB file system mounted for the test."""
    import shutil
    import subprocess

    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("needs root to mount")
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk],
                      capture_output=True).returncode != 0:
        pytest.skip("mounting is not allowed here")
    yield disk
    subprocess.run(["umount", disk], check=True)


def test_a_full_disk_leaves_the_history_as_it_was(small_disk):
    logs = small_disk / LOGS
    logs.mkdir(parents=True)
    # 700 kB of newer records to keep: their copy cannot fit beside them.
    history = logs / "results.jsonl"
    history.write_bytes(line(OLD, 0) + b"".join(line(NEW, i, pad="x" * 900)
                                                for i in range(1, 700)))
    before = snapshot(small_disk)
    done = tovira("prune", "p1", "--older-than", "30d", "--data", "root", "--yes",
                  cwd=small_disk)
    assert done.returncode == 1
    assert done.stderr.startswith("tovira prune: error: cannot prune the history of p1, which "
                                  "is as it was: No space left on device")
    assert without_lock(snapshot(small_disk)) == before


def test_a_product_being_soaked_is_not_pruned_under_the_soak(work):
    from tovira.runs import soak_lock

    before = snapshot(work)
    with soak_lock(work / "root", "p1"):
        done = tovira("prune", "p1", "--older-than", "30d", "--data", "root", "--yes", cwd=work)
    assert done.returncode == 1
    assert f"product p1 is being soaked under root by process {os.getpid()}" in done.stderr
    assert "prune after the run" in done.stderr
    assert without_lock(snapshot(work)) == before


def test_a_second_prune_or_a_soak_while_one_prunes_names_it_a_prune(work):
    import fcntl
    import subprocess
    import sys

    from engine_sources import ENGINE_MODULE

    (work / "station_engine.py").write_text(ENGINE_MODULE, encoding="utf-8")
    lock = work / "root" / "products" / "p1" / "soak.lock"
    # Held by a station's write, the history keeps the first prune in its last pass.
    with open(work / LOGS / "results.jsonl", "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        first = subprocess.Popen([sys.executable, "-m", "tovira", "prune", "p1", "--older-than",
                                  "30d", "--data", "root", "--yes"], cwd=work,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while f'"pid": {first.pid}' not in (lock.read_text() if lock.exists() else ""):
            assert first.poll() is None and time.monotonic() < deadline, first.communicate()
            time.sleep(0.02)
        second = tovira("prune", "p1", "--older-than", "30d", "--data", "root", "--yes", cwd=work)
        soak = tovira("soak", "--engine", "station_engine:Station", "--product", "p1", "--data",
                      "root", "--seconds", "0.6", "--every", "0.2", "--max-growth-mb", "1000",
                      "--max-slowdown", "0.9", cwd=work)
    out, err = first.communicate(timeout=60)
    assert first.returncode == 0, err
    assert out.startswith("pruned the history of p1: removed 6 record(s)")
    says = f"product p1 is being pruned under root by process {first.pid}, started 20"
    assert second.returncode == 1 and second.stdout == ""
    assert second.stderr.startswith(f"tovira prune: error: {says}")
    assert second.stderr.endswith("; prune again once it is done\n")
    assert soak.returncode == 2 and soak.stderr.startswith(f"tovira soak: error: {says}")
    assert "soaked" not in second.stderr + soak.stderr
