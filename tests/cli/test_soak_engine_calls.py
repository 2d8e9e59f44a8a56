"""An engine's call that never returns: the soak ends as a deadlock, judged and reported.

Every run is a child process on a temporary folder, as a person runs it.
"""

from __future__ import annotations

import json
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest

from tovira import soak as harness
from tovira.stations import CheckedEngine, EngineDeadlocked

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX processes and signals")

LIMITS = ["--max-growth-mb", "50", "--max-slowdown", "0.9"]

ENGINE = '''
import os
import threading
from types import SimpleNamespace


class State:
    value = "running"


class Engine:
    """Answers HANG (start, status or is_running) AFTER times, then never again.

    With LOCKED=yes the engine's own worker thread (not a daemon) holds the lock the
    hanging call waits for, as in a real deadlock.  Each call is written to "calls",
    with the thread it came on.
    """

    def __init__(self, hang="status", after="3", locked="no"):
        self.hang, self.after, self.locked = hang, int(after), locked == "yes"
        self.total = 0
        self.answered = 0
        self.lock = threading.Lock()

    def _note(self, name):
        with open("calls", "a") as calls:
            calls.write(f"{name} {threading.get_ident()}\\n")
        if name != self.hang:
            return
        if self.answered >= self.after:
            open("hanging", "w").close()
            with self.lock:
                pass
            threading.Event().wait()
        self.answered += 1

    def start(self, product_id):
        with open("daemon", "w") as daemon:
            daemon.write(str(threading.Thread(target=print).daemon))
        if self.locked:
            held = threading.Event()

            def work():
                with self.lock:
                    held.set()
                    threading.Event().wait()

            threading.Thread(target=work).start()
            held.wait()
        self._note("start")

    def status(self):
        self._note("status")
        self.total += 5
        return SimpleNamespace(total=self.total, ok=self.total, state=State(),
                               throughput_per_min=300.0)

    def is_running(self):
        self._note("is_running")
        return True

    def stop(self):
        self._note("stop")
        open("stopped", "a").write("stop\\n")
'''


@pytest.fixture
def work(tmp_path: Path) -> Path:
    (tmp_path / "hanging_engine.py").write_text(ENGINE, encoding="utf-8")
    return tmp_path


def tovira(work: Path, *args: object) -> subprocess.Popen[str]:
    return subprocess.Popen([sys.executable, "-m", "tovira", "soak", "--product", "p1",
                             *map(str, args)], cwd=work, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def finish(child: subprocess.Popen[str], timeout: float = 60) -> tuple[str, str]:
    try:
        return child.communicate(timeout=timeout)
    finally:
        child.kill()


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def engine(**arguments: str) -> list[str]:
    options = ["--engine", "hanging_engine:Engine"]
    for key, value in arguments.items():
        options += ["--engine-arg", f"{key}={value}"]
    return options


@pytest.mark.parametrize("arguments, call, samples", [
    ({"hang": "status"}, "status", 3),
    ({"hang": "status", "locked": "yes"}, "status", 3),
    ({"hang": "is_running", "after": "2"}, "is_running", 3),
    ({"hang": "start", "after": "0"}, "start", 0),
], ids=["status", "status, its lock held by the engine's own thread", "is_running", "start"])
def test_a_call_that_never_returns_ends_the_run_as_a_deadlock(work, arguments, call, samples):
    child = tovira(work, *engine(**arguments), "--seconds", 600, "--every", 0.2,
                   "--max-stall", 1.5, *LIMITS, "--json", "r.json", "--html", "r.html",
                   "--metrics-port", free_port())
    out, err = finish(child)  # nowhere near the ten minutes planned
    assert child.returncode == 1, out + err
    sentence = f"the engine's {call}() has not returned for 1.5 s - it is deadlocked"
    payload = json.loads((work / "r.json").read_text(encoding="utf-8"))
    assert payload["stopped_early"] == sentence
    assert payload["failures"] == [f"the run stopped early: {sentence}"]
    assert f"  - the run stopped early: {sentence}\n" in out
    assert payload["n_samples"] == samples and payload["run"]["exit_code"] == 1
    assert "Traceback" not in err
    # The page is the final one, not a page of a run still going.
    page = (work / "r.html").read_text(encoding="utf-8")
    assert "deadlocked" in page and "FAILED" in page
    # The run log says how the run ended, and the engine was stopped.
    last = json.loads((work / "r.run.jsonl").read_text(encoding="utf-8").splitlines()[-1])
    assert last["end"]["stopped_early"] == sentence and last["end"]["exit_code"] == 1
    assert (work / "stopped").read_text() == "stop\n"


def test_the_engine_sees_one_thread_for_all_its_calls_and_makes_threads_as_from_the_main_one(
        work):
    child = tovira(work, *engine(hang="none"), "--seconds", 1, "--every", 0.2,
                   "--max-stall", 60, *LIMITS, "--json", "r.json")
    out, err = finish(child)
    assert child.returncode == 0, out + err
    calls = [line.split() for line in (work / "calls").read_text().splitlines()]
    assert [name for name, _ in calls[:3]] == ["start", "status", "is_running"]
    assert calls[-1][0] == "stop" and len({thread for _, thread in calls}) == 1
    # The threads it starts are waited for at exit, as the main thread's would be.
    assert (work / "daemon").read_text() == "False"


def test_ctrl_c_during_a_call_that_hangs_stops_the_run_with_its_report(work):
    child = tovira(work, *engine(hang="status"), "--seconds", 600, "--every", 0.2,
                   "--max-stall", 600, *LIMITS, "--json", "r.json")
    deadline = time.monotonic() + 30
    while not (work / "hanging").exists():
        assert time.monotonic() < deadline and child.poll() is None
        time.sleep(0.02)
    child.send_signal(signal.SIGINT)
    out, err = finish(child, timeout=30)  # not the ten minutes of the limit
    assert child.returncode == 130, out + err
    payload = json.loads((work / "r.json").read_text(encoding="utf-8"))
    assert payload["stopped_early"] == "stopped by the operator"
    assert payload["n_samples"] == 3 and "Traceback" not in err
    assert (work / "stopped").read_text() == "stop\n"


class _Blocking:
    """An engine object whose status() blocks from its second call on."""

    def __init__(self) -> None:
        self.calls: list[str] = []
        self.release = threading.Event()

    def start(self, product_id: str) -> None:
        self.calls.append("start")

    def status(self) -> SimpleNamespace:
        self.calls.append("status")
        if self.calls.count("status") > 1:
            self.release.wait()
        return SimpleNamespace(total=len(self.calls), state=SimpleNamespace(value="running"))

    def is_running(self) -> bool:
        return True

    def stop(self) -> None:
        self.calls.append("stop")


def test_the_checked_engine_stops_a_deadlocked_engine_once_and_lets_the_error_through():
    engine = _Blocking()
    checked = CheckedEngine(engine, call_limit=0.3)
    try:
        with pytest.raises(EngineDeadlocked, match=r"^the engine's status\(\) has not returned "
                                                   r"for 0\.3 s - it is deadlocked$"):
            harness.run(checked, "p1", 60, 0.05)
        assert checked.hung == "status" and engine.calls.count("stop") == 1
        assert checked.stopped
    finally:
        engine.release.set()
