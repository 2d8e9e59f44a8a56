"""``tovira compare``: did this build regress against the last good one?

Each run's own verdict and the two runs' figures side by side
(``tovira.runs.compare``), as a table on a terminal and plain text in a pipe;
exit code 1 when NEW did not pass its own soak, or is worse than BASE by more
than a limit given on the command line.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any, TextIO

from tovira.cli._args import number, report_of

COLUMNS = ("figure", "BASE", "NEW", "change", "limit", "result")


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("base", type=Path, metavar="BASE.json", help="the last good run's report")
    parser.add_argument("new", type=Path, metavar="NEW.json", help="the run to judge")
    parser.add_argument("--max-growth-increase-mb", type=number(minimum=0), metavar="M",
                        help="fail when NEW's memory growth exceeds BASE's by more than M MB")
    parser.add_argument("--max-leak-increase-mb-per-hour", type=number(minimum=0), metavar="R",
                        help="fail when NEW's memory trend exceeds BASE's by more than R MB/h")
    parser.add_argument("--max-latency-increase", type=number(minimum=0), metavar="F",
                        help="fail when NEW's late p95 latency exceeds BASE's by more than "
                             "the fraction F of BASE's (0.2 = 20%%)")
    parser.add_argument("--figures-only", action="store_true",
                        help="compare the figures alone: NEW failing, stopping early or being "
                             "interrupted in its own soak does not fail the comparison")


def command(args: argparse.Namespace, out: TextIO | None = None) -> int:
    from tovira.runs import compare, regression_checks
    from tovira.runs.report import printable

    base = report_of(args.base)
    new = report_of(args.new)
    checks = regression_checks(
        max_growth_increase_mb=args.max_growth_increase_mb,
        max_leak_increase_mb_per_hour=args.max_leak_increase_mb_per_hour,
        max_latency_increase=args.max_latency_increase)
    comparison = compare(base, new, checks, figures_only=args.figures_only)
    out = out or sys.stdout
    title = printable(f"BASE {_product(base.product)} ({args.base.name})  vs  "
                      f"NEW {_product(new.product)} ({args.new.name})")
    # Failure sentences come from the report as written, lone surrogates and all.
    verdict = [printable(line) for line in comparison.verdict()]
    failing = {line for line in verdict if line.startswith("REGRESSED")}
    if comparison.new_run_failed is not None:
        failing.add(printable(comparison.new_run_failed))
    if not _print_rich(title, comparison.rows, verdict, failing, out):
        out.write(plain_table(title, comparison.rows) + "\n\n" + "\n".join(verdict) + "\n")
    return 1 if comparison.failed else 0


def _product(product: str | None) -> str:
    return product if product is not None else "?"


def plain_table(title: str, rows: list[tuple[str, ...]]) -> str:
    """The rows as aligned text under the title, for logs and pipes."""
    table = [COLUMNS, *rows]
    widths = [max(len(row[i]) for row in table) for i in range(len(COLUMNS))]
    lines = [title, ""]
    for i, row in enumerate(table):
        lines.append("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
        if i == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def _print_rich(title: str, rows: list[tuple[str, ...]], verdict: list[str],
                failing: set[str], out: TextIO) -> bool:
    """Print a rich table when ``out`` is a terminal and rich is installed."""
    if not out.isatty():
        return False
    try:
        from rich.console import Console
        from rich.measure import Measurement
        from rich.text import Text
    except ImportError:
        return False
    console = Console(file=out)
    unbounded = console.options.update(max_width=1 << 20)
    # Two spaces between columns, else one: a box's lines and padding would take 19 of
    # 80 columns and wrap every row. A table cut to fit would cut a cell short
    # ("INCONCLUSI..."): the plain text then, whole.
    for gap in (1, 0):
        table = _rich_table(title, rows, gap)
        if Measurement.get(console, unbounded, table).maximum <= console.width:
            break
    else:
        return False
    console.print(table)
    for line in verdict:
        console.print(Text(line, style="bold red" if line in failing else ""))
    return True


def _rich_table(title: str, rows: list[tuple[str, ...]], gap: int) -> Any:
    from rich import box
    from rich.table import Table
    from rich.text import Text

    # Texts go in as Text, never as markup: a product id may hold "[".
    table = Table(title=Text(title), title_justify="left", box=box.SIMPLE_HEAD,
                  show_edge=False, pad_edge=False, padding=(0, gap), collapse_padding=True)
    for name in COLUMNS:
        table.add_column(name, justify="left" if name in ("figure", "result") else "right",
                         no_wrap=True)
    for row in rows:
        style = ("bold red" if row[-1] in ("REGRESSED", "FAILED")
                 else ("green" if row[-1] == "ok" else ""))
        table.add_row(*(Text(cell) for cell in row), style=style)
    return table
