"""A station's process tree, found from the station down through each thread's children."""

from __future__ import annotations

import subprocess
import sys
import time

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


def test_a_station_read_while_it_exits_is_not_read_alive_at_0_mb():
    """The kernel gives an exiting process's memory back before it shows it as a zombie:
    in between, it reads as running with no resident memory at all. The larger its
    memory, the longer that lasts."""
    exiting = ("b = bytearray(100 << 20)\nfor i in range(0, len(b), 4096): b[i] = 1\n"
               "print(flush=True)")
    for _ in range(3):
        child = subprocess.Popen([sys.executable, "-c", exiting], stdout=subprocess.PIPE)
        child.stdout.readline()
        memory = ProcessMemory(psutil, child.pid)
        alive_readings = []
        while True:
            total, alive = memory.reading()
            if not alive:
                break
            alive_readings.append(total)
        child.wait()
        child.stdout.close()
        assert all(total > 0 for total in alive_readings), alive_readings
