"""A soak run as data: record it, read it, measure it, judge it against limits, compare two.

Plain functions and data classes; nothing here prints or exits. The
``tovira`` command line, the HTML report and the plots are built on it, and
so can a CI script be::

    from pathlib import Path
    from tovira import runs

    run = runs.read_report(Path("soak.json"))
    print(run.verdict, run.leak_mb_per_hour, run.latency("late", "p95"))
    for check in runs.figure_checks(run.settings, {"max-leak-mb-per-hour": 5.0}):
        print(check.name, check.value, check.limit, check.unit, check.passed, check.sentence)

Whether a run passed, failed, could not be decided or was interrupted, and
the exit code that says so, is its :class:`Verdict` (``Verdict.of_run(run)``
for a report read back).

A report that cannot be read raises :class:`RunError`, whose text is one
sentence for people. :func:`soak_lock` keeps a second soak of a product off
a data root while one runs (:class:`RunLocked`).
"""

from tovira.runs.check import Check, failed_check, failures, inconclusive
from tovira.runs.checks import (FIGURE_CHECKS, Limits, default_max_stall, figure_checks,
                                figure_failures, harness_checks, option_name)
from tovira.runs.compare import Comparison, RegressionCheck, compare, regression_checks
from tovira.runs.journal import LatencySeries, read_image, read_run, reading_journal, run_pages
from tovira.runs.judging import Judged, judge_run, read_recorded
from tovira.runs.latency import (LatencyFigures, RunLatency, latency_figures, quarter_windows,
                                 run_latency)
from tovira.runs.leak import LeakVerdict, judge_leak
from tovira.runs.lock import RunLocked, soak_lock
from tovira.runs.member import Figures, ReportWithRun, measure, run_member
from tovira.runs.report import LIMIT_NAMES, Run, RunError, Window, load, read_report
from tovira.runs.resources import exhaustion, resource_figures
from tovira.runs.runlog import RecordedRun, RunLog, read_run_log
from tovira.runs.stall import Stall, longest_stall
from tovira.runs.trend import MIN_TREND_SAMPLES, MemoryFigures, memory_trend
from tovira.runs.verdict import Verdict

__all__ = [
    "FIGURE_CHECKS", "LIMIT_NAMES", "MIN_TREND_SAMPLES", "Check", "Comparison", "Figures", "Judged",
    "LatencyFigures", "LatencySeries", "LeakVerdict", "Limits", "MemoryFigures", "RecordedRun", "RegressionCheck",
    "ReportWithRun", "Run", "RunError", "RunLatency", "RunLocked", "RunLog", "Stall", "Verdict", "Window", "compare",
    "default_max_stall", "exhaustion", "failed_check", "failures", "figure_checks", "figure_failures",
    "harness_checks", "inconclusive", "judge_leak", "judge_run", "latency_figures", "load",
    "longest_stall", "measure", "memory_trend", "option_name", "quarter_windows", "read_image",
    "read_recorded", "read_report", "read_run", "read_run_log", "reading_journal",
    "regression_checks",
    "resource_figures", "run_latency", "run_member", "run_pages", "soak_lock",
]
