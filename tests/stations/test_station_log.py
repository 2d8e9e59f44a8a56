"""A station's output read from its pipe into the station log: bounded, never blocking it."""

from __future__ import annotations

import errno
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from tovira.stations.output import DRAIN_SECONDS, StationLog

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX pipes")


def run_station(log: StationLog, source: str, timeout: float = 60) -> int:
    """Run ``source`` as a station writing into ``log``; its exit code."""
    output = log.open()
    try:
        child = subprocess.Popen([sys.executable, "-c", source], stdin=subprocess.DEVNULL,
                                 stdout=output, stderr=output)
    finally:
        log.started()
    try:
        return child.wait(timeout=timeout)
    finally:
        child.kill()
        log.close()


def test_output_and_errors_land_in_order_and_the_last_lines_are_kept(tmp_path):
    log = StationLog(tmp_path / "s.log")
    code = run_station(log, "import sys\nfor i in range(30):\n"
                            "    print('out', i, flush=True)\n"
                            "    print('err', i, file=sys.stderr, flush=True)\n")
    assert code == 0
    text = (tmp_path / "s.log").read_text()
    assert text.splitlines()[:3] == ["out 0", "err 0", "out 1"]
    assert log.last_lines() == [f"{stream} {i}" for i in range(20, 30)
                                for stream in ("out", "err")]
    assert log.member()["bytes"] == len(text.encode()) and log.member()["dropped_bytes"] == 0


def test_a_flood_keeps_its_head_and_its_tail_and_says_what_it_dropped(tmp_path):
    log = StationLog(tmp_path / "s.log", max_bytes=1 << 20)
    code = run_station(log, "import sys\nw = sys.stdout.buffer.write\n"
                            "for i in range(200000):\n    w(b'line %d of a flood\\n' % i)\n"
                            "w(b'the end\\n')\n")
    assert code == 0, "the station was held up by its own output"
    data = (tmp_path / "s.log").read_bytes()
    assert len(data) < (1 << 20) + (80 << 10)
    assert data.startswith(b"line 0 of a flood\n")
    assert b"bytes of the station's output were dropped because the log reached its 1 MiB" \
        in data
    assert data.endswith(b"line 199999 of a flood\nthe end\n")
    assert log.dropped > 2 << 20
    assert log.last_lines()[-2:] == ["line 199999 of a flood", "the end"]
    assert len(log.last_lines()) == 20


def test_a_full_disk_costs_the_log_not_the_station(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("needs /dev/full")
    log = StationLog(Path("/dev/full"))
    code = run_station(log, "import sys\nfor i in range(20000):\n"
                            "    sys.stdout.write('still inspecting %d\\n' % i)\n")
    assert code == 0
    assert log.error is not None and "space" in log.error.lower()
    assert log.last_lines()[-1] == "still inspecting 19999"


def test_a_link_is_replaced_and_another_name_of_the_old_log_keeps_it(tmp_path):
    target = tmp_path / "elsewhere.txt"
    target.write_text("keep me\n")
    (tmp_path / "s.log").symlink_to(target)
    run_station(StationLog(tmp_path / "s.log"), "print('a new log')")
    assert target.read_text() == "keep me\n"
    assert not (tmp_path / "s.log").is_symlink()
    assert (tmp_path / "s.log").read_text() == "a new log\n"
    os.link(tmp_path / "s.log", tmp_path / "kept.log")
    run_station(StationLog(tmp_path / "s.log"), "print('the next one')")
    assert (tmp_path / "kept.log").read_text() == "a new log\n"
    assert (tmp_path / "s.log").read_text() == "the next one\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["elsewhere.txt", "kept.log", "s.log"]


def test_a_fifo_nobody_reads_fails_at_once_instead_of_holding_the_run(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    began = time.monotonic()
    with pytest.raises(OSError) as caught:
        StationLog(tmp_path / "fifo").open()
    assert caught.value.errno == errno.ENXIO
    assert time.monotonic() - began < 5


def test_the_log_is_made_readable_and_replaces_an_older_one(tmp_path):
    old = tmp_path / "s.log"
    old.write_text("an older run's output, much longer than this one's\n")
    previous = os.umask(0o022)
    try:
        (tmp_path / "new.log").unlink(missing_ok=True)
        run_station(StationLog(tmp_path / "new.log"), "print('hi')")
        run_station(StationLog(old), "print('hi')")
    finally:
        os.umask(previous)
    assert (tmp_path / "new.log").stat().st_mode & 0o777 == 0o644
    assert old.read_text() == "hi\n"


def test_a_helper_left_holding_the_pipe_does_not_hold_the_close(tmp_path):
    log = StationLog(tmp_path / "s.log")
    output = log.open()
    try:
        child = subprocess.Popen([sys.executable, "-c", "print('started', flush=True); "
                                  "import time; time.sleep(60)"], stdout=output)
    finally:
        log.started()
    try:
        deadline = time.monotonic() + 30
        while not (tmp_path / "s.log").read_text() and time.monotonic() < deadline:
            time.sleep(0.05)
        began = time.monotonic()
        log.close()
        assert time.monotonic() - began < DRAIN_SECONDS + 2
    finally:
        child.kill()
        child.wait()
    assert log.last_lines() == ["started"]


@pytest.mark.parametrize("written, shown", [
    (b"\x1b[31mred\x1b[0m\n", ["\\x1b[31mred\\x1b[0m"]),
    (b"50%\r100%\r\n", ["50%\\r100%"]),
    (b"caf\xe9 \xff\n", ["caf\ufffd \ufffd"]),
    (b"x" * 1000 + b"\n", ["x" * 500 + "..."]),
    (b"no newline at the end", ["no newline at the end"]),
    (b"tab\there\n\n", ["tab\there", ""]),
])
def test_last_lines_are_fit_to_show_anywhere(tmp_path, written, shown):
    log = StationLog(tmp_path / "s.log")
    source = f"import sys; sys.stdout.buffer.write({written!r})"
    run_station(log, source)
    assert (tmp_path / "s.log").read_bytes() == written
    assert log.last_lines() == shown
