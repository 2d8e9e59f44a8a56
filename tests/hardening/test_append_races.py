"""Appends that race a neighbour: a lock held elsewhere, a folder removed under them.

Ctrl-C breaks the wait for another process's lock at once and writes
nothing; a logs folder or history file removed while an append is on its
way does not lose the record, and no call fails because a folder came and
went between two of its steps.
"""

from __future__ import annotations

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
import traceback
from pathlib import Path

import pytest

from tovira.management.inspection_journal import InspectionJournal
from tovira.schemas.common import InspectionResult, Verdict


def result(n: int, verdict: Verdict = Verdict.OK) -> InspectionResult:
    return InspectionResult(inspected_at=1_700_000_000 + n, frame_id=f"f{n}", verdict=verdict,
                            score=0.5, threshold=0.5, module="race", elapsed_ms=1.0)


def blocked_on_flock(pid: int) -> bool:
    """Whether a process `pid` waits for a flock (the kernel lists its waiters)."""
    with open("/proc/locks") as locks:
        return any("->" in line and f" {pid} " in line for line in locks)


def wait_until(condition, what: str, timeout: float = 10) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting: {what}"
        time.sleep(0.01)


def frame_ids(*histories: Path) -> list[str]:
    return [json.loads(line)["frame_id"] for h in histories for line in h.read_text().splitlines()]


# Ctrl-C while another process holds the history file's lock.

HOLDER = """
    import fcntl, sys
    f = open(sys.argv[1], "a")
    fcntl.flock(f, fcntl.LOCK_EX)
    print("locked", flush=True)
    sys.stdin.read()
"""

APPENDER = """
    import signal, sys
    from tovira.management.inspection_journal import InspectionJournal
    from tovira.schemas.common import InspectionResult, Verdict
    signal.signal(signal.SIGUSR1, lambda *_: print("handled", flush=True))
    r = InspectionResult(inspected_at=2.0, frame_id="late", verdict=Verdict.OK, score=0,
                         threshold=0, module="m", elapsed_ms=0)
    journal = InspectionJournal(sys.argv[1])
    try:
        journal.append("p", r)
    except KeyboardInterrupt:
        print("interrupted", journal._lock.acquire(blocking=False), flush=True)
    else:
        print("appended", flush=True)
"""


