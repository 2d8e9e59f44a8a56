"""The live progress line in a real terminal (tmux): redrawn in place, never wrapped."""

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

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="needs tmux")


def start_soak(tmp_path: Path, tmux, columns: int, state: str) -> None:
    (tmp_path / "station_engine.py").write_text(ENGINE_MODULE, encoding="utf-8")
    command = shlex.join([sys.executable, "-m", "tovira", "soak", "--product", "p1",
                          "--engine", "station_engine:Station", "--engine-arg",
                          f"state_text={state}", "--seconds", "3", "--every", "0.2",
                          "--max-growth-mb", "50", "--max-slowdown", "0.9",
                          "--json", "r.json"])
    tmux("new-session", "-d", "-x", str(columns), "-y", "12", "-c", str(tmp_path),
         f"{command}; echo DONE; sleep 30")


def live_frames(tmux, on_first=None) -> list[str]:
    """The screens seen while the run lasted, up to its summary."""
    frames: list[str] = []
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        screen = tmux("capture-pane", "-p")
        if "DONE" in screen or "Ran " in screen:
            break
        if "/0:00:03" in screen:
            frames.append(screen)
            if on_first is not None and len(frames) == 1:
                on_first()
        time.sleep(0.15)
    return frames


def wait_until_done(tmux) -> None:
    deadline = time.monotonic() + 30
    while "DONE" not in tmux("capture-pane", "-p"):
        assert time.monotonic() < deadline, "the soak never ended"
        time.sleep(0.1)


def assert_one_line(screen: str) -> None:
    lines = [line for line in screen.splitlines() if line.strip()]
    assert len(lines) == 1 and "/0:00:03" in lines[0], screen


@pytest.mark.parametrize("columns, state", [
    (80, "running"),
    (80, "running the night shift on line 3 with the new camera firmware and two lenses"),
    (40, "running"),
    (80, "検査中" * 12),  # two columns per character
])
def test_live_line_fits_the_terminal_and_never_wraps(tmp_path, tmux, columns, state):
    start_soak(tmp_path, tmux, columns, state)
    frames = live_frames(tmux)
    assert len(frames) >= 3, "the live line was never seen"
    for screen in frames:
        assert_one_line(screen)
    wait_until_done(tmux)
    assert (tmp_path / "r.json").exists()


def test_live_line_follows_a_terminal_made_narrower(tmp_path, tmux):
    start_soak(tmp_path, tmux, 100, "running")
    frames = live_frames(tmux, on_first=lambda: tmux("resize-window", "-x", "36"))
    assert len(frames) >= 4, "the live line was never seen"
    # The frame drawn before the resize is re-wrapped by the terminal; the next redraw
    # clears all of it.
    for screen in frames[3:]:
        assert_one_line(screen)


NIGHT_LINE = re.compile(r"0:00:\d\d/8:00:00  7:5\d:\d\d left  growth \+\d+\.\d MB OVER 5 MB  "
                        r"drop 0% \(limit 90%\)")


@pytest.mark.parametrize("columns, growth, slowdown, expected", [
    (80, "5", "0.9", NIGHT_LINE),                         # the bar goes before any figure
    (200, "5", "0.9", re.compile(r"^\[-+\] " + NIGHT_LINE.pattern + r"  mem .* running$")),
    (40, "5", "0.9", re.compile(r"^0:00:\d\d/8:00:00  7:5\d:\d\d left$")),
    # Room for a bar, not for growth beside the time left: the time left goes, not the
    # figure that fails.
    (50, "5", "0.9", re.compile(r"^0:00:\d\d/8:00:00  growth \+\d+\.\d MB OVER 5 MB$")),
    # Both figures the run is judged by, in 80 columns, where the time left beside them
    # would not fit.
    (80, "5000", "0.25", re.compile(r"^0:00:\d\d/8:00:00  growth \+\d+\.\d MB \(limit 5000 MB\)"
                                    r"  drop 0% \(limit 25%\)$")),
])
def test_night_runs_line_shows_hours_the_time_left_and_the_judged_figures(
        tmp_path, tmux, columns, growth, slowdown, expected):
    (tmp_path / "station_engine.py").write_text(ENGINE_MODULE, encoding="utf-8")
    command = shlex.join([sys.executable, "-m", "tovira", "soak", "--product", "p1",
                          "--engine", "station_engine:Station", "--engine-arg", "leak_kb=2000",
                          "--seconds", "28800", "--every", "0.2", "--max-growth-mb", growth,
                          "--max-slowdown", slowdown, "--json", "r.json"])
    tmux("new-session", "-d", "-x", str(columns), "-y", "12", "-c", str(tmp_path),
         f"{command}; echo DONE; sleep 30")
    deadline = time.monotonic() + 30
    line = ""
    while time.monotonic() < deadline:
        lines = [line for line in tmux("capture-pane", "-p").splitlines() if line.strip()]
        line = lines[-1] if lines else ""
        if expected.search(line):
            break
        time.sleep(0.1)
    tmux("send-keys", "C-c")
    assert expected.search(line) and len(line) < columns, line
    wait_until_done(tmux)


