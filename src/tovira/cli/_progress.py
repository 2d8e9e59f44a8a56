"""The live line of a soak run: redrawn in place at each sample on a terminal, a line a
minute in a log."""

from __future__ import annotations

import math
import os
from array import array
from typing import Any, TextIO

from tovira.durations import clock
from tovira.runs import Limits
from tovira.texts import escaped

# How the line is shown: by where it goes, never, or at every sample.
AUTO, QUIET, VERBOSE = "auto", "quiet", "verbose"
LOGGED_EVERY_S = 60.0
"""A log gets one line in each span this long of the run: a night at --every 1 is 480
lines, not 28,800, each at the first sample of its minute."""


class Progress:
    """The run's line: a bar, elapsed of planned and the time left, the figures the run
    is judged by against their limits, then memory, throughput and counts.

    On a terminal the line is redrawn in place at each sample and always fits
    its width (the bar narrows and goes, the counts lose their breakdown,
    then the least important fields drop off the end, the time left before
    any figure the run is judged by, rather than wrap).
    Elsewhere (a CI job's log, a file) it is written as a line of its own at
    the first sample and then at the first sample of each further minute
    (``LOGGED_EVERY_S``) of the run; ``mode`` ``VERBOSE`` writes one at every sample, ``QUIET``
    none. Every sample is taken all the same.
    """

    def __init__(self, planned: float, stream: TextIO, width: int = 20,
                 limits: Limits | None = None, mode: str = AUTO) -> None:
        self._planned = planned
        self._stream = stream
        self._width = width
        self._limits = limits
        self._mode = mode
        self._console: Any = None
        self._shown = ""
        self._logged_in: float | None = None
        # Only what the line shows is kept: the run's samples are the recorder's. The
        # memory of the second and the newest sample, for the growth; running sums of the
        # positive throughputs and their count, for the drop.
        self._taken = 0
        self._second_mb = 0.0
        self._newest_mb = 0.0
        self._sums = array("d", [0.0])
        self._kept = array("q", [0])
        self._grew_at: float | None = None
        self._total: Any = None
        self._terminal = _is_terminal(stream)
        if self._terminal and mode != QUIET:
            try:
                from rich.console import Console
            except ImportError:
                pass
            else:
                self._console = Console(file=stream, highlight=False, markup=False,
                                        emoji=False)

    def __call__(self, sample: Any, *, shown: bool = True) -> None:
        """Take ``sample``; with ``shown`` false (a station already gone read 0 MB) it
        is kept but the line keeps what the station last held."""
        self._follow(sample)
        if not shown or self._mode == QUIET:
            return
        if self._console is None:
            if self._mode == AUTO and not self._terminal:
                span = sample.t // LOGGED_EVERY_S if math.isfinite(sample.t) else 0.0
                if self._logged_in is not None and span <= self._logged_in:
                    return
                self._logged_in = span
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

    def _follow(self, sample: Any) -> None:
        self._taken += 1
        if self._taken == 2:
            self._second_mb = sample.rss_mb
        self._newest_mb = sample.rss_mb
        rate = _finite(getattr(sample, "throughput", None))
        positive = rate is not None and rate > 0
        self._sums.append(self._sums[-1] + (rate if rate is not None and positive else 0.0))
        self._kept.append(self._kept[-1] + positive)
        total = getattr(sample, "total", None)
        if self._grew_at is None or total != self._total:
            self._grew_at = sample.t
        self._total = total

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
        fields = self._fields(sample, 0, False)
        every = len(fields)
        judged = len(self._judged(sample))
        for keep in range(every, 1 + judged, -1):
            # The bar and the counts' breakdown go before any field does: a line that
            # has lost a figure shows neither.
            shapes = ((self._width, True), (10, True), (0, True), (0, False))
            for bar, detail in shapes if keep == every else shapes[-1:]:
                line = _join(self._fields(sample, bar, detail)[:keep])
                if cell_len(line) <= room:
                    return line
        # The time left can be told from the time run and planned; a figure the run is
        # judged by cannot, so the time left goes before any of them does.
        for kept in range(judged, -1, -1):
            for line in (_join([fields[0], *fields[1:2 + kept]]),
                         _join([fields[0], *fields[2:2 + kept]])):
                if cell_len(line) <= room:
                    return line
        return set_cell_size(fields[0], room)

    def _fields(self, sample: Any, bar_width: int, detail: bool = True) -> list[str]:
        """The line's fields, the most important first."""
        done = 1.0 if self._planned <= 0 else min(1.0, sample.t / self._planned)
        filled = int(round(done * bar_width))
        counts = f"inspected {sample.total}"
        if detail:
            counts += f" (OK {sample.ok} NG {sample.ng} ERROR {sample.error})"
        fields = [f"{clock(sample.t)}/{clock(self._planned)}",
                  f"{clock(max(0.0, self._planned - sample.t))} left",
                  *self._judged(sample),
                  f"mem {sample.rss_mb:.1f} MB",
                  f"{sample.throughput:.0f}/min",
                  counts,
                  f"dropped {sample.dropped}",
                  escaped(str(sample.state))]
        if bar_width:
            fields[0] = "[" + "#" * filled + "-" * (bar_width - filled) + "] " + fields[0]
        return fields

    def _judged(self, sample: Any) -> list[str]:
        """Growth, throughput drop and stall so far, as the harness will judge them,
        each against its limit."""
        limits = self._limits
        if limits is None:
            return []
        from tovira.runs.checks import over_limits

        growth, drop = self.growth_mb(), self.drop()
        grew, slowed = over_limits(growth, drop, limits.max_growth_mb, limits.max_slowdown)
        fields = [_against("growth", f"{growth:+.1f} MB", grew,
                           f"{limits.max_growth_mb:g} MB"),
                  _against("drop", f"{drop * 100:.0f}%", slowed,
                           f"{limits.max_slowdown * 100:g}%")]
        stall = limits.max_stall
        standing = sample.t - self._grew_at if self._grew_at is not None else 0.0
        # A stall of exactly the limit is one, as the stall check has it.
        if stall and standing > 0:
            fields.append(_against("stalled", f"{standing:.0f} s", standing >= stall,
                                   f"{stall:g} s"))
        return fields

    def growth_mb(self) -> float:
        """Memory growth from the second sample to the newest (0 before the third)."""
        if self._taken < 3:
            return 0.0
        return _finite(self._newest_mb - self._second_mb) or 0.0

    def drop(self) -> float:
        """The throughput drop from the first quarter to the last (0 before the eighth
        sample), counting only positive throughputs."""
        n = self._taken
        if n < 8:
            return 0.0
        quarter = n // 4
        early = self._mean(1, quarter + 1)
        late = self._mean(n - quarter, n)
        if early is None:
            return 0.0
        if late is None:
            return 1.0
        return max(0.0, (early - late) / early)

    def _mean(self, first: int, end: int) -> float | None:
        kept = self._kept[end] - self._kept[first]
        return (self._sums[end] - self._sums[first]) / kept if kept else None

    def close(self) -> None:
        if self._console is not None and self._shown:
            self._stream.write("\n")
            self._stream.flush()
            self._shown = ""


def _against(name: str, shown: str, beyond: bool, limit_text: str) -> str:
    return f"{name} {shown} OVER {limit_text}" if beyond else f"{name} {shown} (limit {limit_text})"


def _finite(value: Any) -> float | None:
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return number if math.isfinite(number) else None


def _join(fields: list[str]) -> str:
    return "  ".join(fields)


def _is_terminal(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False
