"""Shared fixtures: the drawn demo product and a way to run the command."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from demo_fixtures import images  # noqa: F401  (a fixture)


def _tovira(*args: object, cwd: Path, env: dict[str, str] | None = None,
            timeout: float = 120) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tovira", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, **(env or {})})


@pytest.fixture(scope="session")
def tovira():
    """``tovira(*args, cwd=...)`` runs ``python -m tovira`` in a child process."""
    return _tovira


@pytest.fixture
def read_only_mount():
    """``read_only_mount(folder)`` mounts ``folder`` read-only over itself for the test."""
    import shutil
    from contextlib import ExitStack

    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("needs root to bind-mount")
    with ExitStack() as mounts:
        def mount(folder: Path) -> Path:
            if subprocess.run(["mount", "--bind", folder, folder],
                              capture_output=True).returncode != 0:
                pytest.skip("bind mounts are not allowed here")
            mounts.callback(subprocess.run, ["umount", folder], check=True)
            subprocess.run(["mount", "-o", "remount,bind,ro", folder], check=True)
            return folder
        yield mount


@pytest.fixture
def tmux(tmp_path: Path):
    """``tmux(*args)`` on a server of this test's own, killed afterwards."""
    socket = str(tmp_path / "tmux.sock")

    def run(*args: str) -> str:
        return subprocess.run(["tmux", "-S", socket, *args], capture_output=True, text=True,
                              check=True).stdout

    yield run
    subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True)
