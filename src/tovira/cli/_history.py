"""``tovira history``, ``tovira clear`` and ``tovira delete``: a product's stored history."""

from __future__ import annotations

import argparse
import contextlib
import errno
import json
import math
from datetime import datetime
from pathlib import Path
from typing import Any, Iterable, Iterator

from tovira.cli._args import (DEFAULT_ROOT, UsageError, count, data_root, existing_logs, moment,
                              product_id)

COLUMNS = ("time", "frame", "verdict", "score", "threshold", "ms", "image")


def add_data_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--data", type=Path, default=DEFAULT_ROOT, metavar="ROOT",
                        help="data root of the inspection journal (default: ./demo-data)")


def add_history_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("product", metavar="ID", help="product identifier")
    parser.add_argument("--limit", type=count(), default=20, metavar="N",
                        help="most records to show (default: 20)")
    parser.add_argument("--since", type=moment, metavar="T",
                        help="only records at or after T (ISO 8601 or Unix seconds)")
    parser.add_argument("--until", type=moment, metavar="T",
                        help="only records before T (ISO 8601 or Unix seconds)")
    parser.add_argument("--json", action="store_true", help="print JSON lines instead of a table")
    add_data_option(parser)


def add_product_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("product", metavar="ID", help="product identifier")
    add_data_option(parser)


def _journal(root: Path) -> Any:
    from tovira.management.inspection_journal import InspectionJournal
    return InspectionJournal(root)


def history_command(args: argparse.Namespace) -> int:
    if args.since is not None and args.until is not None and args.since >= args.until:
        raise UsageError("--since must come before --until")
    existing_logs(args.data, args.product)
    records = _journal(args.data).tail(args.product, args.limit, args.since, args.until)
    if args.json:
        for record in records:
            print(json.dumps(record, ensure_ascii=False))
    else:
        print(format_table(records))
    return 0


def clear_command(args: argparse.Namespace) -> int:
    existing_logs(args.data, args.product)
    with _linked_logs_refused(args.product):
        removed = _journal(args.data).clear_logs(args.product)
    print(f"cleared the history of {args.product}: {removed} image file(s) removed")
    return 0


def delete_command(args: argparse.Namespace) -> int:
    product = product_id(args.product)
    with _linked_logs_refused(product):
        existed = _journal(data_root(args.data)).delete(product)
    if not existed:
        raise UsageError(f"unknown product {product!r}: no history under {args.data}")
    print(f"deleted the logs folder of {product}")
    return 0


@contextlib.contextmanager
def _linked_logs_refused(product: str) -> Iterator[None]:
    """The journal's refusal of a logs folder that is a link, told as such."""
    try:
        yield
    except OSError as exc:
        if exc.errno != errno.ELOOP:
            raise
        raise UsageError(f"the logs folder of {product!r} is a symbolic link: {exc.filename}; "
                         "nothing was removed, neither the link nor where it points") from None


def format_table(records: list[dict[str, Any]]) -> str:
    """Records as an aligned text table, in the order given, with a count below."""
    if not records:
        return "no records"
    rows = [COLUMNS] + [_row(r) for r in records]
    widths = [max(len(row[i]) for row in rows) for i in range(len(COLUMNS))]
    lines = ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in rows]
    lines.insert(1, "  ".join("-" * w for w in widths))
    lines.append(f"{len(records)} record(s), newest first")
    return "\n".join(lines)


def _row(record: dict[str, Any]) -> tuple[str, ...]:
    return (format_time(record.get("ts")), _text(record.get("frame_id")),
            _text(record.get("verdict")), _number(record.get("score")),
            _number(record.get("threshold")), _number(record.get("elapsed_ms")),
            _text(record.get("image")))


def format_time(ts: Any) -> str:
    """Unix seconds as local ISO 8601 time with milliseconds; anything else as text."""
    if isinstance(ts, (int, float)) and not isinstance(ts, bool) and math.isfinite(ts):
        try:
            return datetime.fromtimestamp(ts).astimezone().isoformat(timespec="milliseconds")
        except (OverflowError, OSError, ValueError):
            pass
    return _text(ts)


def _number(value: Any) -> str:
    if isinstance(value, float):
        return f"{value:.2f}"
    return _text(value)


def _text(value: Any) -> str:
    return "-" if value is None else _one_line(str(value))


def _one_line(text: str, replacements: Iterable[str] = ("\r", "\n", "\t")) -> str:
    for ch in replacements:
        text = text.replace(ch, " ")
    return text
