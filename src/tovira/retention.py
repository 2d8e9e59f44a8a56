"""Removing a product's records older than a moment, and the images only they named.

The history file is rewritten while stations may append to it: the records
kept are copied to a new file in the same folder, which is synced and renamed
over the history, so a crash at any moment leaves either the old file or the
new one. The copy is made in two passes. The first reads, without any lock,
what the file held when the prune began; the second takes the lock the
journal's writers take on the history file (an exclusive ``flock``), copies
what was appended meanwhile and renames the new file in place before letting
go. A writer waiting for the lock then finds that the name no longer leads to
the file it holds and writes its record into the new one.

What a prune cannot survive it refuses, leaving the history as it was: a
process that has the file open for writing and does not ask for the lock
(its writes after the rename would go to the old file), bytes appended while
the prune holds the lock, and a file with a second name (a backup link, which
would keep what is written to the old file). What a writer appended to the
old file after the rename anyway (one that opened it just before) is copied
over before the lock is let go.

Everything is reached through a descriptor of the logs folder opened without
following a link, and no name in it is followed: an image is removed only as
an entry of that folder.
"""

from __future__ import annotations

import errno
import fcntl
import math
import os
import secrets
import stat
import time
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, BinaryIO, Iterator

from tovira.files import sync
from tovira.products import HISTORY_FILE, disk_bytes

# Longer lines are damage, as the journal's readers take them: kept as they are,
# never read into memory whole.
LONGEST_LINE = 64 * 1024 * 1024
IMAGE_KEYS = ("image", "heatmap")
TEMP_PREFIX = f".{HISTORY_FILE}.prune-"
# A temporary file that no prune holds and that is older than this was left by one
# that died.
STALE_AFTER = 60.0
# How often the history may be replaced under the prune (another prune, a clear)
# before it gives up.
ATTEMPTS = 5
_CHUNK = 1024 * 1024
# What a busy station appended during the first pass is caught up without the lock too,
# until what is left for the locked pass is this small.
LOCKED_TAIL = 256 * 1024
CATCH_UP_PASSES = 5
# How long a process holding the history open for writing has to ask for the lock (or
# close the file) before a prune takes it for one that writes without the lock.
WRITER_GRACE = 2.0
# How long, after the rename, a writer that opened the old file just before may take
# to close it while what it writes there is still copied over.
STRAGGLER_WAIT = 5.0
_POLL = 0.005


class HistoryChanged(OSError):
    """The history file kept being replaced by something else while it was pruned."""


class HistoryRefused(OSError):
    """The history is in a state a prune would lose records in; it was left as it was.
    The text is one sentence for people."""

    def __init__(self, text: str, writers: dict[int, str] | None = None) -> None:
        super().__init__(errno.EBUSY, text)
        self.writers = writers or {}  # process id: name, of the processes it names


@dataclass
class Pruning:
    """What a prune removes, or removed, and what it keeps for want of a time."""

    records: int = 0  # records older than the cut
    record_bytes: int = 0  # bytes of their lines
    images: int = 0  # image files only those records named
    image_bytes: int = 0  # on disk
    images_left: list[str] = field(default_factory=list)  # could not be removed
    kept: int = 0  # records kept
    untimed: int = 0  # of them, records without a usable "ts"
    other_lines: int = 0  # lines that are no record, kept as they are
    rewritten: bool = False  # the history file was replaced
    # Processes (id: name) that still held the old file open for writing when the
    # prune let go of it: what they write there after that is in no history.
    stragglers: dict[int, str] = field(default_factory=dict)

    @property
    def freed(self) -> int:
        return self.record_bytes + self.image_bytes


def usable_time(record: dict[str, Any]) -> float | int | None:
    """The record's "ts" when it is a number that places it in time."""
    ts = record.get("ts")
    if isinstance(ts, bool) or not isinstance(ts, (int, float)):
        return None
    if isinstance(ts, float) and not math.isfinite(ts):
        return None
    return ts


