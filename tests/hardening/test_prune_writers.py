"""``tovira prune`` against writers it cannot survive, a history with a second name, and
the attributes a station may depend on to write the file at all."""

from __future__ import annotations

import fcntl
import json
import os
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from tovira.management.inspection_journal import InspectionJournal
from tovira.schemas.common import InspectionResult, Verdict

DAY = 86400
NOBODY = 65534


def history(root: Path) -> Path:
    return root / "products" / "p1" / "logs" / "results.jsonl"


def seeded(root: Path, count: int = 200) -> Path:
    """p1's history: ``count`` records, every other one 40 days old."""
    now = time.time()
    path = history(root)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"".join(
        json.dumps({"ts": now - (40 * DAY if i % 2 else 0), "frame_id": f"seed{i}"}).encode()
        + b"\n" for i in range(count)))
    return path


def prune(root: Path, **popen) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tovira", "prune", "p1", "--older-than", "30d",
                           "--data", str(root), "--yes"], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120, **popen)


def frames(path: Path) -> list[str]:
    return [json.loads(line)["frame_id"] for line in path.read_bytes().splitlines()]


# Writers that follow the older format: the file opened for appending, one write per
# line, no lock. Each prints the frame of every line once its write has returned.
UNLOCKED = {
    "kept open": """
import os, sys, time
f = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
n = 0
while True:
    os.write(f, b'{"ts": %f, "frame_id": "w%d"}\\n' % (time.time(), n))
    print(f"w{n}", flush=True)
    n += 1
    time.sleep(0.001)
""",
    "idle, kept open": """
import os, sys, time
f = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
print("ready", flush=True)
time.sleep(600)
""",
    "opened per line": """
import os, sys, time
n = 0
while True:
    f = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
    os.write(f, b'{"ts": %f, "frame_id": "w%d"}\\n' % (time.time(), n))
    os.close(f)
    print(f"w{n}", flush=True)
    n += 1
""",
}


@pytest.mark.parametrize("kind", UNLOCKED)
def test_a_writer_without_the_lock_is_refused_naming_it_and_loses_nothing(tmp_path, kind):
    path = seeded(tmp_path)
    writer = subprocess.Popen([sys.executable, "-c", UNLOCKED[kind], str(path)],
                              stdout=subprocess.PIPE, text=True)
    acks: list[str] = []
    reader = threading.Thread(target=lambda: acks.extend(writer.stdout), daemon=True)
    reader.start()
    try:
        while not acks:
            time.sleep(0.01)
        outcomes = [prune(tmp_path) for _ in range(3 if kind == "opened per line" else 1)]
        time.sleep(0.1)  # what it writes after the prunes is as good as before
    finally:
        writer.kill()
        writer.wait()
        reader.join(timeout=30)
    for done in outcomes:
        # A writer opening the file per line may slip between two looks: then the prune
        # itself goes through, and still nothing is lost.
        if kind == "opened per line" and done.returncode == 0:
            continue
        assert done.returncode == 1, done
        assert done.stderr.startswith("tovira prune: error: cannot prune the history of p1, "
                                      "which is as it was: ")
        named = f"process {writer.pid} (python"
        # Caught writing under the prune's lock, or caught holding the file without
        # asking for the lock; a writer that writes keeps the file open while it does.
        written = "it was written while this prune held its lock, by a writer that does not"
        waited = f"{named}) has it open for writing and did not ask for its lock within 2 s"
        if kind == "idle, kept open":
            assert waited in done.stderr
        elif kind == "kept open":
            assert waited in done.stderr or f"{written} take it (one of {named}))" in done.stderr
        else:
            assert waited in done.stderr or written in done.stderr
        assert done.stderr.count("\n") == 1
    got = frames(path)
    acked = [ack.strip() for ack in acks if ack.startswith("w")]
    # Killed between a write and its word, a writer may leave one line more.
    assert [frame for frame in got if frame.startswith("w")][:len(acked)] == acked
    if kind != "opened per line":
        assert len([frame for frame in got if frame.startswith("seed")]) == 200


def test_a_history_with_a_second_name_is_refused(tmp_path):
    path = seeded(tmp_path)
    backup = tmp_path / "backup.jsonl"
    os.link(path, backup)
    before = path.read_bytes()
    done = prune(tmp_path)
    assert done.returncode == 1
    assert done.stderr == ("tovira prune: error: cannot prune the history of p1, which is as "
                           "it was: it has 2 names (hard links, as ln, cp -al or a backup tool "
                           "makes): the other names would keep the old file and what is "
                           "written to it; remove them (make backups by copying) and prune "
                           "again\n")
    assert path.read_bytes() == before and os.path.samefile(path, backup)
    backup.unlink()
    assert prune(tmp_path).returncode == 0


def result(frame: str) -> InspectionResult:
    return InspectionResult(time.time(), frame, Verdict.OK, 0.1, 0.5, "m", 1.0, {})


