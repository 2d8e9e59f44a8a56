"""The live progress line in a real terminal (tmux): redrawn in place, never wrapped."""

from __future__ import annotations

import shlex
import shutil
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
        if "/3 s" in screen:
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
    assert len(lines) == 1 and "/3 s" in lines[0], screen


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
