"""The run log: a soak run written down as it goes, so a run that dies still leaves its samples.

A JSON Lines file. The first line holds the run's settings as the report's
"run" member holds them (with the product and the data root); then one line
per sample, as the report holds it (with what the station can run out of
under "resources"), each flushed to the disk before the next sample is taken
(``"station_gone": true`` on one read after its station process died: no
measurement of it, and left out when the log is read);
and, when the run ended the way the soak meant it to, a
last line ``{"end": {...}}`` with its length, why it stopped early and its
exit code. A log without that last line is a run that died.
"""

from __future__ import annotations

import json
import math
import os
from dataclasses import asdict, dataclass, is_dataclass
from pathlib import Path
from typing import Any, Mapping, Sequence

from tovira.durations import spoken
from tovira.runs.report import Run, RunError, number, read_regular_file
from tovira.runs.resources import resource_figures

FORMAT = "tovira-run-log"
VERSION = 1


class RunLog:
    """A run log being written: ``append`` each sample, ``end`` once the run is over.

    Every line is written whole with one ``write`` and made durable with
    ``fsync`` before the call returns. Closing without ``end`` leaves the log
    of a run that did not end.
    """

    def __init__(self, path: Path, product: str, settings: Mapping[str, Any],
                 data_root: Path | None = None) -> None:
        self.path = path
        path.parent.mkdir(parents=True, exist_ok=True)
        flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND | getattr(os, "O_CLOEXEC", 0)
        self._fd: int | None = os.open(path, flags, 0o666)
        try:
            self._write({"format": FORMAT, "version": VERSION, "product_id": product,
                         "data": None if data_root is None else os.path.abspath(data_root),
                         "run": dict(settings)})
        except BaseException:
            self.close()
            raise

    def append(self, sample: Any, *, gone: bool = False,
               resources: Mapping[str, Any] | None = None) -> None:
        """Write one sample (a harness ``Sample`` or its dictionary).

        ``gone``: the station process had died when its memory was read, so
        the sample is no measurement of it (marked ``"station_gone": true``).
        ``resources``: what the station can run out of, read beside the sample.
        """
        fields = asdict(sample) if is_dataclass(sample) and not isinstance(sample, type) \
            else dict(sample)
        if resources is not None:
            fields["resources"] = dict(resources)
        if gone:
            fields["station_gone"] = True
        self._write(fields)

    def end(self, seconds: float, stopped_early: str | None, exit_code: int) -> None:
        """Mark the run as ended the way the soak meant it to, and close the log."""
        self._write({"end": {"seconds": round(seconds, 1), "stopped_early": stopped_early,
                             "exit_code": exit_code}})
        self.close()

    def close(self) -> None:
        if self._fd is not None:
            fd, self._fd = self._fd, None
            os.close(fd)

    def __enter__(self) -> RunLog:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _write(self, value: Mapping[str, Any]) -> None:
        if self._fd is None:
            raise ValueError("the run log is closed")
        data = (json.dumps(value, ensure_ascii=False) + "\n").encode("utf-8", "surrogateescape")
        written = 0
        while written < len(data):
            written += os.write(self._fd, data[written:])
        os.fsync(self._fd)


@dataclass
class RecordedRun:
    """What a run log holds."""

    product: str | None
    settings: dict[str, Any]
    samples: list[dict[str, Any]]
    data_root: Path | None
    end: dict[str, Any] | None
    """The last line's "end" member; None when the run did not end."""

    @property
    def seconds(self) -> float:
        """The run's length: the end's, else the time of the last sample taken."""
        ended = number((self.end or {}).get("seconds"))
        if ended is not None:
            return ended
        times = [t for s in self.samples if (t := number(s.get("t"))) is not None]
        return max(times, default=0.0)

    @property
    def stopped_early(self) -> str | None:
        """Why the run ended before its time; for a run that died, when its last sample was."""
        if self.end is not None:
            reason = self.end.get("stopped_early")
            return str(reason) if reason else None
        planned = number(self.settings.get("planned_seconds"))
        of = "" if planned is None else f" of {spoken(planned)}"
        return f"the soak stopped unexpectedly after {spoken(self.seconds)}{of}"

    @property
    def exit_code(self) -> int | None:
        code = (self.end or {}).get("exit_code")
        return code if isinstance(code, int) and not isinstance(code, bool) else None


