"""NG images under a name that is not valid UTF-8 are left out, never a crash.

OpenCV's binding kills the process on such a name, so each case runs in a
child process and reports the records it finds.
"""

from __future__ import annotations

import json
import subprocess
import sys

CHILD = r"""
import json, os, sys
import numpy as np
from tovira.management.inspection_journal import InspectionJournal
from tovira.schemas.common import InspectionResult, Verdict

root, frame_id = os.fsdecode(bytes.fromhex(sys.argv[1])), os.fsdecode(bytes.fromhex(sys.argv[2]))
journal = InspectionJournal(root)
try:
    journal.append("p1", InspectionResult(1800000000.0, frame_id, Verdict.NG, 9.0, 1.0, "m", 3.5,
                                          roi={"x": 0, "y": 0, "w": 4, "h": 4}),
                   np.zeros((8, 8, 3), np.uint8))
except UnicodeEncodeError:
    print("the record cannot be written")
else:
    json.dump(journal.tail("p1"), sys.stdout)
"""


def run_child(tmp_path, root: bytes, frame_id: bytes) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", CHILD, root.hex(), frame_id.hex()],
                          cwd=tmp_path, capture_output=True, text=True, timeout=60)


def test_under_a_data_root_named_in_another_encoding_the_record_stays(tmp_path):
    done = run_child(tmp_path, b"root-\xff", b"7")
    assert done.returncode == 0, done.stderr
    (record,) = json.loads(done.stdout)
    assert record["verdict"] == "NG" and record["elapsed_ms"] == 3.5
    assert "image" not in record
    assert not list(tmp_path.rglob("*.jpg"))


def test_a_frame_id_that_is_not_utf8_fails_its_record_not_the_process(tmp_path):
    # The record itself cannot be written as UTF-8, so append raises; the image
    # named after it must not be attempted first.
    done = run_child(tmp_path, b"root", b"frame-\xfe")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "the record cannot be written\n"
    assert not list(tmp_path.rglob("*.jpg"))
