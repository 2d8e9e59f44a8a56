"""The live line where no terminal reads it (a CI job's log): a line a minute, none with
--quiet, one per sample with --verbose; the summary the same whichever is chosen."""

from __future__ import annotations

import json
import re
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from engine_sources import ENGINE_MODULE


def soak(folder: Path, *extra: str, seconds: str = "3", every: str = "0.2"
         ) -> tuple[subprocess.CompletedProcess[str], int]:
    """A soak with standard output and error each to a pipe; the result and how many
    samples it took."""
    (folder / "station_engine.py").write_text(ENGINE_MODULE, encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-m", "tovira", "soak", "--engine", "station_engine:Station",
         "--product", "p1", "--seconds", seconds, "--every", every, "--max-growth-mb", "50",
         "--max-slowdown", "0.9", "--json", "r.json", *extra],
        cwd=folder, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    samples = json.loads((folder / "r.json").read_text(encoding="utf-8"))["n_samples"]
    return done, samples


def live_lines(stderr: str) -> list[str]:
    return [line for line in stderr.splitlines() if re.match(r"\[[#-]*\] \d+:\d\d:\d\d/", line)]


def shape(summary: str) -> str:
    """The summary without its figures and its headline's memory words, which differ from
    run to run (three seconds may or may not decide the growth)."""
    summary = re.sub(r"^PASSED - [^\n]*", "PASSED", summary, flags=re.M)
    return re.sub(r"[0-9][0-9.,]*", "#", summary)


def test_a_log_gets_one_line_for_a_short_run_none_quiet_and_each_sample_verbose(tmp_path):
    runs = {}
    for name, extra in (("auto", ()), ("quiet", ("--quiet",)), ("verbose", ("-v",))):
        folder = tmp_path / name
        folder.mkdir()
        runs[name] = soak(folder, *extra)
    (auto, _), (quiet, _), (verbose, samples) = runs["auto"], runs["quiet"], runs["verbose"]
    assert samples >= 10
    [first] = live_lines(auto.stderr)
    assert first.startswith("[--------------------] 0:00:00/0:00:03  0:00:03 left  growth ")
    assert live_lines(quiet.stderr) == [] and quiet.stderr == ""
    assert len(live_lines(verbose.stderr)) == samples == len(verbose.stderr.splitlines())
    assert shape(auto.stdout) == shape(quiet.stdout) == shape(verbose.stdout)
    assert auto.stdout.startswith("Ran ") and "\nPASSED" in auto.stdout


@pytest.mark.slow
def test_a_long_run_in_a_log_gets_a_line_a_minute(tmp_path):
    done, samples = soak(tmp_path, seconds="2m5s", every="5s")
    lines = live_lines(done.stderr)
    assert samples >= 25
    # The first sample, then the first one of each further minute of the run.
    minutes = [line.split()[1].split("/")[0][:4] for line in lines]
    assert minutes == ["0:00", "0:01", "0:02"], lines


@pytest.mark.skipif(shutil.which("tmux") is None, reason="needs tmux")
@pytest.mark.parametrize("flag, seen", [("--quiet", False), ("--verbose", True)])
def test_on_a_terminal_quiet_shows_no_line_and_verbose_the_redrawn_one(tmp_path, tmux, flag,
                                                                       seen):
    (tmp_path / "station_engine.py").write_text(ENGINE_MODULE, encoding="utf-8")
    command = shlex.join([sys.executable, "-m", "tovira", "soak", "--product", "p1",
                          "--engine", "station_engine:Station", "--seconds", "3",
                          "--every", "0.2", "--max-growth-mb", "50", "--max-slowdown", "0.9",
                          "--json", "r.json", flag])
    tmux("new-session", "-d", "-x", "80", "-y", "30", "-c", str(tmp_path),
         f"{command}; echo DONE; sleep 30")
    frames = []
    deadline = time.monotonic() + 60
    while "DONE" not in (screen := tmux("capture-pane", "-p")):
        assert time.monotonic() < deadline, "the soak never ended"
        if "Ran " not in screen:
            frames.append(screen)
        time.sleep(0.1)
    live = [frame for frame in frames if "/0:00:03" in frame]
    assert bool(live) is seen
    for frame in live:   # redrawn in place: never more than the one line
        assert len([line for line in frame.splitlines() if line.strip()]) == 1, frame
    assert "\nPASSED" in screen and (tmp_path / "r.json").exists()
