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
def tmux(tmp_path: Path):
    """``tmux(*args)`` on a server of this test's own, killed afterwards."""
    socket = str(tmp_path / "tmux.sock")

    def run(*args: str) -> str:
        return subprocess.run(["tmux", "-S", socket, *args], capture_output=True, text=True,
                              check=True).stdout

    yield run
    subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True)