def test_an_append_waiting_for_the_lock_of_a_replaced_file_with_another_name_lands_in_the_new(
        tmp_path):
    journal = InspectionJournal(tmp_path)
    journal.append("p1", result("before"))
    path = history(tmp_path)
    backup = tmp_path / "backup.jsonl"
    os.link(path, backup)  # the old file keeps a link when its name goes to another
    with open(path, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        appending = threading.Thread(target=journal.append, args=("p1", result("waited")))
        appending.start()
        deadline = time.monotonic() + 30
        where = f"{os.major(os.fstat(held.fileno()).st_dev):02x}:"
        while not any(f"-> FLOCK" in line and f" {os.getpid()} {where}" in line
                      for line in Path("/proc/locks").read_text().splitlines()):
            assert time.monotonic() < deadline, "the append never waited for the lock"
            time.sleep(0.005)
        new = path.with_name("new.jsonl")
        new.write_bytes(b"")
        os.replace(new, path)
        fcntl.flock(held, fcntl.LOCK_UN)
    appending.join(timeout=30)
    assert frames(path) == ["waited"]
    assert frames(backup) == ["before"]


def acl(*entries: tuple[int, int, int]) -> bytes:
    """A POSIX access list as the kernel stores it: version 2, then (tag, perm, id)."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


ANY = 0xFFFFFFFF
# Owner rw, the user nobody rw, the owning group r, mask rw, others nothing.
STATION_ACL = acl((0x01, 6, ANY), (0x02, 6, NOBODY), (0x04, 4, ANY), (0x10, 6, ANY),
                  (0x20, 0, ANY))


@pytest.fixture
def open_root():
    """A data root that the user nobody can reach."""
    if os.geteuid() != 0:
        pytest.skip("needs root to act as another user")
    with tempfile.TemporaryDirectory() as made:
        os.chmod(made, 0o755)
        yield Path(made)


def as_nobody(code: str, *args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY),
                           "--clear-groups", sys.executable, "-c", code, *args],
                          capture_output=True, text=True, timeout=120)


APPEND_AS_STATION = """
import sys
with open(sys.argv[1], "ab") as f:
    f.write(b'{"ts": 1e12, "frame_id": "station"}\\n')
"""


def test_the_new_history_keeps_the_attributes_and_access_list_a_station_writes_by(open_root):
    path = seeded(open_root)
    for folder in (open_root / "products", path.parent.parent, path.parent):
        folder.chmod(0o755)
    path.chmod(0o640)
    try:
        os.setxattr(path, "system.posix_acl_access", STATION_ACL)
        os.setxattr(path, "user.station", b"line-3")
    except OSError as exc:
        pytest.skip(f"no access lists here: {exc}")
    os.chown(path, 1234, 1234)  # another user's: only the access list lets nobody write
    assert as_nobody(APPEND_AS_STATION, str(path)).returncode == 0
    before = os.stat(path)
    attributes = {name: os.getxattr(path, name) for name in os.listxattr(path)}
    done = prune(open_root)
    assert done.returncode == 0, done.stderr
    after = os.stat(path)
    assert after.st_ino != before.st_ino
    assert (after.st_mode, after.st_uid, after.st_gid) == (before.st_mode, before.st_uid,
                                                          before.st_gid)
    assert {name: os.getxattr(path, name) for name in os.listxattr(path)} == attributes
    station = as_nobody(APPEND_AS_STATION, str(path))
    assert station.returncode == 0, station.stderr
    assert frames(path).count("station") == 2


def test_a_prune_that_cannot_keep_the_owner_changes_nothing(open_root):
    path = seeded(open_root)
    # nobody may rewrite the folder, and the file by its group, but not give it to root.
    for folder in (open_root / "products", path.parent.parent):
        folder.chmod(0o755)
    os.chown(path.parent, NOBODY, NOBODY)
    os.chown(path, 0, NOBODY)
    path.chmod(0o660)
    before = path.read_bytes()
    if as_nobody("import numpy").returncode != 0:
        # The sanitized venv takes numpy from the interpreter's own folder, which only
        # root may read.
        pytest.skip("the user nobody cannot load this interpreter's packages")
    done = as_nobody("import sys; from tovira.cli import main; sys.exit(main())", "prune",
                     "p1", "--older-than", "30d", "--data", str(open_root), "--yes")
    assert done.returncode == 1, done
    assert done.stderr.startswith("tovira prune: error: cannot prune the history of p1, which "
                                  "is as it was: a new file cannot be given its owner (user 0, "
                                  f"group {NOBODY})")
    assert path.read_bytes() == before and os.stat(path).st_uid == 0
    assert [p.name for p in path.parent.iterdir()] == ["results.jsonl"]


# Opens the file for appending, says so, and on a word writes one line, closing the
# file a little later, or never.
LATE_WRITER = """
import os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
print("opened", flush=True)
sys.stdin.readline()
os.write(fd, b'{"ts": 1e12, "frame_id": "late"}\\n')
time.sleep(float(sys.argv[2]))
"""


@pytest.mark.parametrize("holds", [0.2, 600])
def test_what_reaches_the_old_file_after_the_rename_is_copied_over(tmp_path, monkeypatch,
                                                                   holds):
    """A writer without the lock that opened the history between the prune's last look and
    its rename still reaches the old file: what it writes before it closes is kept, and one
    that keeps it open is named."""
    from tovira import retention

    path = seeded(tmp_path)
    monkeypatch.setattr(retention, "STRAGGLER_WAIT", 1.0)
    rename = os.replace
    late = []

    def opened_then_renamed(*args, **kwargs):
        writer = subprocess.Popen([sys.executable, "-c", LATE_WRITER, str(path), str(holds)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        late.append(writer)
        assert writer.stdout.readline() == "opened\n"
        rename(*args, **kwargs)
        writer.stdin.write("write\n")
        writer.stdin.flush()

    monkeypatch.setattr(os, "replace", opened_then_renamed)
    try:
        done = retention.prune(path.parent, time.time() - 30 * DAY)
    finally:
        monkeypatch.setattr(os, "replace", rename)
        for writer in late:
            writer.kill()
            writer.wait()
    assert done.rewritten and len(late) == 1
    kept = frames(path)
    assert kept[-1] == "late" and len(kept) == 101
    if holds < 1:
        assert done.stragglers == {}
    else:
        assert list(done.stragglers) == [late[0].pid]
        assert done.stragglers[late[0].pid].startswith("python")
