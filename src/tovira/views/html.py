"""The HTML report of a soak run: one self-contained file to pass on.

Styles are inline, charts and thumbnails are data URLs, and the page forbids
itself every other source, so it opens the same from a mail attachment, a
CI artefact or a machine without network, and never calls out.
"""

from __future__ import annotations

import base64
import importlib.util
import io
import json
import math
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path
from typing import Any, Callable

from tovira import paths
from tovira.durations import spoken, time_into_run
from tovira.runs import LatencySeries, Run, Verdict, Window, read_image, read_run
from tovira.runs.allocations import read_allocations
from tovira.runs.leak import with_interval
from tovira.runs.report import number, printable
from tovira.views import charts as _charts
from tovira.files import replace_atomically
from tovira.views.resource_views import PANELS as RESOURCE_PANELS, draw_load, resource_rows
from tovira.views.summary import grown_text, rise_text, shown_text, source_line, steps_text

MAX_THUMBNAILS = 36
THUMB_BOX = (200, 150)   # largest width and height of a thumbnail, in pixels
TEMPLATE = "report.html.j2"
LIVE_REFRESH_S = 30     # a running run's page loads itself again this often
MISSING = "HTML reports need jinja2 and matplotlib: pip install 'tovira[report]'"


def available() -> bool:
    """Whether this installation can write HTML reports (jinja2 and matplotlib)."""
    return all(importlib.util.find_spec(module) is not None
               for module in ("jinja2", "matplotlib"))


@dataclass
class Row:
    """One line of the summary table: the figure, its limit and whether it kept to it."""

    label: str
    value: str
    limit: str = ""
    state: str = ""      # "ok", "bad" or "" when nothing judges it


@dataclass
class Chart:
    title: str
    src: str             # a data URL of the SVG
    note: str = ""


@dataclass
class Thumbnail:
    src: str
    caption: str
    verdict: str


@dataclass
class GrownRow:
    """A source line whose allocations grew, as the page shows it."""

    place: str
    grown: str
    count: str
    engine: bool


@dataclass
class Page:
    """Everything the template shows; every text in it is escaped when rendered."""

    product: str
    verdict: str
    headline: str
    failures: list[str]
    rows: list[Row]
    charts: list[Chart]
    thumbnails: list[Thumbnail] = field(default_factory=list)
    images_note: str = ""
    settings: list[tuple[str, str]] = field(default_factory=list)
    source: str = ""
    undecided: list[str] = field(default_factory=list)
    """Why the checks that could not decide could not."""
    refresh: int = 0
    """Seconds after which the browser loads the page again; 0 never (a finished run)."""
    traced: bool = False
    """Whether the run traced its allocations; ``allocations`` then lists the lines."""
    allocations: list[GrownRow] = field(default_factory=list)
    allocations_note: str = ""
    station_note: str = ""
    station_lines: list[str] = field(default_factory=list)
    """The last lines of a station's output, shown when the run did not pass."""


def write_html(run: Run, out: Path, data_root: Path | None,
               source: str = "") -> None:
    """Write the HTML report of ``run`` to ``out``.

    With ``data_root``, the run's journal under it adds latency over time and
    the run's NG images; without it, or for a report that does not say when
    the run started, the page shows what the report alone holds.
    """
    write_page(out, page_html(run, data_root, source))


def write_live_html(run: Run, out: Path, data_root: Path | None, *,
                    followed: Any = None) -> None:
    """Write the page of a run still running: ``run`` holds its samples so far, judged
    as if it had ended there.

    The banner says RUNNING with how far the run has got, the failures are
    those so far, and the page loads itself again every ``LIVE_REFRESH_S``
    seconds, so a browser left open follows the run. ``followed`` (a
    ``tovira.runs.latency.FollowedLatency``), the journal followed while the run
    goes on, gives the latency over time from its sketches and the images from
    the newest records, in place of reading the run's records.
    """
    write_page(out, page_html(run, data_root, running=True, followed=followed))


