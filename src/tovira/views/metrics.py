"""A running soak as Prometheus metrics, for a monitoring system that watches many stations.

Every metric is named ``tovira_soak_...`` with its unit in the name and is
labelled by ``product``, ``run`` (the run's start time) and ``engine`` (its
kind), so one Prometheus can tell the stations and their runs apart. The last
sample's figures are read as they are; the verdict so far (every check the
report at the end would hold, from the samples so far and the run's journal)
is judged at most as often as its cost allows.

Needs ``prometheus_client`` (the ``cli`` extra); nothing else in the package
imports this module.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Iterator, Literal, Mapping

from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, Metric
from prometheus_client.registry import Collector

from tovira.runs.judging import Judged
from tovira.runs.numbers import real
from tovira.runs.report import number, utc_time
from tovira.runs.sofar import RunSoFar, Throttle

PREFIX = "tovira_soak_"
LABELS = ("product", "run", "engine")
MIB = float(1 << 20)   # the samples' memory is in MiB
# The verdict so far is judged at most once a second, and with at most a tenth of the time.
JUDGE_AT_LEAST_S = 1.0
JUDGE_SHARE = 0.1


@dataclass(frozen=True)
class Figure:
    """One metric of the run: its name without the prefix, what it is, its value."""

    name: str
    help: str
    value: Any
    """A finite number; a figure whose value is anything else is not shown."""
    kind: Literal["gauge", "counter"] = "gauge"
    labels: Mapping[str, str] = field(default_factory=dict)
    """Labels of its own, beside the run's."""


def sample_figures(sample: Mapping[str, Any]) -> list[Figure]:
    """The figures one sample (as a report holds it) carries, as metrics.

    A figure the sample lacks, or holds as no finite number, is left out.
    """
    def count(key: str) -> Any:
        return sample.get(key)

    figures = [
        Figure("memory_bytes", "memory held by the engine (resident set), in bytes",
               _times(sample.get("rss_mb"), MIB)),
        Figure("inspected", "parts inspected", count("total"), "counter"),
        Figure("ok", "parts judged OK", count("ok"), "counter"),
        Figure("ng", "parts judged NG", count("ng"), "counter"),
        Figure("error", "parts that ended as ERROR", count("error"), "counter"),
        Figure("dropped_frames", "camera frames dropped", count("dropped"), "counter"),
        Figure("throughput_per_minute", "inspections per minute, as the engine reports it",
               sample.get("throughput")),
        Figure("elapsed_seconds", "seconds since the run started, at the last sample",
               sample.get("t")),
    ]
    resources = sample.get("resources")
    if isinstance(resources, Mapping):
        figures += resource_figures(resources)
    state = sample.get("state")
    if isinstance(state, str):
        figures.append(Figure("engine_state", "the engine's state at the last sample (1)", 1.0,
                              labels={"state": state}))
    return [f for f in figures if real(f.value)]


def resource_figures(reading: Mapping[str, Any]) -> list[Figure]:
    """What the station could run out of at the last sample."""
    return [
        Figure("open_descriptors", "open file descriptors of the engine's processes",
               reading.get("fds")),
        Figure("threads", "threads of the engine's processes", reading.get("threads")),
        Figure("cpu_percent", "CPU time of the engine's processes over the last sample "
               "period, in percent of one core", reading.get("cpu_percent")),
        Figure("written_bytes", "bytes this run added under the product's logs folder",
               _times(reading.get("written_mb"), MIB)),
        Figure("free_disk_bytes", "free space on the data root's file system, in bytes",
               _times(reading.get("free_disk_mb"), MIB)),
        Figure("load1", "the machine's load average over one minute", reading.get("load_1m")),
        Figure("available_memory_bytes", "memory the machine has available, in bytes",
               _times(reading.get("available_mb"), MIB)),
        Figure("descriptor_limit", "the engine's limit of open file descriptors",
               reading.get("nofile")),
        Figure("heap_in_use_bytes", "bytes the engine's C allocator has handed out and not "
               "had back, in bytes", _times(reading.get("heap_mb"), MIB)),
        Figure("held_bytes", "memory the engine holds: its resident set less the free "
               "memory its allocator keeps, in bytes", _times(reading.get("held_mb"), MIB)),
    ]


def run_figures(so_far: RunSoFar) -> list[Figure]:
    """The run's own figures: its plan and how far it has got."""
    settings = so_far.settings
    figures = [
        Figure("samples", "samples taken", float(len(so_far)), "counter"),
        Figure("planned_seconds", "the run's planned length", settings.get("planned_seconds")),
        Figure("sample_period_seconds", "seconds between samples", settings.get("every")),
    ]
    started = utc_time(settings.get("started_at"))
    if started is not None:
        figures.append(Figure("start_time_seconds", "when the run started, in Unix seconds",
                              started))
    last, planned = so_far.last, number(settings.get("planned_seconds"))
    elapsed = number(last.get("t")) if last is not None else None
    if elapsed is not None and planned:
        figures.append(Figure("progress_ratio", "share of the planned length done, 0 to 1",
                              min(1.0, elapsed / planned)))
    figures += outstanding_figures(so_far.outstanding)
    return [f for f in figures if real(f.value)]