def is_run_log(data: bytes) -> bool:
    """Whether a file's bytes begin with a run log's first line."""
    first = data.split(b"\n", 1)[0]
    try:
        head = json.loads(first)
    except (ValueError, RecursionError):
        return False
    return isinstance(head, dict) and head.get("format") == FORMAT


def parse_run_log(data: bytes, path: Path) -> RecordedRun:
    """The run a run log's bytes hold. A damaged line (a write cut short) is left out."""
    lines = data.split(b"\n")
    try:
        head = json.loads(lines[0])
    except (ValueError, RecursionError):
        head = None
    if not isinstance(head, dict) or head.get("format") != FORMAT:
        raise RunError(f"not a run log: {path}")
    given = head.get("run")
    settings: dict[str, Any] = given if isinstance(given, dict) else {}
    product = head.get("product_id") if isinstance(head.get("product_id"), str) else None
    root = head.get("data")
    samples: list[dict[str, Any]] = []
    end = None
    for line in lines[1:]:
        try:
            value = json.loads(line)
        except (ValueError, RecursionError):
            continue
        if not isinstance(value, dict):
            continue
        if "end" in value:
            end = value["end"] if isinstance(value["end"], dict) else {}
            break
        if _is_sample(value) and value.get("station_gone") is not True:
            samples.append(value)
    return RecordedRun(product, settings, samples,
                       Path(root) if isinstance(root, str) else None, end)


def _is_sample(value: dict[str, Any]) -> bool:
    return all(number(value.get(key)) is not None or _nan(value.get(key))
               for key in ("t", "rss_mb", "throughput"))


def _nan(value: Any) -> bool:
    return isinstance(value, float) and math.isnan(value)


def read_run_log(path: Path) -> RecordedRun:
    """The run the run log at ``path`` holds; :class:`RunError` when it is none."""
    try:
        data = read_regular_file(path)
    except FileNotFoundError:
        raise RunError(f"no such run log: {path}") from None
    except OSError as exc:
        raise RunError(f"cannot read the run log {path}: {exc.strerror or exc}") from None
    return parse_run_log(data, path)


def as_run(recorded: RecordedRun) -> Run:
    """A recorded run as a report would hold it, before it is judged.

    The harness's own figures (growth, throughput drop, totals) are those of
    the samples recorded, computed by the harness itself.
    """
    from tovira import soak as harness

    report = harness.SoakReport(recorded.product or "?", recorded.seconds,
                                harness_samples(recorded.samples), recorded.stopped_early)
    settings = dict(recorded.settings)
    settings["exit_code"] = recorded.exit_code
    readings = logged_resources(recorded.samples)
    if readings:
        settings["resources"] = resource_figures(readings, recorded.seconds)
    return Run({**report.as_dict(), "run": settings}, data_root=recorded.data_root,
               logged=True)


def logged_resources(samples: Sequence[Any]) -> list[dict[str, Any]]:
    """The resource readings of a run log's samples, each with its sample's time; a log
    written before they were read has none."""
    return [{**sample["resources"], "t": sample.get("t")} for sample in samples
            if isinstance(sample, dict) and isinstance(sample.get("resources"), dict)]


_SAMPLE_FIELDS = ("t", "rss_mb", "total", "ok", "ng", "error", "dropped", "state", "throughput")


def harness_samples(samples: Sequence[Any]) -> list[Any]:
    """The samples (as a report holds them) that the harness can take, as its own
    ``Sample`` objects; one with a field missing or of the wrong type is left out."""
    from tovira import soak as harness

    return [harness.Sample(**{key: sample[key] for key in _SAMPLE_FIELDS})
            for sample in samples if isinstance(sample, dict) and _has_fields(sample)]


def _has_fields(sample: dict[str, Any]) -> bool:
    types = {"t": float, "rss_mb": float, "throughput": float, "state": str}
    for key in _SAMPLE_FIELDS:
        value = sample.get(key)
        wanted = types.get(key, int)
        if wanted is float:
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                return False
            if isinstance(value, int) and number(value) is None:  # beyond any float
                return False
        elif wanted is int:
            if isinstance(value, bool) or not isinstance(value, int):
                return False
        elif not isinstance(value, str):
            return False
    return True
