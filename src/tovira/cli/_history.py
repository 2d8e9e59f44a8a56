"""``tovira history``, ``tovira clear`` and ``tovira delete``: a product's stored history."""

from __future__ import annotations

import argparse
import csv
import functools
import io
import json
import math
import os
import stat
import sys
import unicodedata
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path, PurePath
from typing import Any, Callable, Sequence, TextIO

from tovira.cli._args import (DEFAULT_ROOT, UsageError, existing_data_root,
                              existing_logs, limit, moment, product_id, verdicts)

COLUMNS = ("time", "frame", "verdict", "score", "threshold", "ms", "image")
# With the logs folder known: the image as a path, then the heat map and an ERROR's
# reason. The last three are shown only when some record fills them, to keep the
# usual table narrow.
FULL_COLUMNS = COLUMNS + ("heat map", "reason")
ALWAYS_SHOWN = len(COLUMNS) - 1
HISTORY_FILE = "results.jsonl"
DEFAULT_LIMIT = 20


class Failure(Exception):
    """An operation that did not do what it was asked: one line on standard error, exit code 1."""


def reporting(command: Callable[[argparse.Namespace], int]) -> Callable[[argparse.Namespace], int]:
    """A command handler that reports a Failure in one line and returns exit code 1."""
    @functools.wraps(command)
    def run(args: argparse.Namespace) -> int:
        try:
            return command(args)
        except Failure as exc:
            sys.stdout.flush()
            emit(f"tovira {args.command}: error: {exc}", sys.stderr)
            return 1
    return run


def add_data_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--data", type=Path, default=DEFAULT_ROOT, metavar="ROOT",
                        help="data root of the inspection journal (default: ./demo-data)")


def add_history_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("product", metavar="ID", help="product identifier")
    parser.add_argument("--verdict", type=verdicts, action="extend", metavar="V",
                        help="only records with this verdict (OK, NG, ERROR); "
                             "repeat it or give a comma list for several")
    parser.add_argument("--run", type=Path, metavar="REPORT",
                        help="only records made during the soak run of this JSON report")
    parser.add_argument("--since", type=moment, metavar="T",
                        help="only records at or after T (ISO 8601 or Unix seconds)")
    parser.add_argument("--until", type=moment, metavar="T",
                        help="only records before T (ISO 8601 or Unix seconds)")
    parser.add_argument("--limit", type=limit, default=DEFAULT_LIMIT, metavar="N",
                        help=f"most records to show, or 'all' (default: {DEFAULT_LIMIT})")
    form = parser.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true", help="print JSON lines instead of a table")
    form.add_argument("--csv", action="store_true", help="print CSV instead of a table")
    add_data_option(parser)


def add_product_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("product", metavar="ID", help="product identifier")
    parser.add_argument("--yes", "-y", action="store_true",
                        help="do not ask for confirmation (needed without a terminal)")
    parser.add_argument("--dry-run", action="store_true",
                        help="only say what would be removed")
    add_data_option(parser)


def _journal(root: Path) -> Any:
    from tovira.management.inspection_journal import InspectionJournal
    return InspectionJournal(root)


# --- history ---------------------------------------------------------------

@reporting
def history_command(args: argparse.Namespace) -> int:
    since, until = args.since, args.until
    if since is not None and until is not None and since >= until:
        raise UsageError("--since must come before --until")
    if args.run is not None:
        since, until = _run_window(args.run, args.product, since, until)
    try:
        logs = existing_logs(args.data, args.product)
        _check_history_file(logs / HISTORY_FILE)
        records, cut = query(_journal(args.data), args.product, args.limit, since, until,
                             args.verdict)
    except OSError as exc:
        raise Failure(f"cannot read the history of {args.product}: {_os_error(exc)}") from None
    if args.json:
        for record in records:
            emit(json_line(record))
    elif args.csv:
        write_csv(records, logs)
    else:
        emit(format_table(records, logs, terminal_width()))
    if cut:
        sys.stdout.flush()
        emit(f"only the newest {len(records)} shown; older ones match too: "
             f"add --limit N (more than {len(records)}) or --limit all", sys.stderr)
    return 0


def query(journal: Any, product: str, limit: int | None, since: float | None,
          until: float | None, wanted: Sequence[str] | None = None
          ) -> tuple[list[dict[str, Any]], bool]:
    """The newest records in the window with one of the ``wanted`` verdicts (any when
    none), newest first, at most ``limit`` of them (no limit for None), and whether
    the limit left out older ones."""
    # One record past the limit tells whether the limit cut the result.
    want = None if limit is None else limit + 1
    if not wanted:
        records = journal.tail(product, sys.maxsize if want is None else want, since, until)
        if want is not None and len(records) == want:
            return records[:limit], True
        return records, False
    # tail() stops at a count of records, whatever their verdict: ask for more
    # until enough of them match or the window is used up.
    wanted = tuple(wanted)
    ask = sys.maxsize if want is None else max(4 * want, 256)
    while True:
        records = journal.tail(product, ask, since, until)
        kept = [r for r in records if r.get("verdict") in wanted]
        if want is not None and len(kept) >= want:
            return kept[:limit], True
        if len(records) < ask:
            return kept, False
        ask *= 4


