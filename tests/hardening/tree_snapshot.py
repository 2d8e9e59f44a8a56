"""What a folder holds, to show that hostile input changed nothing in it."""

from __future__ import annotations

import hashlib
import os
from pathlib import Path


def snapshot(top: Path) -> dict[str, tuple]:
    """Every entry under `top` with its kind and, for a file, a digest of its bytes."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            p = Path(dirpath, name)
            rel = str(p.relative_to(top))
            if p.is_symlink():
                out[rel] = ("link", os.readlink(p))
            elif p.is_dir():
                out[rel] = ("dir",)
            elif p.is_file():
                out[rel] = ("file", hashlib.sha256(p.read_bytes()).hexdigest())
            else:
                out[rel] = ("other", p.lstat().st_mode)
    return out
