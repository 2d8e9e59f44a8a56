"""What a station can run out of, rendered: the HTML summary's rows and the charts of
descriptors, threads, CPU, disk and the machine's load over time.

A run recorded before these figures were read has none: no rows, no charts.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable

import numpy as np

from tovira.runs import Run
from tovira.runs.columns import ROWS
from tovira.runs.report import member, number
from tovira.runs.resources import EXHAUSTED, disk_warning, exhaustion, within
from tovira.views.charts import legend_outside, reading_figure, thinned

LIMIT_STYLE = {"color": "tab:red", "linestyle": "--", "linewidth": 1.2}


@dataclass
class ResourceRow:
    label: str
    value: str
    limit: str = ""
    state: str = ""


def readings(run: Run) -> list[dict[str, Any]]:
    """The run's resource readings, each a mapping with "t"."""
    found = member(run.settings, "resources", "samples")
    return [r for r in found if isinstance(r, dict)] if isinstance(found, ROWS) else []


def resource_rows(run: Run) -> list[ResourceRow]:
    """The summary rows: descriptors, threads, CPU, disk, the machine's load and the time to
    exhaustion, each against its limit."""
    if not isinstance(run.settings.get("resources"), dict):
        return []
    limits = run.limits
    rows = [_growth_row(run, "fds", "file descriptors", limits.get("max-fd-growth")),
            _growth_row(run, "threads", "threads", limits.get("max-thread-growth"))]
    cpu = number(member(run.settings, "resources", "cpu_percent", "late_mean"))
    cpu_limit = limits.get("max-cpu-percent")
    rows.append(ResourceRow("CPU, late quarter", "-" if cpu is None else f"{cpu:.0f}% of one core",
                            "" if cpu_limit is None else f"{cpu_limit:g}%",
                            _state(cpu, cpu_limit, cpu is not None and cpu > (cpu_limit or 0))))
    disk = _mapping(member(run.settings, "resources", "disk"))
    written, rate = number(disk.get("written_mb")), number(disk.get("write_mb_per_hour"))
    rows.append(ResourceRow("written under the logs folder",
                            "-" if written is None else f"{written:,.1f} MB"
                            + ("" if rate is None else f" ({rate:,.1f} MB/h)")))
    lowest = number(disk.get("min_free_mb"))
    disk_limit = limits.get("min-free-disk-mb")
    rows.append(ResourceRow("lowest free disk space", "-" if lowest is None else f"{lowest:,.0f} MB",
                            "" if disk_limit is None else f"at least {disk_limit:,.0f} MB",
                            _state(lowest, disk_limit,
                                   lowest is not None and lowest < (disk_limit or 0))))
    warning = disk_warning(run.settings)
    if warning is not None:
        rows.append(ResourceRow("disk space warning", warning, state="bad"))
    load = _mapping(member(run.settings, "resources", "load_1m"))
    rows.append(ResourceRow("machine load (1 min)",
                            f"{_fixed(load.get('early'))} first quarter / "
                            f"{_fixed(load.get('late'))} last quarter / "
                            f"{_fixed(load.get('max'))} highest"))
    rows.extend(exhaustion_rows(run))
    return rows


def exhaustion_rows(run: Run) -> list[ResourceRow]:
    """The time to exhaustion of memory, descriptors and disk space at the measured trend."""
    times = exhaustion(run.settings)
    return [ResourceRow(f"{what} {'run' if what.endswith('s') else 'runs'} out in",
                        until(times[key])) for key, what in EXHAUSTED]


def until(hours: float | None) -> str:
    """A time to exhaustion as a cell: "9.4 days", "not within a year", or why there is none."""
    return "not surely rising, or too short a run" if hours is None else within(hours)


def _growth_row(run: Run, key: str, what: str, limit: float | None) -> ResourceRow:
    figures = _mapping(member(run.settings, "resources", key))
    first, last, rise = (number(figures.get(k)) for k in ("first", "last", "growth"))
    slope = number(figures.get("per_hour"))
    if rise is None or first is None or last is None:
        value = "-"
    else:
        value = f"{first:.0f} -> {last:.0f} ({rise:+.0f}" + (
            "" if slope is None else f", {slope:+,.0f}/h") + ")"
    return ResourceRow(f"{what}, after the warm-up", value,
                       "" if limit is None else f"+{limit:g}",
                       _state(rise, limit, rise is not None and rise > (limit or 0)))


def _mapping(value: Any) -> dict[str, Any]:
    return value if isinstance(value, dict) else {}


def _state(value: float | None, limit: float | None, bad: bool) -> str:
    if value is None or limit is None:
        return ""
    return "bad" if bad else "ok"


