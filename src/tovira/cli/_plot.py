"""``tovira plot``: memory and throughput of a soak run over time, with the limits drawn."""

from __future__ import annotations

import argparse
import json
import os
from pathlib import Path
from typing import Any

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


def _time_axis(seconds: list[float]) -> tuple[list[float], str]:
    end = seconds[-1] if seconds else 0.0
    if end > 3 * 3600:
        return [t / 3600 for t in seconds], "hours"
    if end > 600:
        return [t / 60 for t in seconds], "minutes"
    return seconds, "seconds"


def _early_late(samples: list[dict[str, Any]]) -> tuple[slice, slice] | None:
    """The spans the throughput drop compares: after the first sample, and at the end."""
    n = len(samples)
    if n < 8:
        return None
    quarter = n // 4
    return slice(1, quarter + 1), slice(n - quarter, n)


def draw(payload: dict[str, Any], out: Path, max_growth_mb: float | None = None,
         max_slowdown: float | None = None) -> None:
    """Draw memory and throughput over time to ``out`` (PNG), with the limits if given."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    samples = payload["samples"]
    times, unit = _time_axis([float(s["t"]) for s in samples])
    memory = [s["rss_mb"] for s in samples]
    throughput = [s["throughput"] for s in samples]

    fig, (ax_mem, ax_tp) = plt.subplots(2, 1, figsize=(8, 5.6), sharex=True)
    ax_mem.plot(times, memory, color="tab:blue", marker=".", label="process memory")
    if max_growth_mb is not None and len(samples) >= 3:
        base = memory[1]
        ax_mem.axhline(base, color="grey", linestyle=":", linewidth=1, label="baseline (2nd sample)")
        ax_mem.axhline(base + max_growth_mb, color="tab:red", linestyle="--",
                       label=f"limit: +{max_growth_mb:g} MB")
    ax_mem.set_ylabel("memory (MB)")
    ax_mem.legend(loc="upper left", fontsize=8)
    ax_mem.grid(alpha=0.3)

    ax_tp.plot(times, throughput, color="tab:green", marker=".", label="throughput")
    spans = _early_late(samples)
    if spans is not None:
        early, late = spans
        for span, label in ((early, "early quarter"), (late, "late quarter")):
            ax_tp.axvspan(times[span][0], times[span][-1], color="grey", alpha=0.12)
            ax_tp.annotate(label, (times[span][0], 1), xycoords=("data", "axes fraction"),
                           xytext=(2, -10), textcoords="offset points", fontsize=7, color="grey")
        kept = [v for v in throughput[early] if v > 0]
        if max_slowdown is not None and kept:
            mean = sum(kept) / len(kept)
            ax_tp.axhline(mean, color="grey", linestyle=":", linewidth=1, label="early mean")
            ax_tp.axhline(mean * (1 - max_slowdown), color="tab:red", linestyle="--",
                          label=f"limit: -{max_slowdown * 100:g}%")
    ax_tp.set_ylabel("inspections / min")
    ax_tp.set_xlabel(f"time since start ({unit})")
    # Headroom above the curve keeps the span labels clear of it.
    ax_tp.set_ylim(0, max([*throughput, 1.0]) * 1.2)
    ax_tp.legend(loc="lower right", fontsize=8)
    ax_tp.grid(alpha=0.3)

    fig.suptitle(_title(payload), fontsize=10)
    fig.tight_layout()
    _save(fig, out)
    plt.close(fig)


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
