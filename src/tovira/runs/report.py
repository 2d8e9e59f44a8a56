"""A soak run read from its JSON report, old or new, without trusting its shape.

Reports written before the "run" member existed, and reports edited by hand,
must still be readable: every figure of a :class:`Run` is None when the
report lacks it or holds something that is not a finite number, instead of
raising. Only reading the file can fail, with :class:`RunError`.
"""

from __future__ import annotations

import json
import math
import os
import re
import stat
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, BinaryIO, Mapping, Sequence

from tovira.texts import why
from tovira.runs import verdict as verdicts
from tovira.runs.verdict import INTERRUPTED_CODE, Outcome  # noqa: F401  (importers read it here)

Verdict = Outcome  # the words of an outcome; the verdict itself is verdicts.Verdict

# The limits a run can carry, by the option name that set them.
LIMIT_NAMES = ("max-growth-mb", "max-slowdown", "max-leak-mb-per-hour", "max-latency-growth",
               "max-stall", "max-p95-ms", "max-fd-growth", "max-thread-growth",
               "max-cpu-percent", "min-free-disk-mb", "max-growth-after-warmup-mb")
# How JSON spells a surrogate: only a text holding one can need its escape kept.
_SURROGATE_ESCAPE = re.compile(rb"\\u[dD][89a-fA-F][0-9a-fA-F]{2}")


class RunError(Exception):
    """A report that cannot be read as a soak run; its text is one sentence for people."""


def number(value: Any) -> float | None:
    """``value`` when it is a finite number (not a bool), else None."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        return float(value) if math.isfinite(value) else None
    except OverflowError:  # an integer beyond any float
        return None


def member(value: Any, *keys: str) -> Any:
    """The value under ``keys`` in nested dictionaries, or None when any step is missing."""
    for key in keys:
        if not isinstance(value, dict):
            return None
        value = value.get(key)
    return value


def printable(text: str) -> str:
    """``text`` with what no UTF-8 output can carry (lone surrogates) replaced by "?".

    JSON may spell such characters ("\\ud800"), and file names that are not
    UTF-8 arrive holding them; written as they are, they end in an encoding
    error.
    """
    return text.encode("utf-8", "replace").decode("utf-8")


def utc_time(text: Any) -> float | None:
    """Unix seconds of an ISO 8601 text (UTC unless it says), or None."""
    if not isinstance(text, str):
        return None
    try:
        when = datetime.fromisoformat(text.strip())
    except ValueError:
        return None
    if when.tzinfo is None:
        when = when.replace(tzinfo=timezone.utc)
    return when.timestamp()


@dataclass(frozen=True)
class Window:
    """A run's product and its time window in Unix seconds, end exclusive."""

    product: str
    since: float
    until: float


