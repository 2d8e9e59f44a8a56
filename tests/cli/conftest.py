"""Shared fixtures: the drawn demo product and a way to run the command."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from tovira.demo import write_demo_images


@pytest.fixture(scope="session")
def images(tmp_path_factory) -> Path:
    """A folder with the synthetic demo product, drawn once per session."""
    folder = tmp_path_factory.mktemp("parts")
    write_demo_images(folder)
    return folder


def _tovira(*args: object, cwd: Path, env: dict[str, str] | None = None,
            timeout: float = 120) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tovira", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, **(env or {})})


@pytest.fixture(scope="session")
def tovira():
    """``tovira(*args, cwd=...)`` runs ``python -m tovira`` in a child process."""
    return _tovira