def image_names(record: dict[str, Any]) -> list[str]:
    """The image files a record names, as names in its logs folder.

    Only the last component counts, as the journal's image lookup takes it,
    and only a ``.jpg`` name, as ``clear`` removes: nothing else the folder
    holds (the history itself) can be named away.
    """
    names = []
    for key in IMAGE_KEYS:
        value = record.get(key)
        if not isinstance(value, str) or "\0" in value:
            continue
        name = value.replace("\\", "/").rsplit("/", 1)[-1]
        if name.endswith(".jpg"):
            names.append(name)
    return names


class _Sorter:
    """Sorts the lines of a history into kept and removed, writing the kept ones."""

    def __init__(self, cut: float, out: BinaryIO | None) -> None:
        from tovira.management import inspection_journal

        self._parse: Any = getattr(inspection_journal, "_parse_record_line")
        self.cut = cut
        self.out = out
        self.figures = Pruning()
        self.gone: set[str] = set()
        self.named: set[str] = set()  # by records that stay
        self._long = False  # inside a line too long to read

    def read(self, f: BinaryIO, start: int, end: int, final: bool) -> int:
        """Sorts the lines between ``start`` and ``end``; returns where it stopped.

        Unless ``final``, a last line without its line feed is left alone: it
        may still be being written.
        """
        f.seek(start)
        pos = start
        while pos < end:
            line = f.readline(min(end - pos, LONGEST_LINE))
            if not line:
                break
            whole = line.endswith(b"\n")
            if self._long or (not whole and len(line) == LONGEST_LINE):
                if not self._long:
                    self.figures.other_lines += 1
                self._long = not whole
                self._keep(line)
            elif not whole and not final:
                break
            else:
                self._sort(line)
            pos += len(line)
        return pos

    def _sort(self, line: bytes) -> None:
        record = self._parse(line) if line.strip() else None
        if record is None:
            self.figures.other_lines += bool(line.strip())
            self._keep(line)
            return
        ts = usable_time(record)
        if ts is not None and ts < self.cut:
            self.figures.records += 1
            self.figures.record_bytes += len(line)
            self.gone.update(image_names(record))
            return
        self.figures.kept += 1
        self.figures.untimed += ts is None
        self.named.update(image_names(record))
        self._keep(line)

    def _keep(self, line: bytes) -> None:
        if self.out is not None:
            self.out.write(line)

    def images(self) -> list[str]:
        """The images only removed records named."""
        return sorted(self.gone - self.named)


