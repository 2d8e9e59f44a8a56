"""Writing an output file so that readers only ever see a whole one."""

from __future__ import annotations

import os
import stat
import tempfile
from pathlib import Path
from typing import Callable


def replace_atomically(out: Path, write: Callable[[Path], None]) -> None:
    """Call ``write`` on a new file beside ``out``, then move it into place.

    The file has a name of its own, so two commands writing the same output at
    once never write into each other's half; the last to finish wins whole. A
    failed or interrupted write leaves the previous file as it was and no
    partial file behind.

    A FIFO or a device at ``out`` is written in place, as the reports are:
    replacing it would leave its reader waiting.
    """
    if written_in_place(out):
        write(out)
        return
    out.parent.mkdir(parents=True, exist_ok=True)
    fd, name = tempfile.mkstemp(prefix=f".{out.name}.", suffix=".partial", dir=out.parent)
    os.close(fd)
    partial = Path(name)
    try:
        write(partial)
        os.chmod(partial, 0o666 & ~_umask())
        os.replace(partial, out)
    finally:
        partial.unlink(missing_ok=True)


def written_in_place(out: Path) -> bool:
    """Whether ``out`` is a FIFO or a device, written in place rather than replaced."""
    try:
        mode = os.stat(out).st_mode
    except (FileNotFoundError, NotADirectoryError):
        return False
    return not stat.S_ISREG(mode) and not stat.S_ISDIR(mode)


def write_output(out: Path, data: bytes) -> None:
    """Write ``data`` to ``out``: a file is replaced whole (see ``replace_atomically``);
    a FIFO or a device (``/dev/stdout``) is written in place, as the user named it."""
    try:
        mode: int | None = os.stat(out).st_mode
    except OSError:
        mode = None
    if mode is not None and not stat.S_ISREG(mode) and not stat.S_ISDIR(mode):
        with open(out, "wb") as target:
            target.write(data)
        return
    def write(partial: Path) -> None:
        partial.write_bytes(data)

    replace_atomically(out, write)


def _umask() -> int:
    # mkstemp creates the file private; the output should get the usual mode.
    mask = os.umask(0)
    os.umask(mask)
    return mask
