"""Judging a run that was recorded: a JSON report, or the run log of a run that died.

The harness judges the samples again (growth, throughput, stopped early,
drops, errors) and the figures beyond it are taken afresh from the samples
(the memory trend, what the station could run out of) or from the journal (latency, when a data root is given),
so a verdict can be given, or given again with other limits, after the run.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Any, Mapping, Sequence

from tovira.runs.check import Check
from tovira.runs.checks import figure_checks, harness_checks, said_once
from tovira.runs.latency import FollowedLatency
from tovira.runs.member import journal_latency
from tovira.runs.resources import exhaustion, resource_figures
from tovira.runs.report import Run, RunError, number, open_regular, read_report
from tovira.runs.columns import ROWS
from tovira.runs.runlog import as_run, harness_report, is_run_log, read_lines, soaking
from tovira.runs.stall import longest_stall
from tovira.runs.trend import memory_trend
from tovira.runs.verdict import Verdict

STOPPED_BY_OPERATOR = "stopped by the operator"
NEEDED = ("max-growth-mb", "max-slowdown")


@dataclass
class Judged:
    """A recorded run judged: the harness's report of it, the failures and the "run" member."""

    report: Any
    """The harness's ``SoakReport`` rebuilt from the samples."""
    checks: list[Check]
    """Every limit judged, the harness's first; the failures follow from them."""
    member: dict[str, Any]
    latency_note: str | None
    interrupted: bool
    """The operator stopped the run: judged on what it recorded until then."""

    @property
    def verdict(self) -> Verdict:
        """What the checks come to. A run the operator stopped is judged on what it
        recorded, so its verdict is not an interrupted one."""
        return Verdict.of(self.checks)

    @property
    def failures(self) -> list[str]:
        return self.verdict.failures

    @property
    def passed(self) -> bool:
        return not self.verdict.failed

    @property
    def inconclusive(self) -> bool:
        """No check failed, and some could not decide."""
        return self.verdict.outcome == "INCONCLUSIVE"

    @property
    def run(self) -> Run:
        """The judged run as a report holds it."""
        return Run({**self.report.as_dict(), "failures": self.failures,
                    "passed": self.passed, "run": self.member})


def read_recorded(path: Path) -> Run:
    """The run of a JSON report or of a run log, told apart by their first line.

    A run log's run is given as a report would hold it, not yet judged; one whose
    soak still runs has that soak's process id in ``soaking``.
    Raises :class:`RunError` for a file that is neither, as :func:`read_report` words it.
    """
    try:
        stream = open_regular(path)
    except OSError:
        return read_report(path)  # the report reader words every reason a file cannot be read
    with stream:
        try:
            first = stream.readline()
        except OSError:
            first = b""
        if not is_run_log(first):
            return read_report(path)
        stream.seek(0)
        recorded = read_lines(stream, path)
    recorded.soaking = soaking(recorded)
    return as_run(recorded)


def member_readings(settings: Mapping[str, Any]) -> Sequence[Any] | None:
    """The resource readings a run member holds; None for a run recorded without them."""
    resources = settings.get("resources")
    readings = resources.get("samples") if isinstance(resources, Mapping) else None
    return readings if isinstance(readings, ROWS) else None


def judge_run(run: Run, limits: Mapping[str, float] | None = None, *,
              root: Path | None = None, warmup: float | None = None,
              followed: FollowedLatency | None = None) -> Judged:
    """Judge a recorded ``run`` with ``limits`` (by option name; default: the run's own).

    ``root``, the data root of the run's journal, gives the latency afresh;
    without it the run's recorded latency stands. ``warmup`` (seconds) replaces
    the run's own warm-up setting; ``followed``, the journal followed while the
    run goes on, gives the latency of a run so far from its sketches in place of
    ``root``'s records. A run the operator stopped
    is judged on what it recorded; one that stopped for any other reason
    (a station that died, a soak that was killed) fails for it. Raises
    :class:`RunError` when the growth or throughput-drop limit is neither
    given nor in the run.
    """
    from tovira import soak as harness

    chosen = {**run.limits, **(limits or {})}
    missing = [name for name in NEEDED if name not in chosen]
    if missing:
        raise RunError("no " + " and no ".join(f"--{name}" for name in missing)
                       + " given, and the run holds none")
    stopped = run.stopped_early
    interrupted = stopped == STOPPED_BY_OPERATOR or run.settings.get("exit_code") == 130
    report = harness_report(run.product or "?", run.seconds or 0.0, run.samples,
                            None if interrupted else stopped)
    growth, slowdown = chosen["max-growth-mb"], chosen["max-slowdown"]
    checks = harness_checks(report, growth, slowdown)
    written = report.as_dict()["samples"]
    member = {**run.settings, "limits": chosen}
    if warmup is None:
        warmup = number(run.settings.get("warmup"))
    member["warmup"] = warmup
    readings = member_readings(run.settings)
    member["memory"] = memory_trend(written, report.seconds, warmup, readings)
    member["stall"] = longest_stall(written)
    if readings is not None:
        member["resources"] = resource_figures(readings, report.seconds,
                                               member["memory"].get("warmup_s"))
        member["exhaustion"] = exhaustion(member)
    note = unusable = None
    started = run.started_at
    if (root is not None or followed is not None) and started is not None \
            and run.product is not None:
        # The latency alone: the memory trend is the one taken above.
        member["latency"], note, unusable = journal_latency(
            written, root=root, product=run.product, started_at=started, readings=readings,
            followed=followed)
    elif "latency" not in member:
        member["latency"], note = None, "not recorded; give --data ROOT to read the journal"
    checks += figure_checks(member, latency_failure=unusable)
    checks = said_once(checks, member["stall"], written)
    member.pop("exit_code", None)  # last, where the command that judged sets it
    member["checks"] = [check.as_dict() for check in checks]
    return Judged(report, checks, member, note, interrupted)