def page_html(run: Run, data_root: Path | None, source: str = "", *,
              running: bool = False, followed: Any = None) -> str:
    """The HTML text of the report (see ``write_html``); ``running``: of a run so far
    (see ``write_live_html``)."""
    series: LatencySeries | None = None
    records: list[dict[str, Any]] = []
    images_note = ""
    window = run.window
    if data_root is None:
        images_note = "No journal was given (--data), so no images are shown."
    elif window is None:
        images_note = "The report does not say when the run started, so its images cannot be found."
    elif followed is not None:
        series = followed.series(window.since, _charts.Axis.of(run).seconds)
        records = followed.image_records(window.since, window.until, MAX_THUMBNAILS)
    else:
        series, records, images_note = _read_journal(data_root, window, run)
    page = build_page(run, series, source)
    if running:
        page.verdict, page.headline = "RUNNING", _running_headline(run)
        waiting = outstanding_sentence(run.settings.get("outstanding_call"))
        if waiting is not None:
            page.headline += f"; {waiting}"
        page.refresh = LIVE_REFRESH_S
    page.thumbnails = thumbnails(data_root, window, records) if records else []
    page.images_note = images_note or _images_note(run, page.thumbnails)
    return render(page)


def _read_journal(root: Path, window: Window, run: Run
                  ) -> tuple[LatencySeries | None, list[dict[str, Any]], str]:
    from tovira.runs.journal import reading_journal

    try:
        logs = paths.product_logs_dir(window.product, root)
    except ValueError:
        return None, [], "The report's product cannot have a journal, so no images are shown."
    if not (logs / "results.jsonl").is_file():
        return None, [], f"No history of this product under the data root {root}."
    journal = reading_journal(root)
    axis = _charts.Axis.of(run)
    series, records = read_run(journal, window, axis.seconds, MAX_THUMBNAILS)
    return series, records, ""


def build_page(run: Run, series: LatencySeries | None = None,
               source: str = "") -> Page:
    """The page's content from a report (and the latency series read from its journal)."""
    product = run.document.get("product_id")
    product = product if isinstance(product, str) else str(product)
    verdict = Verdict.of_run(run).outcome
    page = Page(product=product, verdict=verdict, headline=_headline(run),
                failures=run.failures, rows=summary_rows(run),
                charts=charts(run, series), settings=settings(run), source=source,
                undecided=undecided(run))
    _add_allocations(page, run)
    _add_station_output(page, run)
    return page


def _add_allocations(page: Page, run: Run) -> None:
    traced = read_allocations(run.settings)
    if traced is None:
        return
    page.traced = True
    if traced.lines is None:
        page.allocations_note = "Not compared: the run ended before its warm-up did."
        return
    page.allocations = [GrownRow(source_line(line), grown_text(line.mb_grown),
                                 f"{line.count:,}", line.engine) for line in traced.lines]
    span = (f" from {traced.since_s:g} s to {traced.until_s:g} s into the run"
            if traced.since_s is not None and traced.until_s is not None else "")
    held = (f" The tracing itself held {traced.tracing_mb:g} MB of the memory."
            if traced.tracing_mb is not None else "")
    page.allocations_note = (
        f"The source lines whose Python allocations grew most{span}, the engine's own "
        f"first.{held}" if page.allocations else
        f"No source line held more memory at the end than after the warm-up.{held}")


def _add_station_output(page: Page, run: Run) -> None:
    """The station's last lines, when it died or the run failed: where a person looks first."""
    log = run.settings.get("station_log")
    if not isinstance(log, dict) or (run.verdict == "PASSED" and not run.stopped_early):
        return
    lines = log.get("last_lines")
    if isinstance(lines, list):
        page.station_lines = [shown_text(line) for line in lines if isinstance(line, str)]
    where = f" of the station log {shown_text(log['path'])}" if isinstance(
        log.get("path"), str) else ""
    page.station_note = (f"The last {len(page.station_lines)} lines{where}."
                         if page.station_lines else f"The station wrote nothing{where}.")


def _headline(run: Run) -> str:
    parts = []
    seconds = run.seconds
    if seconds is not None:
        parts.append(f"ran {spoken(seconds)}")
    planned = number(run.settings.get("planned_seconds"))
    if planned is not None:
        parts.append(f"of {spoken(planned)} planned")
    started = run.settings.get("started_at")
    if isinstance(started, str):
        parts.append(f"from {started}")
    stopped = run.document.get("stopped_early")
    if stopped:
        parts.append(f"stopped early: {stopped}")
    return ", ".join(parts)


def outstanding_sentence(outstanding: Any) -> str | None:
    """What the engine call that has not returned yet says of the run: "the engine's
    status() has not returned for 42 s"; None without one."""
    if not isinstance(outstanding, dict):
        return None
    import time

    call, since = outstanding.get("call"), number(outstanding.get("since"))
    if not isinstance(call, str) or since is None:
        return None
    now = time.time()  # no sample comes while the call is outstanding: the page's own time
    return (f"the engine's {printable(call)}() has not returned for "
            f"{spoken(max(0.0, now - since))}")


