"""``tovira plot``: memory, throughput and latency of a soak run over time, with its limits."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import TYPE_CHECKING

from tovira.cli._args import (UsageError, existing_data_root, load_drawing, number, output_file,
                              report_of)

if TYPE_CHECKING:
    from tovira.runs import Run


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
    root = existing_data_root(args.data) if args.data is not None else None
    run = report_of(args.report, root)
    out = output_file(args.output, "plot", (root, run.data_root))
    require_matplotlib()
    load_drawing()
    from tovira.runs.report import printable
    from tovira.views import charts, plot

    given = {"max-growth-mb": args.max_growth_mb, "max-slowdown": args.max_slowdown,
             "max-leak-mb-per-hour": args.max_leak_mb_per_hour,
             "max-latency-growth": args.max_latency_growth}
    given = {k: v for k, v in given.items() if v is not None}
    if given:
        run = judged_afresh(run, given, root)
    limits = {**run.limits, **given}
    latency = None
    if root is not None:
        try:
            latency = plot.journal_latency(run, root)
        except OSError as exc:
            raise UsageError(f"cannot read the run's journal under {root}: "
                             f"{exc.strerror or exc}") from None
    try:
        with charts.quietly():
            plot.save(plot.figure(run, limits, latency), out)
    except charts.DRAWING_ERRORS as exc:
        raise UsageError(f"cannot draw the report's figures ({exc}): {args.report}") from None
    except OSError as exc:
        sys.stderr.write(f"tovira plot: cannot write the plot {out}: {exc.strerror or exc}\n")
        return 3
    print(printable(f"plot: {out}"))
    return 0


def judged_afresh(run: Run, given: dict[str, float], root: Path | None) -> Run:
    """The run judged with the limits given, as ``tovira judge`` judges it, so that the
    title says the verdict under them and not the one the report was written with."""
    from tovira.runs import Run, RunError, judge_run

    try:
        return judge_run(run, given, root=root).run
    except RunError as exc:
        # Too few limits to judge by: the report's old verdict would be a wrong one.
        return Run({**run.document, "passed": None,
                    "failures": [f"not judged under these limits: {exc}"]})
    except OSError as exc:
        raise UsageError(f"cannot read the run's journal under {root}: "
                         f"{exc.strerror or exc}") from None


def require_matplotlib() -> None:
    """Raise a usage error with the install hint when matplotlib is missing."""
    from tovira.views.plot import MISSING, has_matplotlib

    if not has_matplotlib():
        raise UsageError(MISSING)
