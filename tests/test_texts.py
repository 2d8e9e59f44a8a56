"""The reason a failure is given for at the end of a sentence, the same from every
command and report."""

from __future__ import annotations

import errno
import json

import pytest

from tovira.runs import RunError, read_report
from tovira.texts import why


@pytest.mark.parametrize("exc, said", [
    (OSError(errno.ENOSPC, "No space left on device", "run.log"),
     "No space left on device (run.log)"),
    (OSError(errno.ENOSPC, "No space left on device"), "No space left on device"),
    (OSError(errno.EACCES, "Permission denied", b"r\xff.json"), "Permission denied (r\\udcff.json)"),
    (OSError(errno.EACCES, "Permission denied", "r\udcff.json"), "Permission denied (r\\udcff.json)"),
    (OSError(errno.EBADF, "Bad file descriptor", 7), "Bad file descriptor (7)"),
    (OSError("the engine's own words"), "the engine's own words"),
    (ValueError("not a number"), "not a number"),
    (KeyboardInterrupt(), "KeyboardInterrupt"),
])
def test_a_failure_is_said_by_its_reason_and_the_file_it_names(exc, said):
    assert why(exc) == said
    json.dumps(said).encode("utf-8")  # fit for any UTF-8 output, a JSON report among them


def test_a_report_that_is_no_file_is_refused_with_the_same_reason(tmp_path):
    folder = tmp_path / "r.json"
    folder.mkdir()
    with pytest.raises(RunError) as refused:
        read_report(folder)
    assert str(refused.value) == f"cannot read the report {folder}: not a regular file ({folder})"