def _running_headline(run: Run) -> str:
    parts = [f"running for {spoken(run.seconds or 0.0)}"]
    planned = run.planned_seconds
    if planned is not None:
        parts.append(f"of {spoken(planned)} planned")
    started = run.settings.get("started_at")
    if isinstance(started, str):
        parts.append(f"from {started}")
    window = run.window
    if window is not None:
        # A page left behind by a soak that was killed shows how old it is.
        moment = datetime.fromtimestamp(window.until, timezone.utc).strftime("%H:%M:%S UTC")
        return ", ".join(parts) + f"; the figures as of {moment}"
    return ", ".join(parts) + "; the figures so far"


def fmt(value: Any, format_spec: str = ".1f", unit: str = "") -> str:
    """A figure for people: "-" when missing, the number in ``format_spec``, or the odd
    value as text."""
    if value is None:
        return "-"
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return str(value)
    if isinstance(value, int) and number(value) is None:
        return "-"  # beyond any float: no figure a person could read, and maybe unprintable
    if not math.isfinite(value):
        return str(value)
    if abs(value) >= 1e15:   # fixed point would spell out hundreds of digits
        format_spec = ("+" if format_spec.startswith("+") else "") + ".3g"
    text = format(value, format_spec)
    return f"{text} {unit}" if unit else text


def _judged(value: float | None, limit: float | None) -> str:
    if value is None or limit is None:
        return ""
    return "bad" if value > limit else "ok"


def summary_rows(run: Run) -> list[Row]:
    """The summary table: what was inspected, memory, throughput, latency, against the limits."""
    limits = run.limits
    totals = run.totals
    rows = [Row("samples", fmt(run.document.get("n_samples"), ".0f"))]
    every = number(run.settings.get("every"))
    if every is not None:
        rows[0].value += f", one every {every:g} s"
    if totals["total"] is not None:
        rows.append(Row("inspected", f"{totals['total']:.0f} (OK {fmt(totals['ok'], '.0f')}"
                                     f" / NG {fmt(totals['ng'], '.0f')}"
                                     f" / ERROR {fmt(totals['error'], '.0f')})"))
    for label, name, count in (("parts ended as ERROR", "errors", totals["error"]),
                               ("dropped frames", "dropped", totals["dropped"])):
        rows.append(Row(label, fmt(count, ".0f"), state=_checked(run, name, count, 0)))

    growth = run.memory_growth_mb
    growth_limit = limits.get("max-growth-mb")
    growth_shown = growth if growth is not None else run.document.get("memory_growth_mb")
    rows.append(Row("memory growth since the second sample", fmt(growth_shown, "+.1f", "MB"),
                    fmt(growth_limit, "g", "MB") if growth_limit is not None else "",
                    _checked(run, "max-growth-mb", growth, growth_limit)))
    rows.append(Row("peak memory", fmt(run.peak_mb, ".1f", "MB")))
    rows.extend(memory_trend_rows(run))

    drop = run.throughput_drop
    drop_limit = limits.get("max-slowdown")
    shown = f"{drop * 100:.1f}%" if drop is not None else fmt(run.document.get("throughput_drop"))
    rows.append(Row("throughput drop", shown,
                    f"{drop_limit * 100:g}%" if drop_limit is not None else "",
                    _checked(run, "max-slowdown", drop, drop_limit)))
    end_rate = run.end_throughput
    if end_rate is not None:
        rows.append(Row("throughput at the end", fmt(end_rate, ".1f", "/min")))
    rows.extend(_latency_rows(run, limits.get("max-latency-growth")))
    rows.extend(_p95_rows(run, limits.get("max-p95-ms")))
    rows.extend(Row(r.label, r.value, r.limit, r.state) for r in resource_rows(run))
    return rows