@contextmanager
def _folder(logs: Path) -> Iterator[int]:
    """A descriptor of the logs folder, never through a link at its own name."""
    fd = os.open(logs, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        yield fd
    finally:
        os.close(fd)


@contextmanager
def _history(folder: int) -> Iterator[tuple[BinaryIO, os.stat_result] | None]:
    """The history file opened for reading with its status, or None when there is none."""
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        fd = os.open(HISTORY_FILE, flags, dir_fd=folder)
    except FileNotFoundError:
        yield None
        return
    with os.fdopen(fd, "rb", buffering=_CHUNK) as f:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise OSError(0, "not a regular file", HISTORY_FILE)
        yield f, st


def _refuse_other_names(st: os.stat_result) -> None:
    """A second name of the history (a backup made with ln, cp -al, rsnapshot) would keep
    the old file, and with it what a writer holding it writes there."""
    if st.st_nlink > 1:
        raise HistoryRefused(
            f"it has {st.st_nlink} names (hard links, as ln, cp -al or a backup tool makes): "
            "the other names would keep the old file and what is written to it; remove "
            "them (make backups by copying) and prune again")


def _same_file(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def _named_history(folder: int) -> os.stat_result | None:
    try:
        return os.stat(HISTORY_FILE, dir_fd=folder, follow_symlinks=False)
    except FileNotFoundError:
        return None


def plan_prune(logs: Path, cut: float) -> Pruning:
    """What pruning the records older than ``cut`` (Unix seconds) would remove now."""
    with _folder(logs) as folder, _history(folder) as history:
        if history is None:
            return Pruning()
        f, st = history
        sorter = _Sorter(cut, None)
        sorter.read(f, 0, st.st_size, final=True)
        figures = sorter.figures
        for name in sorter.images():
            size = _image_bytes(folder, name)
            if size is not None:
                figures.images += 1
                figures.image_bytes += size
        return figures


def prune(logs: Path, cut: float) -> Pruning:
    """Remove the records older than ``cut`` (Unix seconds) and the images only they named.

    Every other line stays byte for byte and in order, the records appended
    while this runs among them. Raises OSError when the history cannot be
    rewritten (then it is as it was), HistoryRefused among them when a
    prune would lose records or a station's access to it (a writer without
    the lock, a second name, an owner or attribute that cannot be kept), and
    HistoryChanged when it was replaced by something else every time it was
    about to be renamed in place.
    """
    with _folder(logs) as folder:
        _sweep_stale(folder)
        named = _named_history(folder)
        if named is not None and stat.S_ISREG(named.st_mode):
            _refuse_other_names(named)
        for _ in range(ATTEMPTS):
            sorter = _rewrite(folder, cut)
            if sorter is None:
                continue
            figures = sorter.figures
            if figures.rewritten:
                _remove_images(folder, sorter.images(), figures)
            return figures
    raise HistoryChanged("the history was replaced by another process each time it was "
                         "about to be pruned")


def _rewrite(folder: int, cut: float) -> _Sorter | None:
    """One attempt at rewriting the history; None when it was replaced meanwhile."""
    with _history(folder) as history:
        if history is None:
            return _Sorter(cut, None)
        f, st = history
        with _temporary(folder) as (temp_name, out):
            sorter = _Sorter(cut, out)
            pos = _copy_unlocked(sorter, f, st.st_size, out)
            # The first read of the kernel's lock list in a process takes tens of
            # milliseconds; it is not to be paid while the stations wait.
            _waiting_for_lock(st)
            with _locked(f.fileno()):
                named = _named_history(folder)
                held = os.fstat(f.fileno())
                end = held.st_size
                if named is None or not _same_file(named, st) or end < pos:
                    return None
                _refuse_other_names(held)
                sorter.read(f, pos, end, final=True)
                if not sorter.figures.records:
                    return sorter
                _settle(out, f.fileno(), held)
                _refuse_unlocked_writers(f.fileno(), held)
                os.replace(temp_name, HISTORY_FILE, src_dir_fd=folder, dst_dir_fd=folder)
                sorter.figures.rewritten = True
                _catch_up(sorter, f, end, out, held)
            sync(folder)
            return sorter


def _copy_unlocked(sorter: _Sorter, f: BinaryIO, size: int, out: BinaryIO) -> int:
    """Sorts what the history held, then what a busy station appended meanwhile until
    little is left for the locked pass, and puts the copy on the disk; returns where the
    locked pass begins."""
    pos = sorter.read(f, 0, size, final=False)
    for _ in range(CATCH_UP_PASSES):
        end = os.fstat(f.fileno()).st_size
        if end - pos <= LOCKED_TAIL:
            break
        pos = sorter.read(f, pos, end, final=False)
    # The sync under the lock then has only the tail to write.
    out.flush()
    sync(out.fileno())
    return pos


@contextmanager
def _locked(fd: int) -> Iterator[None]:
    fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        yield
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)


@contextmanager
def _temporary(folder: int) -> Iterator[tuple[str, BinaryIO]]:
    """A new file in the logs folder, held locked so that no other prune sweeps it away;
    removed at the end unless it was renamed."""
    name = f"{TEMP_PREFIX}{secrets.token_hex(8)}"
    flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        fd = os.open(name, flags, 0o600, dir_fd=folder)
    except OSError as exc:
        raise OSError(exc.errno, exc.strerror) from None  # its name means nothing to anyone
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        with os.fdopen(os.dup(fd), "wb", buffering=_CHUNK) as out:
            yield name, out
    finally:
        try:
            if _same_file(os.stat(name, dir_fd=folder, follow_symlinks=False), os.fstat(fd)):
                os.unlink(name, dir_fd=folder)
        except FileNotFoundError:
            pass
        finally:
            os.close(fd)


def _settle(out: BinaryIO, old_fd: int, old: os.stat_result) -> None:
    """Give the new history the old one's owner, mode, extended attributes and access
    control lists (a station's user may write by one), and put it on the disk. What
    cannot be given refuses the prune: a station could no longer write."""
    out.flush()
    fd = out.fileno()
    if (old.st_uid, old.st_gid) != (os.geteuid(), os.getegid()):
        try:
            os.fchown(fd, old.st_uid, old.st_gid)
        except PermissionError:
            raise HistoryRefused(
                f"a new file cannot be given its owner (user {old.st_uid}, group "
                f"{old.st_gid}), which may be all that lets a station write it; prune as "
                "that user or as root") from None
    os.fchmod(fd, stat.S_IMODE(old.st_mode))
    # After the mode: a mode set changes an access list's mask, an access list set
    # gives the mode its group bits back from its mask.
    _copy_attributes(old_fd, fd)
    sync(fd)


def _copy_attributes(old_fd: int, fd: int) -> None:
    """Make the extended attributes of ``fd`` those of ``old_fd``, ACLs among them (those
    a folder's default list gave the new file go when the old one had none)."""
    try:
        wanted = {name: os.getxattr(old_fd, name) for name in os.listxattr(old_fd)}
    except OSError as exc:
        if exc.errno in (errno.ENOTSUP, errno.ENODATA):
            return  # a file system without them
        raise
    for name in os.listxattr(fd):
        if name not in wanted:
            os.removexattr(fd, name)
    for name, value in wanted.items():
        try:
            if os.getxattr(fd, name) == value:
                continue
        except OSError:
            pass
        os.setxattr(fd, name, value)


def _writers(pids: list[int] | None, st: os.stat_result) -> dict[int, str]:
    """The processes (id: name) but this one that have the file ``st`` open for writing,
    among ``pids`` or all that may be looked at; none where /proc tells nothing."""
    me = os.getpid()
    if pids is None:
        try:
            pids = [int(name) for name in os.listdir("/proc") if name.isdigit()]
        except OSError:
            return {}
    found = {}
    for pid in pids:
        if pid != me and _writes(pid, st):
            found[pid] = _process_name(pid)
    return found


def _writes(pid: int, st: os.stat_result) -> bool:
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False  # gone, or another user's
    for fd in fds:
        try:
            if not _same_file(os.stat(f"/proc/{pid}/fd/{fd}"), st):
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}", encoding="ascii") as info:
                flags = next((int(line.split()[1], 8) for line in info
                              if line.startswith("flags:")), 0)
        except (OSError, ValueError, IndexError):
            continue
        if flags & os.O_ACCMODE in (os.O_WRONLY, os.O_RDWR):
            return True
    return False


