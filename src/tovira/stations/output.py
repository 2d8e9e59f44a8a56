"""A station's own output: its standard output and error, read from a pipe into a log file.

The station never writes to the soak's terminal, where it would garble the
live line. The log keeps its first ``MAX_LOG_BYTES``; past that, output is
read and dropped, and the last of it is added at the end with a note, so a
station that writes without end cannot fill the disk, and how it ended is
still there.
"""

from __future__ import annotations

import os
import select
import threading
import time
from pathlib import Path
from typing import Any

from tovira.files import open_fresh

MAX_LOG_BYTES = 64 << 20
TAIL_BYTES = 64 << 10    # the newest output, kept in memory for the end
TAIL_LINES = 20
MAX_LINE_CHARS = 500
DRAIN_SECONDS = 2.0      # how long output is still read after the station was stopped
_CHUNK = 64 << 10


class StationLog:
    """The file a station's output goes to, and the pipe it comes through.

    The file is made new, with mode 0o644 (less the umask), in place of what
    had the name: a link there is replaced, not written through. A FIFO or a
    device is written in place.
    """

    def __init__(self, path: Path, *, max_bytes: int = MAX_LOG_BYTES) -> None:
        self.path = path
        self._max = max_bytes
        self._file: int | None = None
        self._read_end: int | None = None
        self._write_end: int | None = None
        self._thread: threading.Thread | None = None
        self._closing = threading.Event()
        self._tail = bytearray()
        self.written = 0
        self.dropped = 0
        self.error: str | None = None
        """Why the log could not be written to the end, if it could not."""

    def open(self) -> int:
        """Open the file and the pipe; returns the end the station writes to.

        Raises ``OSError`` when the file cannot be opened.
        """
        # Non-blocking only for the open: a FIFO nobody reads fails at once (ENXIO)
        # instead of holding the soak before its run began.
        fd = open_fresh(self.path, os.O_NONBLOCK, 0o644)
        os.set_blocking(fd, True)
        self._file = fd
        self._read_end, self._write_end = os.pipe2(os.O_CLOEXEC)
        self._thread = threading.Thread(target=self._pump, name="station-log", daemon=True)
        self._thread.start()
        return self._write_end

    def started(self) -> None:
        """The station holds its own copy of the pipe now: ours goes, so that the log sees
        the end of the output when the station and all it started have gone."""
        if self._write_end is not None:
            os.close(self._write_end)
            self._write_end = None

    def close(self) -> None:
        """Read what is still coming (for a short while), note what was dropped, and close.

        Safe to call more than once.
        """
        self.started()
        if self._thread is not None:
            self._closing.set()
            self._thread.join()
            self._thread = None
        if self._read_end is not None:
            os.close(self._read_end)
            self._read_end = None
        if self._file is not None:
            if self.dropped:
                self._write_dropped_note()
            os.close(self._file)
            self._file = None

    def last_lines(self, count: int = TAIL_LINES) -> list[str]:
        """The newest ``count`` lines of the output, as text fit to show anywhere."""
        text = bytes(self._tail).decode("utf-8", "replace")
        lines = text.split("\n")
        if len(self._tail) == TAIL_BYTES and len(lines) > 1:
            lines.pop(0)  # cut where the kept output begins
        if lines and lines[-1] == "":
            lines.pop()
        return [_shown_line(line) for line in lines[-count:]]

    def member(self) -> dict[str, Any]:
        """What the report's "run" member holds of the station's output."""
        return {"path": os.fspath(self.path), "bytes": self.written + self.dropped,
                "dropped_bytes": self.dropped, "error": self.error,
                "last_lines": self.last_lines()}

    def _pump(self) -> None:
        assert self._read_end is not None
        poller = select.poll()
        poller.register(self._read_end, select.POLLIN)
        until: float | None = None
        while True:
            if self._closing.is_set() and until is None:
                until = time.monotonic() + DRAIN_SECONDS
            if until is not None and time.monotonic() >= until:
                return  # something the station left running still holds the pipe
            if not poller.poll(100):
                continue
            chunk = os.read(self._read_end, _CHUNK)
            if not chunk:
                return
            self._take(chunk)

    def _take(self, chunk: bytes) -> None:
        self._tail += chunk
        del self._tail[:-TAIL_BYTES]
        room = self._max - self.written
        if self.error is None and room > 0:
            kept = chunk[:room]
            try:
                self._write(kept)
            except OSError as exc:
                self.error = exc.strerror or str(exc)
            else:
                self.written += len(kept)
                chunk = chunk[len(kept):]
        self.dropped += len(chunk)

    def _write(self, data: bytes) -> None:
        assert self._file is not None
        view = memoryview(data)
        while view:
            view = view[os.write(self._file, view):]

    def _write_dropped_note(self) -> None:
        shown = bytes(self._tail[-min(self.dropped, TAIL_BYTES):])
        reason = (f"it could not be written: {self.error}" if self.error is not None
                  else f"the log reached its {self._max / (1 << 20):g} MiB")
        note = (f"\n[tovira: {self.dropped} bytes of the station's output were dropped "
                f"because {reason}; the last {len(shown)} of them follow]\n").encode()
        try:
            self._write(note + shown)
        except OSError:
            pass  # the first error is the one told


def _shown_line(line: str) -> str:
    """A line of output with control characters (terminal escapes, a carriage return's
    redraws) spelled out, cut to a length a page can show."""
    line = line.removesuffix("\r")
    if len(line) > MAX_LINE_CHARS:
        line = line[:MAX_LINE_CHARS] + "..."
    return "".join(c if c.isprintable() or c == "\t" else repr(c)[1:-1] for c in line)
