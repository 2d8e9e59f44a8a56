"""``tovira products``: the products that have a history, with their figures."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any, Callable

from tovira.cli._args import Failure, add_data_option, existing_data_root, reporting
from tovira.cli._text import (emit, format_time, human_bytes, json_line, pad, printable,
                              terminal_width, width)
from tovira.products import ProductFigures, product_figures, product_logs

COLUMNS = ("product", "records", "NG", "ERROR", "first", "newest", "on disk")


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
                            "bytes": row.bytes}))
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
    it can be: the times are shortened to the minute first, then put under each row."""
    full = _aligned([_cells(r, _full_time) for r in rows])
    if fit is None or _widest(full) < fit:
        return "\n".join(full)
    short = _aligned([_cells(r, _short_time) for r in rows])
    if _widest(short) < fit:
        return "\n".join(short)
    columns = [i for i in range(len(COLUMNS)) if COLUMNS[i] not in TIMES]
    lines = _aligned([_cells(r, _full_time) for r in rows], columns)
    out = lines[:2]
    for line, r in zip(lines[2:], rows):
        out += [line, f"  first {_full_time(r.count.first)}  newest {_full_time(r.count.newest)}"]
    return "\n".join(out)


TIMES = ("first", "newest")
# Figures align right, names and times left.
RIGHT = {"records", "NG", "ERROR", "on disk"}


def _cells(r: ProductFigures, when: Callable[[Any], str]) -> tuple[str, ...]:
    return (printable(r.product), f"{r.count.records:,}", f"{r.count.ng:,}",
            f"{r.count.error:,}", when(r.count.first), when(r.count.newest), human_bytes(r.bytes))


def _full_time(ts: Any) -> str:
    return format_time(ts, "seconds")


def _short_time(ts: Any) -> str:
    """Local time to the minute, without the offset: "2026-12-12 21:04"."""
    text = format_time(ts, "minutes")
    return text[:16].replace("T", " ") if text[10:11] == "T" else text


def _aligned(rows: list[tuple[str, ...]], columns: list[int] | None = None) -> list[str]:
    kept = list(range(len(COLUMNS))) if columns is None else columns
    cells = [tuple(COLUMNS[i] for i in kept)] + [tuple(row[i] for i in kept) for row in rows]
    widths = [max(width(row[j]) for row in cells) for j in range(len(kept))]
    lines = ["  ".join(cell.rjust(w) if COLUMNS[i] in RIGHT else pad(cell, w)
                       for i, cell, w in zip(kept, row, widths)).rstrip()
             for row in cells]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return lines


def _widest(lines: list[str]) -> int:
    return max(width(line) for line in lines)
