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

import io
import json
import math
import os
from dataclasses import asdict, dataclass, is_dataclass
from pathlib import Path
from typing import Any, BinaryIO, Mapping, Sequence

import numpy as np

from tovira import paths
from tovira.durations import spoken
from tovira.files import open_fresh, sync
from tovira.runs.columns import SampleColumns, SampleTable, TableReport
from tovira.runs.report import (_SURROGATE_ESCAPE, Run, RunError, number, open_regular,
                                read_json)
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
        # A new file, never a link's target nor an older file's other names.
        self._fd: int | None = open_fresh(path, os.O_APPEND)
        try:
            self._write({"format": FORMAT, "version": VERSION, "product_id": product,
                         "data": None if data_root is None else os.path.abspath(data_root),
                         "run": dict(settings), "pid": os.getpid()})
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

    def end(self, seconds: float, stopped_early: str | None, exit_code: int,
            counter_resets: Sequence[Mapping[str, Any]] = ()) -> None:
        """Mark the run as ended the way the soak meant it to, and close the log.

        ``counter_resets``: each time the engine's counts went down, which the samples
        (counted on from before it) no longer show.
        """
        ended: dict[str, Any] = {"seconds": round(seconds, 1), "stopped_early": stopped_early,
                                 "exit_code": exit_code}
        if counter_resets:
            ended["counter_resets"] = [dict(reset) for reset in counter_resets]
        self._write({"end": ended})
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
        sync(self._fd)


@dataclass
class RecordedRun:
    """What a run log holds."""

    product: str | None
    settings: dict[str, Any]
    samples: Sequence[dict[str, Any]]
    data_root: Path | None
    end: dict[str, Any] | None
    """The last line's "end" member; None when the run did not end."""
    pid: int | None = None
    """The process of the soak that wrote the log, when the log says."""
    soaking: bool = False
    """The run has not ended: its soak still holds the product's lock (see :func:`soaking`)."""

    @property
    def seconds(self) -> float:
        """The run's length: the end's, else the time of the last sample taken."""
        ended = number((self.end or {}).get("seconds"))
        if ended is not None:
            return ended
        if isinstance(self.samples, SampleTable):
            column = self.samples.column("t")
            finite = column[np.isfinite(column)]
            return float(finite.max()) if finite.size else 0.0
        times = [t for s in self.samples if (t := number(s.get("t"))) is not None]
        return max(times, default=0.0)

    @property
    def stopped_early(self) -> str | None:
        """Why the run ended before its time; for a run that died, when its last sample was."""
        if self.end is not None:
            reason = self.end.get("stopped_early")
            return str(reason) if reason else None
        if self.soaking:
            return None
        planned = number(self.settings.get("planned_seconds"))
        of = "" if planned is None else f" of {spoken(planned)}"
        return f"the soak stopped unexpectedly after {spoken(self.seconds)}{of}"

    @property
    def exit_code(self) -> int | None:
        code = (self.end or {}).get("exit_code")
        return code if isinstance(code, int) and not isinstance(code, bool) else None


def is_run_log(data: bytes) -> bool:
    """Whether a file's bytes begin with a run log's first line."""
    head = _json_line(data.split(b"\n", 1)[0])
    return isinstance(head, dict) and head.get("format") == FORMAT


def parse_run_log(data: bytes, path: Path) -> RecordedRun:
    """The run a run log's bytes hold. A damaged line (a write cut short) is left out.

    Read as data, not trusted: :class:`RunError` for a log no soak wrote, whose
    header names a product the paths module refuses or holds settings (or
    limits) that are no object, whose samples go back in time, or that goes on
    after its "end" line.
    """
    return read_lines(io.BytesIO(data), path)


# Lines are read and parsed this many bytes at a time: a week's log is never whole in
# memory, and one parse of many lines costs less than one a line.
CHUNK_BYTES = 1 << 20


def read_lines(stream: BinaryIO, path: Path) -> RecordedRun:
    """The run the run log read from ``stream`` holds (see :func:`parse_run_log`)."""
    head = _json_line(stream.readline().rstrip(b"\n"))
    if not isinstance(head, dict) or head.get("format") != FORMAT:
        raise RunError(f"not a run log: {path}")
    product = _product(head.get("product_id"), path)
    settings = head.get("run", {})
    limits = settings.get("limits") if isinstance(settings, dict) else None
    for what, value in (("settings", settings), ("limits", {} if limits is None else limits)):
        if not isinstance(value, dict):
            raise RunError(f"the run log {path} holds its run's {what} as {_kind(value)}, "
                           f"where an object belongs")
    root = head.get("data")
    samples: list[dict[str, Any]] = []
    # Regular samples go into columns; the first that is not keeps them all as dictionaries.
    columns: SampleColumns | None = SampleColumns()
    end = None
    latest: float | None = None
    at = 1
    while lines := stream.readlines(CHUNK_BYTES):
        values = _chunk_values(lines)
        for line, value in zip(lines, values):
            at += 1
            if end is not None:
                if line.strip():
                    raise RunError(f"the run log {path} goes on after the line that ends its "
                                   f"run (line {at})")
                continue
            if value is None:
                value = _json_line(line.rstrip(b"\n"))
            if type(value) is not dict:
                continue
            if "end" in value:
                end = value["end"] if isinstance(value["end"], dict) else {}
                continue
            t = value.get("t")
            if type(t) is not float or t != t or t in _INFINITE:
                t = number(t)
            if t is not None:
                if latest is not None and t < latest:
                    raise RunError(f"the run log {path} holds its samples out of time order "
                                   f"(t = {t:g} s after t = {latest:g} s, line {at})")
                latest = t
            if value.get("station_gone") is not True and _is_sample(value):
                if columns is not None and not columns.add(value):
                    samples = list(columns.table())
                    columns = None
                if columns is None:
                    samples.append(value)
    pid = head.get("pid")
    kept: Sequence[dict[str, Any]] = samples if columns is None else columns.table()
    return RecordedRun(product, settings, kept,  # type: ignore[arg-type]
                       Path(root) if isinstance(root, str) else None, end,
                       pid if isinstance(pid, int) and not isinstance(pid, bool) else None)


