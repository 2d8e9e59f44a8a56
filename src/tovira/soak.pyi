"""
Soak test harness of the inspection engine.

``run`` drives an engine for hours, sampling process memory and the
engine's counters at a fixed period, and returns a ``SoakReport``;
``judge`` gives the reasons the run failed (none means it passed),
``explain`` renders a diagnosis text and ``write_json`` a JSON report.
The module's ``time``, ``rss_bytes``, ``Sample`` and ``SoakReport`` are
looked up at each use, so a substitute clock or probe set on the module
takes effect at once.
"""

from collections.abc import Callable
from dataclasses import dataclass
import pathlib
from typing import Any, Union

import tovira.engine


def rss_bytes() -> int:
    """
    How much memory the whole process holds, in bytes; 0 when no figure is
    available.

    On Windows this is the current working set. On Linux it is the current
    resident set size (resident pages times the page size); only where that
    cannot be read does it fall back to the peak resident set size that
    ``getrusage`` reports. On other POSIX systems it is ``getrusage``'s
    ``ru_maxrss`` as the system reports it (a peak). A failed measurement
    gives 0 rather than an error.
    """

def heap_bytes() -> tuple[int, int] | None:
    """
    The C allocator's own figures of this process, in bytes: ``(in_use,
    free_kept)``, or None where malloc is not glibc's (another allocator
    replaced it, or the C library is another).

    ``in_use`` is what malloc has handed out and not had back (glibc's
    ``mallinfo2``: ``uordblks + hblkhd``); ``free_kept`` is memory freed into
    the allocator's arenas that it keeps rather than returns to the system
    (``fordblks``). The resident set less ``free_kept`` is what the program
    holds, whatever allocated it: Python's own arenas and native libraries'
    mappings count there, not in ``in_use``.
    """

@dataclass
class Sample:
    """
    One reading of a soak run.

    Fields: ``t`` seconds since the run started (1 decimal), ``rss_mb`` process
    memory in MiB (1 decimal), the engine's running counts ``total``, ``ok``,
    ``ng``, ``error`` and ``dropped`` at that moment, its ``state`` as text
    ("?" when unknown) and its ``throughput`` in inspections per minute.
    """

    t: float
    rss_mb: float
    total: int
    ok: int
    ng: int
    error: int
    dropped: int
    state: str
    throughput: float

@dataclass
class SoakReport:
    """
    Everything learned about one soak run.

    Fields: the ``product_id`` that was run, the measured duration ``seconds``,
    the ``samples`` oldest first, and ``stopped_early``, the reason the run
    ended before its time (None when it lasted its full time).

    The derived figures ``memory_growth_mb``, ``throughput_drop`` and ``last``
    and the method ``as_dict`` are computed afresh on every access.
    """

    product_id: str
    seconds: float = 0.0
    samples: list[Sample] = ...
    stopped_early: Union[str, None] = None

    @property
    def memory_growth_mb(self) -> float:
        """
        Growth of ``rss_mb`` in MiB from the second sample to the last (0.0
        with fewer than 3 samples); not rounded, negative when memory fell.
        """

    @property
    def throughput_drop(self) -> float:
        """
        Relative fall of throughput from the first quarter of the run (after
        the first sample) to the last quarter, counting only samples with a
        positive throughput: 0.0 up to 1.0; 1.0 when the first quarter has a
        positive throughput and the last quarter none, 0.0 with fewer than 8
        samples, when the first quarter has no positive throughput or when
        throughput rose.
        """

    @property
    def last(self) -> Sample | None:
        """The newest sample, or None when there is none."""

    def as_dict(self) -> dict[str, Any]:
        """
        The report as written to JSON: a new dictionary with product_id,
        seconds (1 decimal), n_samples, memory_growth_mb (1 decimal),
        throughput_drop (3 decimals), stopped_early, totals (the last sample's
        fields, or None) and samples (every sample's fields, oldest first).
        """

REASONS: dict = ...

def reason(condition: str, report: SoakReport, max_growth_mb: float, max_slowdown: float) -> str:
    """
    The reason ``judge`` gives for one condition of ``REASONS`` ("stopped_early",
    "memory_growth", "throughput_drop", "dropped", "error",
    "nothing_inspected"), filled with the report's figures, whether or not
    the run meets the condition. ValueError for any other condition.
    """

def judge(report: SoakReport, max_growth_mb: float, max_slowdown: float) -> list[str]:
    """
    The reasons a soak run failed, in a fixed order; an empty list means it
    passed.

    A run fails when it stopped early, when ``memory_growth_mb`` exceeds
    ``max_growth_mb``, when ``throughput_drop`` exceeds ``max_slowdown`` (a
    fraction: 0.1 is 10 %), and, judged from its last sample, when frames
    were dropped, parts ended as ERROR or nothing was inspected at all.
    """

def explain(report: SoakReport, fails: list[str]) -> str:
    """
    A short English diagnosis of the report for a person: duration and
    sample count, the last sample's counts, throughput, memory and drops,
    the slowdown when there is one, then FAILED with one line per reason in
    ``fails`` or PASSED when ``fails`` is empty. Lines are joined with "\\n".
    """

def write_json(report: SoakReport, fails: list[str], out: pathlib.Path) -> None:
    """
    Write the report as a JSON file at ``out`` (a pathlib.Path).

    The object holds ``report.as_dict()`` followed by ``failures`` (the list
    ``fails``) and ``passed``. It is indented by 2, keeps non-ASCII
    characters as they are, is UTF-8 with the platform's line breaks, and
    replaces any existing file at once: a failed write leaves the old file
    as it was. Missing parent directories are created.

    A symbolic link at ``out`` is kept and the file it points to is replaced
    (or created, for a dangling link) in the same way. A FIFO or a device is
    written in place, as a plain write would; for a FIFO that means waiting
    for a reader, which a signal such as Ctrl-C interrupts.
    """

def run(engine: tovira.engine.Engine, product_id: str, seconds: float, every: float = 30.0, on_sample: Callable[[Sample], Any] | None = None) -> SoakReport:
    """
    Run the engine for one soak run and return its SoakReport.

    Calls ``engine.start(product_id)``, then takes a Sample at once and after
    every ``every`` seconds (the last pause cut to the remaining time, at
    least 0.1 s) until ``seconds`` have passed or ``engine.is_running()``
    turns false. Each sample is appended to the report and handed to
    ``on_sample`` when that is given. A KeyboardInterrupt ends the run early
    with ``stopped_early`` set to "stopped by the operator"; any other error
    propagates. Whenever the start succeeded, the measured duration is stored
    and ``engine.stop()`` is called exactly once.
    """
