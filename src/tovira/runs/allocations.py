"""Where a run's memory went: the source lines whose Python allocations grew between two
``tracemalloc`` snapshots, the engine's own files first.

A snapshot is taken at the end of the warm-up and one at the end of the run;
:func:`grown_lines` compares them. The ``TRACE_FRAMES`` innermost frames of
each allocation are kept, so that memory a library allocates for the engine
(an array made by ``numpy.full``) is found under the engine's line that
asked for it.
"""

from __future__ import annotations

import os
import tracemalloc
from dataclasses import dataclass
from typing import Any, Iterable, Mapping, Sequence

TOP_LINES = 10
TRACE_FRAMES = 10
MIB = 1 << 20
# The soak's own bookkeeping (samples kept for the live line, the run log, the tracing
# itself, the sizes of the files the station writes) grows with every sample; it is not
# where an engine's memory goes. The rest of ``stations`` is kept: an engine written in C
# allocates from the line there that calls it.
_HARNESS_PLACES = ("cli", "runs", "views", "session.py",
                   os.path.join("stations", "resources.py"))


@dataclass(frozen=True)
class GrownLine:
    """A source line and how much more memory it held at the end than after the warm-up."""

    file: str
    line: int
    mb_grown: float
    count: int
    """The net number of memory blocks it allocated in between."""
    engine: bool
    """Whether the line is in one of the engine's own files."""

    def as_dict(self) -> dict[str, Any]:
        return {"file": self.file, "line": self.line, "mb_grown": round(self.mb_grown, 6),
                "count": self.count, "engine": self.engine}


class AllocationTracer:
    """Traces this process's Python allocations from :meth:`start` to :meth:`close`.

    Tracing that was already on when it started (``python -X tracemalloc``)
    is left on at the close.
    """

    def __init__(self) -> None:
        self._owned = False
        self.warmup: tracemalloc.Snapshot | None = None
        self.warmup_at: float | None = None
        self.end: tracemalloc.Snapshot | None = None
        self.end_at: float | None = None
        self.tracing_mb: float | None = None

    def start(self) -> None:
        if not tracemalloc.is_tracing():
            tracemalloc.start(TRACE_FRAMES)
            self._owned = True

    def close(self) -> None:
        if self._owned and tracemalloc.is_tracing():
            tracemalloc.stop()
        self._owned = False

    def __enter__(self) -> AllocationTracer:
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def take_warmup(self, at: float) -> None:
        """The snapshot at the end of the warm-up, ``at`` seconds into the run; taken once."""
        if self.warmup is None and tracemalloc.is_tracing():
            self.warmup, self.warmup_at = snapshot(), at

    def take_end(self, at: float) -> None:
        """The snapshot at the end of the run, once the warm-up's was taken; taken once."""
        if self.warmup is not None and self.end is None and tracemalloc.is_tracing():
            self.end, self.end_at = snapshot(), at
            self.tracing_mb = tracemalloc.get_tracemalloc_memory() / MIB

    def member(self, engine_files: Sequence[str] = ()) -> dict[str, Any]:
        """What the report's "run" member holds of it (see :func:`allocations_member`)."""
        lines = None
        if self.warmup is not None and self.end is not None:
            lines = grown_lines(self.warmup, self.end, engine_files)
        return allocations_member(lines, self.warmup_at, self.end_at, self.tracing_mb)


def snapshot() -> tracemalloc.Snapshot:
    """The traced allocations now, without the tracing's and the import system's own."""
    return tracemalloc.take_snapshot().filter_traces((
        tracemalloc.Filter(False, tracemalloc.__file__),
        tracemalloc.Filter(False, "<frozen importlib._bootstrap*>"),
        tracemalloc.Filter(False, "<unknown>"),
    ))


def grown_lines(before: tracemalloc.Snapshot, after: tracemalloc.Snapshot,
                engine_files: Sequence[str] = (), *, top: int = TOP_LINES,
                here: str | None = None, harness: str | None = None) -> list[GrownLine]:
    """The ``top`` lines whose allocations grew most from ``before`` to ``after``, the
    engine's own first (each group by growth).

    An allocation made under a line of the engine's files (``engine_files``:
    files or folders), however deep in a library, counts for the engine's
    innermost such line; any other for the line that made it. The soak's own
    bookkeeping under ``harness`` (tovira's own package by default) is left
    out. Names are made relative to ``here`` (the current folder) or to the
    import path entry they were loaded from, where they are under one.
    """
    harness_dirs = [os.path.join(harness or _package_dir(), name) for name in _HARNESS_PLACES]
    grown: dict[tuple[str, int], list[int]] = {}
    engine_lines: set[tuple[str, int]] = set()
    for diff in after.compare_to(before, "traceback"):
        frame, engine = _made_by(diff.traceback, engine_files)
        if not engine and _under(frame.filename, harness_dirs):
            continue
        key = (frame.filename, frame.lineno)
        totals = grown.setdefault(key, [0, 0])
        totals[0] += diff.size_diff
        totals[1] += diff.count_diff
        if engine:
            engine_lines.add(key)
    ranked = sorted(((size, count, key) for key, (size, count) in grown.items() if size > 0),
                    key=lambda item: -item[0])[:top]
    ranked.sort(key=lambda item: item[2] not in engine_lines)  # stable: by growth within each
    return [GrownLine(shown_name(key[0], here), key[1], size / MIB, count, key in engine_lines)
            for size, count, key in ranked]


