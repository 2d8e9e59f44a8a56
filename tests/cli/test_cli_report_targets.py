"""``tovira soak --json`` aimed at a link, a FIFO or standard output, as a person sets that up."""

from __future__ import annotations

import json
import os
import stat
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX links and FIFOs")

PNG = b"\x89PNG\r\n\x1a\n"


def soak_args(images, *extra):
    return ["soak", "--images", images, "--product", "p1", "--data", "root", "--seconds", "1",
            "--every", "0.25", "--queue", "64", "--max-growth-mb", 500, "--max-slowdown", 0.9,
            *extra]


def test_json_at_a_link_replaces_the_link_and_keeps_what_it_pointed_to(images, tmp_path,
                                                                        tovira):
    kept = tmp_path / "kept"
    kept.mkdir()
    (kept / "latest.json").write_text("earlier")
    (tmp_path / "r.json").symlink_to("kept/latest.json")
    done = tovira(*soak_args(images, "--json", "r.json"), cwd=tmp_path)
    assert done.returncode in (0, 1), done.stdout + done.stderr
    assert not (tmp_path / "r.json").is_symlink()
    report = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))
    assert report["product_id"] == "p1" and report["passed"] is (done.returncode == 0)
    assert (kept / "latest.json").read_text() == "earlier"
    assert sorted(p.name for p in kept.iterdir()) == ["latest.json"]
    assert not list(tmp_path.glob(".*"))


def test_json_into_a_fifo_reaches_its_reader_and_still_plots(images, tmp_path, tovira):
    pytest.importorskip("matplotlib")
    fifo = tmp_path / "report.fifo"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
    try:
        done = tovira(*soak_args(images, "--json", fifo.name, "--plot", "r.png"), cwd=tmp_path)
        try:  # a run that never opened the FIFO leaves the reader waiting: end it
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass  # the reader is gone: the run wrote and closed the FIFO
        got, _ = reader.communicate(timeout=60)
    finally:
        reader.kill()
        reader.wait()
    assert done.returncode in (0, 1), done.stdout + done.stderr
    report = json.loads(got)
    assert report["product_id"] == "p1" and report["n_samples"] >= 3
    assert f"report: {fifo.name}" in done.stdout
    assert (tmp_path / "r.png").read_bytes().startswith(PNG)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc/self/fd")
def test_json_to_standard_output_follows_the_diagnosis(images, tmp_path, tovira):
    # What --json /dev/stdout leads to, named directly so that no fault here
    # could ever replace the machine's own /dev/stdout.
    # Buffered as a pipe normally is, so that the order shows.
    done = tovira(*soak_args(images, "--json", "/proc/self/fd/1"), cwd=tmp_path,
                  env={"PYTHONUNBUFFERED": ""})
    assert done.returncode in (0, 1), done.stdout + done.stderr
    start, end = done.stdout.index("\n{\n") + 1, done.stdout.rindex("\n}") + 2
    assert done.stdout[:start].startswith("Ran ")
    report = json.loads(done.stdout[start:end])
    assert report["product_id"] == "p1" and report["passed"] is (done.returncode == 0)
    assert done.stdout[end:] == "\nreport: /proc/self/fd/1\n"
    assert not list(tmp_path.glob(".*"))
