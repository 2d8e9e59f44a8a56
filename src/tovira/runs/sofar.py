"""A soak run while it runs: the samples taken so far, as a report would hold them.

The soak adds each sample as it is taken; the live page and the live metrics
read the run from other threads, each time as a copy, judged as if the run
had ended with its last sample. Judging is not free (the harness's judge, the
memory trend, the journal for latency), so :class:`Throttle` keeps such work
to a share of the time.
"""

from __future__ import annotations

import math
import threading
import time
from dataclasses import asdict, is_dataclass, replace
from pathlib import Path
from statistics import median
from typing import Any, Callable, Generic, Mapping, Sequence, TypeVar


from tovira.runs.check import Check
from tovira.runs.checks import STALL_OPTION, default_max_stall
from tovira.runs.judging import Judged, judge_run
from tovira.runs.latency import FollowedLatency
from tovira.runs.report import Run, number
from tovira.runs.columns import READING_FIGURES, SampleColumns, SummaryTable, regular_row
from tovira.runs.runlog import harness_report, logged_resources
from tovira.runs.stall import RUNNING, Stall

T = TypeVar("T")


# The run so far is judged on at most about this many points, whatever its length: the
# first two samples and the last as they were, and between them groups of consecutive
# samples, each by its medians (and its last counts and state). When the groups reach
# twice this many, neighbours are merged and each group holds twice the samples.
SUMMARY_POINTS = 500


class RunSoFar:
    """The samples of a running soak; safe to add to in one thread and read in others.

    ``settings`` are the report's "run" member as far as it is known before
    the run (start, planned length, period, limits by option name, engine,
    faults); ``root`` is the data root of the run's journal.

    A long run is held as a bounded summary (see ``SUMMARY_POINTS``), so one
    page or scrape costs the same at its first hour and at its seventh day: the
    counts, the growth from the second sample, the throughput drop and the
    longest stall stay those of every sample; the memory trend and what the
    station can run out of are taken from the groups' medians. The finished
    run's verdict is the report's, judged on every sample.
    """

    def __init__(self, product: str, settings: Mapping[str, Any],
                 root: Path | None = None) -> None:
        self.product = product
        self.settings = dict(settings)
        self.root = root
        self._summary: _Summary | None = _Summary()
        self._samples: list[dict[str, Any]] = []   # once a sample no column holds came
        self._lock = threading.Lock()
        self.followed: FollowedLatency | None = None
        """The run's journal followed as it grows: the latency of the run so far is then
        taken from its sketches, not from reading the records."""
        self.outstanding: tuple[str, float] | None = None
        """The engine call that has not returned yet, and since when (Unix seconds), once
        it has taken longer than a moment."""

    def add(self, sample: Any, resources: Mapping[str, Any] | None = None) -> None:
        """Add one sample (a harness ``Sample`` or its dictionary), with what the station
        could run out of at that moment under "resources"."""
        fields = asdict(sample) if is_dataclass(sample) and not isinstance(sample, type) \
            else dict(sample)
        if resources is not None:
            fields["resources"] = dict(resources)
        with self._lock:
            if self._summary is not None and not self._summary.add(fields):
                # Kept as they come from now on; the summary's samples are its own rows
                # only while it has merged none.
                self._samples = self._summary.rows()
                self._summary = None
            if self._summary is None:
                self._samples.append(fields)

    @property
    def samples(self) -> Sequence[dict[str, Any]]:
        """The samples the run so far is judged on, oldest first, as a copy: every sample
        while there are few, the bounded summary of a long run."""
        with self._lock:
            if self._summary is not None:
                return self._summary.table()
            return list(self._samples)

    @property
    def count(self) -> int:
        """How many samples were added."""
        with self._lock:
            return self._summary.count if self._summary is not None else len(self._samples)

    @property
    def last(self) -> dict[str, Any] | None:
        with self._lock:
            if self._summary is not None:
                return self._summary.last
            return self._samples[-1] if self._samples else None

    def __len__(self) -> int:
        return self.count

    def judged(self, *, journal: bool = False) -> Judged:
        """The run so far, judged as if it had ended with its last sample.

        A limit the samples so far cannot judge yet (too few samples for a trend,
        no records of a late quarter yet), and "nothing inspected" before a stall
        could be told, are undecided rather than failed: a run is not failing at its
        first sample. With ``journal``, latency is read from the run's journal under
        the data root, or taken from the sketches of ``followed`` when it is set;
        without it, no latency is measured.
        """
        samples = self.samples
        last = samples[-1] if len(samples) else None
        seconds = float(last["t"]) if last is not None else 0.0
        report = harness_report(self.product, seconds, samples, None)
        settings = dict(self.settings)
        readings = logged_resources(samples)
        if len(readings):
            # What the station could run out of, and the heap and what it holds, as the
            # final report will have them; the memory the program holds is judged live
            # as the report will judge it.
            settings["resources"] = {"samples": readings}
        if isinstance(samples, SummaryTable) and samples.summarized:
            settings["summary"] = {"samples": samples.sample_count, "points": len(samples)}
        outstanding = self.outstanding
        if outstanding is not None:
            settings["outstanding_call"] = {"call": outstanding[0], "since": outstanding[1]}
        run = Run({**report.as_dict(), "run": settings}, data_root=self.root)
        followed = self.followed if journal else None
        root = self.root if journal and followed is None else None
        return judged_so_far(judge_run(run, root=root, followed=followed), seconds)


