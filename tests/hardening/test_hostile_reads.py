"""Reading history that a neighbour has tampered with: huge arrays, files that
are not regular files, links planted as the history file, and files cut short
while they are read. The query must neither crash, hang, follow the link nor
hand out a record that was never written.
"""

from __future__ import annotations

import builtins
import errno
import json
import os
import socket
import subprocess
import sys
import time
import zlib
from pathlib import Path

import pytest

from tovira.management import inspection_journal as ij
from tovira.management.inspection_journal import InspectionJournal

CAP = 0xFFFFFF  # where the native parser's element count saturates


# -- arrays and objects past the parser's element count --------------------

@pytest.mark.parametrize("n", [
    pytest.param(CAP, id="cap", marks=pytest.mark.slow),
    pytest.param(CAP + 1, id="2**24"),  # the parser's count says one less
    pytest.param(CAP + 2, id="cap+2", marks=pytest.mark.slow),
])
def test_arrays_past_the_parsers_count_read_as_the_host_reads_them(n):
    line = b'{"ts": 1, "a": [' + b"0," * (n - 1) + b'7], "b": [1, 2]}'
    got = ij._parse_record_line(line)
    assert len(got["a"]) == n and got["a"][-1] == 7
    assert got == json.loads(line)


@pytest.mark.slow
def test_objects_past_the_parsers_count_keep_the_last_duplicate():
    line = b'{"ts": 1, ' + b'"k": 0, ' * (CAP + 1) + b'"k": 9, "z": [' + b"1," * CAP + b"2]}"
    got = ij._parse_record_line(line)
    assert got == json.loads(line)
    assert got["k"] == 9 and len(got["z"]) == CAP + 1


@pytest.mark.slow
def test_a_record_with_a_huge_array_does_not_kill_the_product_history(tmp_path):
    journal = InspectionJournal(tmp_path)
    logs = journal._log_dir("p")
    big = {"ts": 2, "details": {"profile": [0] * (CAP + 1)}}
    (logs / "results.jsonl").write_text('{"ts": 1}\n' + json.dumps(big) + '\n{"ts": 3}\n')
    got = journal.tail("p")
    assert [r["ts"] for r in got] == [3, 2, 1]
    assert got[1] == big


# -- files that are not regular files --------------------------------------

def _fifo(path: Path):
    os.mkfifo(path)


