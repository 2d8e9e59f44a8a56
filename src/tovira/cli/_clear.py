"""``tovira clear`` and ``tovira delete``: remove a product's history, or its whole logs folder.

Both say what they will remove and ask on a terminal, and check afterwards
what the journal left behind.
"""

from __future__ import annotations

import argparse
import os
import stat
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from tovira.cli._args import (Failure, UsageError, add_data_option, existing_data_root,
                              existing_logs, product_id, reporting)
from tovira.cli._text import display_path, emit, human_bytes, os_error as _os_error, printable
from tovira.products import HISTORY_FILE, count_history, disk_bytes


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
    if not confirmed(args, f"clear the history of {printable(product)}: remove "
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
    if not confirmed(args, f"delete the logs folder of {printable(product)}: remove "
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


def confirmed(args: argparse.Namespace, question: str) -> bool:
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
