"""``tovira history``: a product's recent inspections, newest first."""

from __future__ import annotations

import argparse
import math
import stat
import sys
from pathlib import Path
from typing import Any, Sequence

from tovira.cli._args import (Failure, UsageError, add_data_option, existing_logs, limit,
                              load_run, moment, reporting, verdicts)
from tovira.cli._record_table import format_table, write_csv
from tovira.cli._text import emit, fit_lines, json_line, os_error as _os_error, printable, terminal_width
from tovira.products import HISTORY_FILE

DEFAULT_LIMIT = 20


def add_history_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("product", metavar="ID", help="product identifier")
    parser.add_argument("--verdict", type=verdicts, action="extend", metavar="V",
                        help="only records with this verdict (OK, NG, ERROR); "
                             "repeat it or give a comma list for several")
    parser.add_argument("--run", type=Path, metavar="REPORT",
                        help="only records made during the soak run of this JSON report or "
                             "run log")
    parser.add_argument("--since", type=moment, metavar="T",
                        help="only records at or after T (ISO 8601, Unix seconds, or a time back "
                             "from now: 30m, 2h, 7d)")
    parser.add_argument("--until", type=moment, metavar="T",
                        help="only records before T (ISO 8601, Unix seconds, or a time back from "
                             "now: 30m, 2h, 7d)")
    parser.add_argument("--limit", type=limit, default=DEFAULT_LIMIT, metavar="N",
                        help=f"most records to show, or 'all' (default: {DEFAULT_LIMIT})")
    form = parser.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true", help="print JSON lines instead of a table")
    form.add_argument("--csv", action="store_true", help="print CSV instead of a table")
    add_data_option(parser)





@reporting
def history_command(args: argparse.Namespace) -> int:
    from tovira.management.inspection_journal import InspectionJournal

    since, until = args.since, args.until
    if since is not None and until is not None and since >= until:
        raise UsageError("--since must come before --until")
    if args.run is not None:
        since, until = _run_window(args.run, args.product, since, until)
    try:
        logs = existing_logs(args.data, args.product)
        _check_history_file(logs / HISTORY_FILE)
        records, cut = query(InspectionJournal(args.data), args.product, args.limit, since, until,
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
        emit(fit_lines(f"only the newest {len(records)} shown; older ones match too: "
                       f"add --limit N (more than {len(records)}) or --limit all", sys.stderr),
             sys.stderr)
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
                until: float | None) -> tuple[float, float | None]:
    """The window of the soak run that ``report`` (or a run log) describes, within
    --since/--until."""
    run = load_run(report)
    start, seconds = run.started_at, run.seconds
    if start is None or seconds is None or seconds < 0:
        raise UsageError(f"{report} is not the report of a soak run: it needs the run's "
                         f"start (\"run\": {{\"started_at\": ...}}) and its \"seconds\"")
    if run.product is not None and run.product != product:
        raise UsageError(f"{report} is the report of a run of {printable(run.product)!r}, "
                         f"not of {printable(product)!r}")
    begin = start if since is None else max(since, start)
    if run.soaking is not None:
        return begin, until  # a run still going has no end yet
    # The end is inclusive: a part inspected in the run's last instant belongs to it.
    end = math.nextafter(start + seconds, math.inf)
    return begin, end if until is None else min(until, end)
