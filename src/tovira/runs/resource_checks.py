"""The limits on what a station can run out of, as checks.

Each function takes the report's "run" member and the limits by option name
and gives its check, or none when its limit was not given. A limit given on a
figure that could not be read fails, as every limit that was asked for and
could not be checked does.
"""

from __future__ import annotations

from typing import Any, Mapping

from tovira.runs.checks import Check
from tovira.runs.report import member, number
from tovira.runs.resources import DISK_OPTION

FD_OPTION = "max-fd-growth"
THREAD_OPTION = "max-thread-growth"
CPU_OPTION = "max-cpu-percent"


def _limit(limits: Mapping[str, Any], option: str) -> float | None:
    return number(limits.get(option))


def fd_checks(run: Mapping[str, Any], limits: Mapping[str, Any]) -> list[Check]:
    return _growth_check(run, limits, FD_OPTION, "fds", "open file descriptors",
                         "descriptors", "descriptors are opened and never closed")


def thread_checks(run: Mapping[str, Any], limits: Mapping[str, Any]) -> list[Check]:
    return _growth_check(run, limits, THREAD_OPTION, "threads", "threads", "threads",
                         "threads are started and never end")


def _growth_check(run: Mapping[str, Any], limits: Mapping[str, Any], option: str, key: str,
                  what: str, unit: str, why: str) -> list[Check]:
    limit = _limit(limits, option)
    if limit is None:
        return []
    figures = member(run, "resources", key)
    if not isinstance(figures, Mapping):
        return [Check(option, None, limit, unit, False,
                      f"{what} could not be judged: this run did not record them")]
    rise = number(figures.get("growth"))
    if rise is None:
        return [Check(option, None, limit, unit, False,
                      f"{what} could not be judged: fewer than 2 readings of them after the "
                      "first quarter of the run")]
    if rise <= limit:
        return [Check(option, rise, limit, unit, True, None)]
    first, last = number(figures.get("first")), number(figures.get("last"))
    return [Check(option, rise, limit, unit, False,
                  f"{what} grew by {rise:.0f} after the first quarter of the run, from "
                  f"{first:.0f} to {last:.0f} (limit {limit:g} {unit}) - {why}")]


def cpu_checks(run: Mapping[str, Any], limits: Mapping[str, Any]) -> list[Check]:
    limit = _limit(limits, CPU_OPTION)
    if limit is None:
        return []
    mean = number(member(run, "resources", "cpu_percent", "late_mean"))
    if mean is None:
        return [Check(CPU_OPTION, None, limit, "%", False,
                      "CPU use could not be judged: no reading of it in the last quarter of "
                      "the run")]
    if mean <= limit:
        return [Check(CPU_OPTION, mean, limit, "%", True, None)]
    return [Check(CPU_OPTION, mean, limit, "%", False,
                  f"CPU use averaged {mean:.0f}% of one core in the last quarter of the run "
                  f"(limit {limit:g}%) - the station is short of processor time")]


def disk_checks(run: Mapping[str, Any], limits: Mapping[str, Any]) -> list[Check]:
    limit = _limit(limits, DISK_OPTION)
    if limit is None:
        return []
    lowest = number(member(run, "resources", "disk", "min_free_mb"))
    if lowest is None:
        return [Check(DISK_OPTION, None, limit, "MB", False,
                      "free disk space could not be judged: the data root's file system "
                      "could not be read")]
    if lowest >= limit:
        return [Check(DISK_OPTION, lowest, limit, "MB", True, None)]
    return [Check(DISK_OPTION, lowest, limit, "MB", False,
                  f"free disk space fell to {lowest:,.0f} MB (limit {limit:,.0f} MB) - the "
                  "disk of the data root is filling up")]


RESOURCE_CHECKS = [fd_checks, thread_checks, cpu_checks, disk_checks]


def resource_checks(run: Mapping[str, Any], limits: Mapping[str, Any]) -> list[Check]:
    """Every limit on what a station can run out of, judged."""
    return [check for judge in RESOURCE_CHECKS for check in judge(run, limits)]