FALLING_ENGINE = '''
import random
from dataclasses import dataclass
from enum import Enum


class State(Enum):
    RUNNING = "running"


@dataclass
class Status:
    state: State
    total: int
    ok: int
    throughput_per_min: float


class Station:
    """Throughputs that fall, with gaps of 0 and, past SAMPLES * 0.8, only 0; memory held
    and let go at random."""

    def __init__(self, seed="0", samples="40"):
        self.rng = random.Random(int(seed))
        self.samples = int(samples)
        self.calls = 0
        self.kept = []

    def start(self, product_id):
        pass

    def status(self):
        i, rng = self.calls, self.rng
        self.calls += 1
        if self.kept and rng.random() < 0.3:
            self.kept.pop()
        else:
            self.kept.append(b"x" * (rng.randrange(1, 4) << 20))  # written: resident
        late = self.samples > 20 and i > self.samples * 0.8
        rate = 0.0 if rng.random() < 0.2 or late else 1200.0 - 5 * i
        return Status(State.RUNNING, i, i, rate)

    def is_running(self):
        return True

    def stop(self):
        pass
'''


@pytest.mark.parametrize("seed, seconds, every", [(1, 1.6, 0.1), (2, 4.0, 0.1), (3, 12.0, 0.1)])
def test_the_lines_growth_and_drop_are_the_harness_verdicts_figures(tmp_path, seed, seconds,
                                                                     every):
    """Every line of a soak (one a sample, in a log) shows the growth and drop the harness
    works out from the samples so far; throughputs that fall, with gaps of 0 (counted out)
    and a late quarter that may be empty."""
    from tovira import soak as harness

    (tmp_path / "falling.py").write_text(FALLING_ENGINE, encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-m", "tovira", "soak", "--engine", "falling:Station", "--engine-arg",
         f"seed={seed}", "--engine-arg", f"samples={round(seconds / every)}", "--product", "p1",
         "--seconds", str(seconds), "--every", str(every), "--max-growth-mb", "10",
         "--max-slowdown", "0.2", "--json", "r.json", "--verbose"],
        cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode in (0, 1, 4), done.stderr
    lines = [line for line in done.stderr.splitlines() if re.match(r"\[[#-]*\] ", line)]
    samples = [harness.Sample(**sample) for sample in
               json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))["samples"]]
    assert len(lines) == len(samples) > 10
    for i, line in enumerate(lines):
        report = harness.SoakReport("p1", samples[i].t, samples[:i + 1], None)
        assert re.search(r"growth (\S+) MB", line)[1] == f"{report.memory_growth_mb:+.1f}", i
        assert re.search(r"drop (\d+)%", line)[1] == f"{report.throughput_drop * 100:.0f}", i


def test_summary_lines_go_on_under_their_figure_in_a_narrow_terminal(tmp_path, tmux):
    start_soak(tmp_path, tmux, 80, "running")
    wait_until_done(tmux)
    # -J joins what the terminal itself wrapped: a line it had to break shows as too long.
    screen = tmux("capture-pane", "-p", "-J", "-S", "-60")
    summary = screen[screen.index("Ran "):screen.index("DONE")].splitlines()
    assert all(len(line) <= 80 for line in summary), "\n".join(summary)
    memory = next(i for i, line in enumerate(summary) if line.startswith("  memory  "))
    assert summary[memory + 1].startswith(" " * 16 + "warm-up"), "\n".join(summary)
    text = " ".join(" ".join(summary).split())
    assert re.search(r"since the second sample, [+-]\d+ MB after the warm-up \(read to 0\.1 MB\)",
                     text), text


def test_demo_says_what_it_soaks_without_a_word_broken_in_80_columns(tmp_path, tmux):
    command = shlex.join([sys.executable, "-m", "tovira", "demo", "--seconds", "4.5",
                          "--every", "1.5", "--data", "d"])
    tmux("new-session", "-d", "-x", "80", "-y", "40", "-c", str(tmp_path),
         f"{command}; echo DONE; sleep 30")
    wait_until_done(tmux)
    # -J joins what the terminal itself wrapped: a line it had to break shows as too long.
    screen = tmux("capture-pane", "-p", "-J", "-S", "-80")
    lines = screen.splitlines()
    said = next(i for i, line in enumerate(lines) if line.startswith("soak of demo-part"))
    assert len(lines[said]) <= 80 and lines[said + 1] == "throughput", screen