def outstanding_figures(outstanding: tuple[str, float] | None,
                        now: float | None = None) -> list[Figure]:
    """The engine call that has not returned yet: how long it has been running (0 while
    none is), and which call it is; an alert can fire on it before the stall limit ends
    the run."""
    import time

    seconds = 0.0
    figures = []
    if outstanding is not None:
        call, since = outstanding
        seconds = max(0.0, (time.time() if now is None else now) - since)
        figures.append(Figure("engine_call_outstanding", "1 for the engine call that has "
                              "not returned yet", 1.0, labels={"call": call}))
    return [Figure("engine_call_outstanding_seconds", "how long the engine call that has "
                   "not returned yet has been running, in seconds (0 while none is)",
                   seconds), *figures]


def verdict_figures(judged: Judged) -> list[Figure]:
    """The verdict so far: failing or not, each check, and the figures it is judged on.

    A check that cannot decide yet (neither passed nor failed) is left out.
    """
    memory = judged.member.get("memory") or {}
    stall = judged.member.get("stall") or {}
    figures = [
        Figure("check_failing", "1 when this check fails on the samples so far, 0 when it "
               "passes", float(check.failed), labels={"check": check.name})
        for check in judged.checks if check.passed is not None]
    verdict = judged.verdict
    figures += [
        Figure("failing", "1 when the run fails on its samples so far, else 0",
               float(verdict.failed)),
        Figure("failures", "reasons the run fails on its samples so far",
               float(len(verdict.failures))),
        Figure("memory_growth_bytes", "memory growth from the second sample to the last",
               _times(judged.report.memory_growth_mb, MIB)),
        Figure("memory_peak_bytes", "the largest memory sampled", _times(memory.get("peak_mb"),
                                                                          MIB)),
        Figure("memory_trend_bytes_per_hour",
               "how fast memory rises after the first quarter of the run (median slope)",
               _times(memory.get("leak_mb_per_hour"), MIB)),
        Figure("throughput_drop_ratio", "drop of throughput from the first to the last "
               "quarter, 0 to 1", judged.report.throughput_drop),
        Figure("longest_stall_seconds", "longest time the engine reported running while its "
               "count did not grow", stall.get("longest_s")),
    ]
    figures += latency_figures(judged.member.get("latency"))
    return [f for f in figures if real(f.value)]


def latency_figures(latency: Any) -> list[Figure]:
    """The inspection times of the run's early and late quarter, from its journal, and the
    late p95's rise over the early one."""
    if not isinstance(latency, Mapping):
        return []
    figures = []
    for quarter in ("early", "late"):
        figures_of = latency.get(quarter)
        if not isinstance(figures_of, Mapping):
            continue
        for key, what in (("p50", "median"), ("p95", "95th percentile"), ("max", "longest")):
            figures.append(Figure(f"latency_{key}_milliseconds",
                                  f"the {what} inspection time of the run's early or late "
                                  f"quarter, from its journal, in ms", figures_of.get(key),
                                  labels={"quarter": quarter}))
    rise = latency.get("p95_rise")
    if isinstance(rise, Mapping):
        figures.append(Figure("latency_p95_rise_ratio", "the late quarter's p95 inspection "
                              "time over the early one's, less 1", rise.get("value")))
    return figures


class RunCollector(Collector):
    """Collects the metrics of a soak run: nothing until :meth:`watch` gives it the run."""

    def __init__(self) -> None:
        self._so_far: RunSoFar | None = None
        self._labels: dict[str, str] = {}
        self._judged: Throttle[Judged] | None = None

    def watch(self, so_far: RunSoFar, *, run: str, engine: str) -> None:
        """Serve ``so_far``, labelled by its product, ``run`` and ``engine``."""
        self._labels = {"product": so_far.product, "run": run, "engine": engine}
        self._judged = Throttle(lambda: so_far.judged(journal=True), at_least=JUDGE_AT_LEAST_S,
                                share=JUDGE_SHARE)
        self._so_far = so_far

    def collect(self) -> Iterator[Metric]:
        so_far, judged = self._so_far, self._judged
        if so_far is None or judged is None:
            return
        figures = run_figures(so_far)
        last = so_far.last
        if last is not None:
            figures += sample_figures(last)
            figures += verdict_figures(judged())
        yield from self._families(figures)

    def _families(self, figures: list[Figure]) -> Iterator[Metric]:
        families: dict[str, GaugeMetricFamily | CounterMetricFamily] = {}
        for figure in figures:
            family = families.get(figure.name)
            if family is None:
                kind = CounterMetricFamily if figure.kind == "counter" else GaugeMetricFamily
                family = kind(PREFIX + figure.name, figure.help, labels=[*LABELS, *figure.labels])
                families[figure.name] = family
            labels = {**self._labels, **figure.labels}
            family.add_metric([labels[name] for name in (*LABELS, *figure.labels)],
                              float(figure.value))
        yield from families.values()


def _times(value: Any, factor: float) -> float | None:
    return value * factor if real(value) else None


