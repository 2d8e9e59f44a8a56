"""Memory, throughput and latency of a soak run over time, stacked in one picture."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from tovira.runs import LatencySeries, Run, read_run
from tovira.runs.report import printable
from tovira.views import charts
from tovira.views.files import replace_atomically

MISSING = "plots need matplotlib: pip install 'tovira[plot]'"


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
    from tovira.management.inspection_journal import InspectionJournal

    window = run.window
    if window is None:
        return None
    try:
        series, _ = read_run(InspectionJournal(root), window, charts.Axis.of(run).seconds, 0)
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
    fig, axes = plt.subplots(3, 1, figsize=(8, 8), sharex=True)
    ax_mem, ax_tp, ax_lat = axes
    charts.draw_memory(ax_mem, run, axis, limits)
    charts.draw_throughput(ax_tp, run, axis, limits)
    if not charts.draw_latency(ax_lat, run, axis, limits, latency):
        fig.delaxes(ax_lat)
        fig.set_size_inches(8, 5.6)
        ax_tp.xaxis.set_tick_params(labelbottom=True)
        ax_lat = ax_tp
    ax_lat.set_xlabel(axis.label)
    # Report texts are shown as they are: a "$" in a product id is no formula.
    fig.suptitle(printable(_title(run)), fontsize=10, parse_math=False)
    fig.tight_layout()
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


def _title(run: Run) -> str:
    verdict = run.verdict
    head = f"soak of {run.document.get('product_id', '?')}: {len(run.samples)} samples"
    seconds = run.seconds
    if seconds is not None:
        head += f" over {seconds:g} s"
    if verdict != "UNKNOWN":
        head += f" - {verdict}"
    failures = run.failures
    if failures:
        head += "".join(f"\n{f}" for f in failures[:3])
        if len(failures) > 3:
            head += f"\n(+{len(failures) - 3} more)"
    return head


def save(fig: Any, out: Path) -> None:
    """Write ``fig`` to ``out`` as PNG, whole or not at all, and release it."""
    from matplotlib import pyplot as plt

    try:
        replace_atomically(out, lambda partial: fig.savefig(partial, format="png", dpi=100))
    finally:
        plt.close(fig)
