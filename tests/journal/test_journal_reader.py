"""The reverse line reader: lines last first, whatever the block size."""

from __future__ import annotations

import gc

import pytest
from hypothesis import given, settings, strategies as st

from tovira.management import inspection_journal as ij

from journal_helpers import open_fd_count

BLOCKS = [1, 2, 3, 4, 65536]


def oracle(data: bytes) -> list[str]:
    """The lines of `data` read forwards, then reversed."""
    lines = [piece.strip() for piece in data.split(b"\n")]
    return [line.decode("utf-8", "replace") for line in reversed(lines) if line]


def read(path, block=None) -> list[str]:
    return list(ij._reversed_lines(path) if block is None else ij._reversed_lines(path, block))


@pytest.mark.parametrize("block", BLOCKS)
@pytest.mark.parametrize(
    "data, lines",
    [
        (b"", []),
        (b"\n \t\r\n\x0b\x0c\n   ", []),
        (b"a\nb\n", ["b", "a"]),
        (b"abc", ["abc"]),
        (b"one\r\ntwo\r\n", ["two", "one"]),
        (b"  x  \n\n   \ny", ["y", "x"]),
        (b"aa\nbbbb\ncc\n", ["cc", "bbbb", "aa"]),
        (b"a\xff\xfeb\n", ["a\ufffd\ufffdb"]),
        ("zwölf €\n日本\n".encode(), ["日本", "zwölf €"]),
        (b"\n\nlead", ["lead"]),
    ],
)
def test_lines_come_out_last_first(tmp_path, block, data, lines):
    path = tmp_path / "f"
    path.write_bytes(data)
    assert read(path, block) == lines


@pytest.mark.parametrize("block", [1, 3, 65536])
def test_a_long_line_comes_out_once_whole(tmp_path, block):
    long = "é" * 100000  # 200000 bytes, crossing many blocks
    path = tmp_path / "f"
    path.write_bytes(b"first\n" + long.encode() + b"\nlast")
    assert read(path, block) == ["last", long, "first"]


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    return tmp_path_factory.mktemp("reader") / "data"


@settings(max_examples=200, deadline=None)
@given(
    data=st.lists(
        st.one_of(
            st.sampled_from([b"\n", b"\r\n", b" ", b"\t", b"\xff", b"\xc3", b"\xa9", "é".encode(), "€".encode()]),
            st.binary(max_size=12),
        ),
        max_size=40,
    ).map(b"".join),
    block=st.sampled_from([1, 2, 3, 4, 5, 7, 16, 65536]),
)
def test_any_bytes_match_the_forward_oracle(scratch, data, block):
    scratch.write_bytes(data)
    assert read(scratch, block) == oracle(data)


@settings(max_examples=200, deadline=None)
@given(
    lines=st.lists(
        st.tuples(st.integers(0, 300), st.integers(0, 300), st.sampled_from([b"", b"\xe9", "é".encode(), b"\x80"])),
        max_size=6,
    ),
    block=st.sampled_from([7, 64, 100, 65536]),
)
def test_long_lines_with_one_non_ascii_byte_anywhere(scratch, lines, block):
    # Lines longer than the reader's wide steps, with at most one byte of
    # 0x80 or more at any place, which must still be decoded as UTF-8.
    data = b"\n".join(b"a" * before + odd + b"b" * after for before, after, odd in lines)
    scratch.write_bytes(data)
    assert read(scratch, block) == oracle(data)


def test_default_block_is_used_without_argument(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"x" * 70000 + b"\ny\n")
    assert read(path) == ["y", "x" * 70000]


@pytest.mark.parametrize("block", [0, -1])
def test_block_must_be_positive(tmp_path, block):
    with pytest.raises(ValueError):
        ij._reversed_lines(tmp_path / "f", block)


def test_missing_file_fails_on_the_first_request(tmp_path):
    lines = ij._reversed_lines(tmp_path / "missing")  # the call alone opens nothing
    with pytest.raises(FileNotFoundError) as caught:
        next(lines)
    assert caught.value.filename == str(tmp_path / "missing")
    with pytest.raises(StopIteration):
        next(lines)


def test_directory_is_not_read(tmp_path):
    with pytest.raises(IsADirectoryError):
        next(ij._reversed_lines(tmp_path))


def test_str_and_bytes_paths_are_accepted(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"a\nb")
    assert read(str(path)) == read(bytes(path)) == ["b", "a"]


def test_file_is_open_only_while_iterating(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"a\nb\nc\n")
    before = open_fd_count()
    lines = ij._reversed_lines(path, 2)
    assert open_fd_count() == before
    assert next(lines) == "c"
    assert open_fd_count() == before + 1
    assert list(lines) == ["b", "a"]
    assert open_fd_count() == before


@pytest.mark.parametrize("stop", ["close", "release"])
def test_stopping_early_closes_the_file(tmp_path, stop):
    path = tmp_path / "f"
    path.write_bytes(b"a\n" * 1000)
    before = open_fd_count()
    lines = ij._reversed_lines(path, 8)
    next(lines)
    assert open_fd_count() == before + 1
    if stop == "close":
        lines.close()
        assert list(lines) == []
    else:
        del lines
        gc.collect()
    assert open_fd_count() == before


def test_data_appended_after_opening_is_not_seen(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"a\nb\n")
    lines = ij._reversed_lines(path)
    assert next(lines) == "b"
    with open(path, "ab") as f:
        f.write(b"c\n")
    assert list(lines) == ["a"]
