"""The live line of a soak run: one line per sample, redrawn in place on a terminal."""

from __future__ import annotations

import os
from typing import Any, TextIO


class Progress:
    """One line per sample: a bar, elapsed of planned, memory, counts and throughput.

    On a terminal the line is redrawn in place and always fits its width
    (the bar narrows, then fields drop off the end, rather than wrap);
    otherwise every sample gets its own line, which reads well in a log file.
    """

    def __init__(self, planned: float, stream: TextIO, width: int = 20) -> None:
        self._planned = planned
        self._stream = stream
        self._width = width
        self._console: Any = None
        self._shown = ""
        self.samples: list[Any] = []
        """Every sample shown, oldest first."""
        if _is_terminal(stream):
            try:
                from rich.console import Console
            except ImportError:
                pass
            else:
                self._console = Console(file=stream, highlight=False, markup=False,
                                        emoji=False)

    def __call__(self, sample: Any) -> None:
        self.samples.append(sample)
        if self._console is None:
            self._stream.write(self.render(sample) + "\n")
            self._stream.flush()
            return
        from rich.cells import cell_len
        from rich.control import Control, ControlType
        from rich.text import Text

        columns = self._columns()
        # A terminal made narrower re-wraps the line already shown over several rows:
        # all of them are cleared, not just the last.
        rows = max(1, -(-cell_len(self._shown) // max(1, columns)))
        clear: list[Any] = [ControlType.CARRIAGE_RETURN, (ControlType.ERASE_IN_LINE, 2)]
        clear += [(ControlType.CURSOR_UP, 1), (ControlType.ERASE_IN_LINE, 2)] * (rows - 1)
        self._console.control(Control(*clear))
        self._shown = self.fit(sample, columns)
        self._console.print(Text(self._shown, no_wrap=True, overflow="crop"), end="",
                            soft_wrap=True)
        self._stream.flush()

    def render(self, sample: Any) -> str:
        return _join(self._fields(sample, self._width))

    def _columns(self) -> int:
        # The terminal's own size, asked every time: an exported COLUMNS may be stale
        # and the window may have been resized since the last sample.
        try:
            return os.get_terminal_size(self._stream.fileno()).columns
        except (OSError, ValueError, AttributeError):
            return self._console.width

    def fit(self, sample: Any, columns: int) -> str:
        """The line for a terminal ``columns`` wide: the bar narrows, then fields go.

        One column stays free: a line that fills the last column makes some
        terminals wrap.
        """
        from rich.cells import cell_len, set_cell_size

        room = max(1, columns - 1)
        for keep in range(len(self._fields(sample, 0)), 0, -1):
            for bar in (self._width, 10, 0):
                line = _join(self._fields(sample, bar)[:keep])
                if cell_len(line) <= room:
                    return line
        return set_cell_size(self._fields(sample, 0)[0], room)

    def _fields(self, sample: Any, bar_width: int) -> list[str]:
        done = 1.0 if self._planned <= 0 else min(1.0, sample.t / self._planned)
        filled = int(round(done * bar_width))
        fields = [f"{sample.t:.1f}/{self._planned:g} s",
                  f"mem {sample.rss_mb:.1f} MB",
                  f"inspected {sample.total} (OK {sample.ok} NG {sample.ng} ERROR {sample.error})",
                  f"dropped {sample.dropped}",
                  f"{sample.throughput:.0f}/min",
                  f"{sample.state}"]
        if bar_width:
            fields[0] = "[" + "#" * filled + "-" * (bar_width - filled) + "] " + fields[0]
        return fields

    def close(self) -> None:
        if self._console is not None and self._shown:
            self._stream.write("\n")
            self._stream.flush()
            self._shown = ""


def _join(fields: list[str]) -> str:
    return "  ".join(fields)


def _is_terminal(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False
