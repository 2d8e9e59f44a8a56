"""What a station can run out of, read from real processes and a real logs folder."""

from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

import psutil
import pytest

from tovira.stations.resources import FolderGrowth, ResourceSampler, free_disk_mb

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="descriptor counts of other processes")

# Opens N descriptors and starts N threads, each after a line on standard input, then
# burns CPU when asked.
HOLDER = r'''
import os, sys, threading, time
held, stop = [], threading.Event()
for line in sys.stdin:
    word = line.strip()
    if word == "fd":
        held.append(os.open(os.devnull, os.O_RDONLY))
    elif word == "thread":
        threading.Thread(target=stop.wait, daemon=True).start()
    elif word == "burn":
        end = time.process_time() + 0.6
        while time.process_time() < end:
            pass
    print("ok", flush=True)
'''


@pytest.fixture
def holder():
    child = subprocess.Popen([sys.executable, "-c", HOLDER], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)

    def ask(word: str, times: int = 1) -> None:
        for _ in range(times):
            child.stdin.write(word + "\n")
            child.stdin.flush()
            assert child.stdout.readline().strip() == "ok"

    ask("ready")  # its interpreter loaded, holding what it holds while it waits
    yield child, ask
    child.kill()
    child.wait()


def test_a_process_trees_descriptors_threads_and_cpu_are_its_own(holder, tmp_path):
    child, ask = holder
    process = psutil.Process(child.pid)
    sampler = ResourceSampler(tmp_path / "logs", lambda: [process])
    first = sampler()
    ask("fd", 25)
    ask("thread", 7)
    ask("burn")
    second = sampler()
    assert second["fds"] - first["fds"] == 25
    assert second["threads"] - first["threads"] == 7
    assert first["cpu_percent"] is None          # no period yet to measure over
    assert second["cpu_percent"] > 20             # 0.6 s of CPU within the period
    assert second["nofile"] == process.rlimit(psutil.RLIMIT_NOFILE)[0]
    assert second["load_1m"] is not None and second["available_mb"] > 0


def test_a_station_that_is_gone_reads_null_not_zero(holder, tmp_path):
    child, _ = holder
    process = psutil.Process(child.pid)
    sampler = ResourceSampler(tmp_path / "logs", lambda: [process])
    sampler()
    child.kill()
    child.wait()
    reading = sampler()
    assert (reading["fds"], reading["threads"], reading["cpu_percent"]) == (None, None, None)
    assert reading["nofile"] is None


def test_an_engine_in_this_process_is_read_as_this_process(tmp_path):
    sampler = ResourceSampler(tmp_path / "logs")
    before = sampler()["fds"]
    held = [os.open(os.devnull, os.O_RDONLY) for _ in range(9)]
    try:
        assert sampler()["fds"] - before == 9
    finally:
        for fd in held:
            os.close(fd)


def _write(path: Path, size: int) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"x" * size)


def _settle(folder: Path) -> None:
    """Date the folder's entries back, so that a listing of it can be trusted to stay."""
    past = time.time() - 10
    for place in [folder, *folder.rglob("*")]:
        os.utime(place, (past, past), follow_symlinks=False)


def test_bytes_written_count_new_images_an_appended_journal_and_removals(tmp_path):
    logs = tmp_path / "products" / "p1" / "logs"
    _write(logs / "results.jsonl", 1000)
    _write(logs / "old.jpg", 5000)      # there before the run: not written by it
    _settle(logs)
    growth = FolderGrowth(logs)
    assert growth.written_bytes() == 0
    with open(logs / "results.jsonl", "ab") as journal:
        journal.write(b"y" * 300)       # appended: the folder's listing does not change
    assert growth.written_bytes() == 300
    _write(logs / "ng-1.jpg", 20_000)
    _write(logs / "heat" / "ng-1.png", 4_000)
    assert growth.written_bytes() == 24_300
    (logs / "old.jpg").unlink()
    assert growth.written_bytes() == 19_300
    _settle(logs)
    with open(logs / "results.jsonl", "ab") as journal:
        journal.write(b"z" * 50)
    assert growth.written_bytes() == 19_350
    for image in (logs / "heat").iterdir():
        image.unlink()
    (logs / "heat").rmdir()
    assert growth.written_bytes() == 15_350


def test_an_image_still_being_written_is_read_again_until_it_stops_growing(tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    growth = FolderGrowth(logs)
    growth.written_bytes()
    image = logs / "ng.jpg"
    image.write_bytes(b"x" * 100)
    assert growth.written_bytes() == 100
    _settle(logs)
    with open(image, "ab") as partial:
        partial.write(b"x" * 900)
    assert growth.written_bytes() == 1000


@pytest.mark.parametrize("name", ["results.jsonl", "station.log", "export.csv", "line.db"])
def test_a_file_that_grows_on_and_off_is_counted_in_full(tmp_path, name):
    logs = tmp_path / "logs"
    logs.mkdir()
    growth = FolderGrowth(logs)
    growth.written_bytes()
    with open(logs / name, "ab") as written:
        for burst in range(1, 4):
            written.write(b"x" * 1000)
            written.flush()
            assert growth.written_bytes() == burst * 1000
            _settle(logs)
            assert growth.written_bytes() == burst * 1000   # a quiet spell between bursts


@pytest.mark.parametrize("made_after", [True, False])
def test_a_logs_folder_that_is_not_there_has_nothing_written(tmp_path, made_after):
    logs = tmp_path / "products" / "p1" / "logs"
    growth = FolderGrowth(logs)
    assert growth.written_bytes() == 0
    if made_after:
        _write(logs / "results.jsonl", 700)
        assert growth.written_bytes() == 700
    else:
        assert growth.written_bytes() == 0


def test_links_in_the_logs_folder_are_not_followed(tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    big = tmp_path / "big.bin"
    big.write_bytes(b"x" * 50_000)
    growth = FolderGrowth(logs)
    growth.written_bytes()
    (logs / "link.jpg").symlink_to(big)
    (logs / "loop").symlink_to(logs)
    assert growth.written_bytes() == 0


def test_free_space_of_a_root_not_made_yet_is_its_parents(tmp_path):
    assert free_disk_mb(tmp_path / "not" / "yet") == free_disk_mb(tmp_path)
    assert free_disk_mb(tmp_path) > 0