def _made_by(traceback: tracemalloc.Traceback,
             engine_files: Sequence[str]) -> tuple[tracemalloc.Frame, bool]:
    """The frame an allocation counts for, and whether it is the engine's."""
    frames = list(traceback)  # the oldest first
    for frame in reversed(frames):
        if _under(frame.filename, engine_files):
            return frame, True
    return frames[-1], False


def allocations_member(lines: Sequence[GrownLine] | None, since: float | None,
                       until: float | None, tracing_mb: float | None) -> dict[str, Any]:
    """The "allocations" member: when the two snapshots were taken (seconds into the run),
    what the tracing itself held at the end, and the grown lines; "lines" is None when
    the run ended before its warm-up did, so there was nothing to compare."""
    return {"since_s": _rounded(since, 1), "until_s": _rounded(until, 1),
            "tracing_mb": _rounded(tracing_mb, 2),
            "lines": None if lines is None else [line.as_dict() for line in lines]}


@dataclass(frozen=True)
class Allocations:
    """The "allocations" member as read back: whatever in it is odd is None or left out."""

    since_s: float | None
    until_s: float | None
    tracing_mb: float | None
    lines: list[GrownLine] | None
    """None when nothing was compared (the run ended within its warm-up)."""


def read_allocations(member: Mapping[str, Any]) -> Allocations | None:
    """The allocations of a run's "run" member, None when it has none (not traced)."""
    from tovira.runs.report import number

    value = member.get("allocations")
    if not isinstance(value, Mapping):
        return None
    lines = value.get("lines")
    read = None
    if isinstance(lines, list):
        read = [line for line in map(_read_line, lines) if line is not None]
    return Allocations(number(value.get("since_s")), number(value.get("until_s")),
                       number(value.get("tracing_mb")), read)


def _read_line(value: Any) -> GrownLine | None:
    from tovira.runs.report import number

    if not isinstance(value, Mapping) or not isinstance(value.get("file"), str):
        return None
    line, grown, count = (number(value.get(key)) for key in ("line", "mb_grown", "count"))
    if line is None or grown is None:
        return None
    return GrownLine(value["file"], int(line), grown, 0 if count is None else int(count),
                     value.get("engine") is True)


def _rounded(value: float | None, digits: int) -> float | None:
    return None if value is None else round(value, digits)


def engine_files_of(engine: Any) -> list[str]:
    """The files and folders of an engine object's own code: its class's module, or the
    whole package that module belongs to."""
    import sys

    module = sys.modules.get(type(engine).__module__)
    file = getattr(module, "__file__", None)
    if not isinstance(file, str):
        return []
    package = (module.__name__.partition(".")[0]
               if module is not None and "." in module.__name__ else None)
    top = sys.modules.get(package) if package else None
    top_file = getattr(top, "__file__", None)
    if isinstance(top_file, str) and os.path.basename(top_file) == "__init__.py":
        return [os.path.dirname(top_file)]
    return [file]


def shown_name(filename: str, here: str | None = None) -> str:
    """``filename`` relative to ``here`` (the current folder) when it is under it, else to
    the import path entry it is under, else as it is."""
    if not os.path.isabs(filename):
        return filename
    import sys

    bases = [here if here is not None else os.getcwd()]
    bases += sorted((entry for entry in sys.path if entry and os.path.isabs(entry)),
                    key=len, reverse=True)
    for base in bases:
        if _under(filename, [base]):
            return os.path.relpath(filename, base)
    return filename


def _under(filename: str, places: Iterable[str]) -> bool:
    for place in places:
        place = place.rstrip(os.sep) or os.sep
        if filename == place or filename.startswith(place + os.sep) or place == os.sep:
            return True
    return False


def _package_dir() -> str:
    # As the code objects name their files: not resolved, so a linked install still matches.
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
