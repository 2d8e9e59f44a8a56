"""A station that died during a run: the samples that still measured it, and its sentence."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import psutil
import pytest

from tovira import soak as harness
from tovira.stations import Death, JournalCounter, ProcessEngine, lived

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX processes and signals")


def samples(*rss_mb: float, every: float = 10.0) -> list[harness.Sample]:
    return [harness.Sample(t=i * every, rss_mb=mb, total=0, ok=0, ng=0, error=0, dropped=0,
                           state="running", throughput=0.0) for i, mb in enumerate(rss_mb)]


@pytest.mark.parametrize("alive, kept", [
    ([True, True, True], [0, 1, 2]),
    ([True, True, False], [0, 1]),     # gone by the last reading
    ([True, False, True], [0, 2]),     # one reading found nothing, the next found it again
    ([False, False, False], []),
    ([True, True], [0, 1, 2]),         # a sample no reading of the station's flagged
])
def test_lived_keeps_the_samples_read_while_the_station_lived(alive, kept):
    table = samples(50.0, 60.0, 0.0)
    assert lived(table, alive) == [table[i] for i in kept]


# Rising 58.6 -> 68.3 -> 78.0 MB over 20 s: 3,492 MB/h.
RISING = (0.0, 50.0, 58.6, 68.3, 78.0)


@pytest.mark.parametrize("death, rss_mb, baseline, sentence", [
    (Death(25.0, signal="SIGKILL"), RISING, 1,
     "the station was killed by SIGKILL after 25 s, at 78 MB and rising 3,492 MB/h - the "
     "system may have run out of memory"),
    (Death(25.0, signal="SIGSEGV"), RISING, 1,
     "the station was killed by SIGSEGV after 25 s, at 78 MB and rising 3,492 MB/h"),
    (Death(12.4, code=3), (0.0, 60.0, 60.0, 60.0), 1,
     "the station exited with code 3 after 12 s, at 60 MB"),
    (Death(5000.0), RISING, 0,
     "the station ended after 83 min, at 78 MB and rising 3,492 MB/h (a watched process "
     "leaves no exit code to read)"),
    # A fall among the last three is no rise, though the end is the highest.
    (Death(25.0, signal="SIGKILL"), (0.0, 70.0, 65.0, 80.0), 1,
     "the station was killed by SIGKILL after 25 s, at 80 MB - the system may have run out "
     "of memory"),
    # --cmd's first reading is of a program still loading: no rise starts from it.
    (Death(0.3, signal="SIGKILL"), (0.0, 60.0, 61.0), 1,
     "the station was killed by SIGKILL after 0 s, at 61 MB - the system may have run out "
     "of memory"),
    (Death(0.1, code=3), (), 0, "the station exited with code 3 after 0 s"),
    # The kernel's counters say whether memory ran out; a SIGKILL without a count is a
    # `kill -9` from outside.
    (Death(25.0, signal="SIGKILL", out_of_memory=True), RISING, 1,
     "the station was killed by SIGKILL after 25 s, at 78 MB and rising 3,492 MB/h - the "
     "system ran out of memory: the kernel's out-of-memory killer struck during the run"),
    (Death(25.0, signal="SIGKILL", out_of_memory=False), (0.0, 14.0, 14.0, 14.0), 1,
     "the station was killed by SIGKILL after 25 s, at 14 MB - not by the out-of-memory "
     "killer, which killed nothing during the run"),
    (Death(25.0, signal="SIGTERM", out_of_memory=False), (0.0, 14.0), 1,
     "the station was killed by SIGTERM after 25 s, at 14 MB"),
])
def test_death_sentence(death, rss_mb, baseline, sentence):
    assert death.sentence(samples(*rss_mb), baseline=baseline) == sentence


def test_out_of_memory_kills_are_read_from_the_machine_and_the_stations_cgroups(
        tmp_path: Path, monkeypatch):
    from tovira.stations import death as deaths

    vmstat, v2, v1 = tmp_path / "vmstat", tmp_path / "cg" / "a" / "memory.events", \
        tmp_path / "cg" / "memory" / "b" / "memory.oom_control"
    v2.parent.mkdir(parents=True)
    v1.parent.mkdir(parents=True)
    vmstat.write_text("pgfault 10\noom_kill 2\n")
    v2.write_text("low 0\noom 1\noom_kill 0\n")
    v1.write_text("oom_kill_disable 0\nunder_oom 0\noom_kill 5\n")
    monkeypatch.setattr(deaths, "VMSTAT", vmstat)
    monkeypatch.setattr(deaths, "CGROUP_ROOT", tmp_path / "cg")
    counters = [vmstat, v2, v1, tmp_path / "missing"]
    before = deaths.oom_kills(counters)
    assert before == {vmstat: 2, v2: 0, v1: 5}
    assert deaths.killed_for_memory(before, deaths.oom_kills(counters)) is False
    v2.write_text("low 0\noom 2\noom_kill 1\n")   # the station's own cgroup killed
    assert deaths.killed_for_memory(before, deaths.oom_kills(counters)) is True
    assert deaths.killed_for_memory({}, {}) is None   # nothing to read: no claim either way
    # This process's own cgroups are found from /proc, with the machine's counter first.
    assert deaths.oom_counters(os.getpid())[0] == vmstat


@pytest.mark.parametrize("death, failed", [
    (Death(1.0, code=0), False),   # it meant to finish
    (Death(1.0, code=3), True),
    (Death(1.0, signal="SIGKILL"), True),
    (Death(1.0), True),            # a watched process: how it ended is not known
])
def test_only_a_clean_exit_is_no_failure(death, failed):
    assert death.failed is failed


# -- a real process, read as a run reads it ----------------------------------------------

PROGRAM = """
import os, pathlib, sys, time
pathlib.Path(sys.argv[1]).write_text(str(os.getpid()))
trigger = pathlib.Path(sys.argv[2])
while not trigger.exists():
    time.sleep(0.01)