def _fixed(value: Any) -> str:
    figure = number(value)
    return "-" if figure is None else f"{figure:.2f}"


def _figures(run: Run, scale: float, *keys: str) -> tuple[np.ndarray, list[np.ndarray]]:
    """The readings' times on the axis's scale and each of ``keys`` (NaN where missing),
    from the columns where the readings are held as columns."""
    found = member(run.settings, "resources", "samples")
    times, values = np.empty(0), []
    for key in keys:
        times, figure = reading_figure(found, key)
        values.append(figure)
    return times / scale, values


def _none_read(*figures: np.ndarray) -> bool:
    return all(np.isnan(figure).all() for figure in figures)


def draw_counts(ax: Any, run: Run, scale: float, limits: dict[str, float]) -> bool:
    """Open descriptors and threads over time, with their growth limits over the first
    reading after the warm-up. False when the run has no such readings."""
    times, (fds, threads) = _figures(run, scale, "fds", "threads")
    if _none_read(fds, threads):
        return False
    ax.plot(*thinned(times, fds), color="tab:brown", label="open file descriptors")
    ax.plot(*thinned(times, threads), color="tab:cyan", label="threads")
    for key, option, color, what in (
            ("fds", "max-fd-growth", "tab:brown", "descriptors"),
            ("threads", "max-thread-growth", "tab:cyan", "threads")):
        first = number(member(run.settings, "resources", key, "first"))
        limit = limits.get(option)
        if first is not None and limit is not None:
            ax.axhline(first + limit, label=f"limit: +{limit:g} {what}",
                       **{**LIMIT_STYLE, "color": color})
    ax.set_ylim(bottom=0)
    ax.set_ylabel("count")
    legend_outside(ax)
    ax.grid(alpha=0.3)
    return True


def draw_cpu_and_load(ax: Any, run: Run, scale: float, limits: dict[str, float]) -> bool:
    """The station's CPU use (percent of one core) and the machine's 1-minute load average
    on a second axis, so a latency rise that followed the machine shows."""
    times, (cpu, load) = _figures(run, scale, "cpu_percent", "load_1m")
    if _none_read(cpu, load):
        return False
    ax.plot(*thinned(times, cpu), color="tab:red", label="station CPU (% of one core)")
    limit = limits.get("max-cpu-percent")
    if limit is not None:
        ax.axhline(limit, label=f"limit: {limit:g}%", **LIMIT_STYLE)
    ax.set_ylim(bottom=0)
    ax.set_ylabel("CPU (%)")
    ax.grid(alpha=0.3)
    legend_outside(ax, draw_load(ax, run, scale, legend=False))
    return True


def draw_load(ax: Any, run: Run, scale: float, *, legend: bool = True) -> Any:
    """The machine's 1-minute load average on a second axis of ``ax``; that axis, or None
    when the run has no load readings."""
    times, (load,) = _figures(run, scale, "load_1m")
    if _none_read(load):
        return None
    twin = ax.twinx()
    twin.plot(*thinned(times, load), color="grey", linewidth=1, alpha=0.8,
              label="machine load (1 min)")
    # Headroom, so that a steady load is not drawn along the frame's edge.
    twin.set_ylim(0, float(np.nanmax(load)) * 1.3 or 1.0)
    twin.set_ylabel("load average")
    if legend:
        legend_outside(ax, twin)
    return twin


def draw_disk(ax: Any, run: Run, scale: float, limits: dict[str, float]) -> bool:
    """Free space on the data root's disk and what the run wrote under the logs folder."""
    times, (free, written) = _figures(run, scale, "free_disk_mb", "written_mb")
    if _none_read(free, written):
        return False
    ax.plot(*thinned(times, written), color="tab:purple", label="written by the run (MB)")
    ax.set_ylabel("written (MB)")
    ax.set_ylim(bottom=0)
    ax.grid(alpha=0.3)
    twin = ax.twinx()
    twin.plot(*thinned(times, free), color="tab:green", label="free disk space (MB)")
    limit = limits.get("min-free-disk-mb")
    if limit is not None:
        twin.axhline(limit, label=f"limit: {limit:,.0f} MB free", **LIMIT_STYLE)
    twin.set_ylabel("free (MB)")
    for axes in (ax, twin):
        # Free space in the tens of thousands of MB would be shown as an offset and steps.
        axes.ticklabel_format(axis="y", style="plain", useOffset=False)
    legend_outside(ax, twin)
    return True


PANELS: list[tuple[str, Callable[[Any, Run, float, dict[str, float]], bool]]] = [
    ("Descriptors and threads", draw_counts),
    ("CPU and machine load", draw_cpu_and_load),
    ("Disk", draw_disk),
]
"""The resource charts of the HTML report, by title."""
