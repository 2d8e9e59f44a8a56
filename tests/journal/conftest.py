"""Shared fixtures of the inspection journal tests."""

from __future__ import annotations

import json
from types import SimpleNamespace

import pytest

from tovira.management import inspection_journal as ij


@pytest.fixture
def journal(tmp_path):
    return ij.InspectionJournal(tmp_path)


@pytest.fixture
def logs(tmp_path):
    """The logs directory of product "p" under the journal's root."""
    return tmp_path / "products" / "p" / "logs"


@pytest.fixture
def history(logs):
    """Writes raw bytes as the history file of product "p" and returns its path."""

    def write(data: bytes):
        logs.mkdir(parents=True, exist_ok=True)
        path = logs / "results.jsonl"
        path.write_bytes(data)
        return path

    return write


@pytest.fixture(params=["native", "host"])
def query_path(request, monkeypatch):
    """Runs a test on each way the history query reads a line.

    "native" is the simdjson reader (skipped in a build without it); "host"
    replaces the module's ``json.loads`` with a wrapper, which makes the query
    hand every line to the host's reader, and counts its calls.
    """
    calls = []
    if request.param == "native":
        if not ij._FAST_JSON:
            pytest.skip("built without the native JSON reader")
    else:
        def loads(text, *args, **kwargs):
            calls.append(text)
            return json.loads(text, *args, **kwargs)

        host_json = SimpleNamespace(**{name: getattr(json, name) for name in dir(json)
                                       if not name.startswith("__")})
        host_json.loads = loads
        monkeypatch.setattr(ij, "json", host_json)
    return SimpleNamespace(name=request.param, host_calls=calls)