class Run:
    """A soak run as its report holds it.

    ``document`` is the report as read; the properties are its figures,
    each None (or empty) where the report lacks it or holds something odd.
    """

    def __init__(self, document: Mapping[str, Any], *, data_root: Path | None = None,
                 logged: bool = False, soaking: int | None = None) -> None:
        self.document: dict[str, Any] = dict(document)
        self.data_root = data_root
        """Where the run's journal was, when its record says (a run log does)."""
        self.logged = logged
        """Read from a run log rather than a report: not judged until it is."""
        self.soaking = soaking
        """The process id of the soak still running this run, for the run log of a run
        that has not ended; None otherwise."""

    def __repr__(self) -> str:
        return f"Run(product={self.product!r}, samples={len(self.samples)}, {self.verdict})"

    # -- what the harness wrote --

    @property
    def product(self) -> str | None:
        """The product id, when it is text."""
        value = self.document.get("product_id")
        return value if isinstance(value, str) else None

    @property
    def seconds(self) -> float | None:
        """How long the run lasted."""
        return number(self.document.get("seconds"))

    @property
    def samples(self) -> Sequence[dict[str, Any]]:
        """The samples as the report holds them ("t", "rss_mb", "throughput", counts, "state"):
        a list, or a table of columns that reads as one (see :mod:`tovira.runs.columns`)."""
        from tovira.runs.columns import ROWS

        value = self.document.get("samples")
        return value if isinstance(value, ROWS) else []

    @property
    def memory_growth_mb(self) -> float | None:
        return number(self.document.get("memory_growth_mb"))

    @property
    def throughput_drop(self) -> float | None:
        """The drop of throughput from the early to the late quarter, as a fraction."""
        return number(self.document.get("throughput_drop"))

    @property
    def totals(self) -> dict[str, float | None]:
        """The last sample's counts: total, ok, ng, error and dropped."""
        return {key: number(member(self.document, "totals", key))
                for key in ("total", "ok", "ng", "error", "dropped")}

    @property
    def dropped(self) -> float | None:
        """Frames dropped over the run."""
        return self.totals["dropped"]

    @property
    def end_throughput(self) -> float | None:
        """The throughput of the last sample, per minute."""
        return number(member(self.document, "totals", "throughput"))

    @property
    def stopped_early(self) -> str | None:
        value = self.document.get("stopped_early")
        return str(value) if value else None

    @property
    def failures(self) -> list[str]:
        """The failure sentences as text, whatever the report holds there."""
        value = self.document.get("failures")
        if isinstance(value, list):
            return [str(v) for v in value]
        return [] if value is None else [str(value)]

    @property
    def verdict(self) -> Outcome:
        """"PASSED", "FAILED", "INCONCLUSIVE" (no check failed, some could not decide),
        "INTERRUPTED" (stopped by the operator) or "UNKNOWN": the outcome of its
        :class:`~tovira.runs.Verdict`."""
        return verdicts.Verdict.of_run(self).outcome

    # -- the "run" member: settings and figures beyond the harness's --

    @property
    def settings(self) -> dict[str, Any]:
        """The report's "run" member, or an empty one for older reports."""
        value = self.document.get("run")
        return value if isinstance(value, dict) else {}

    @property
    def limits(self) -> dict[str, float]:
        """The limits the run was judged with, by option name; only finite numbers."""
        given = self.settings.get("limits")
        if not isinstance(given, dict):
            return {}
        kept = {}
        for name in LIMIT_NAMES:
            value = number(given.get(name))
            if value is not None:
                kept[name] = value
        return kept

    @property
    def checks(self) -> list[dict[str, Any]]:
        """The limits judged, as the run member's "checks" holds them (none in older reports).

        Each entry has a text "name" and "unit", "value" and "limit" as
        finite numbers or None, "passed" as True, False or None
        (inconclusive), and "sentence" as text or None; entries without a
        name are left out.
        """
        given = self.settings.get("checks")
        if not isinstance(given, list):
            return []
        kept = []
        for entry in given:
            if not isinstance(entry, dict) or not isinstance(entry.get("name"), str):
                continue
            passed = entry.get("passed")
            sentence = entry.get("sentence")
            kept.append({"name": entry["name"], "value": number(entry.get("value")),
                         "limit": number(entry.get("limit")),
                         "unit": entry["unit"] if isinstance(entry.get("unit"), str) else "",
                         "passed": passed if isinstance(passed, bool) else None,
                         "sentence": None if sentence is None else str(sentence)})
        return kept

    @property
    def started_at(self) -> float | None:
        """The run's start in Unix seconds."""
        return utc_time(self.settings.get("started_at"))

    @property
    def planned_seconds(self) -> float | None:
        return number(self.settings.get("planned_seconds"))

    @property
    def every(self) -> float | None:
        """Seconds between samples."""
        return number(self.settings.get("every"))

    @property
    def peak_mb(self) -> float | None:
        """The peak memory: the run member's figure, else the largest sampled memory."""
        peak = number(member(self.settings, "memory", "peak_mb"))
        if peak is not None:
            return peak
        sampled = [number(s.get("rss_mb")) for s in self.samples if isinstance(s, dict)]
        kept = [v for v in sampled if v is not None]
        return max(kept) if kept else None

    @property
    def leak_mb_per_hour(self) -> float | None:
        """The memory trend after the warm-up, MB per hour."""
        return number(member(self.settings, "memory", "leak_mb_per_hour"))

    @property
    def per_24h_mb(self) -> float | None:
        return number(member(self.settings, "memory", "per_24h_mb"))

    def latency(self, quarter: str, figure: str) -> float | None:
        """A latency figure ("p50", "p95", "max" or "n") of the "early" or "late" quarter."""
        return number(member(self.settings, "latency", quarter, figure))

    @property
    def window(self) -> Window | None:
        """The run's product and time window, when the report says when it started."""
        start, seconds, product = self.started_at, self.seconds, self.product
        if start is None or seconds is None or product is None:
            return None
        return Window(product, start, start + max(seconds, 0.0))


def load(path: Path) -> Run:
    """The run of the JSON report at ``path``: any JSON object.

    A FIFO or device is refused without waiting on it. Raises
    :class:`RunError` for a file that is missing, unreadable, not JSON or
    not an object.
    """
    from tovira.runs.streamed import read_document

    try:
        # A week's samples are read a piece at a time into columns.
        with open_regular(path) as stream:
            document = read_document(stream)
    except FileNotFoundError:
        raise RunError(f"no such report: {path}") from None
    except OSError as exc:
        raise RunError(f"cannot read the report {path}: {why(exc)}") from None
    except (UnicodeDecodeError, ValueError, RecursionError) as exc:
        raise RunError(f"cannot read the report {path}: {exc}") from None
    if not isinstance(document, dict):
        raise RunError(f"not a soak report (no samples with t, rss_mb, throughput): {path}")
    return Run(document)


def read_json(data: bytes) -> Any:
    """The JSON value of UTF-8 ``data``, every lone surrogate its texts spell kept as its
    escape (see :mod:`tovira.texts`): a text read back can be written anywhere."""
    value = json.loads(data.decode("utf-8"))
    if _SURROGATE_ESCAPE.search(data):
        from tovira.texts import strings_without_surrogates

        value = strings_without_surrogates(value)
    return value


def read_report(path: Path) -> Run:
    """The run of a soak report that holds samples to draw and judge.

    As :func:`load`, and also :class:`RunError` for a report whose samples
    lack a number in "t", "rss_mb" or "throughput".
    """
    from tovira.runs.columns import SampleTable

    run = load(path)
    samples = run.document.get("samples")
    if isinstance(samples, SampleTable):
        return run  # each row holds its fields as numbers
    if not isinstance(samples, list) or not all(_is_sample(s) for s in samples):
        raise RunError(f"not a soak report (no samples with t, rss_mb, throughput): {path}")
    return run


def _is_sample(sample: Any) -> bool:
    return isinstance(sample, dict) and all(
        isinstance(sample.get(key), (int, float)) and not isinstance(sample.get(key), bool)
        for key in ("t", "rss_mb", "throughput"))


def read_regular_file(path: Path) -> bytes:
    """The bytes of a regular file; a FIFO or device is refused without blocking."""
    with open_regular(path) as f:
        return f.read()


def open_regular(path: Path) -> BinaryIO:
    """A regular file opened for reading; a FIFO or device is refused without blocking."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(0, "not a regular file", str(path))
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise
