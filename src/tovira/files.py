"""Writing the files a command makes: whole, fresh, and never through a link.

Every report, page, picture and log is written here, the same way: as a new
file beside its name, put on the disk, then renamed over the name, and the
folder put on the disk too, so that the new name survives a power loss. A
reader sees the old file or the new one, never a part of either. A link at
the name is replaced, not written through, and another name of the old file
(a hard link, a reader holding it open) keeps what it held.

Only what cannot be replaced is written in place, as the user named it: a
FIFO or a device (a terminal, a pipe, ``/dev/null``), also behind a link, and
a file reached through one of the kernel's own links (``/dev/stdout`` of a
shell's redirection), whose replacement would be the machine's /dev/stdout.
"""

from __future__ import annotations

import errno
import os
import secrets
import stat
from pathlib import Path
from typing import Callable

MAX_LINKS = 40  # the kernel's own limit before ELOOP
# A temporary name keeps this much of the output's name: with its tag, it stays within
# the 255 bytes of a file name.
_KEPT_NAME_BYTES = 200
_UNSYNCABLE = (errno.EINVAL, errno.ENOTSUP, errno.EOPNOTSUPP)


def replace_atomically(out: Path, write: Callable[[Path], None]) -> None:
    """Call ``write`` on a new file beside ``out``, then put it in ``out``'s place.

    The file has a name of its own, so two commands writing the same output at
    once never write into each other's half; the last to finish wins whole. A
    failed or interrupted write leaves the previous file as it was and no
    partial file behind. Missing parent folders are created.

    What ``written_in_place`` names is handed to ``write`` as it is.
    """
    if written_in_place(out):
        write(out)
        return
    fd, partial = _new_beside(out, os.O_WRONLY, 0o666)
    try:
        os.close(fd)
        write(partial)
        _sync_file(partial)
        os.replace(partial, out)
    finally:
        partial.unlink(missing_ok=True)
    _sync_folder(out.parent)


def write_output(out: Path, data: bytes) -> None:
    """Write ``data`` to ``out`` whole (see ``replace_atomically``)."""
    def write(path: Path) -> None:
        path.write_bytes(data)

    replace_atomically(out, write)


def open_fresh(out: Path, flags: int = 0, mode: int = 0o666) -> int:
    """A new, empty file at ``out`` for a log written as a run goes; its descriptor,
    open for writing (with ``flags`` besides, such as ``os.O_APPEND``).

    The file is made beside ``out`` (``mode`` less the umask) and renamed over
    it at once, so that it is never a link's target nor an older file of that
    name. What ``written_in_place`` names is opened in place and truncated, as
    a plain open would: ``os.O_NONBLOCK`` in ``flags`` makes a FIFO that nobody
    reads fail at once with ENXIO.
    """
    if written_in_place(out):
        return os.open(out, os.O_WRONLY | os.O_TRUNC | os.O_CLOEXEC | flags)
    fd, partial = _new_beside(out, os.O_WRONLY | flags, mode)
    try:
        os.replace(partial, out)
        _sync_folder(out.parent)
    except BaseException:
        os.close(fd)
        partial.unlink(missing_ok=True)
        raise
    return fd


def written_in_place(out: Path) -> bool:
    """Whether ``out`` is written in place rather than replaced: it leads to a FIFO, a
    device or a socket, or through one of the kernel's own links to a file."""
    try:
        mode = os.stat(out).st_mode
    except OSError:
        return False  # made new; the write reports what is wrong with the name
    if stat.S_ISDIR(mode):
        return False
    return not stat.S_ISREG(mode) or through_kernel_link(out)


def through_kernel_link(out: Path) -> bool:
    """Whether ``out`` leads through a link of /proc (``/dev/stdout`` to
    ``/proc/self/fd/1``), which reaches an open file however its text reads."""
    try:
        proc = os.stat("/proc")
        if proc.st_dev == os.stat("/").st_dev or not os.path.islink("/proc/self"):
            return False  # no process file system here
    except OSError:
        return False
    path = os.fspath(out)
    for _ in range(MAX_LINKS):
        try:
            st = os.lstat(path)
            if not stat.S_ISLNK(st.st_mode):
                return False
            if st.st_dev == proc.st_dev:
                return True
            path = os.path.join(os.path.dirname(path), os.readlink(path))
        except OSError:
            return False
    return False


def _new_beside(out: Path, flags: int, mode: int) -> tuple[int, Path]:
    """A new file in ``out``'s folder under a name of its own, and its descriptor."""
    out.parent.mkdir(parents=True, exist_ok=True)
    kept = os.fsdecode(os.fsencode(out.name)[:_KEPT_NAME_BYTES])
    flags |= os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    while True:
        partial = out.parent / f".{kept}.{secrets.token_hex(6)}.partial"
        try:
            return os.open(partial, flags, mode), partial
        except FileExistsError:
            continue


def _sync_file(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        sync(fd)
    finally:
        os.close(fd)


def _sync_folder(folder: Path) -> None:
    """Put a rename in ``folder`` on the disk."""
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        # A folder that may be written but not read (mode 0300) cannot be opened for the
        # sync. The file is in place by now: that costs durability only.
        return
    try:
        sync(fd)
    finally:
        os.close(fd)


def sync(fd: int) -> None:
    """Put what was written to ``fd`` on the disk, where it can be: a pipe, a terminal
    or certain FUSE mounts cannot sync, and their data is written all the same."""
    try:
        os.fsync(fd)
    except OSError as exc:
        if exc.errno not in _UNSYNCABLE:
            raise
