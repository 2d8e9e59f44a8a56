"""Writing and removing history never crashes, hangs or reaches outside the data root.

A planted entry in a product's logs folder (a link, a FIFO, a device), a name
that no file-name encoding takes, or a link put where the journal's own files
go: the journal refuses, or skips, and everything outside stays as it was.
"""

from __future__ import annotations

import base64
import errno
import json
import os
import socket
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import cv2
import numpy as np
import pytest

from tovira.management.inspection_journal import InspectionJournal
from tovira.schemas.common import InspectionResult, Verdict

from tree_snapshot import snapshot

FRAME = np.full((10, 12, 3), 90, dtype=np.uint8)
OVERLAY = base64.b64encode(cv2.imencode(".png", FRAME)[1].tobytes()).decode()
NG = InspectionResult(
    inspected_at=1_700_000_000.25, frame_id=7, verdict=Verdict.NG, score=0.9, threshold=0.5,
    module="hostile", elapsed_ms=3.0, details={"k": "v"}, overlay=OVERLAY,
)
IMAGE = "1700000000250_7_NG.jpg"
HEATMAP = "1700000000250_7_NG_heat.jpg"


@pytest.fixture
def site(tmp_path):
    """A data root with product "p" (one record) and, beside the root, an
    outside folder shaped like a logs folder plus a secret file."""
    root = tmp_path / "root"
    outside = tmp_path / "outside"
    (outside / "logs").mkdir(parents=True)
    (outside / "logs" / "results.jsonl").write_text('{"ts": 1}\n')
    (outside / "logs" / "keep.jpg").write_bytes(b"jpeg")
    (outside / "secret").write_bytes(b"secret")
    journal = InspectionJournal(root)
    journal.append("p", NG)
    return journal, root / "products" / "p" / "logs", outside


def run_child(code: str, *args: object, timeout: float = 20) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a fresh interpreter, so that a crash or a hang fails one test only."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)


# A name that no encoding of the image writer takes: it must not reach it.

SURROGATE_CHILD = """
    import base64, json, os, sys
    from pathlib import Path
    import cv2, numpy as np
    from tovira.management.inspection_journal import InspectionJournal
    from tovira.schemas.common import InspectionResult, Verdict

    class NamedFrame(int):
        # written to JSON as a number, but named in files by undecodable bytes
        def __str__(self):
            return os.fsdecode(b"part-\\xff")

    base, case = Path(sys.argv[1]), sys.argv[2]
    root, product, frame_id = base / "root", "p", 7
    if case == "root":
        root = base / os.fsdecode(b"root-\\xff")
    elif case == "product":
        product = "\\udcff"
    elif case == "frame id text":
        frame_id = os.fsdecode(b"part-\\xff")
    elif case == "frame id name only":
        frame_id = NamedFrame(7)
    frame = np.full((10, 12, 3), 90, dtype=np.uint8)
    overlay = base64.b64encode(cv2.imencode(".png", frame)[1].tobytes()).decode()
    result = InspectionResult(inspected_at=1700000000.25, frame_id=frame_id, verdict=Verdict.NG,
                              score=0.9, threshold=0.5, module="m", elapsed_ms=1.0, overlay=overlay)
    journal = InspectionJournal(root)
    try:
        journal.append(product, result, frame)
        error = None
    except Exception as e:
        error = type(e).__name__
    images = [os.fsencode(p).hex() for p in base.rglob("*.jpg")]
    print(json.dumps({"error": error, "records": journal.tail(product), "images": images}))
"""


@pytest.mark.parametrize("case, error, records", [
    ("root", None, 1),
    ("product", None, 1),
    ("frame id name only", None, 1),
    ("frame id text", "UnicodeEncodeError", 0),  # the record itself cannot be UTF-8
])
def test_unencodable_image_name_is_a_failed_image_step(tmp_path, case, error, records):
    done = run_child(SURROGATE_CHILD, tmp_path, case)
    assert done.returncode == 0, f"child died ({done.returncode}): {done.stderr[-2000:]}"
    got = json.loads(done.stdout)
    assert got["error"] == error
    assert len(got["records"]) == records
    assert all("image" not in r and "heatmap" not in r for r in got["records"])
    assert got["images"] == []


