"""The engine protocol: what the replay engine satisfies and what type checkers enforce."""

from __future__ import annotations

import subprocess
import sys
from collections import namedtuple
from types import SimpleNamespace

import pytest

from tovira.demo import EngineState, EngineStatus
from tovira.engine import Engine, EngineStatus as StatusProtocol, fits_status


def test_replay_engine_and_its_status_fit_the_protocols(tmp_path):
    from tovira.demo import DemoEngine, load_product, write_demo_images
    from tovira.management.inspection_journal import InspectionJournal

    write_demo_images(tmp_path / "parts")
    engine = DemoEngine(load_product(tmp_path / "parts"), InspectionJournal(tmp_path / "root"))
    assert isinstance(engine, Engine)
    assert isinstance(engine.status(), StatusProtocol)


@pytest.mark.parametrize("status, fits", [
    ({"total": 3, "state": "running"}, False),
    (None, False),
    ((3, 1, 2), False),
    ("running", False),
    (namedtuple("Counts", "total ok")(3, 3), True),
    (SimpleNamespace(state=SimpleNamespace(value="running")), True),
    (SimpleNamespace(throughput_per_min=None), True),
    (EngineStatus(EngineState.RUNNING), True),
])
def test_a_status_fits_when_it_has_any_attribute_a_run_reads(status, fits):
    assert fits_status(status) is fits


def test_the_engines_this_package_provides_give_one_status_type():
    from tovira.engine import STATUS_ATTRIBUTES, Status
    from tovira.stations import JournalStatus, State

    assert EngineStatus is Status and JournalStatus is Status
    status = JournalStatus(State("running"), total=3)
    assert isinstance(status, StatusProtocol)
    assert all(hasattr(status, name) for name in STATUS_ATTRIBUTES)
    assert status == Status(State("running"), 3)


CHECKED = '''
from pathlib import Path
from tovira import soak
from tovira.demo import DemoEngine, load_product
from tovira.engine import Engine, EngineStatus
from tovira.management.inspection_journal import InspectionJournal

class NoStop:
    def start(self, product_id: str) -> None: pass
    def status(self) -> EngineStatus: raise NotImplementedError
    def is_running(self) -> bool: return True

replay: Engine = DemoEngine(load_product(Path("parts")), InspectionJournal(Path("root")))
soak.run(replay, "p1", 60.0)
soak.run(NoStop(), "p1", 60.0)
'''


def test_type_checker_takes_the_replay_engine_and_rejects_an_engine_without_stop():
    pytest.importorskip("mypy")
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental",
                           "--cache-dir", "/dev/null", "--no-error-summary", "-c", CHECKED],
                          capture_output=True, text=True)
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1, done.stdout + done.stderr
    assert "line 15" in errors[0] or ":15:" in errors[0]
    assert '"NoStop"' in errors[0] and "Engine" in errors[0]
    assert "missing following \"Engine\" protocol member:" in done.stdout