_INFINITE = (math.inf, -math.inf)


def _chunk_values(lines: list[bytes]) -> list[Any]:
    """The JSON values of whole lines, parsed at once; None for each where they cannot
    all be (a damaged line, text that needs its escapes kept), to be read line by line."""
    joined = b",".join(lines)
    if joined[:1] == b"{" and all(line[:1] == b"{" for line in lines) \
            and not _SURROGATE_ESCAPE.search(joined):
        try:
            values = json.loads("[" + joined.decode("utf-8") + "]")
        except (ValueError, RecursionError):
            values = None
        if values is not None and len(values) == len(lines):
            return values
    return [None] * len(lines)


def soaking(recorded: RecordedRun) -> bool:
    """Whether the run of a log without its end is still going: the soak that wrote the
    log holds the lock of its product under its data root."""
    from tovira.runs.lock import soaking_process

    if recorded.end is not None or recorded.pid is None or recorded.product is None \
            or recorded.data_root is None:
        return False
    return soaking_process(recorded.data_root, recorded.product) == recorded.pid


def _json_line(line: bytes) -> Any:
    """A line's JSON value, or None for a damaged line."""
    try:
        return read_json(line)
    except (ValueError, RecursionError):
        return None


def _kind(value: Any) -> str:
    """What a JSON value is, in JSON's words."""
    if isinstance(value, list):
        return "an array"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, bool):
        return "true" if value else "false"
    return "a number" if isinstance(value, (int, float)) else "null"


def _product(value: Any, path: Path) -> str:
    """The header's product id, when it is one the paths module accepts."""
    try:
        return paths.check_product_id(value)
    except ValueError:
        shown = repr(value) if len(repr(value)) <= 60 else repr(value)[:57] + "..."
        raise RunError(f"the run log {path} names no product a data root can hold "
                       f"(product id {shown})") from None


def _is_sample(value: dict[str, Any]) -> bool:
    return all(number(value.get(key)) is not None or _nan(value.get(key))
               for key in ("t", "rss_mb", "throughput"))


def _nan(value: Any) -> bool:
    return isinstance(value, float) and math.isnan(value)


def read_run_log(path: Path) -> RecordedRun:
    """The run the run log at ``path`` holds; :class:`RunError` when it is none."""
    try:
        with open_regular(path) as stream:
            return read_lines(stream, path)
    except FileNotFoundError:
        raise RunError(f"no such run log: {path}") from None
    except OSError as exc:
        raise RunError(f"cannot read the run log {path}: {exc.strerror or exc}") from None


def as_run(recorded: RecordedRun) -> Run:
    """A recorded run as a report would hold it, before it is judged.

    The harness's own figures (growth, throughput drop, totals) are those of
    the samples recorded, computed by the harness itself.
    """
    from tovira import soak as harness

    report = harness_report(recorded.product or "?", recorded.seconds, recorded.samples,
                            recorded.stopped_early)
    settings = dict(recorded.settings)
    settings["exit_code"] = recorded.exit_code
    resets = (recorded.end or {}).get("counter_resets")
    if isinstance(resets, list) and resets:
        settings["counter_resets"] = resets
    readings = logged_resources(recorded.samples)
    if readings:
        settings["resources"] = resource_figures(readings, recorded.seconds)
    return Run({**report.as_dict(), "run": settings}, data_root=recorded.data_root,
               logged=True, soaking=recorded.pid if recorded.soaking else None)


def harness_report(product: str, seconds: float, samples: Sequence[Any],
                   stopped_early: str | None) -> Any:
    """The harness's report of ``samples`` (as a report holds them): a ``SoakReport`` of
    those the harness can take, or for samples held as columns a report that the
    harness's ``judge`` and ``explain`` read the same way."""
    from tovira import soak as harness

    if isinstance(samples, SampleTable):
        return TableReport(product, seconds, samples, stopped_early)
    return harness.SoakReport(product, seconds, harness_samples(samples), stopped_early)


def logged_resources(samples: Sequence[Any]) -> Sequence[dict[str, Any]]:
    """The resource readings of a run log's samples, each with its sample's time; a log
    written before they were read has none."""
    if isinstance(samples, SampleTable):
        return samples.readings()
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