# The history file: only a regular file of its own is written.

def make_fifo(path: Path) -> None:
    os.mkfifo(path)


def make_socket(path: Path) -> None:
    # bound by its bare name: a socket's full path may be at most 107 bytes
    here = os.getcwd()
    os.chdir(path.parent)
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(path.name)
    finally:
        os.chdir(here)


def make_null_device(path: Path) -> None:
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("creating a device node needs privileges")


@pytest.mark.parametrize("plant", [make_fifo, make_socket, make_null_device], ids=lambda f: f.__name__[5:])
def test_history_that_is_not_a_regular_file_is_refused(site, plant):
    journal, logs, _ = site
    history = logs / "results.jsonl"
    history.unlink()
    plant(history)
    child = run_child("""
        import sys
        from tovira.management.inspection_journal import InspectionJournal
        from tovira.schemas.common import InspectionResult, Verdict
        r = InspectionResult(inspected_at=1.0, frame_id=1, verdict=Verdict.OK, score=0, threshold=0,
                             module="m", elapsed_ms=0)
        try:
            InspectionJournal(sys.argv[1]).append("p", r)
        except OSError as e:
            print(e.errno, e.filename, e.strerror, sep="|")
        else:
            print("appended")
    """, logs.parents[2], timeout=20)
    assert child.returncode == 0, child.stderr
    code, filename, message = child.stdout.strip().split("|")
    assert int(code) in (errno.EINVAL, errno.ENXIO) and filename == str(history), child.stdout
    assert not history.is_file()


@pytest.mark.parametrize("target", ["secret", "missing"])
def test_linked_history_file_is_neither_written_through_nor_created(site, target):
    journal, logs, outside = site
    history = logs / "results.jsonl"
    history.unlink()
    history.symlink_to(outside / target)
    before = snapshot(outside)
    with pytest.raises(OSError) as raised:
        journal.append("p", NG)
    assert raised.value.errno == errno.ELOOP and raised.value.filename == str(history)
    assert snapshot(outside) == before
    assert journal._lock.acquire(blocking=False)


# The images: a link at the predictable name is not followed.

@pytest.mark.parametrize("name, key", [(IMAGE, "image"), (HEATMAP, "heatmap")])
@pytest.mark.parametrize("target", ["secret", "missing"])
def test_link_at_an_image_name_is_not_written_through(site, name, key, target):
    journal, logs, outside = site
    (logs / name).symlink_to(outside / target)
    before = snapshot(outside)
    journal.append("p", NG, FRAME)
    assert snapshot(outside) == before
    assert (logs / name).is_symlink()
    record = journal.tail("p", 1)[0]
    assert key not in record
    other = {"image": IMAGE, "heatmap": HEATMAP}
    del other[key]
    assert all(record[k] == v and (logs / v).is_file() for k, v in other.items())


def test_fifo_at_an_image_name_does_not_hang_the_append(site):
    journal, logs, _ = site
    os.mkfifo(logs / IMAGE)
    child = run_child("""
        import base64, sys
        import cv2, numpy as np
        from tovira.management.inspection_journal import InspectionJournal
        from tovira.schemas.common import InspectionResult, Verdict
        frame = np.zeros((4, 4, 3), np.uint8)
        r = InspectionResult(inspected_at=1700000000.25, frame_id=7, verdict=Verdict.NG, score=0,
                             threshold=0, module="m", elapsed_ms=0)
        j = InspectionJournal(sys.argv[1])
        j.append("p", r, frame)
        print(sorted(j.tail("p", 1)[0]))
    """, logs.parents[2], timeout=20)
    assert child.returncode == 0, child.stderr
    assert "image" not in child.stdout
    assert (logs / IMAGE).exists() and not (logs / IMAGE).is_file()


# Maintenance: a linked logs folder is refused; a linked entry is only unlinked.

