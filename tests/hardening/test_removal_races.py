"""Removing history while another process swaps the logs folder for a link.

The logs folder is renamed away and a link to a folder outside the data root
put in its place, again and again, while the journal clears or deletes it.
Whatever the journal manages to remove, nothing behind the link is touched.
"""

from __future__ import annotations

import errno
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

IMAGES = 3000
ATTEMPTS = 10

# Swaps the logs folder with a link to the decoy folder and back until killed.
SWAPPER = """
    import os, sys, time
    logs, away, decoy = sys.argv[1:]
    print("swapping", flush=True)
    while True:
        time.sleep(0.005)
        try:
            os.rename(logs, away)
        except FileNotFoundError:
            continue
        os.symlink(decoy, logs)
        time.sleep(0.003)
        os.unlink(logs)
        os.rename(away, logs)
"""

# One removal; prints what it returned, or the errno it failed with.
REMOVER = """
    import sys
    from tovira.management.inspection_journal import InspectionJournal
    try:
        print(getattr(InspectionJournal(sys.argv[1]), sys.argv[2])("p"))
    except OSError as exc:
        print("errno", exc.errno)
"""


def child(code: str, *args: object, **kwargs) -> subprocess.Popen[str]:
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def fill(folder: Path) -> list[str]:
    folder.mkdir(parents=True)
    names = [f"{i}_f{i}_NG.jpg" for i in range(IMAGES)] + ["results.jsonl"]
    for name in names:
        (folder / name).write_bytes(b"x")
    return sorted(names)


def put_back(logs: Path, away: Path) -> None:
    """Undoes a swap that the killed swapper left half done, then drops the folder."""
    if logs.is_symlink():
        logs.unlink()
    for folder in (logs, away):
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("removal", ["clear_logs", "delete"])
def test_a_link_swapped_in_during_removal_leads_nowhere(tmp_path, removal):
    root = tmp_path / "root"
    logs = root / "products" / "p" / "logs"
    away = logs.with_name("logs.away")
    decoy = tmp_path / "elsewhere"
    decoy_names = fill(decoy)
    for _ in range(ATTEMPTS):
        fill(logs)
        swapper = child(SWAPPER, logs, away, decoy)
        try:
            assert swapper.stdout.readline() == "swapping\n"
            remover = child(REMOVER, root, removal)
            out, err = remover.communicate(timeout=120)
        finally:
            swapper.kill()
            swapper.communicate()
        assert remover.returncode == 0, err
        # Refusing a folder that is a link when it is looked at, or finding
        # none in the middle of a swap, are both fine; reaching through it is not.
        if out.startswith("errno"):
            assert int(out.split()[1]) in {errno.ELOOP, errno.ENOENT}, out
        gone = sorted(set(decoy_names) - set(os.listdir(decoy)))
        assert not gone, f"{len(gone)} file(s) outside the data root removed: {gone[:3]}..."
        assert all((decoy / name).read_bytes() == b"x" for name in decoy_names)
        put_back(logs, away)
