"""A station's process tree, found from the station down through each thread's children."""

from __future__ import annotations

import contextlib
import subprocess
import sys
import time
import types

import psutil
import pytest

from tovira.stations import ProcessMemory
from tovira.stations.process import child_pids

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="the kernel's per-thread child lists")

# A station whose helper is started by a thread other than its main one (the kernel lists
# that child under the thread), and whose helper starts one of its own.
STATION = r"""
import subprocess, sys, threading, time
GRANDCHILD = "import time; time.sleep(600)"
CHILD = f"import subprocess, sys, time; subprocess.Popen([sys.executable, '-c', {GRANDCHILD!r}]); time.sleep(600)"
started = []
worker = threading.Thread(target=lambda: started.append(
    subprocess.Popen([sys.executable, "-c", CHILD])))
worker.start()
worker.join()
own = subprocess.Popen([sys.executable, "-c", GRANDCHILD])
print(started[0].pid, own.pid, flush=True)
time.sleep(600)
"""


@pytest.fixture
def station():
    child = subprocess.Popen([sys.executable, "-c", STATION], stdout=subprocess.PIPE, text=True)
    try:
        yield child
    finally:
        for process in psutil.Process(child.pid).children(recursive=True):
            process.kill()
        child.kill()
        child.wait()


def test_the_tree_holds_what_every_thread_started_and_their_children(station):
    by_thread, by_main = map(int, station.stdout.readline().split())
    memory = ProcessMemory(psutil, station.pid)
    deadline = time.monotonic() + 30
    while True:
        family = {process.pid for process in memory.family()}
        # The search by parent id is the oracle: every process of the machine read.
        expected = {station.pid, *(p.pid for p in
                                   psutil.Process(station.pid).children(recursive=True))}
        if len(expected) == 4 or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert family == expected and {by_thread, by_main} <= family
    assert sorted(child_pids(station.pid)) == sorted([by_thread, by_main])
    total, alive = memory.reading()
    assert alive and total > 0 and sorted(memory.counted) == sorted(expected)


def test_a_process_that_is_gone_has_no_children():
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    assert child_pids(gone.pid) == []


class _Exiting:
    """A process as psutil reads it while it exits: a status of its own still, and an
    address space already given back (``memory_info`` reads 0) or not yet."""

    def __init__(self, pid: int, status: str, rss: int) -> None:
        self.pid, self._status, self._rss = pid, status, rss

    def oneshot(self):
        return contextlib.nullcontext()

    def status(self) -> str:
        return self._status

    def memory_info(self):
        return types.SimpleNamespace(rss=self._rss)


@pytest.mark.parametrize("status, rss", [
    (psutil.STATUS_RUNNING, 0),  # exiting: the kernel tears its memory down before it is a zombie
    (psutil.STATUS_ZOMBIE, 0),
])
def test_a_station_that_reads_no_memory_is_not_read_alive(monkeypatch, status, rss):
    station, helper = _Exiting(1, status, rss), _Exiting(2, psutil.STATUS_SLEEPING, 5 << 20)
    memory = ProcessMemory.__new__(ProcessMemory)
    memory._psutil, memory.process, memory.counted = psutil, station, []
    monkeypatch.setattr(memory, "family", lambda: iter([station, helper]))
    # Read alive at 0 MB, the sample would put the station's exit into its memory curve.
    assert memory.reading() == (5 << 20, False) and memory.counted == [2]
