"""``tovira plot``: memory, throughput and latency of a soak run over time, with its limits."""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path
from typing import Any

from tovira.cli import _charts, _output, _payload
from tovira.cli._args import UsageError, data_root, number, output_file

MISSING = "plots need matplotlib: pip install 'tovira[plot]'"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("report", type=Path, metavar="REPORT.json",
                        help="a JSON report written by `tovira soak`")
    parser.add_argument("-o", "--output", type=Path, required=True, metavar="OUT.png",
                        help="the picture to write")
    limits = parser.add_argument_group(
        "limits", "drawn from the report when it holds them; an option given here replaces "
                  "the report's")
    limits.add_argument("--max-growth-mb", type=number(minimum=0), metavar="M",
                        help="draw this memory-growth limit")
    limits.add_argument("--max-slowdown", type=number(minimum=0), metavar="F",
                        help="draw this throughput-drop limit (a fraction)")
    limits.add_argument("--max-leak-mb-per-hour", type=number(minimum=0), metavar="R",
                        help="draw this memory-trend limit")
    limits.add_argument("--max-latency-growth", type=number(minimum=0), metavar="F",
                        help="draw this limit on the late p95 latency (a fraction of the early)")
    parser.add_argument("--data", type=Path, metavar="ROOT",
                        help="data root of the run's journal: draws latency per sample period "
                             "instead of the early and late quarters only")


def command(args: argparse.Namespace) -> int:
    payload = read_report(args.report)
    out = output_file(args.output, "plot")
    root = data_root(args.data) if args.data is not None else None
    require_matplotlib()
    given = {"max-growth-mb": args.max_growth_mb, "max-slowdown": args.max_slowdown,
             "max-leak-mb-per-hour": args.max_leak_mb_per_hour,
             "max-latency-growth": args.max_latency_growth}
    limits = {**_payload.limits(payload), **{k: v for k, v in given.items() if v is not None}}
    latency = journal_latency(payload, root) if root is not None else None
    try:
        with _charts.quietly():
            _save(figure(payload, limits, latency), out)
    except _charts.DRAWING_ERRORS as exc:
        raise UsageError(f"cannot draw the report's figures ({exc}): {args.report}") from None
    except OSError as exc:
        sys.stderr.write(f"tovira plot: cannot write the plot {out}: {exc.strerror or exc}\n")
        return 3
    print(_payload.printable(f"plot: {out}"))
    return 0


def journal_latency(payload: dict[str, Any], root: Path) -> _charts.LatencySeries | None:
    """Latency per sample period from the run's records under ``root``, when they can be found."""
    from tovira.cli import _runlog
    from tovira.management.inspection_journal import InspectionJournal

    window = _runlog.Window.of(payload)
    if window is None:
        return None
    try:
        series, _ = _runlog.read_run(InspectionJournal(root), window,
                                     _charts.Axis.of(payload).seconds, 0)
    except ValueError:   # a product id the paths module refuses: it has no journal
        return None
    except OSError as exc:
        raise UsageError(f"cannot read the run's journal under {root}: "
                         f"{exc.strerror or exc}") from None
    return series


def require_matplotlib() -> None:
    """Raise a usage error with the install hint when matplotlib is missing."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise UsageError(MISSING) from None


def read_report(path: Path) -> dict[str, Any]:
    """A soak JSON report, checked enough to be drawn."""
    try:
        payload = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        raise UsageError(f"no such report: {path}") from None
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise UsageError(f"cannot read the report {path}: {exc}") from None
    samples = payload.get("samples") if isinstance(payload, dict) else None
    if not isinstance(samples, list) or not all(_is_sample(s) for s in samples):
        raise UsageError(f"not a soak report (no samples with t, rss_mb, throughput): {path}")
    return payload


def _is_sample(sample: Any) -> bool:
    return isinstance(sample, dict) and all(
        isinstance(sample.get(key), (int, float)) and not isinstance(sample.get(key), bool)
        for key in ("t", "rss_mb", "throughput"))


def draw(payload: dict[str, Any], out: Path, max_growth_mb: float | None = None,
         max_slowdown: float | None = None, *,
         latency: _charts.LatencySeries | None = None) -> None:
    """Draw memory, throughput and (when known) latency over time to ``out`` (PNG).

    The limits are the report's own (its "run" member); a limit given here
    replaces the report's.
    """
    _save(figure(payload, merged_limits(payload, max_growth_mb, max_slowdown), latency), out)


def figure(payload: dict[str, Any], limits: dict[str, float],
           latency: _charts.LatencySeries | None = None) -> Any:
    """The stacked panels as a matplotlib figure: memory, throughput, and latency when known."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    axis = _charts.Axis.of(payload)
    fig, axes = plt.subplots(3, 1, figsize=(8, 8), sharex=True)
    ax_mem, ax_tp, ax_lat = axes
    _charts.draw_memory(ax_mem, payload, axis, limits)
    _charts.draw_throughput(ax_tp, payload, axis, limits)
    if not _charts.draw_latency(ax_lat, payload, axis, limits, latency):
        fig.delaxes(ax_lat)
        fig.set_size_inches(8, 5.6)
        ax_tp.xaxis.set_tick_params(labelbottom=True)
        ax_lat = ax_tp
    ax_lat.set_xlabel(axis.label)
    # Report texts are shown as they are: a "$" in a product id is no formula.
    fig.suptitle(_payload.printable(_title(payload)), fontsize=10, parse_math=False)
    fig.tight_layout()
    return fig


def merged_limits(payload: dict[str, Any], max_growth_mb: float | None = None,
                  max_slowdown: float | None = None) -> dict[str, float]:
    """The report's limits, with those given on the command line taking their place."""
    limits = _payload.limits(payload)
    if max_growth_mb is not None:
        limits["max-growth-mb"] = max_growth_mb
    if max_slowdown is not None:
        limits["max-slowdown"] = max_slowdown
    return limits


def _title(payload: dict[str, Any]) -> str:
    verdict = _payload.verdict(payload)
    head = f"soak of {payload.get('product_id', '?')}: {len(payload['samples'])} samples"
    seconds = _payload.number(payload.get("seconds"))
    if seconds is not None:
        head += f" over {seconds:g} s"
    if verdict != "UNKNOWN":
        head += f" - {verdict}"
    failures = _payload.failures(payload)
    if failures:
        head += "".join(f"\n{f}" for f in failures[:3])
        if len(failures) > 3:
            head += f"\n(+{len(failures) - 3} more)"
    return head


def _save(fig: Any, out: Path) -> None:
    from matplotlib import pyplot as plt

    try:
        _output.replace_atomically(out, lambda partial: fig.savefig(partial, format="png",
                                                                    dpi=100))
    finally:
        plt.close(fig)
