"""``tovira products``: the products that have a history, with their figures."""

from __future__ import annotations

import argparse
import math
import os
import sys
from datetime import datetime
from typing import Any

from tovira.cli._args import Failure, add_data_option, existing_data_root, reporting
from tovira.cli._text import (emit, format_time, human_bytes, json_line, pad, printable,
                              terminal_width, width)
from tovira.durations import in_one_unit
from tovira.products import ProductFigures, product_figures, product_logs

COLUMNS = ("product", "records", "NG", "ERROR", "newest", "span", "on disk", "per day")


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--json", action="store_true", help="print JSON lines instead of a table")
    add_data_option(parser)


@reporting
def command(args: argparse.Namespace) -> int:
    root = existing_data_root(args.data)
    failed = []
    rows = []
    try:
        products = product_logs(root)
    except OSError as exc:
        raise Failure(f"cannot list the products under {printable(str(root))}: "
                      f"{exc.strerror or exc}") from None
    for product, logs in products:
        try:
            figures = product_figures(product, logs)
        except OSError as exc:
            failed.append(f"cannot read the history of {printable(product)}: "
                          f"{exc.strerror or exc}: {printable(os.fsdecode(exc.filename or logs))}")
            continue
        if figures is not None:
            rows.append(figures)
    if args.json:
        for row in rows:
            emit(json_line({"product": row.product, "records": row.count.records,
                            "ng": row.count.ng, "error": row.count.error,
                            "first": row.count.first, "newest": row.count.newest,
                            "bytes": row.bytes, "bytes_per_day": row.bytes_per_day}))
    elif rows:
        emit(table(rows, terminal_width()))
    else:
        emit(f"no product has a history under {printable(str(root))}")
    if failed:
        for line in failed:
            emit(f"tovira products: {line}", sys.stderr)
        raise Failure(f"{len(failed)} product(s) could not be read")
    return 0


def table(rows: list[ProductFigures], fit: int | None = None) -> str:
    """The products as an aligned table, within ``fit`` columns (a terminal's width) when
    it can be: a long product name puts the newest record's time and the span on a line
    under each row rather than let every row wrap."""
    cells = [_cells(r) for r in rows]
    lines = _aligned(cells, list(range(len(COLUMNS))))
    if fit is None or max(map(width, lines)) < fit:
        return "\n".join(lines)
    kept = [i for i, name in enumerate(COLUMNS) if name not in UNDER]
    lines = _aligned(cells, kept)
    out = lines[:2]
    for line, row in zip(lines[2:], cells):
        out += [line, "  " + "  ".join(f"{COLUMNS[i]} {row[i]}" for i, name in
                                      enumerate(COLUMNS) if name in UNDER)]
    return "\n".join(out)


# The columns that go under each row when the table is too wide.
UNDER = ("newest", "span")
# Figures align right, names and times left.
RIGHT = {"records", "NG", "ERROR", "span", "on disk", "per day"}


def _cells(r: ProductFigures) -> tuple[str, ...]:
    return (printable(r.product), f"{r.count.records:,}", f"{r.count.ng:,}",
            f"{r.count.error:,}", _minute(r.count.newest), _span(r.span), human_bytes(r.bytes),
            _rate(r.bytes_per_day))


def _aligned(rows: list[tuple[str, ...]], kept: list[int]) -> list[str]:
    """The header, a rule and one line per row, of the columns ``kept``."""
    cells = [tuple(COLUMNS[i] for i in kept)] + [tuple(row[i] for i in kept) for row in rows]
    widths = [max(width(row[j]) for row in cells) for j in range(len(kept))]
    lines = ["  ".join(cell.rjust(w) if COLUMNS[i] in RIGHT else pad(cell, w)
                       for i, cell, w in zip(kept, row, widths)).rstrip()
             for row in cells]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return lines


def _minute(ts: Any) -> str:
    """A record's time to the minute, in local time, short enough for an 80-column row."""
    if isinstance(ts, (int, float)) and not isinstance(ts, bool) and math.isfinite(ts):
        try:
            return datetime.fromtimestamp(ts).strftime("%Y-%m-%d %H:%M")
        except (OverflowError, OSError, ValueError):
            pass
    return format_time(ts)


def _span(seconds: float | None) -> str:
    return "-" if seconds is None or seconds < 0 else in_one_unit(seconds)


def _rate(per_day: float | None) -> str:
    return "-" if per_day is None else human_bytes(round(per_day))
