"""The reverse line reader on a path object that opens its file itself."""

from __future__ import annotations

import gc
import io
import os
import sys
import zipfile
from pathlib import Path

import pytest
from hypothesis import given, settings, strategies as st

from tovira.management import inspection_journal as ij

PlainPath = type(Path())


def oracle(data: bytes) -> list[str]:
    """The lines of `data` read forwards, then reversed."""
    lines = [piece.strip() for piece in data.split(b"\n")]
    return [line.decode("utf-8", "replace") for line in reversed(lines) if line]


class Recorded(io.BytesIO):
    """An in-memory file that records its reads and can fail or end early."""

    def __init__(self, data, fail_on_read=None, short_from_read=None, fail_close=None):
        super().__init__(data)
        self.reads = 0
        self.fail_on_read = fail_on_read
        self.short_from_read = short_from_read
        self.fail_close = fail_close

    def read(self, size=-1):
        self.reads += 1
        if self.reads == self.fail_on_read:
            raise OSError("the store went away")
        if self.short_from_read is not None and self.reads >= self.short_from_read:
            return b""  # the file was cut short since it was opened
        return super().read(size)

    def close(self):
        super().close()
        if self.fail_close:
            raise self.fail_close


class StoredPath(PlainPath):
    """A path whose file lives elsewhere: ``open`` hands out what ``files`` holds."""

    files: dict[str, Recorded] = {}
    opened: list[tuple[str, str]] = []

    def open(self, mode="r", *args, **kwargs):
        StoredPath.opened.append((str(self), mode))
        if str(self) not in StoredPath.files:
            raise PermissionError(13, "no access to the store", str(self))
        return StoredPath.files[str(self)]


@pytest.fixture
def store():
    StoredPath.files, StoredPath.opened = {}, []
    yield StoredPath.files
    StoredPath.files, StoredPath.opened = {}, []


@settings(max_examples=300, deadline=None)
@given(data=st.lists(st.sampled_from([b"a", b"bc", b"\n", b"\r\n", b" ", b"\xff", "é".encode()]),
                     max_size=40).map(b"".join),
       block=st.integers(1, 12))
def test_the_lines_match_a_forward_read(data, block):
    StoredPath.files = {"/store/history": Recorded(data)}
    assert list(ij._reversed_lines(StoredPath("/store/history"), block)) == oracle(data)


def test_the_file_is_opened_binary_on_the_first_request_and_closed_at_the_end(store):
    file = store["/store/h"] = Recorded(b"a\nbb\n  c  \r\n")
    lines = ij._reversed_lines(StoredPath("/store/h"), 2)
    assert StoredPath.opened == []
    assert next(lines) == "c"
    assert StoredPath.opened == [("/store/h", "rb")] and not file.closed
    assert list(lines) == ["bb", "a"] and file.closed
    with pytest.raises(StopIteration):
        next(lines)


@pytest.mark.parametrize("stop", ["close", "release"])
def test_stopping_early_closes_the_file(store, stop):
    file = store["/store/h"] = Recorded(b"a\n" * 100)
    lines = ij._reversed_lines(StoredPath("/store/h"), 4)
    assert next(lines) == "a"
    if stop == "close":
        lines.close()
        with pytest.raises(StopIteration):
            next(lines)
    else:
        del lines
        gc.collect()
    assert file.closed and file.reads == 1


def test_errors_of_open_and_read_reach_the_consumer_after_the_close(store):
    with pytest.raises(PermissionError, match="no access to the store"):
        next(ij._reversed_lines(StoredPath("/store/missing")))

    file = store["/store/h"] = Recorded(b"first\nsecond\nthird\n", fail_on_read=2)
    lines = ij._reversed_lines(StoredPath("/store/h"), 7)
    assert next(lines) == "third"
    with pytest.raises(OSError, match="the store went away"):
        next(lines)
    assert file.closed
    with pytest.raises(StopIteration):
        next(lines)


def test_a_failing_close_wins_with_the_read_error_as_its_context(store):
    store["/store/h"] = Recorded(b"x\n" * 10, fail_on_read=1, fail_close=ValueError("stuck"))
    with pytest.raises(ValueError, match="stuck") as caught:
        next(ij._reversed_lines(StoredPath("/store/h"), 4))
    assert str(caught.value.__context__) == "the store went away"


def test_a_file_cut_short_while_read_ends_with_the_whole_lines(store):
    # Only the "2" of "line2" is in hand when the file stops giving bytes: it
    # must not come out as a line, nor be joined to bytes of another state.
    store["/store/h"] = Recorded(b"line1\nline2\nline3\n", short_from_read=3)
    assert list(ij._reversed_lines(StoredPath("/store/h"), 4)) == ["line3"]


def test_a_line_of_many_blocks_comes_out_once_whole(store):
    data = b"head\n" + b"x" * 300_000 + b"\ntail"
    store["/store/h"] = Recorded(data)
    assert list(ij._reversed_lines(StoredPath("/store/h"), 1000)) == oracle(data)


def test_a_file_that_reads_itself_back_is_refused(store):
    class Reentrant(Recorded):
        def read(self, size=-1):
            next(lines)
            return super().read(size)

    store["/store/h"] = Reentrant(b"a\nb\n")
    lines = ij._reversed_lines(StoredPath("/store/h"))
    with pytest.raises(ValueError, match="already running"):
        next(lines)


def test_a_history_inside_a_zip_archive(tmp_path):
    data = b'{"ts": 1}\n{"ts": 2}\n' * 5000
    with zipfile.ZipFile(tmp_path / "old.zip", "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("p/results.jsonl", data)
    with zipfile.ZipFile(tmp_path / "old.zip") as archive:
        member = zipfile.Path(archive, "p/results.jsonl")
        assert list(ij._reversed_lines(member, 4096)) == oracle(data)


@pytest.mark.parametrize("as_path", [PlainPath, str, type("Sub", (PlainPath,), {})],
                         ids=["Path", "str", "Path subclass without open"])
def test_paths_without_an_open_of_their_own_are_read_natively(tmp_path, as_path):
    path = tmp_path / "f"
    path.write_bytes(b"a\nb\n")
    lines = ij._reversed_lines(as_path(path))
    assert type(lines).__name__ == "_ReverseLineIterator" and list(lines) == ["b", "a"]


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs the resident set")
def test_many_iterations_keep_memory_and_references_flat(store):
    data = b"line of a history record\n" * 40  # 1 kB: a kept buffer per round shows at once
    path = StoredPath("/store/h")

    def one_round():
        StoredPath.opened.clear()
        store["/store/h"] = Recorded(data)
        list(ij._reversed_lines(path, 64))
        store["/store/h"] = Recorded(data)
        lines = ij._reversed_lines(path, 64)
        next(lines)
        lines.close()
        store["/store/h"] = Recorded(data)
        next(ij._reversed_lines(path, 64))  # released while open
        store["/store/h"] = Recorded(data, fail_on_read=2)
        with pytest.raises(OSError):
            list(ij._reversed_lines(path, 64))

    for _ in range(500):
        one_round()
    gc.collect()
    refs = sys.getrefcount(path)
    before = resident_bytes()
    for _ in range(20_000):
        one_round()
    gc.collect()
    assert resident_bytes() - before < 4 * 2**20  # a buffer kept per round would add 80 MB
    assert sys.getrefcount(path) == refs