def _process_name(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/comm", "rb") as comm:
            return os.fsdecode(comm.read().rstrip(b"\n"))
    except OSError:
        return "?"


def _waiting_for_lock(st: os.stat_result) -> set[int]:
    """The processes waiting for an exclusive ``flock`` of the file ``st``."""
    where = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    waiting = set()
    try:
        with open("/proc/locks", encoding="ascii") as locks:
            for line in locks:
                fields = line.split()
                if fields[1:3] == ["->", "FLOCK"] and len(fields) > 6 and fields[6] == where:
                    waiting.add(int(fields[5]))
    except (OSError, ValueError):
        pass
    return waiting


def _refuse_unlocked_writers(fd: int, st: os.stat_result) -> None:
    """With the lock held, wait for each process holding the history open for writing to
    ask for the lock or close the file; refuse when one does neither in time, or when
    the file grew meanwhile: its writer did not take the lock."""
    deadline = time.monotonic() + WRITER_GRACE
    seen: dict[int, str] = {}
    suspects = _not_waiting(_writers(None, st), st)
    while True:
        seen.update(suspects)
        if os.fstat(fd).st_size != st.st_size:
            raise HistoryRefused(
                f"it was written while this prune held its lock, by a writer that does not "
                f"take it{' (one of ' + _named(seen) + ')' if seen else ''}: what it puts "
                "in it after a prune would be lost; stop it, or prune when it is done", seen)
        if not suspects:
            return
        if time.monotonic() >= deadline:
            raise HistoryRefused(
                f"{_named(suspects)} {'has' if len(suspects) == 1 else 'have'} it open for "
                f"writing and did not ask for its lock within {WRITER_GRACE:g} s: what a "
                "writer that does not take the lock around each write puts in it after a "
                "prune would be lost; stop it, or prune when it is done", suspects)
        time.sleep(_POLL)
        suspects = _not_waiting(_writers(list(suspects), st), st)


def _not_waiting(writers: dict[int, str], st: os.stat_result) -> dict[int, str]:
    """Those of ``writers`` not waiting for the lock of the file ``st``."""
    if not writers:
        return writers
    waiting = _waiting_for_lock(st)
    return {pid: name for pid, name in writers.items() if pid not in waiting}


def _named(processes: dict[int, str]) -> str:
    return ", ".join(f"process {pid} ({name})" for pid, name in sorted(processes.items()))


def _catch_up(sorter: _Sorter, f: BinaryIO, pos: int, out: BinaryIO,
              st: os.stat_result) -> None:
    """Copy what was appended to the old file after the rename, until nobody but writers
    waiting for the lock (who will find the new file) has it open for writing, and put it
    on the disk; the lock is held throughout."""
    out.flush()
    # A writer without the lock may append to the new file meanwhile: what is copied
    # goes after it rather than over it.
    flags = fcntl.fcntl(out.fileno(), fcntl.F_GETFL)
    fcntl.fcntl(out.fileno(), fcntl.F_SETFL, flags | os.O_APPEND)
    deadline = time.monotonic() + STRAGGLER_WAIT
    # Nobody can open the old file by its name any more: those who have it can only go.
    writers = _not_waiting(_writers(None, st), st)
    began = pos
    while True:
        end = os.fstat(f.fileno()).st_size
        done = not writers or time.monotonic() >= deadline
        pos = sorter.read(f, pos, end, final=done)
        if done:
            break
        out.flush()
        time.sleep(_POLL)
        writers = _not_waiting(_writers(list(writers), st), st)
    sorter.figures.stragglers = writers
    out.flush()
    if pos != began:
        sync(out.fileno())


def _sweep_stale(folder: int) -> None:
    """Remove the temporary files of prunes that died."""
    for entry in os.scandir(folder):
        if entry.name.startswith(TEMP_PREFIX):
            _remove_if_stale(folder, entry.name)


def _remove_if_stale(folder: int, name: str) -> None:
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        fd = os.open(name, flags, dir_fd=folder)
    except OSError:
        return
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or time.time() - st.st_mtime < STALE_AFTER:
            return
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return  # a prune at work
        now = os.stat(name, dir_fd=folder, follow_symlinks=False)
        if _same_file(now, st):
            os.unlink(name, dir_fd=folder)
    except FileNotFoundError:
        pass
    finally:
        os.close(fd)


def _image_bytes(folder: int, name: str) -> int | None:
    """Bytes the entry ``name`` takes, or None when there is none to remove."""
    try:
        st = os.stat(name, dir_fd=folder, follow_symlinks=False)
    except (FileNotFoundError, NotADirectoryError):
        return None
    return None if stat.S_ISDIR(st.st_mode) else disk_bytes(st)


def _remove_images(folder: int, names: list[str], figures: Pruning) -> None:
    """Unlink each entry (a link as a link), counting what went and what stayed."""
    for name in names:
        found = _image_bytes(folder, name)
        if found is None:
            continue
        try:
            os.unlink(name, dir_fd=folder)
        except FileNotFoundError:
            continue
        except OSError:
            figures.images_left.append(name)
            continue
        figures.images += 1
        figures.image_bytes += found


