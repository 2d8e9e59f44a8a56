"""``tovira plot``: memory and throughput of a soak run over time, with the limits drawn."""

from __future__ import annotations

import argparse
import json
import os
from pathlib import Path
from typing import Any

from tovira.cli import _charts, _payload
from tovira.cli._args import UsageError, number, output_file

MISSING = "plots need matplotlib: pip install 'tovira[plot]'"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("report", type=Path, metavar="REPORT.json",
                        help="a JSON report written by `tovira soak`")
    parser.add_argument("-o", "--output", type=Path, required=True, metavar="OUT.png",
                        help="the picture to write")
    parser.add_argument("--max-growth-mb", type=number(minimum=0), metavar="M",
                        help="draw this memory-growth limit")
    parser.add_argument("--max-slowdown", type=number(minimum=0), metavar="F",
                        help="draw this throughput-drop limit (a fraction)")


def command(args: argparse.Namespace) -> int:
    payload = read_report(args.report)
    out = output_file(args.output, "plot")
    require_matplotlib()
    draw(payload, out, args.max_growth_mb, args.max_slowdown)
    print(f"plot: {out}")
    return 0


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
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    limits = merged_limits(payload, max_growth_mb, max_slowdown)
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
    fig.suptitle(_title(payload), fontsize=10)
    fig.tight_layout()
    _save(fig, out)
    plt.close(fig)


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
    verdict = {True: "PASSED", False: "FAILED"}.get(payload.get("passed"), "")
    head = f"soak of {payload.get('product_id', '?')}: {len(payload['samples'])} samples"
    if isinstance(payload.get("seconds"), (int, float)):
        head += f" over {payload['seconds']:g} s"
    if verdict:
        head += f" - {verdict}"
    failures = payload.get("failures")
    if isinstance(failures, list) and failures:
        head += "".join(f"\n{f}" for f in failures[:3])
        if len(failures) > 3:
            head += f"\n(+{len(failures) - 3} more)"
    return head


def _save(fig: Any, out: Path) -> None:
    out.parent.mkdir(parents=True, exist_ok=True)
    partial = out.with_name(f".{out.name}.partial")
    try:
        fig.savefig(partial, format="png", dpi=100)
        os.replace(partial, out)
    finally:
        partial.unlink(missing_ok=True)
