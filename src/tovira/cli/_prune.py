"""``tovira prune``: remove a product's records older than a span of time, and their images.

It says what it will remove and asks on a terminal, as ``clear`` does.
"""

from __future__ import annotations

import argparse
import sys
import time
from contextlib import ExitStack, contextmanager
from pathlib import Path
from typing import Iterator

from tovira.cli._args import (Failure, add_data_option, duration_back, existing_logs, product_id,
                              reporting)
from tovira.cli._clear import confirmed, unlinked
from tovira.cli._text import display_path, emit, format_time, human_bytes, os_error, printable
from tovira.retention import Pruning, plan_prune, prune


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("product", metavar="ID", help="product identifier")
    parser.add_argument("--older-than", type=duration_back, required=True, metavar="DURATION",
                        help="remove the records older than this, as in 30d, 12h, 45m or 90s")
    parser.add_argument("--yes", "-y", action="store_true",
                        help="do not ask for confirmation (needed without a terminal)")
    parser.add_argument("--dry-run", action="store_true",
                        help="only say what would be removed")
    add_data_option(parser)


def _removes(figures: Pruning, before: str) -> str:
    return (f"{figures.records:,} record(s) older than {before} and {figures.images:,} "
            f"image(s), {human_bytes(figures.freed)}")


def _kept_notes(figures: Pruning) -> None:
    if figures.untimed:
        print(f"kept {figures.untimed:,} record(s) without a usable time")
    if figures.other_lines:
        print(f"kept {figures.other_lines:,} line(s) that are no record as they are")


@reporting
def command(args: argparse.Namespace) -> int:
    product = product_id(args.product)
    cut = time.time() - args.older_than
    before = format_time(cut, "seconds")
    logs = unlinked(existing_logs(args.data, product), product)
    where = display_path(logs)
    if args.dry_run or not args.yes:
        plan = _planned(logs, cut, product)
        if not plan.records:
            print(f"nothing to prune: {printable(product)} has no record older than {before}")
            _kept_notes(plan)
            return 0
        if args.dry_run:
            print(f"would remove from {where}: {_removes(plan, before)}")
            _kept_notes(plan)
            return 0
        if not confirmed(args, f"prune the history of {printable(product)}: remove "
                               f"{_removes(plan, before)} from {where}?"):
            print("nothing removed")
            return 0
    try:
        with _between_soaks(args.data, product):
            done = prune(logs, cut)
    except OSError as exc:
        raise Failure(f"cannot prune the history of {product}, which is as it was: "
                      f"{printable(os_error(exc))}") from None
    if not done.records:
        print(f"nothing to prune: {printable(product)} has no record older than {before}")
    else:
        print(f"pruned the history of {printable(product)}: removed {_removes(done, before)}; "
              f"{done.kept:,} record(s) kept")
    _kept_notes(done)
    if done.stragglers:
        shown = ", ".join(f"process {pid} ({printable(name)})"
                          for pid, name in sorted(done.stragglers.items()))
        emit(f"tovira prune: {shown} still held the old history open for writing without "
             "its lock when the prune let go of it: what it writes there now is lost; stop "
             "it and make it take the lock around each write", sys.stderr)
    if done.images_left:
        shown = ", ".join(printable(name) for name in done.images_left[:3])
        more = f" and {len(done.images_left) - 3} more" if len(done.images_left) > 3 else ""
        emit(f"tovira prune: {len(done.images_left)} image(s) of the removed records could not "
             f"be removed: {shown}{more}", sys.stderr)
    return 1 if done.stragglers or done.images_left else 0


@contextmanager
def _between_soaks(root: Path, product: str) -> Iterator[None]:
    """Hold the product's soak lock: a soak counts the records it reads, and a history
    rewritten under it would read as new records."""
    from tovira.runs import RunLocked, soak_lock

    with ExitStack() as held:
        try:
            held.enter_context(soak_lock(root, product, "prune"))
        except RunLocked as exc:
            if exc.what == "prune":
                raise Failure(f"{exc}; prune again once it is done") from None
            raise Failure(f"{exc}; prune after the run, which would count the pruned "
                          "history as new records") from None
        except OSError:
            pass  # a root this user may only read: the prune itself says why it cannot
        yield


def _planned(logs: Path, cut: float, product: str) -> Pruning:
    try:
        return plan_prune(logs, cut)
    except OSError as exc:
        raise Failure(f"cannot read the history of {product}: {os_error(exc)}") from None
