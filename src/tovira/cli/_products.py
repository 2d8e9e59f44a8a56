"""``tovira products``: the products that have a history, with their figures."""

from __future__ import annotations

import argparse
import os
import stat
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from tovira import paths
from tovira.cli._args import existing_data_root
from tovira.cli._history import (HISTORY_FILE, Failure, add_data_option, disk_bytes, emit,
                                 format_time, human_bytes, json_line, pad, printable, reporting,
                                 width)

COLUMNS = ("product", "records", "NG", "ERROR", "first", "newest", "on disk")


@dataclass
class HistoryCount:
    """The figures of one history file, as the history query would read its lines."""

    records: int = 0
    ng: int = 0
    error: int = 0
    first: Any = None  # the "ts" of the first record that has a time, by position
    newest: Any = None  # that of the last one


def count_history(path: Path) -> HistoryCount:
    """Count the records of a history file without reading each one in Python.

    The journal's native counter decides almost every line; the few it leaves
    (escaped keys, very long integers, deep nesting) are read here the way the
    history query reads them, as are the two lines that hold the first and the
    newest time.
    """
    from tovira.management import inspection_journal as journal

    records, ng, error, first, last, in_doubt, _ = journal._count_history(path)
    count = HistoryCount(records, ng, error)
    timed = [span for span in (first, last) if span is not None]
    if in_doubt or timed:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise OSError(0, "not a regular file", str(path))
            for offset, length in in_doubt:
                record = journal._parse_record_line(os.pread(fd, length, offset))
                if record is None:
                    continue
                count.records += 1
                verdict = record.get("verdict")
                count.ng += verdict == "NG"
                count.error += verdict == "ERROR"
                if _has_time(record):
                    timed.append((offset, length))
            if timed:
                count.first = _time_at(journal, fd, min(timed))
                count.newest = _time_at(journal, fd, max(timed))
        finally:
            os.close(fd)
    return count


def _has_time(record: dict[str, Any]) -> bool:
    return isinstance(record.get("ts"), (int, float))


def _time_at(journal: Any, fd: int, span: tuple[int, int]) -> Any:
    # The file may have changed since it was counted: then the time is unknown.
    record = journal._parse_record_line(os.pread(fd, span[1], span[0]))
    return record.get("ts") if record is not None and _has_time(record) else None


@dataclass
class ProductFigures:
    product: str
    count: HistoryCount
    bytes: int


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--json", action="store_true", help="print JSON lines instead of a table")
    add_data_option(parser)


@reporting
def command(args: argparse.Namespace) -> int:
    root = existing_data_root(args.data)
    failed = []
    rows = []
    try:
        products = _product_logs(root)
    except OSError as exc:
        raise Failure(f"cannot list the products under {printable(str(root))}: "
                      f"{exc.strerror or exc}") from None
    for product, logs in products:
        try:
            figures = _figures(product, logs)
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
        emit(_table(rows))
    else:
        emit(f"no product has a history under {printable(str(root))}")
    if failed:
        for line in failed:
            emit(f"tovira products: {line}", sys.stderr)
        raise Failure(f"{len(failed)} product(s) could not be read")
    return 0


def _product_logs(root: Path) -> list[tuple[str, Path]]:
    """Each product folder's name with its logs folder, by name."""
    # Where the paths module keeps product folders: the parent of any one of them.
    folder = paths.product_dir("product", root).parent
    try:
        names = sorted(entry.name for entry in os.scandir(folder))
    except (FileNotFoundError, NotADirectoryError):
        return []
    found = []
    for name in names:
        try:
            found.append((name, paths.product_logs_dir(name, root)))
        except ValueError:
            continue
    return found


def _figures(product: str, logs: Path) -> ProductFigures | None:
    """A product's figures, or None when it has neither history nor images."""
    if not logs.is_dir():
        return None
    size = 0
    entries = 0
    for top, dirs, files in os.walk(logs, onerror=_raise):
        for name in dirs + files:
            entries += 1
            st = os.lstat(os.path.join(top, name))
            if not stat.S_ISDIR(st.st_mode):
                size += disk_bytes(st)
    if not entries:
        return None
    history = logs / HISTORY_FILE
    count = count_history(history) if os.path.lexists(history) else HistoryCount()
    return ProductFigures(product, count, size)


def _raise(exc: OSError) -> None:
    raise exc


def _table(rows: list[ProductFigures]) -> str:
    cells = [COLUMNS] + [
        (printable(r.product), f"{r.count.records:,}", f"{r.count.ng:,}", f"{r.count.error:,}",
         format_time(r.count.first, "seconds"), format_time(r.count.newest, "seconds"),
         human_bytes(r.bytes))
        for r in rows]
    widths = [max(width(row[i]) for row in cells) for i in range(len(COLUMNS))]
    # Figures align right, names and times left.
    right = {1, 2, 3, 6}
    lines = ["  ".join(cell.rjust(w) if i in right else pad(cell, w)
                       for i, (cell, w) in enumerate(zip(row, widths))).rstrip()
             for row in cells]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)