def _check_history_file(path: Path) -> None:
    # The history query would block for ever on a FIFO and never end on a device.
    try:
        mode = path.stat().st_mode
    except FileNotFoundError:
        return
    if not stat.S_ISREG(mode):
        raise OSError(0, "not a regular file", str(path))


def _run_window(report: Path, product: str, since: float | None,
                until: float | None) -> tuple[float, float]:
    """The window of the soak run that ``report`` describes, within --since/--until."""
    try:
        data = read_regular_file(report)
    except OSError as exc:
        raise UsageError(f"cannot read the report {report}: {_os_error(exc)}") from None
    try:
        doc = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        doc = None
    run = doc.get("run") if isinstance(doc, dict) else None
    started = run.get("started_at") if isinstance(run, dict) else None
    seconds = doc.get("seconds") if isinstance(doc, dict) else None
    start = _utc_time(started)
    if (start is None or not isinstance(seconds, (int, float)) or isinstance(seconds, bool)
            or not math.isfinite(seconds) or seconds < 0):
        raise UsageError(f"{report} is not the report of a soak run: it needs the run's "
                         f"start (\"run\": {{\"started_at\": ...}}) and its \"seconds\"")
    ran = doc.get("product_id")
    if isinstance(ran, str) and ran != product:
        raise UsageError(f"{report} is the report of a run of {printable(ran)!r}, "
                         f"not of {printable(product)!r}")
    # The end is inclusive: a part inspected in the run's last instant belongs to it.
    end = math.nextafter(start + seconds, math.inf)
    return (start if since is None else max(since, start),
            end if until is None else min(until, end))


def _utc_time(text: Any) -> float | None:
    if not isinstance(text, str):
        return None
    try:
        when = datetime.fromisoformat(text.strip())
    except ValueError:
        return None
    if when.tzinfo is None:
        when = when.replace(tzinfo=timezone.utc)
    return when.timestamp()


def read_regular_file(path: Path) -> bytes:
    """The bytes of a regular file; a FIFO or device is refused without blocking."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(0, "not a regular file", str(path))
        with os.fdopen(fd, "rb", closefd=False) as f:
            return f.read()
    finally:
        os.close(fd)


# --- output ----------------------------------------------------------------

def emit(text: str, stream: TextIO | None = None, end: str = "\n") -> None:
    """Write one line; characters the stream's encoding lacks become replacement marks."""
    stream = sys.stdout if stream is None else stream
    try:
        stream.write(text + end)
    except UnicodeEncodeError:
        encoding = getattr(stream, "encoding", None) or "utf-8"
        stream.write((text + end).encode(encoding, "replace").decode(encoding))


def printable(text: str) -> str:
    """``text`` on one line with nothing a terminal could misread: line breaks and tabs
    become spaces, and control, format and unassigned characters, private-use ones
    and lone surrogates become U+FFFD."""
    if text.isprintable():
        return text
    return "".join(ch if ch.isprintable() else _stand_in(ch) for ch in text)


def _stand_in(ch: str) -> str:
    if ch in "\r\n\t\x0b\x0c\u2028\u2029\x85":
        return " "
    if unicodedata.category(ch) == "Zs":
        return ch
    return "\ufffd"


def json_line(record: Any) -> str:
    """A record as one JSON line, characters outside ASCII as themselves except the
    unprintable ones, which are escaped: the line reads back as the same record."""
    text = json.dumps(record, ensure_ascii=False)
    if text.isprintable():
        return text
    # Outside strings the writer puts only printable ASCII, so every character
    # escaped here stands inside a string, where the escape means the same.
    return "".join(ch if ch.isprintable() else _escape(ch) for ch in text)


def _escape(ch: str) -> str:
    code = ord(ch)
    if code < 0x10000:
        return f"\\u{code:04x}"
    code -= 0x10000
    return f"\\u{0xD800 + (code >> 10):04x}\\u{0xDC00 + (code & 0x3FF):04x}"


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


def terminal_width() -> int | None:
    """The width of the terminal standard output goes to; None when it goes elsewhere."""
    try:
        return os.get_terminal_size(sys.stdout.fileno()).columns if sys.stdout.isatty() else None
    except (OSError, ValueError, AttributeError):
        return None