def memory_trend_rows(run: Run) -> list[Row]:
    """The trend with its interval, the steps and the steady slope between them, and the
    growth after the warm-up, each against its limit."""
    limits = run.limits
    memory = run.settings.get("memory")
    memory = memory if isinstance(memory, dict) else {}
    slope = run.leak_mb_per_hour
    slope_limit = limits.get("max-leak-mb-per-hour")
    shown = "not estimated" if slope is None else with_interval(
        slope, memory.get("interval_mb_per_hour"))
    warmup = number(memory.get("warmup_s"))
    if slope is not None and warmup is not None:
        shown += f" after the warm-up ({time_into_run(warmup)}, {memory.get('warmup_source', 'given')})"
    rows = [Row("memory trend", shown,
                fmt(slope_limit, "g", "MB/h") if slope_limit is not None else "",
                _checked(run, "max-leak-mb-per-hour", slope, slope_limit))]
    steps = steps_text(memory)
    if steps:
        rows.append(Row("memory steps", steps))
    growth = number(memory.get("growth_after_warmup_mb"))
    if "growth_after_warmup_mb" in memory:
        limit = limits.get("max-growth-after-warmup-mb")
        rows.append(Row("growth after the warm-up", fmt(growth, "+.1f", "MB"),
                        fmt(limit, "g", "MB") if limit is not None else "",
                        _checked(run, "max-growth-after-warmup-mb", growth, limit)))
    resolution = number(memory.get("resolution_mb"))
    if resolution is not None:
        rows.append(Row("memory read to", fmt(resolution, "g", "MB")))
    return rows


def _checked(run: Run, name: str, value: float | None, limit: float | None) -> str:
    """A row's state from the run's own check of it; a report from before checks were
    kept is shown against its limit."""
    check = Verdict.of_run(run).check(name)
    if check is None:
        return _judged(value, limit)
    return "unsure" if check.passed is None else ("ok" if check.passed else "bad")


def undecided(run: Run) -> list[str]:
    """Why each check that could not decide could not, when none failed."""
    return Verdict.of_run(run).undecided_reasons


def _p95_rows(run: Run, limit: float | None) -> list[Row]:
    """The late p95 against the absolute limit, when one was given."""
    if limit is None:
        return []
    p95 = run.latency("late", "p95")
    return [Row("latency, late p95", fmt(p95, ".2f", "ms"), f"{limit:g} ms",
                _checked(run, "max-p95-ms", p95, limit))]


def _latency_rows(run: Run, growth: float | None) -> list[Row]:
    latency = run.settings.get("latency")
    if "latency" not in run.settings:
        return [Row("latency", "not in this report")]
    if latency is None:
        return [Row("latency", "no journal records in the run")]
    if not isinstance(latency, dict):
        return [Row("latency", "not readable in this report")]
    rows = []
    early_p95 = run.latency("early", "p95")
    for name in ("early", "late"):
        p50, p95, top, n = (run.latency(name, key)
                            for key in ("p50", "p95", "max", "n"))
        limit = state = ""
        if name == "late" and growth is not None and early_p95 is not None:
            bound = early_p95 * (1 + growth)
            limit = f"{bound:.1f} ms (early p95 +{growth * 100:g}%)"
            state = _checked(run, "max-latency-growth", p95, bound)
        rows.append(Row(f"latency, {name} quarter",
                        f"p50 {fmt(p50, '.1f')} / p95 {fmt(p95, '.1f')} / max {fmt(top, '.1f')} ms"
                        f" ({fmt(n, '.0f')} records)", limit, state))
    rise = rise_text(latency.get("p95_rise"))
    if rise is not None:
        rows.append(Row("latency, p95 rise", rise, f"+{growth * 100:g}%" if growth is not None
                        else "", _checked(run, "max-latency-growth", None, None)))
    return rows


def settings(run: Run) -> list[tuple[str, str]]:
    """The run's settings as label and text: engine, faults, limits, versions, host."""
    given = run.settings
    out = []
    for key in ("engine", "faults", "limits"):
        value = given.get(key)
        if isinstance(value, dict):
            text = ", ".join(f"{k}={_plain(v)}" for k, v in value.items())
            out.append((key, text or "none"))
        elif value is not None:
            out.append((key, _plain(value)))
    for key in ("version", "python", "host", "exit_code"):
        if given.get(key) is not None:
            out.append((key.replace("_", " "), _plain(given[key])))
    return out


def _plain(value: Any) -> str:
    if isinstance(value, str):
        return value
    try:
        return json.dumps(value, ensure_ascii=False)
    except (TypeError, ValueError):
        return str(value)


