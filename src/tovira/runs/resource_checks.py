"""The limits on what a station can run out of, as checks.

Each function takes the report's "run" member and the limits by option name
and gives its check, or none when its limit was not given. A limit given on a
figure that could not be read fails, as every limit that was asked for and
could not be checked does.
"""

from __future__ import annotations

from typing import Any, Mapping

from tovira.runs.check import Check, bounded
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
    first, last = number(figures.get("first")), number(figures.get("last"))
    span = "" if first is None or last is None else f", from {first:.0f} to {last:.0f}"
    why_unjudged = ("the system gave no reading of them (another user's process, or a "
                    "platform that does not count them)" if _never_read(run, key)
                    else "fewer than 2 readings of them after the warm-up")
    return bounded(option, number(figures.get("growth")), limit, unit,
                   unjudged=f"{what} could not be judged: {why_unjudged}",
                   beyond=lambda rise: f"{what} grew by {rise:.0f} after the warm-up"
                                       f"{span} (limit {limit:g} {unit}) - {why}")


def _never_read(run: Mapping[str, Any], key: str) -> bool:
    """Whether the run took readings and not one of them holds the figure ``key``."""
    samples = member(run, "resources", "samples")
    taken = [s for s in samples if isinstance(s, Mapping)] if isinstance(samples, list) else []
    return bool(taken) and all(number(s.get(key)) is None for s in taken)


def cpu_checks(run: Mapping[str, Any], limits: Mapping[str, Any]) -> list[Check]:
    limit = _limit(limits, CPU_OPTION)
    if limit is None:
        return []
    return bounded(CPU_OPTION, number(member(run, "resources", "cpu_percent", "late_mean")),
                   limit, "%",
                   unjudged="CPU use could not be judged: no reading of it in the last "
                            "quarter of the run",
                   beyond=lambda mean: f"CPU use averaged {mean:.0f}% of one core in the "
                                       f"last quarter of the run (limit {limit:g}%) - the "
                                       "station is short of processor time")


def disk_checks(run: Mapping[str, Any], limits: Mapping[str, Any]) -> list[Check]:
    limit = _limit(limits, DISK_OPTION)
    if limit is None:
        return []
    return bounded(DISK_OPTION, number(member(run, "resources", "disk", "min_free_mb")),
                   limit, "MB", floor=True,
                   unjudged="free disk space could not be judged: the data root's file "
                            "system could not be read",
                   beyond=lambda lowest: f"free disk space fell to {lowest:,.0f} MB (limit "
                                         f"{limit:,.0f} MB) - the disk of the data root is "
                                         "filling up")


RESOURCE_CHECKS = [fd_checks, thread_checks, cpu_checks, disk_checks]


def resource_checks(run: Mapping[str, Any], limits: Mapping[str, Any]) -> list[Check]:
    """Every limit on what a station can run out of, judged."""
    return [check for judge in RESOURCE_CHECKS for check in judge(run, limits)]
