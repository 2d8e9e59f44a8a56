"""A station started as its own process, with Ctrl-C pressed while it is being made."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time

import psutil
import pytest

from tovira.stations import JournalCounter, ProcessEngine
from tovira.stations import process as process_module

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX processes and signals")


@pytest.fixture
def other_thread():
    """A thread that does not block signals, as the station log's pump or a page server.

    The system may hand it a Ctrl-C meant for the process; the interpreter then raises it
    in the main thread at once, whatever the main thread blocks.
    """
    done = threading.Event()
    thread = threading.Thread(target=done.wait, daemon=True)
    thread.start()
    yield
    done.set()
    thread.join()


def test_ctrl_c_inside_popen_still_stops_the_started_program(tmp_path, monkeypatch,
                                                            other_thread):
    real_popen = subprocess.Popen
    started: list[int] = []

    def pressed_while_made(*args, **kwargs):
        child = real_popen(*args, **kwargs)
        started.append(child.pid)
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.2)  # the press is handled here, before Popen has returned
        return child

    monkeypatch.setattr(process_module.subprocess, "Popen", pressed_while_made)
    engine = ProcessEngine(JournalCounter(tmp_path, "p1"),
                           argv=[sys.executable, "-c", "import time; time.sleep(60)"])
    with pytest.raises(KeyboardInterrupt):
        engine.start("p1")
    assert started and not psutil.pid_exists(started[0])
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