class _Summary:
    """The bounded summary of a run's samples (see ``SUMMARY_POINTS``)."""

    def __init__(self) -> None:
        self.count = 0
        self.last: dict[str, Any] | None = None
        self._head: list[dict[str, Any]] = []        # the first two samples
        self._groups: list[dict[str, Any]] = []      # each a group's medians
        self._pending: list[dict[str, Any]] = []     # samples of the group being filled
        self._size = 1                               # samples a group holds
        self._positive = [0.0]   # sums of the positive throughputs of the first i samples
        self._kept = [0]         # how many of them are positive
        self._stall = _StallSoFar()

    def add(self, fields: dict[str, Any]) -> bool:
        """Add a sample; False for one no column holds (nothing added)."""
        if regular_row(fields) is None:
            return False
        self.count += 1
        self.last = fields
        throughput = fields["throughput"]
        positive = throughput > 0
        self._positive.append(self._positive[-1] + (throughput if positive else 0.0))
        self._kept.append(self._kept[-1] + positive)
        self._stall.add(fields)
        if len(self._head) < 2:
            self._head.append(fields)
            return True
        self._pending.append(fields)
        if len(self._pending) >= self._size:
            self._groups.append(_group(self._pending))
            self._pending = []
            if len(self._groups) >= 2 * SUMMARY_POINTS:
                self._groups = [_group(self._groups[i:i + 2])
                                for i in range(0, len(self._groups), 2)]
                self._size *= 2
        return True

    def rows(self) -> list[dict[str, Any]]:
        """The samples, when no group holds more than one (else the summary's rows)."""
        return [*self._head, *self._groups, *self._pending]

    @property
    def summarized(self) -> bool:
        return self._size > 1

    def table(self) -> SummaryTable:
        columns = SampleColumns()
        rows = self.rows()
        for row in rows:
            columns.add(row)
        if self.last is not None and rows and rows[-1] is not self.last:
            columns.add(self.last)   # the newest sample as it was, after its group
        table = columns.table()
        return SummaryTable(table, self.count, self._throughput_drop(), self._stall.figure())

    def _throughput_drop(self) -> float:
        """The harness's drop of throughput, of every sample."""
        n = self.count
        if n < 8:
            return 0.0
        quarter = n // 4
        early_n = self._kept[1 + quarter] - self._kept[1]
        late_n = self._kept[n] - self._kept[n - quarter]
        if early_n == 0:
            return 0.0
        if late_n == 0:
            return 1.0
        early = (self._positive[1 + quarter] - self._positive[1]) / early_n
        late = (self._positive[n] - self._positive[n - quarter]) / late_n
        ratio = (early - late) / early
        return ratio if ratio > 0.0 else 0.0