@pytest.mark.parametrize("call", ["clear_logs", "delete"])
def test_linked_logs_folder_is_refused_by_the_removing_calls(site, call):
    journal, logs, outside = site
    for p in logs.iterdir():
        p.unlink()
    logs.rmdir()
    logs.symlink_to(outside / "logs")
    before = snapshot(outside)
    with pytest.raises(OSError) as raised:
        getattr(journal, call)("p")
    assert raised.value.errno == errno.ELOOP and raised.value.filename == str(logs)
    assert snapshot(outside) == before and logs.is_symlink()
    assert journal._lock.acquire(blocking=False)


def test_image_path_does_not_lead_through_links(site):
    journal, logs, outside = site
    (logs / "real.jpg").write_bytes(b"real")
    (logs / "secret.jpg").symlink_to(outside / "secret")
    (logs / "alias.jpg").symlink_to("real.jpg")
    (logs / "dangling.jpg").symlink_to(outside / "missing")
    assert journal.image_path("p", "real.jpg") == logs / "real.jpg"
    for name in ["secret.jpg", "alias.jpg", "dangling.jpg"]:
        assert journal.image_path("p", name) is None, name
    for p in logs.iterdir():
        p.unlink()
    logs.rmdir()
    logs.symlink_to(outside / "logs")
    assert journal.image_path("p", "keep.jpg") is None


def test_clear_logs_unlinks_linked_entries_and_leaves_their_targets(site):
    journal, logs, outside = site
    (logs / "results.jsonl").unlink()
    (logs / "results.jsonl").symlink_to(outside / "missing.jsonl")  # dangling
    (logs / "a.jpg").symlink_to(outside / "secret")
    (logs / "b.jpg").symlink_to(outside / "logs")
    (logs / "c.jpg").write_bytes(b"c")
    before = snapshot(outside)
    assert journal.clear_logs("p") == 3
    assert list(logs.iterdir()) == []
    assert snapshot(outside) == before


# Links higher up than the logs folder are the site's own set-up and keep working.

@pytest.mark.parametrize("linked", ["root", "products"])
def test_links_above_the_logs_folder_keep_working(tmp_path, linked):
    disk = tmp_path / "other-disk"
    disk.mkdir()
    root = tmp_path / "root"
    if linked == "root":
        root.symlink_to(disk)
    else:
        root.mkdir()
        (root / "products").symlink_to(disk)
    journal = InspectionJournal(root)
    journal.append("p", NG, FRAME)
    record = journal.tail("p")[0]
    assert record["image"] == IMAGE and record["heatmap"] == HEATMAP
    assert journal.image_path("p", IMAGE) == root / "products" / "p" / "logs" / IMAGE
    assert journal.clear_logs("p") == 2 and journal.tail("p") == []
    assert journal.delete("p") is True
    assert not (root / "products" / "p" / "logs").exists() and (root / "products" / "p").is_dir()


# A full disk: the append fails loudly, and the history stays readable.

def test_append_onto_a_full_disk_raises_and_the_next_one_reads_back(tmp_path):
    child = run_child("""
        import json, os, resource, signal, sys
        from tovira.management.inspection_journal import InspectionJournal
        from tovira.schemas.common import InspectionResult, Verdict

        def record(frame_id, pad=""):
            return InspectionResult(inspected_at=1.0, frame_id=frame_id, verdict=Verdict.OK, score=0,
                                    threshold=0, module="m", elapsed_ms=0, details={"pad": pad})

        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # the file size limit stands in for a full disk
        journal = InspectionJournal(sys.argv[1])
        journal.append("p", record("before"))
        history = journal._log_dir("p") / "results.jsonl"
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (history.stat().st_size + 100, hard))
        try:
            journal.append("p", record("full", "x" * 10000))
            print("appended")
        except OSError as e:
            print("error", e.errno)
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        journal.append("p", record("after"))
        print(json.dumps([r["frame_id"] for r in journal.tail("p")]))
    """, tmp_path)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [f"error {errno.EFBIG}", '["after", "before"]']
