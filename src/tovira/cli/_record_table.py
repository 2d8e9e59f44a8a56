"""Journal records as a table or CSV: one row per record, images as paths to open."""

from __future__ import annotations

import csv
import functools
import io
import re
from pathlib import Path, PurePath
from typing import Any, Callable

from tovira.cli._text import display_path, emit, format_time, pad, as_text as _text, width

COLUMNS = ("time", "frame", "verdict", "score", "threshold", "ms", "image")
# With the logs folder known: the image as a path, then the heat map and an ERROR's
# reason. The last three are shown only when some record fills them, to keep the
# usual table narrow.
FULL_COLUMNS = COLUMNS + ("heat map", "reason")
ALWAYS_SHOWN = len(COLUMNS) - 1
# How a spreadsheet opening the CSV tells a formula from text.
FORMULA_START = ("=", "+", "-", "@", "\t", "\r")
PLAIN_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


def format_table(records: list[dict[str, Any]], logs: Path | None = None,
                 fit: int | None = None) -> str:
    """Records as an aligned text table, in the order given, with a count below.

    With the product's ``logs`` folder, images and heat maps show as paths that
    can be opened; columns no record fills (image, heat map, reason) are left out.
    When the table is wider than ``fit`` columns (a terminal's width), those
    long columns go under each record's row, one labelled line each, instead.
    """
    if not records:
        return "no records"
    if logs is None:
        columns = COLUMNS
        rows = [_cells(r, None)[:len(COLUMNS)] for r in records]
    else:
        full = [_cells(r, logs) for r in records]
        keep = [i for i in range(len(FULL_COLUMNS))
                if i < ALWAYS_SHOWN or any(row[i] != "-" for row in full)]
        columns = tuple(FULL_COLUMNS[i] for i in keep)
        rows = [tuple(row[i] for i in keep) for row in full]
    lines = _aligned(columns, rows)
    if fit is not None and len(columns) > ALWAYS_SHOWN and max(map(width, lines)) > fit:
        short = _aligned(columns[:ALWAYS_SHOWN], [row[:ALWAYS_SHOWN] for row in rows])
        labels = columns[ALWAYS_SHOWN:]
        label_width = max(map(width, labels))
        lines = short[:2]
        for line, row in zip(short[2:], rows):
            lines.append(line)
            lines += [f"  {pad(label, label_width)}  {cell}"
                      for label, cell in zip(labels, row[ALWAYS_SHOWN:]) if cell != "-"]
    lines.append(f"{len(records)} record(s), newest first")
    return "\n".join(lines)


def _aligned(columns: tuple[str, ...], rows: list[tuple[str, ...]]) -> list[str]:
    """The header, a rule and one line per row, each column as wide as its widest cell."""
    table = [columns] + rows
    widths = [max(width(row[i]) for row in table) for i in range(len(columns))]
    lines = ["  ".join(pad(cell, w) for cell, w in zip(row, widths)).rstrip() for row in table]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return lines


def write_csv(records: list[dict[str, Any]], logs: Path) -> None:
    """Records as CSV with a header row; numbers unrounded, times as local ISO 8601,
    and text that a spreadsheet would take for a formula behind a leading quote."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="")
    writer.writerow(FULL_COLUMNS)
    emit(out.getvalue())
    for record in records:
        out.seek(0)
        out.truncate()
        writer.writerow(_inert(cell) for cell in _cells(record, logs, exact=True, missing=""))
        emit(out.getvalue())


def _inert(cell: str) -> str:
    """The cell with a leading quote when a spreadsheet would run it as a formula.

    Decided by the cell's text, not the record's type: every int and float the
    journal writes reads as a plain number, and so does text such as a frame id
    "-1", which opens as that number and runs nothing; a quote would only make
    it text that no longer sorts with the others. A float that is no plain
    number ("-inf") does get the quote.
    """
    if cell.startswith(FORMULA_START) and not PLAIN_NUMBER.fullmatch(cell):
        return "'" + cell
    return cell


def _cells(record: dict[str, Any], logs: Path | None, *, exact: bool = False,
           missing: str = "-") -> tuple[str, ...]:
    """The record's cells; what it lacks as ``missing`` (a table's "-", a CSV's empty cell,
    which no spreadsheet reads as anything)."""
    def cell(value: Any, shown: Callable[[Any], str] = _text) -> str:
        return missing if value is None else shown(value)

    number = _text if exact else _number
    if logs is None:
        files = (cell(record.get("image")), cell(record.get("heatmap")))
    else:
        stored = functools.partial(_stored_file, logs)
        files = (cell(record.get("image"), stored), cell(record.get("heatmap"), stored))
    return (cell(record.get("ts"), format_time), cell(record.get("frame_id")),
            cell(record.get("verdict")), cell(record.get("score"), number),
            cell(record.get("threshold"), number), cell(record.get("elapsed_ms"), number),
            *files, cell(_reason(record)))


def _stored_file(logs: Path, name: Any) -> str:
    """The path to open for a stored image's name, found as the journal's image lookup
    finds it (by its last component only); marked when the file is gone."""
    if name is None:
        return "-"
    if not isinstance(name, str):
        return _text(name)
    safe = PurePath(name).name
    if safe in ("", ".."):
        return _text(name)
    path = logs / safe
    shown = display_path(path)
    return shown if path.exists() else f"{shown} (missing)"


def _reason(record: dict[str, Any]) -> Any:
    """An ERROR record's reason, or None."""
    details = record.get("details")
    if isinstance(details, dict):
        for key in ("reason", "error"):
            if details.get(key) is not None:
                return details[key]
    return None


def _number(value: Any) -> str:
    if isinstance(value, float):
        return f"{value:.2f}"
    return _text(value)
