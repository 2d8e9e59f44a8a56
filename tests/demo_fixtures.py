"""Fixtures shared by the demo's and the command line's tests."""

from __future__ import annotations

from pathlib import Path

import pytest

from tovira.demo import write_demo_images


@pytest.fixture(scope="session")
def images(tmp_path_factory) -> Path:
    """A folder with the synthetic demo product, drawn once per session."""
    folder = tmp_path_factory.mktemp("parts")
    write_demo_images(folder)
    return folder