def _group(rows: list[dict[str, Any]]) -> dict[str, Any]:
    """Consecutive samples as one: the medians of their figures, their last counts and
    state."""
    newest = rows[-1]
    if len(rows) == 1:
        return newest
    group = dict(newest)
    for key in ("t", "rss_mb", "throughput"):
        values = [row[key] for row in rows if math.isfinite(row[key])]
        group[key] = float(median(values)) if values else math.nan
    readings = [row["resources"] for row in rows if isinstance(row.get("resources"), dict)]
    if readings:
        merged = {}
        for name in READING_FIGURES:
            values = [float(v) for r in readings if (v := r.get(name)) is not None
                      and math.isfinite(v)]
            merged[name] = float(median(values)) if values else None
        group["resources"] = merged
    else:
        group.pop("resources", None)
    return group


class _StallSoFar:
    """The longest stall (see ``longest_stall``), taken one sample at a time."""

    def __init__(self) -> None:
        self._count = 0
        self._longest = 0.0
        self._began: float | None = None
        self._start: tuple[float, float] | None = None
        self._before: tuple[float, float] | None = None

    def add(self, sample: Mapping[str, Any]) -> None:
        self._count += 1
        state, t, total = sample["state"], sample["t"], sample["total"]
        if state.strip().lower() != RUNNING or not math.isfinite(t):
            self._start = self._before = None
            return
        reading = (float(t), float(total))
        before = self._before
        if before is None or reading[1] > before[1] or reading[0] < before[0]:
            self._start = reading
        elif self._start is not None and reading[0] - self._start[0] > self._longest:
            self._longest, self._began = reading[0] - self._start[0], self._start[0]
        self._before = reading

    def figure(self) -> Stall | None:
        if self._count < 2:
            return None
        return Stall(longest_s=round(self._longest, 1), from_t=self._began)


def judged_so_far(judged: Judged, seconds: float) -> Judged:
    """``judged``, a run that is still going judged at ``seconds``, with what only more of
    the run could decide undecided rather than failed."""
    stall_limit = _stall_limit(judged.member)
    checks = [_not_yet(check, seconds, stall_limit) for check in judged.checks]
    judged.checks = checks
    judged.member["checks"] = [check.as_dict() for check in checks]
    return judged


def _stall_limit(settings: Mapping[str, Any]) -> float:
    limits = settings.get("limits")
    given = number(limits.get(STALL_OPTION)) if isinstance(limits, Mapping) else None
    if given is not None and given > 0:
        return given
    every = number(settings.get("every"))
    return default_max_stall(every if every is not None and every > 0 else 0.0)


def _not_yet(check: Check, seconds: float, stall_limit: float) -> Check:
    """``check`` of a run so far: undecided where only more of the run could decide it."""
    if not check.failed:
        return check
    if check.name == "inspected" and seconds < stall_limit:
        return replace(check, passed=None, sentence="nothing inspected yet")
    if check.value is None and check.limit is not None:
        return replace(check, passed=None, sentence=f"so far {check.sentence}")
    return check


class Throttle(Generic[T]):
    """A result made again only when it is old enough, and never more often than its
    cost allows.

    ``make`` runs at most once per ``at_least`` seconds, and at most once per
    ``share`` of the time it takes: a result that took 2 s to make with
    ``share`` 0.1 is kept for 20 s. Calls from several threads at once wait for one
    result.
    """

    def __init__(self, make: Callable[[], T], *, at_least: float, share: float = 0.1,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self._make = make
        self._at_least = at_least
        self._share = share
        self._clock = clock
        self._lock = threading.Lock()
        self._made: tuple[float, float, T] | None = None   # when, how long it took, what

    def __call__(self) -> T:
        with self._lock:
            now = self._clock()
            if self._made is not None:
                when, cost, value = self._made
                if now - when < max(self._at_least, cost / self._share):
                    return value
            value = self._make()
            self._made = (now, self._clock() - now, value)
            return value

    def due(self) -> bool:
        """Whether the next call would make the result again."""
        with self._lock:
            if self._made is None:
                return True
            when, cost, _ = self._made
            return self._clock() - when >= max(self._at_least, cost / self._share)
