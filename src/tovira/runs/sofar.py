"""A soak run while it runs: the samples taken so far, as a report would hold them.

The soak adds each sample as it is taken; the live page and the live metrics
read the run from other threads, each time as a copy, judged as if the run
had ended with its last sample. Judging is not free (the harness's judge, the
memory trend, the journal for latency), so :class:`Throttle` keeps such work
to a share of the time.
"""

from __future__ import annotations

import threading
import time
from dataclasses import replace
from pathlib import Path
from typing import Any, Callable, Generic, Mapping, TypeVar

from tovira.runs.check import Check
from tovira.runs.checks import STALL_OPTION, default_max_stall
from tovira.runs.judging import Judged, judge_run
from tovira.runs.report import Run, number
from tovira.runs.runlog import harness_samples, logged_resources
from tovira.runs.samples import SampleStore

T = TypeVar("T")


class RunSoFar:
    """The samples of a running soak; safe to add to in one thread and read in others.

    ``settings`` are the report's "run" member as far as it is known before
    the run (start, planned length, period, limits by option name, engine,
    faults); ``root`` is the data root of the run's journal.
    """

    def __init__(self, product: str, settings: Mapping[str, Any],
                 root: Path | None = None, samples: SampleStore | None = None) -> None:
        self.product = product
        self.settings = dict(settings)
        self.root = root
        self._samples = samples if samples is not None else SampleStore()
        """Held once: a soak's recorder gives its own, and the run so far reads it."""

    def add(self, sample: Any, resources: Mapping[str, Any] | None = None) -> None:
        """Add one sample (a harness ``Sample`` or its dictionary), with what the station
        could run out of at that moment under "resources"."""
        self._samples.add(sample, resources)

    @property
    def samples(self) -> list[dict[str, Any]]:
        """A copy of the samples so far, oldest first."""
        return self._samples.dicts()

    @property
    def last(self) -> dict[str, Any] | None:
        return self._samples.last()

    def __len__(self) -> int:
        return len(self._samples)

    def judged(self, *, journal: bool = False) -> Judged:
        """The run so far, judged as if it had ended with its last sample.

        A limit the samples so far cannot judge yet (too few samples for a trend,
        no records of a late quarter yet), and "nothing inspected" before a stall
        could be told, are undecided rather than failed: a run is not failing at its
        first sample. With ``journal``, latency is read from the run's journal under
        the data root; without it, no latency is measured.
        """
        from tovira import soak as harness

        samples = self.samples
        seconds = float(samples[-1]["t"]) if samples else 0.0
        report = harness.SoakReport(self.product, seconds, harness_samples(samples), None)
        settings = dict(self.settings)
        readings = logged_resources(samples)
        if readings:
            # What the station could run out of, and the heap and what it holds, as the
            # final report will have them; the memory the program holds is judged live
            # as the report will judge it.
            settings["resources"] = {"samples": readings}
        run = Run({**report.as_dict(), "run": settings}, data_root=self.root)
        return judged_so_far(judge_run(run, root=self.root if journal else None), seconds)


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