sys.exit(int(trigger.read_text()))
"""


def wait_for(condition, what: str) -> None:
    deadline = time.monotonic() + 30
    while not condition():
        assert time.monotonic() < deadline, f"waited in vain for {what}"
        time.sleep(0.01)


def is_zombie(pid: int) -> bool:
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


@pytest.mark.parametrize("kind, end, readings_after, how", [
    ("command", "kill", 1, ("SIGKILL", None)),   # a reading found it gone
    ("command", "kill", 0, ("SIGKILL", None)),   # gone after the last reading: the stop sees it
    ("command", "exit 3", 1, (None, 3)),
    ("command", None, 1, None),                  # it lived until the run stopped it
    ("pid", "kill", 1, (None, None)),
])
def test_engine_tells_the_readings_of_a_living_station_and_how_it_died(
        tmp_path: Path, kind, end, readings_after, how):
    pid_file, trigger = tmp_path / "pid", tmp_path / "trigger"
    argv = [sys.executable, "-c", PROGRAM, str(pid_file), str(trigger)]
    counter = JournalCounter(tmp_path, "p1")
    watched = subprocess.Popen(argv) if kind == "pid" else None
    try:
        engine = (ProcessEngine(counter, argv=argv, stop_timeout=5) if watched is None
                  else ProcessEngine(counter, pid=watched.pid))
        engine.start("p1")
        wait_for(pid_file.exists, "the program to start")
        pid = int(pid_file.read_text())
        assert engine.rss_bytes() > 0
        if end == "kill":
            os.kill(pid, signal.SIGKILL)
        elif end is not None:
            trigger.write_text(end.split()[1])
        if end is not None:
            wait_for(lambda: is_zombie(pid), "the program to end")
        later = [engine.rss_bytes() for _ in range(readings_after)]
        engine.stop()
    finally:
        if watched is not None:
            watched.kill()
            watched.wait()
    table = samples(*[50.0] * (1 + readings_after))
    if end is None:
        assert engine.lived(table) == table and engine.death() is None
        return
    assert later == [0] * readings_after
    assert engine.lived(table) == table[:1]
    death = engine.death()
    assert death is not None and (death.signal, death.code) == how
    assert 0 <= death.after_s < 30
