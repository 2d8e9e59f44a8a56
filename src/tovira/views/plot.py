"""Memory, throughput and latency of a soak run over time, stacked in one picture."""

from __future__ import annotations

import textwrap
from pathlib import Path
from typing import Any

from tovira.runs import LatencySeries, Run, read_run
from tovira.runs.report import printable
from tovira.views import charts
from tovira.files import replace_atomically

MISSING = "plots need matplotlib: pip install 'tovira[plot]'"
WIDTH_INCHES = 10.0
TITLE_LINE_INCHES = 0.18
# Characters of the 10-point title that fit the picture's width with a margin.
TITLE_COLUMNS = 110
SHOWN_FAILURES = 3


def has_matplotlib() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def journal_latency(run: Run, root: Path) -> LatencySeries | None:
    """Latency per sample period from the run's records under ``root``, when they can be found.

    Errors reading the journal (OSError) propagate.
    """
    from tovira.runs.journal import reading_journal

    window = run.window
    if window is None:
        return None
    try:
        series, _ = read_run(reading_journal(root), window, charts.Axis.of(run).seconds, 0)
    except ValueError:   # a product id the paths module refuses: it has no journal
        return None
    return series


def draw(run: Run, out: Path, max_growth_mb: float | None = None,
         max_slowdown: float | None = None, *, latency: LatencySeries | None = None) -> None:
    """Draw memory, throughput and (when known) latency over time to ``out`` (PNG).

    The limits are the run's own (its report's "run" member); a limit given
    here replaces the run's.
    """
    save(figure(run, merged_limits(run, max_growth_mb, max_slowdown), latency), out)


def figure(run: Run, limits: dict[str, float], latency: LatencySeries | None = None) -> Any:
    """The stacked panels as a matplotlib figure: memory, throughput, and latency when known."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    axis = charts.Axis.of(run)
    title = title_lines(run)
    # Room for the title's lines above the panels; the legends sit to their right.
    extra = TITLE_LINE_INCHES * len(title)
    fig, axes = plt.subplots(3, 1, figsize=(WIDTH_INCHES, 8 + extra), sharex=True,
                             layout="constrained")
    ax_mem, ax_tp, ax_lat = axes
    charts.draw_memory(ax_mem, run, axis, limits)
    charts.draw_throughput(ax_tp, run, axis, limits)
    if not charts.draw_latency(ax_lat, run, axis, limits, latency):
        fig.delaxes(ax_lat)
        fig.set_size_inches(WIDTH_INCHES, 5.6 + extra)
        ax_tp.xaxis.set_tick_params(labelbottom=True)
        ax_lat = ax_tp
    ax_lat.set_xlabel(axis.label)
    # Report texts are shown as they are: a "$" in a product id is no formula.
    fig.suptitle(printable_lines(title), fontsize=10, parse_math=False)
    return fig


def merged_limits(run: Run, max_growth_mb: float | None = None,
                  max_slowdown: float | None = None) -> dict[str, float]:
    """The run's limits, with those given here taking their place."""
    limits = run.limits
    if max_growth_mb is not None:
        limits["max-growth-mb"] = max_growth_mb
    if max_slowdown is not None:
        limits["max-slowdown"] = max_slowdown
    return limits


def title_lines(run: Run) -> list[str]:
    """The picture's title: what was run and its verdict, then the first failure
    sentences, each wrapped to the picture's width."""
    verdict = run.verdict
    head = f"soak of {run.document.get('product_id', '?')}: {len(run.samples)} samples"
    seconds = run.seconds
    if seconds is not None:
        head += f" over {seconds:g} s"
    if verdict != "UNKNOWN":
        head += f" - {verdict}"
    lines = [head]
    failures = run.failures
    for failure in failures[:SHOWN_FAILURES]:
        # A sentence of any length (a product id of 200 characters, say) stays within the
        # picture: wrapped, and what does not fit in three lines shortened.
        lines += textwrap.wrap(str(failure), TITLE_COLUMNS, max_lines=3,
                               placeholder=" ...") or [""]
    if len(failures) > SHOWN_FAILURES:
        lines.append(f"(+{len(failures) - SHOWN_FAILURES} more)")
    return lines


def printable_lines(lines: list[str]) -> str:
    return "\n".join(printable(line) for line in lines)


def save(fig: Any, out: Path) -> None:
    """Write ``fig`` to ``out`` as PNG, whole or not at all, and release it."""
    from matplotlib import pyplot as plt

    try:
        title = fig.get_suptitle()
        # The title also goes into the file, where viewers and scripts can read it.
        metadata = {"Title": title} if title else None
        replace_atomically(out, lambda partial: fig.savefig(partial, format="png", dpi=100,
                                                            metadata=metadata))
    finally:
        plt.close(fig)