def write_csv(records: list[dict[str, Any]], logs: Path) -> None:
    """Records as CSV with a header row; numbers unrounded, times as local ISO 8601."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="")
    writer.writerow(FULL_COLUMNS)
    emit(out.getvalue())
    for record in records:
        out.seek(0)
        out.truncate()
        writer.writerow(_cells(record, logs, exact=True))
        emit(out.getvalue())


def _cells(record: dict[str, Any], logs: Path | None, *, exact: bool = False) -> tuple[str, ...]:
    number = _text if exact else _number
    if logs is None:
        files = (_text(record.get("image")), _text(record.get("heatmap")))
    else:
        files = (_stored_file(logs, record.get("image")),
                 _stored_file(logs, record.get("heatmap")))
    return (format_time(record.get("ts")), _text(record.get("frame_id")),
            _text(record.get("verdict")), number(record.get("score")),
            number(record.get("threshold")), number(record.get("elapsed_ms")),
            *files, _reason(record))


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


def display_path(path: Path) -> str:
    """``path`` relative to the current folder when that is shorter, else absolute."""
    absolute = os.path.abspath(path)
    try:
        relative = os.path.relpath(absolute)
    except ValueError:  # another drive
        relative = absolute
    return printable(min(relative, absolute, key=len))


def _reason(record: dict[str, Any]) -> str:
    details = record.get("details")
    if isinstance(details, dict):
        for key in ("reason", "error"):
            if details.get(key) is not None:
                return _text(details[key])
    return "-"


def format_time(ts: Any, timespec: str = "milliseconds") -> str:
    """Unix seconds as local ISO 8601 time with milliseconds; anything else as text."""
    if isinstance(ts, (int, float)) and not isinstance(ts, bool) and math.isfinite(ts):
        try:
            return datetime.fromtimestamp(ts).astimezone().isoformat(timespec=timespec)
        except (OverflowError, OSError, ValueError):
            pass
    return _text(ts)


def _number(value: Any) -> str:
    if isinstance(value, float):
        return f"{value:.2f}"
    return _text(value)


def _text(value: Any) -> str:
    if value is None:
        return "-"
    try:
        return printable(str(value))
    except ValueError:  # an integer too long to write out
        return "(too long)"


def width(text: str) -> int:
    """Columns ``text`` takes on a terminal: wide East Asian characters take two."""
    if text.isascii():
        return len(text)
    return sum(0 if unicodedata.combining(ch) else
               2 if unicodedata.east_asian_width(ch) in "WF" else 1 for ch in text)


def pad(text: str, columns: int) -> str:
    return text + " " * (columns - width(text))


def _os_error(exc: OSError) -> str:
    reason = exc.strerror or str(exc)
    return f"{reason}: {printable(os.fsdecode(exc.filename))}" if exc.filename else reason


# --- clear and delete ------------------------------------------------------

@dataclass
class Removal:
    """What a maintenance call is about to remove: each entry with its identity."""

    logs: Path
    entries: dict[Path, tuple[int, int, int]] = field(default_factory=dict)  # dev, inode, size
    records: int = 0
    images: int = 0
    bytes: int = 0

    def describe(self) -> str:
        return (f"{self.records:,} record(s), {self.images:,} image(s) "
                f"and {human_bytes(self.bytes)}")

    def left_behind(self) -> list[Path]:
        """The entries that are still where they were, the same files as before."""
        left = []
        for path, (dev, ino, size) in self.entries.items():
            try:
                now = path.lstat()
            except FileNotFoundError:
                continue
            except OSError:
                left.append(path)
                continue
            # The journal only appends to its history: a smaller file at the same
            # place is a new history begun since, even on a reused inode.
            if (now.st_dev, now.st_ino) == (dev, ino) and now.st_size >= size:
                left.append(path)
        return left


def _note(removal: Removal, path: Path) -> os.stat_result:
    st = path.lstat()
    removal.entries[path] = (st.st_dev, st.st_ino, st.st_size)
    return st


def _count_records(history: Path) -> int:
    from tovira.cli._products import count_history
    try:
        return count_history(history).records
    except FileNotFoundError:
        return 0


def plan_clear(logs: Path) -> Removal:
    """The images (``*.jpg`` entries) and the history file that clearing removes."""
    removal = Removal(logs)
    for path in logs.glob("*.jpg"):
        st = _note(removal, path)
        removal.images += 1
        removal.bytes += disk_bytes(st)
    history = logs / HISTORY_FILE
    if os.path.lexists(history):
        removal.bytes += disk_bytes(_note(removal, history))
        removal.records = _count_records(history)
    return removal


def plan_delete(logs: Path) -> Removal:
    """Everything in the logs folder, and the folder itself."""
    removal = Removal(logs)
    _note(removal, logs)
    for top, dirs, files in os.walk(logs):
        for name in dirs + files:
            path = Path(top) / name
            st = _note(removal, path)
            if stat.S_ISDIR(st.st_mode):
                continue
            removal.bytes += disk_bytes(st)
            if top == str(logs) and name.endswith(".jpg"):
                removal.images += 1
    history = logs / HISTORY_FILE
    if history in removal.entries:
        removal.records = _count_records(history)
    return removal


@reporting
def clear_command(args: argparse.Namespace) -> int:
    product = args.product
    try:
        logs = unlinked(existing_logs(args.data, product), product)
        removal = plan_clear(logs)
    except OSError as exc:
        raise Failure(f"cannot look into the history of {product}: {_os_error(exc)}") from None
    where = display_path(logs)
    if not removal.entries:
        print(f"nothing to clear: {printable(product)} has no history or images in {where}")
        return 0
    if args.dry_run:
        print(f"would remove from {where}: {removal.describe()}")
        return 0
    if not _confirmed(args, f"clear the history of {printable(product)}: remove "
                            f"{removal.describe()} from {where}?"):
        print("nothing removed")
        return 0
    try:
        removed = _journal(args.data).clear_logs(product)
    except OSError as exc:
        raise Failure(f"cannot clear the history of {product}: {_os_error(exc)}") from None
    except KeyboardInterrupt:
        _report_left(removal, "interrupted")
        raise
    if _report_left(removal, f"could not clear the history of {printable(product)}"):
        return 1
    print(f"cleared the history of {printable(product)}: {removed} image file(s) removed "
          f"with {removal.records:,} record(s), {human_bytes(removal.bytes)} freed")
    return 0


def unlinked(logs: Path, product: str) -> Path:
    """The logs folder, unless it is a link: the journal removes nothing through one."""
    if logs.is_symlink():
        raise UsageError(f"the logs folder of {product!r} is a symbolic link: {logs}; "
                         "nothing was removed, neither the link nor where it points")
    return logs


@reporting
def delete_command(args: argparse.Namespace) -> int:
    product = product_id(args.product)
    try:
        root = existing_data_root(args.data)
        logs = unlinked(existing_logs(root, product), product)
        removal = plan_delete(logs)
    except OSError as exc:
        raise Failure(f"cannot look into the logs folder of {product}: {_os_error(exc)}") from None
    where = display_path(logs)
    if args.dry_run:
        print(f"would remove the logs folder {where}: {removal.describe()}")
        return 0
    if not _confirmed(args, f"delete the logs folder of {printable(product)}: remove "
                            f"{where} with {removal.describe()}?"):
        print("nothing removed")
        return 0
    try:
        existed = _journal(root).delete(product)
    except OSError as exc:
        raise Failure(f"cannot delete the logs folder of {product}: {_os_error(exc)}") from None
    except KeyboardInterrupt:
        _report_left(removal, "interrupted")
        raise
    if _report_left(removal, f"could not delete the logs folder of {printable(product)}"):
        return 1
    if not existed:
        raise UsageError(f"unknown product {product!r}: no history under {args.data}")
    print(f"deleted the logs folder of {printable(product)}: {removal.describe()}")
    return 0


def _confirmed(args: argparse.Namespace, question: str) -> bool:
    if args.yes:
        return True
    if not sys.stdin.isatty():
        raise UsageError(f"{question[0].upper()}{question[1:-1]}: not asked without a "
                         f"terminal, so nothing was removed; add --yes to go ahead")
    emit(f"{question} [y/N] ", sys.stderr, end="")
    sys.stderr.flush()
    answer = sys.stdin.readline()
    if not answer.endswith("\n"):  # end of input: leave the prompt's line
        emit("", sys.stderr)
    return answer.strip().lower() in ("y", "yes")


def _report_left(removal: Removal, what: str) -> bool:
    """Says on standard error which of the entries are still there; whether any is."""
    left = removal.left_behind()
    if left:
        shown = ", ".join(display_path(p) for p in sorted(left)[:3])
        more = f" and {len(left) - 3} more" if len(left) > 3 else ""
        emit(f"tovira: {what}: {len(left)} of {len(removal.entries)} entries are still "
             f"there: {shown}{more}", sys.stderr)
    return bool(left)


def disk_bytes(st: os.stat_result) -> int:
    """Bytes a file takes on disk (its allocated blocks where the system tells them)."""
    blocks = getattr(st, "st_blocks", None)
    return st.st_size if blocks is None else blocks * 512


def human_bytes(n: int) -> str:
    if n < 1000:
        return f"{n} bytes"
    for unit in ("kB", "MB", "GB", "TB"):
        n /= 1000
        if n < 1000 or unit == "TB":
            return f"{n:.1f} {unit}"
    raise AssertionError("unreachable")
