"""``tovira report``: a soak JSON report as one self-contained HTML page."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from tovira.cli._args import UsageError, existing_data_root, load_drawing, output_file, report_of


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("report", type=Path, metavar="REPORT.json",
                        help="a JSON report written by `tovira soak`")
    parser.add_argument("-o", "--output", type=Path, required=True, metavar="FILE.html",
                        help="the page to write")
    parser.add_argument("--data", type=Path, metavar="ROOT",
                        help="data root of the run's journal: adds latency over time and the "
                             "run's NG images")


def command(args: argparse.Namespace) -> int:
    root = existing_data_root(args.data) if args.data is not None else None
    run = report_of(args.report, root)
    out = output_file(args.output, "HTML report", (root, run.data_root))
    from tovira.runs.report import printable
    from tovira.views import html

    if not html.available():
        raise UsageError(html.MISSING)
    load_drawing()
    try:
        page = html.page_html(run, root, args.report.name)
    except OSError as exc:
        raise UsageError(f"cannot read the run's journal under {root}: "
                         f"{exc.strerror or exc}") from None
    try:
        html.write_page(out, page)
    except OSError as exc:
        sys.stderr.write(f"tovira report: cannot write the HTML report {out}: "
                         f"{exc.strerror or exc}\n")
        return 3
    print(printable(f"html: {out}"))
    return 0