class LockHolder:
    """Another process holding the flock of `path` until release()."""

    def __init__(self, path: Path):
        self.proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLDER), str(path)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline() == "locked\n"

    def release(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def read_line(proc: subprocess.Popen, timeout: float) -> str:
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline() if ready else "(nothing)\n"


@pytest.fixture
def waiting_append(tmp_path):
    """A child process whose append waits for the lock that another child holds."""
    journal = InspectionJournal(tmp_path)
    journal.append("p", result(1))
    history = tmp_path / "products" / "p" / "logs" / "results.jsonl"
    holder = LockHolder(history)
    appender = subprocess.Popen([sys.executable, "-c", textwrap.dedent(APPENDER), str(tmp_path)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: blocked_on_flock(appender.pid), "the append to wait for the lock")
        yield history, holder, appender
    finally:
        if holder.proc.poll() is None:
            holder.release()
        if appender.poll() is None:
            appender.kill()
        appender.communicate()


def test_ctrl_c_breaks_the_wait_for_another_process_lock(waiting_append):
    history, holder, appender = waiting_append
    before = history.read_bytes()
    appender.send_signal(signal.SIGINT)
    assert read_line(appender, 5) == "interrupted True\n", "the append kept waiting after Ctrl-C"
    holder.release()
    assert appender.wait(timeout=10) == 0
    assert history.read_bytes() == before


def test_signal_handler_runs_during_the_wait_and_the_append_goes_on(waiting_append):
    history, holder, appender = waiting_append
    appender.send_signal(signal.SIGUSR1)
    assert read_line(appender, 5) == "handled\n", "the handler waited for the lock"
    wait_until(lambda: blocked_on_flock(appender.pid), "the append to wait again")
    holder.release()
    assert read_line(appender, 10) == "appended\n"
    assert frame_ids(history) == ["f1", "late"]


# A folder or file removed while an append is on its way.

@pytest.mark.parametrize("removed", ["logs", "product folder", "whole root"])
def test_folder_removed_after_it_was_made_is_made_again(tmp_path, removed):
    journal = InspectionJournal(tmp_path / "root")
    logs = tmp_path / "root" / "products" / "p" / "logs"
    gone = {"logs": logs, "product folder": logs.parent, "whole root": tmp_path / "root"}[removed]
    real_log_dir = journal._log_dir

    def log_dir_then_removed(product_id):
        made = real_log_dir(product_id)
        shutil.rmtree(gone)
        return made

    journal._log_dir = log_dir_then_removed
    journal.append("p", result(1, Verdict.NG))
    assert frame_ids(logs / "results.jsonl") == ["f1"]


@pytest.mark.parametrize("removal", ["rmtree", "clear_logs of another journal"])
def test_history_removed_while_the_append_waits_for_its_lock(tmp_path, removal):
    """The append opened the old file, which is gone once it gets the lock."""
    import fcntl

    journal = InspectionJournal(tmp_path)
    journal.append("p", result(1))
    logs = tmp_path / "products" / "p" / "logs"
    errors = []
    with open(logs / "results.jsonl", "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        worker = threading.Thread(target=lambda: _append_catching(journal, result(2), errors))
        worker.start()
        wait_until(lambda: blocked_on_flock(os.getpid()), "the append to wait for the lock")
        if removal == "rmtree":
            shutil.rmtree(logs)
        else:
            assert InspectionJournal(tmp_path).clear_logs("p") == 0
    worker.join(10)
    assert not worker.is_alive() and errors == []
    assert frame_ids(logs / "results.jsonl") == ["f2"]


def _append_catching(journal, res, errors):
    try:
        journal.append("p", res)
    except BaseException as e:  # noqa: BLE001 - the test reports whatever escaped
        errors.append(e)


RENAMER = """
    import os, sys, time
    logs, archive, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    os.makedirs(archive)
    n, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            os.rename(logs, os.path.join(archive, str(n)))
            n += 1
        except FileNotFoundError:
            pass
    print(n)
"""


def test_records_survive_a_process_that_keeps_moving_the_folder_away(tmp_path):
    """Every append lands exactly once, in the folder or in one moved away."""
    root, archive = tmp_path / "root", tmp_path / "archive"
    logs = root / "products" / "p" / "logs"
    logs.mkdir(parents=True)
    mover = subprocess.Popen([sys.executable, "-c", textwrap.dedent(RENAMER), str(logs), str(archive), "3"],
                             stdout=subprocess.PIPE, text=True)
    journal = InspectionJournal(root)
    errors: list[BaseException] = []
    written = []

    def appender(t: int) -> None:
        n = t * 1_000_000
        while mover.poll() is None:
            try:
                journal.append("p", result(n))
                written.append(f"f{n}")
            except BaseException as e:  # noqa: BLE001 - the test reports whatever escaped
                errors.append(e)
            n += 1

    threads = [threading.Thread(target=appender, args=(t,)) for t in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    moves = int(mover.stdout.read())
    assert errors == []
    assert moves > 10, "the race never happened"
    histories = [p for p in [logs / "results.jsonl", *archive.glob("*/results.jsonl")] if p.exists()]
    stored = frame_ids(*histories)
    assert sorted(stored) == sorted(written)


REMOVERS = {
    # another journal's maintenance calls on the same product
    "delete and clear_logs": """
        import sys, time
        from tovira.management.inspection_journal import InspectionJournal
        journal, end = InspectionJournal(sys.argv[1]), time.monotonic() + float(sys.argv[2])
        n = 0
        while time.monotonic() < end:
            n += journal.delete("p")
            journal.clear_logs("p")
        print(n)
    """,
    # the quickest removal there is, so that it often falls inside mkdir's two steps
    "rmdir of the empty folder": """
        import os, sys, time
        logs, end = os.path.join(sys.argv[1], "products", "p", "logs"), time.monotonic() + float(sys.argv[2])
        n = 0
        while time.monotonic() < end:
            try:
                os.rmdir(logs)
                n += 1
            except OSError:
                pass
        print(n)
    """,
}


@pytest.mark.parametrize("remover, calls", [
    ("delete and clear_logs", ["append", "tail", "image_path", "clear_logs"]),
    ("rmdir of the empty folder", ["tail", "image_path"]),
])
def test_no_call_fails_while_another_process_removes_the_logs(tmp_path, remover, calls):
    journal = InspectionJournal(tmp_path)
    run = {
        "append": lambda n: journal.append("p", result(n, Verdict.NG)),
        "tail": lambda n: journal.tail("p", 5),
        "image_path": lambda n: journal.image_path("p", "x.jpg"),
        "clear_logs": lambda n: journal.clear_logs("p"),
    }
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(REMOVERS[remover]), str(tmp_path), "3"],
                            stdout=subprocess.PIPE, text=True)
    errors: list[BaseException] = []
    n = 0
    while proc.poll() is None:
        try:
            run[calls[n % len(calls)]](n)
        except BaseException as e:  # noqa: BLE001 - the test reports whatever escaped
            errors.append(e)
        n += 1
    removed = int(proc.stdout.read())
    assert removed > 10, "the race never happened"
    assert errors == [], "".join(traceback.format_exception(errors[0]))


# Ctrl-C at any moment of a stream of appends that compete with another process.

INTERRUPTED_LOOP = """
    import os, signal, sys
    from tovira.management.inspection_journal import InspectionJournal
    from tovira.schemas.common import InspectionResult, Verdict

    armed = False

    def ctrl_c(*_):
        # Ctrl-C as the host raises it, but only inside the append, so that
        # the loop's own bookkeeping is never the one interrupted.
        global armed
        if armed:
            armed = False
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, ctrl_c)
    journal = InspectionJournal(sys.argv[1])
    os.write(1, b"ready\\n")
    for n in range(int(sys.argv[2])):
        r = InspectionResult(inspected_at=n, frame_id=f"c.{n}", verdict=Verdict.OK, score=0,
                             threshold=0, module="m", elapsed_ms=0, details={"id": f"c.{n}"})
        try:
            try:
                armed = True
                journal.append("p", r)
            finally:
                armed = False
            os.write(1, f"ok c.{n}\\n".encode())
        except KeyboardInterrupt:
            os.write(1, f"int c.{n}\\n".encode())
    os.write(1, b"done\\n")
"""


def test_ctrl_c_at_any_moment_leaves_whole_lines_and_a_free_lock(tmp_path):
    writer = subprocess.Popen([sys.executable, str(Path(__file__).with_name("journal_writer.py")),
                               str(tmp_path), "p", "W", "1"], stdout=subprocess.PIPE)
    loop = None
    try:
        assert writer.stdout.readline()  # the neighbour has appended once
        # Unbuffered, so that reading "ready" takes no later line with it: what a
        # buffered reader held would never reach communicate() below.
        loop = subprocess.Popen([sys.executable, "-c", textwrap.dedent(INTERRUPTED_LOOP), str(tmp_path), "1500"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        assert loop.stdout.readline() == b"ready\n"
        sent, deadline = 0, time.monotonic() + 60
        while loop.poll() is None and time.monotonic() < deadline:
            loop.send_signal(signal.SIGINT)
            sent += 1
            time.sleep(0.002)
        out, err = (data.decode() for data in loop.communicate(timeout=10))
    finally:
        writer.kill()
        writer.wait()
        if loop and loop.poll() is None:
            loop.kill()
            loop.wait()
    lines = out.splitlines()
    assert lines[-1] == "done", err[-2000:]
    acked = {line.split()[1] for line in lines if line.startswith("ok ")}
    interrupted = {line.split()[1] for line in lines if line.startswith("int ")}
    assert len(interrupted) >= 5, f"only {len(interrupted)} of {sent} signals met an append"
    history = tmp_path / "products" / "p" / "logs" / "results.jsonl"
    raw = history.read_bytes()
    # the killed neighbour may leave its last line cut short; every other line is whole
    stored = [json.loads(line)["details"]["id"] for line in raw.split(b"\n")[:-1] if line]
    ours = [i for i in stored if i.startswith("c.")]
    assert len(ours) == len(set(ours)), "a record came back twice"
    assert acked <= set(ours) <= acked | interrupted