def _socket(path: Path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    return s  # kept open by the caller: a bound socket file


def _directory(path: Path):
    path.mkdir()


def _device_link(path: Path):
    path.symlink_to(os.devnull)


NOT_REGULAR = {
    "fifo": (_fifo, OSError),
    "socket": (_socket, OSError),
    "directory": (_directory, IsADirectoryError),
    "link to a device": (_device_link, OSError),
}

# Runs in a child so that a regression (a reader that blocks on the FIFO)
# fails on the timeout instead of hanging the suite.
CHILD_READ = r"""
import sys, os
from pathlib import Path
from tovira.management import inspection_journal as ij
path, how = Path(sys.argv[1]), sys.argv[2]
journal = ij.InspectionJournal(sys.argv[3])
for attempt in range(2):   # the second call shows the lock was given back
    try:
        if how == "tail":
            print("returned", journal.tail("p"))
        else:
            print("returned", list(ij._reversed_lines(path)))
    except OSError as e:
        print("raised", type(e).__name__, e.errno, e.filename == os.fspath(path))
print("lock free", not journal._lock.locked())
"""


@pytest.mark.parametrize("how", ["tail", "reversed_lines"])
@pytest.mark.parametrize("kind", NOT_REGULAR, ids=str)
def test_a_history_file_that_is_not_a_regular_file_is_refused_at_once(tmp_path, kind, how):
    make, error = NOT_REGULAR[kind]
    logs = tmp_path / "products" / "p" / "logs"
    logs.mkdir(parents=True)
    path = logs / "results.jsonl"
    keep = make(path)
    try:
        done = subprocess.run([sys.executable, "-c", CHILD_READ, str(path), how, str(tmp_path)],
                              capture_output=True, text=True, timeout=30)
    finally:
        if keep is not None:
            keep.close()
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "lock free True"
    assert len(lines) == 3 and lines[0] == lines[1], lines
    outcome = lines[0].split()
    assert outcome[0] == "raised", lines
    assert issubclass(getattr(builtins, outcome[1]), error), outcome
    assert outcome[3] == "True"  # the error names the history file


# -- links planted as the history file -------------------------------------

@pytest.fixture
def planted(tmp_path):
    """Product "p" whose results.jsonl is a link to a history outside the root."""
    root = tmp_path / "root"
    journal = InspectionJournal(root)
    outside = tmp_path / "outside.jsonl"
    outside.write_text('{"ts": 1, "secret": "outside"}\n')
    history = journal._log_dir("p") / "results.jsonl"
    history.symlink_to(outside)
    return journal, history, outside


def test_the_query_does_not_follow_a_link_planted_as_the_history(planted):
    journal, history, outside = planted
    with pytest.raises(OSError) as caught:
        journal.tail("p")
    assert caught.value.errno == errno.ELOOP
    assert caught.value.filename == os.fspath(history)
    assert not journal._lock.locked()
    # The general reader of a caller's path still follows it.
    assert list(ij._reversed_lines(history)) == ['{"ts": 1, "secret": "outside"}']


def test_a_dangling_link_as_the_history_counts_as_no_history(planted):
    journal, history, outside = planted
    outside.unlink()
    assert journal.tail("p") == []
    assert not outside.exists()


@pytest.mark.parametrize("linked", ["root", "products"])
def test_links_higher_up_the_path_keep_working(tmp_path, linked):
    disk = tmp_path / "other-disk"
    (disk / "products" / "p" / "logs").mkdir(parents=True)
    (disk / "products" / "p" / "logs" / "results.jsonl").write_text('{"ts": 1}\n{"ts": 2}\n')
    root = tmp_path / "root"
    if linked == "root":
        root.symlink_to(disk)
    else:
        root.mkdir()
        (root / "products").symlink_to(disk / "products")
    assert InspectionJournal(root).tail("p") == [{"ts": 2}, {"ts": 1}]


# -- files cut short while they are read -----------------------------------

ORIGINAL = [f'{{"ts": {i}, "gen": "old", "pad": "{"o" * (i % 7)}"}}' for i in range(40)]


def other_lines(count: int) -> list[str]:
    return [f'{{"ts": {1000 + i}, "gen": "new", "pad": "{"n" * (i % 5)}"}}' for i in range(count)]


@pytest.mark.parametrize("refill", [0, 5, 39, 80], ids=lambda n: f"refilled with {n} lines")
@pytest.mark.parametrize("block", [16, 100])
def test_a_file_cut_and_refilled_between_blocks_splices_nothing(tmp_path, refill, block):
    path = tmp_path / "results.jsonl"
    path.write_text("\n".join(ORIGINAL) + "\n")
    it = ij._reversed_lines(path, block)
    first = next(it)
    # Copy-and-truncate rotation under the reader, refilled shorter or longer.
    with open(path, "r+") as f:
        f.truncate(0)
        f.write("".join(line + "\n" for line in other_lines(refill)))
    rest = list(it)
    handed_out = [first] + rest
    # Only lines of the file as it was when opened, newest first, none joined.
    assert handed_out == ORIGINAL[::-1][:len(handed_out)]


# Copy-and-truncate rotation as fast as it goes, each generation a different
# length. Lines have one fixed length, so that a line joined from two
# generations at the same offset is still valid JSON: a record never written.
ROTATOR = r"""
import os, random, sys, zlib
rng = random.Random(7)
generations = []
for gen in range(1, 9):
    generations.append("".join(
        '{"ts": %6d, "gen": %3d, "pad": "%s", "sum": %10d}\n' % (i, gen, "x" * 40, zlib.crc32(b"%d-%d" % (i, gen)))
        for i in range(rng.randint(200, 4000))).encode())
fd = os.open(sys.argv[1], os.O_WRONLY)
while True:
    for data in generations:
        os.ftruncate(fd, 0)
        os.pwrite(fd, data, 0)
"""


def was_written(rec: dict) -> bool:
    return (rec.keys() == {"ts", "gen", "pad", "sum"} and rec["pad"] == "x" * 40
            and rec["sum"] == zlib.crc32(b"%d-%d" % (rec["ts"], rec["gen"])))


def test_queries_racing_a_rotating_writer_return_only_written_records(tmp_path):
    journal = InspectionJournal(tmp_path)
    path = journal._log_dir("p") / "results.jsonl"
    path.write_text("")
    rotator = subprocess.Popen([sys.executable, "-c", ROTATOR, str(path)])
    fabricated, queries, seen = [], 0, 0
    try:
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            for rec in journal.tail("p", 10**6):
                if not was_written(rec):
                    fabricated.append(rec)
                seen += 1
            queries += 1
    finally:
        rotator.kill()
        rotator.wait()
    assert seen > 0
    assert not fabricated, f"{len(fabricated)} of {seen} records in {queries} queries were never written"
