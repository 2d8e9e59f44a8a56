"""How every output is written: whole, on the disk, never through a link, in place only
where a replacement could not be read."""

from __future__ import annotations

import errno
import os
import stat
import sys
import threading
from pathlib import Path

import pytest

from tovira.files import open_fresh, replace_atomically, sync, write_output

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX links and FIFOs")


def write_with_replace(out: Path, data: bytes) -> None:
    replace_atomically(out, lambda partial: partial.write_bytes(data))


def write_fresh(out: Path, data: bytes) -> None:
    fd = open_fresh(out, os.O_APPEND)
    try:
        os.write(fd, data)
        sync(fd)  # a log's lines are the writer's to sync
    finally:
        os.close(fd)


WRITERS = [write_output, write_with_replace, write_fresh]


@pytest.fixture
def synced(monkeypatch):
    """What was put on the disk: (kind, device, inode) of each descriptor synced."""
    seen: list[tuple[str, int, int]] = []
    real = os.fsync

    def fsync(fd: int) -> None:
        st = os.fstat(fd)
        seen.append(("folder" if stat.S_ISDIR(st.st_mode) else "file", st.st_dev, st.st_ino))
        real(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    return seen


@pytest.mark.parametrize("write", WRITERS)
def test_the_file_and_its_new_name_are_on_the_disk_when_the_write_returns(
        tmp_path, synced, write):
    out = tmp_path / "out" / "r.html"
    write(out, b"whole")
    assert out.read_bytes() == b"whole"
    st, folder = out.stat(), out.parent.stat()
    assert ("file", st.st_dev, st.st_ino) in synced
    assert ("folder", folder.st_dev, folder.st_ino) in synced
    assert [p.name for p in out.parent.iterdir()] == ["r.html"]


@pytest.mark.parametrize("write", WRITERS)
@pytest.mark.parametrize("link", ["to a file", "dangling"])
def test_a_link_is_replaced_and_what_it_pointed_to_is_kept(tmp_path, write, link):
    outside = tmp_path / "outside"
    outside.mkdir()
    target = outside / "victim.txt"
    if link == "to a file":
        target.write_bytes(b"keep me")
    out = tmp_path / "r.json"
    out.symlink_to(target)
    write(out, b"new")
    assert not out.is_symlink() and out.read_bytes() == b"new"
    assert [p.name for p in outside.iterdir()] == (["victim.txt"] if link == "to a file" else [])
    if link == "to a file":
        assert target.read_bytes() == b"keep me"


@pytest.mark.parametrize("write", WRITERS)
def test_another_name_of_the_old_file_keeps_what_it_held(tmp_path, write):
    out = tmp_path / "s.run.jsonl"
    out.write_bytes(b"an older run")
    os.link(out, tmp_path / "backup.jsonl")
    write(out, b"this run")
    assert out.read_bytes() == b"this run"
    assert (tmp_path / "backup.jsonl").read_bytes() == b"an older run"


@pytest.mark.parametrize("write", WRITERS)
def test_a_name_of_255_bytes_is_written(tmp_path, write):
    out = tmp_path / ("é" * 127 + "x")
    assert len(os.fsencode(out.name)) == 255
    write(out, b"data")
    assert [p.name for p in tmp_path.iterdir()] == [out.name]


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc/self/fd")
@pytest.mark.parametrize("write", WRITERS)
@pytest.mark.parametrize("named", ["/proc/self/fd/N", "a link to it, as /dev/stdout is"])
def test_a_file_behind_the_kernels_own_links_is_written_in_place(tmp_path, write, named):
    # What --json /dev/stdout is when the shell sends standard output to a file: the file
    # is written as a plain write would, and no link of the machine's is replaced.
    redirected = tmp_path / "redirected.txt"
    redirected.write_bytes(b"what the shell's file held")
    fd = os.open(redirected, os.O_WRONLY)
    try:
        out = Path(f"/proc/self/fd/{fd}")
        if named != "/proc/self/fd/N":
            (tmp_path / "stdout").symlink_to(out)
            out = tmp_path / "stdout"
        before = redirected.stat().st_ino
        write(out, b"the report")
    finally:
        os.close(fd)
    assert redirected.read_bytes() == b"the report" and redirected.stat().st_ino == before
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["redirected.txt"] + ([] if named == "/proc/self/fd/N" else ["stdout"]))


@pytest.mark.parametrize("write", WRITERS)
def test_a_fifo_behind_a_link_is_written_in_place(tmp_path, write):
    fifo = tmp_path / "report.fifo"
    os.mkfifo(fifo)
    (tmp_path / "out").symlink_to(fifo)
    got: list[bytes] = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()))
    reader.start()
    write(tmp_path / "out", b"to the reader")
    reader.join(timeout=30)
    assert got == [b"to the reader"]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and (tmp_path / "out").is_symlink()


def test_a_fresh_file_opened_without_blocking_refuses_a_fifo_nobody_reads(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    with pytest.raises(OSError) as caught:
        open_fresh(tmp_path / "fifo", os.O_NONBLOCK)
    assert caught.value.errno == errno.ENXIO


def test_a_failed_write_leaves_the_old_file_and_nothing_else(tmp_path):
    out = tmp_path / "r.png"
    out.write_bytes(b"the old picture")

    def failing(partial: Path) -> None:
        partial.write_bytes(b"half")
        raise OSError(errno.ENOSPC, "No space left on device")

    with pytest.raises(OSError):
        replace_atomically(out, failing)
    assert out.read_bytes() == b"the old picture"
    assert [p.name for p in tmp_path.iterdir()] == ["r.png"]
