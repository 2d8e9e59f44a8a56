"""Fixtures of the soak harness tests."""

import pytest

import tovira.soak as soak

from soak_fakes import FakeClock, FakeEngine


@pytest.fixture
def clock(monkeypatch):
    fake = FakeClock()
    monkeypatch.setattr(soak, "time", fake)
    return fake


@pytest.fixture
def fixed_memory(monkeypatch):
    """rss_bytes reports 100 MiB."""
    monkeypatch.setattr(soak, "rss_bytes", lambda: 100 * 1048576)


@pytest.fixture
def engine():
    return FakeEngine()