def charts(run: Run, series: LatencySeries | None) -> list[Chart]:
    """The memory, throughput and latency charts as SVG data URLs."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    limits = run.limits
    axis = _charts.Axis.of(run)
    latency_note = ("per sample period, from the journal" if series is not None
                    else "early and late quarters, from the report")
    panels: list[tuple[str, Callable[..., Any], str]] = [
        ("Memory", _charts.draw_memory, ""),
        ("Throughput", _charts.draw_throughput, ""),
        ("Latency", lambda ax, run, axis, limits: _latency_and_load(ax, run, axis, limits,
                                                                  series), latency_note)]
    panels += [(title, lambda ax, run, axis, limits, draw=draw: draw(ax, run, axis.scale, limits),
                "") for title, draw in RESOURCE_PANELS]
    out = []
    for title, draw, note in panels:
        fig, ax = plt.subplots(figsize=(9, 3.2))
        try:
            with _charts.quietly():
                if draw(ax, run, axis, limits) is not False:
                    out.append(Chart(title, _svg(fig, ax, axis), note))
        except _charts.DRAWING_ERRORS as exc:
            out.append(Chart(title, "", f"cannot be drawn from this report's figures: {exc}"))
        finally:
            plt.close(fig)
    return out


def _latency_and_load(ax: Any, run: Run, axis: _charts.Axis, limits: dict[str, float],
                      series: LatencySeries | None) -> bool:
    """Latency with the machine's load beside it, so a rise that followed the machine shows."""
    drew = _charts.draw_latency(ax, run, axis, limits, series)
    if drew is not False:
        draw_load(ax, run, axis.scale)
    return drew


def _svg(fig: Any, ax: Any, axis: _charts.Axis) -> str:
    ax.set_xlabel(axis.label)
    fig.tight_layout()
    buffer = io.BytesIO()
    fig.savefig(buffer, format="svg", metadata={"Date": None})
    return "data:image/svg+xml;base64," + base64.b64encode(buffer.getvalue()).decode("ascii")


def thumbnails(root: Path | None, window: Window | None,
               records: list[dict[str, Any]]) -> list[Thumbnail]:
    """Small JPEG data URLs of the records' NG images; unreadable images are left out."""
    import cv2
    import numpy as np

    from tovira.runs.journal import reading_journal

    if root is None or window is None:
        return []
    journal = reading_journal(root)
    out = []
    for record in records:
        path = journal.image_path(window.product, record["image"])
        data = read_image(path) if path is not None else None
        if not data:
            continue
        image = cv2.imdecode(np.frombuffer(data, dtype=np.uint8), cv2.IMREAD_COLOR)
        if image is None:
            continue
        height, width = image.shape[:2]
        scale = min(1.0, THUMB_BOX[0] / width, THUMB_BOX[1] / height)
        if scale < 1.0:
            image = cv2.resize(image, (max(1, round(width * scale)), max(1, round(height * scale))),
                               interpolation=cv2.INTER_AREA)
        ok, jpeg = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, 80])
        if not ok:
            continue
        src = "data:image/jpeg;base64," + base64.b64encode(jpeg.tobytes()).decode("ascii")
        out.append(Thumbnail(src, _caption(record, window), str(record.get("verdict"))))
    return out


def _caption(record: dict[str, Any], window: Window) -> str:
    ts = number(record.get("ts"))
    at = f"+{ts - window.since:.1f} s" if ts is not None else "?"
    score = record.get("score")
    score_text = f", score {score:.1f}" if number(score) is not None else ""
    return f"{at}, frame {record.get('frame_id')}, {record.get('verdict')}{score_text}"


def _images_note(run: Run, shown: list[Thumbnail]) -> str:
    totals = run.totals
    stored = sum(v for v in (totals["ng"], totals["error"]) if v is not None)
    if not shown:
        return "No NG or ERROR images were stored during the run."
    return (f"The {len(shown)} newest of the run's {stored:.0f} NG and ERROR parts "
            f"(at most {MAX_THUMBNAILS} are shown).")


def render(page: Page) -> str:
    """The page as HTML text, every value escaped."""
    from jinja2 import Environment, PackageLoader, StrictUndefined

    env = Environment(loader=PackageLoader("tovira.views", "templates"), autoescape=True,
                      undefined=StrictUndefined, trim_blocks=True, lstrip_blocks=True)
    return printable(env.get_template(TEMPLATE).render(page=page))


def write_page(out: Path, html: str) -> None:
    """Write the page's text to ``out``, whole or not at all."""
    data = html.encode("utf-8")

    def write(partial: Path) -> None:
        partial.write_bytes(data)

    replace_atomically(out, write)
