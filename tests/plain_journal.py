"""The journal's reverse reader and history query written in plain Python.

The oracle of the tests and the baseline of the benchmark: 64 KiB blocks read
backwards, ``json.loads`` per line, the window and limit tested as the native
query tests them.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Iterable, Iterator

BLOCK = 65536
WHITESPACE = b" \t\n\v\f\r"


def reversed_lines(path: Path | str, block: int = BLOCK) -> Iterator[str]:
    """The lines of a file, last first, stripped, blank ones left out."""
    with open(path, "rb") as f:
        f.seek(0, 2)
        pos = f.tell()
        tail = b""
        while pos > 0:
            step = min(block, pos)
            pos -= step
            f.seek(pos)
            chunk = f.read(step) + tail
            parts = chunk.split(b"\n")
            tail = parts.pop(0)
            for piece in reversed(parts):
                piece = piece.strip(WHITESPACE)
                if piece:
                    yield piece.decode("utf-8", "replace")
        tail = tail.strip(WHITESPACE)
        if tail:
            yield tail.decode("utf-8", "replace")


def newest_first(data: bytes) -> list[str]:
    """What ``reversed_lines`` hands out for a file holding ``data``."""
    pieces = (piece.strip(WHITESPACE) for piece in data.split(b"\n"))
    return [piece.decode("utf-8", "replace") for piece in reversed(list(pieces)) if piece]


def query(lines: Iterable[str], limit=100, since=None, until=None) -> list[dict]:
    """The history query over lines given newest first: lines that are no JSON
    object are skipped; a timed record older than ``since`` ends the scan."""
    out = []
    for line in lines:
        try:
            rec = json.loads(line)
        except (ValueError, RecursionError):
            continue
        if not isinstance(rec, dict):
            continue
        ts = rec.get("ts")
        timed = isinstance(ts, (int, float))
        if since is not None and timed and ts < since:
            break
        if until is not None and timed and ts >= until:
            continue
        out.append(rec)
        if len(out) >= limit:
            break
    return out


def tail_of_bytes(data: bytes, limit=10**6, since=None, until=None) -> list[dict]:
    """What the history query gives for a history file holding ``data``."""
    return query(newest_first(data), limit, since, until)
