"""One soak per product and data root at a time.

Two soaks of one product under one data root would each be judged on both
engines' journal records (latency, NG images, the history of the run)
without a word, so a soak holds an exclusive ``flock`` on a file in the
product's folder for as long as it runs. The system lets go of the lock when
the holder dies however it dies, so a file left behind by a killed soak
holds nobody: the next soak takes the lock and writes itself into it.

The file sits beside the product's logs folder, not in it: ``clear`` and
``delete`` leave it alone, and a product folder that holds nothing else is
not a product with a history.
"""

from __future__ import annotations

import errno
import fcntl
import json
import os
import stat
import time
from contextlib import contextmanager
from datetime import datetime, timezone
from pathlib import Path
from typing import Iterator

from tovira import paths

LOCK_FILE = "soak.lock"
# How long a soak refused the lock waits for the holder to write its name in: the
# holder takes the lock first and writes second.
_NAME_WAIT = 1.0


# What may hold the lock, with what it does to the product, as the refusal says it.
DOINGS = {"soak": "soaked", "prune": "pruned"}


class RunLocked(Exception):
    """The product is being soaked (or pruned) under the data root by another process;
    the text is one sentence for people. ``what`` is what the holder wrote in: "soak",
    "prune", or None when it wrote nothing that says."""

    def __init__(self, product: str, root: Path, pid: int | None, started: str | None,
                 what: str | None = None) -> None:
        self.product, self.root, self.pid, self.started = product, root, pid, started
        self.what = what
        holder = "another process" if pid is None else f"process {pid}"
        when = f", started {started}" if started else ""
        doing = DOINGS.get(what or "soak", "soaked")
        super().__init__(f"product {product} is being {doing} under {root} by {holder}{when}")


def lock_path(root: Path, product: str) -> Path:
    """The lock file of ``product``'s soaks under ``root``."""
    return paths.product_dir(product, root) / LOCK_FILE


@contextmanager
def soak_lock(root: Path, product: str, what: str = "soak") -> Iterator[Path]:
    """Hold the soak lock of ``product`` under ``root`` for the block; yields its path.

    ``what`` ("soak" or "prune") is written in beside the process id, so that a
    refused one says what holds the lock.

    Raises :class:`RunLocked` when another process holds it (or another open
    of it in this process), and OSError when the file cannot be made or opened,
    a symbolic link or other than a regular file among them.
    """
    path = lock_path(root, product)
    path.parent.mkdir(parents=True, exist_ok=True)
    deadline = time.monotonic() + _NAME_WAIT
    while True:
        fd = _open(path)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            pid, started, holder = _holder(fd)
            os.close(fd)
            if pid is None and time.monotonic() < deadline:
                time.sleep(0.05)
                continue
            raise RunLocked(product, root, pid, started, holder) from None
        except BaseException:
            os.close(fd)
            raise
        break
    try:
        started = datetime.now(timezone.utc).isoformat(timespec="seconds")
        text = json.dumps({"pid": os.getpid(), "started_at": started, "what": what}) + "\n"
        os.ftruncate(fd, 0)
        os.pwrite(fd, text.encode("ascii"), 0)
        yield path
    finally:
        os.close(fd)


def soaking_process(root: Path, product: str) -> int | None:
    """The process id of the soak that holds ``product``'s lock under ``root`` now; None
    when no soak holds it (or its holder has not written its name yet).

    The lock is tried shared, for an instant, and only when its file is there:
    nothing is made, and a lock free is let go at once.
    """
    try:
        fd = os.open(lock_path(root, product),
                     os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            return _holder(fd)[0]
        except OSError:
            return None
        return None
    finally:
        os.close(fd)


def _open(path: Path) -> int:
    # Non-blocking, so that a FIFO planted at the path is refused rather than waited on.
    flags = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK
    fd = os.open(path, flags, 0o644)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a regular file", str(path))
    except BaseException:
        os.close(fd)
        raise
    return fd


def _holder(fd: int) -> tuple[int | None, str | None, str | None]:
    """The process id, start time and doing the holder wrote; all None before it has.
    A holder that wrote no doing (an older soak) is a soak."""
    try:
        held = json.loads(os.pread(fd, 4096, 0).decode("ascii"))
    except (OSError, ValueError):
        return None, None, None
    if not isinstance(held, dict):
        return None, None, None
    pid, started, what = held.get("pid"), held.get("started_at"), held.get("what", "soak")
    if isinstance(pid, bool) or not isinstance(pid, int):
        return None, None, None
    return (pid, started if isinstance(started, str) else None,
            what if what in DOINGS else None)
