"""Text for people on a terminal, in a pipe or in a log: safe lines, widths, times, sizes."""

from __future__ import annotations

import json
import math
import os
import re
import sys
import textwrap
import unicodedata
from datetime import datetime
from pathlib import Path
from typing import Any, TextIO


def emit(text: str, stream: TextIO | None = None, end: str = "\n") -> None:
    """Write one line; characters the stream's encoding lacks become replacement marks."""
    stream = sys.stdout if stream is None else stream
    try:
        stream.write(text + end)
    except UnicodeEncodeError:
        encoding = getattr(stream, "encoding", None) or "utf-8"
        stream.write((text + end).encode(encoding, "replace").decode(encoding))


def printable(text: str) -> str:
    """``text`` on one line with nothing a terminal could misread: line breaks and tabs
    become spaces, and control, format and unassigned characters, private-use ones
    and lone surrogates become U+FFFD."""
    if text.isprintable():
        return text
    return "".join(ch if ch.isprintable() else _stand_in(ch) for ch in text)


def _stand_in(ch: str) -> str:
    if ch in "\r\n\t\x0b\x0c\u2028\u2029\x85":
        return " "
    if unicodedata.category(ch) == "Zs":
        return ch
    return "\ufffd"


def json_line(record: Any) -> str:
    """A record as one JSON line, characters outside ASCII as themselves except the
    unprintable ones, which are escaped: the line reads back as the same record."""
    text = json.dumps(record, ensure_ascii=False)
    if text.isprintable():
        return text
    # Outside strings the writer puts only printable ASCII, so every character
    # escaped here stands inside a string, where the escape means the same.
    return "".join(ch if ch.isprintable() else _escape(ch) for ch in text)


def _escape(ch: str) -> str:
    code = ord(ch)
    if code < 0x10000:
        return f"\\u{code:04x}"
    code -= 0x10000
    return f"\\u{0xD800 + (code >> 10):04x}\\u{0xDC00 + (code & 0x3FF):04x}"


def width(text: str) -> int:
    """Columns ``text`` takes on a terminal: wide East Asian characters take two."""
    if text.isascii():
        return len(text)
    return sum(0 if unicodedata.combining(ch) else
               2 if unicodedata.east_asian_width(ch) in "WF" else 1 for ch in text)


def pad(text: str, columns: int) -> str:
    return text + " " * (columns - width(text))


def terminal_width() -> int | None:
    """The width of the terminal standard output goes to; None when it goes elsewhere."""
    try:
        return os.get_terminal_size(sys.stdout.fileno()).columns if sys.stdout.isatty() else None
    except (OSError, ValueError, AttributeError):
        return None


# A summary line: a figure's name in the first 16 columns, or a reason after "  - ".
_FIGURE_LINE = re.compile(r"  [a-zA-Z][a-zA-Z0-9 ]{12} \S")
_REASON_LINE = re.compile(r"  - \S")


def fit_lines(text: str, stream: TextIO) -> str:
    """``text`` for ``stream``: on a terminal, a line wider than it goes on under its
    figure (or its reason) rather than being broken by the terminal mid-word; a pipe
    or a file gets ``text`` as it is."""
    try:
        columns = os.get_terminal_size(stream.fileno()).columns if stream.isatty() else None
    except (OSError, ValueError, AttributeError):
        columns = None
    if not columns or columns < 40:
        return text
    return "\n".join(_fit(line, columns) for line in text.split("\n"))


def _fit(line: str, columns: int) -> str:
    if width(line) <= columns:
        return line
    if _FIGURE_LINE.match(line):
        indent = 16
    elif _REASON_LINE.match(line):
        indent = 4
    else:
        indent = len(line) - len(line.lstrip(" "))
    parts = textwrap.wrap(line, columns, subsequent_indent=" " * indent,
                          break_on_hyphens=False, break_long_words=False)
    return "\n".join(parts) if parts else line


def display_path(path: Path) -> str:
    """``path`` relative to the current folder when that is shorter, else absolute."""
    absolute = os.path.abspath(path)
    try:
        relative = os.path.relpath(absolute)
    except ValueError:  # another drive
        relative = absolute
    return printable(min(relative, absolute, key=len))


def format_time(ts: Any, timespec: str = "milliseconds") -> str:
    """Unix seconds as local ISO 8601 time with milliseconds; anything else as text."""
    if isinstance(ts, (int, float)) and not isinstance(ts, bool) and math.isfinite(ts):
        try:
            return datetime.fromtimestamp(ts).astimezone().isoformat(timespec=timespec)
        except (OverflowError, OSError, ValueError):
            pass
    return as_text(ts)


def as_text(value: Any) -> str:
    if value is None:
        return "-"
    try:
        return printable(str(value))
    except ValueError:  # an integer too long to write out
        return "(too long)"


def human_bytes(n: int) -> str:
    if n < 1000:
        return f"{n} bytes"
    for unit in ("kB", "MB", "GB", "TB"):
        n /= 1000
        if n < 1000 or unit == "TB":
            return f"{n:.1f} {unit}"
    raise AssertionError("unreachable")


def os_error(exc: OSError) -> str:
    reason = exc.strerror or str(exc)
    return f"{reason}: {printable(os.fsdecode(exc.filename))}" if exc.filename else reason
