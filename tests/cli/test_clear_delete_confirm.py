"""``tovira clear`` and ``tovira delete`` ask first, can only say what would go, and
check what the journal left behind."""

from __future__ import annotations

import errno
import os
import shutil
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

from history_tools import snapshot, tovira, write_history
from tovira.cli import main
from tovira.management import inspection_journal

LOGS = Path("root/products/p1/logs")


@pytest.fixture
def work(tmp_path):
    """./root with p1's history (3 records, 2 NG with heat maps, 1 ERROR: 5 images)."""
    write_history(tmp_path / "root", "p1", "NNE")
    (tmp_path / LOGS / "notes.txt").write_text("kept by clear", encoding="utf-8")
    return tmp_path


@pytest.mark.parametrize("command", ["clear", "delete"])
def test_without_a_terminal_or_yes_nothing_is_touched(work, command):
    before = snapshot(work)
    done = tovira(command, "p1", "--data", "root", cwd=work)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.count("\n") == 1 and "add --yes" in done.stderr
    assert "3 record(s), 5 image(s)" in done.stderr
    assert snapshot(work) == before


@pytest.mark.parametrize("command, says", [
    ("clear", f"would remove from {LOGS}: 3 record(s), 5 image(s) and "),
    ("delete", f"would remove the logs folder {LOGS}: 3 record(s), 5 image(s) and "),
])
def test_dry_run_only_says_what_would_go(work, command, says):
    before = snapshot(work)
    done = tovira(command, "p1", "--data", "root", "--dry-run", "--yes", cwd=work)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(says) and done.stdout.endswith(" kB\n")
    assert snapshot(work) == before


def test_clear_with_yes_keeps_the_folder_and_other_files(work):
    done = tovira("clear", "p1", "--data", "root", "--yes", cwd=work)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("cleared the history of p1: 5 image file(s) removed with "
                                  "3 record(s), ")
    assert [p.name for p in (work / LOGS).iterdir()] == ["notes.txt"]
    again = tovira("clear", "p1", "--data", "root", cwd=work)
    assert again.returncode == 0 and again.stdout.startswith("nothing to clear")


def test_an_entry_clear_cannot_remove_fails_it(work):
    stuck = work / LOGS / "stuck.jpg"
    stuck.mkdir()
    (stuck / "inside").write_text("x")
    done = tovira("clear", "p1", "--data", "root", "--yes", cwd=work)
    assert done.returncode == 1
    assert done.stderr == (f"tovira: could not clear the history of p1: 1 of 7 entries are "
                           f"still there: {LOGS}/stuck.jpg\n")
    assert sorted(p.name for p in (work / LOGS).iterdir()) == ["notes.txt", "stuck.jpg"]


def test_an_immutable_file_fails_delete(work):
    pinned = work / LOGS / "results.jsonl"
    if subprocess.run(["chattr", "+i", pinned], capture_output=True).returncode != 0:
        pytest.skip("chattr +i is not available here")
    try:
        done = tovira("delete", "p1", "--data", "root", "--yes", cwd=work)
    finally:
        subprocess.run(["chattr", "-i", pinned], check=True)
    assert done.returncode == 1
    assert "could not delete the logs folder of p1: 2 of 8 entries are still there" in done.stderr
    assert {p.name for p in (work / LOGS).iterdir()} == {"results.jsonl"}


@pytest.fixture
def read_only(work, read_only_mount):
    """The data root of ``work`` mounted read-only over itself."""
    read_only_mount(work / "root")
    return work


@pytest.mark.parametrize("command", ["clear", "delete"])
def test_on_a_read_only_mount_nothing_is_reported_as_removed(read_only, command):
    before = snapshot(read_only)
    done = tovira(command, "p1", "--data", "root", "--yes", cwd=read_only)
    assert done.returncode == 1
    assert "still there" in done.stderr and "Traceback" not in done.stderr
    assert "cleared" not in done.stdout and "deleted" not in done.stdout
    assert snapshot(read_only) == before


@pytest.mark.parametrize("command, method", [("clear", "clear_logs"), ("delete", "delete")])
def test_a_journal_that_refuses_is_one_line_and_exit_1(work, monkeypatch, capsys, command,
                                                       method):
    class Refusing:
        def __getattr__(self, name):
            def refuse(product):
                raise OSError(errno.ELOOP, "the logs folder is a symbolic link", str(LOGS))
            return refuse

    monkeypatch.chdir(work)
    monkeypatch.setattr(inspection_journal, "InspectionJournal", lambda root: Refusing())
    before = snapshot(work)
    assert main([command, "p1", "--data", "root", "--yes"]) == 1
    out, err = capsys.readouterr()
    assert out == ""
    assert err == (f"tovira {command}: error: cannot {command} "
                   f"{'the history' if command == 'clear' else 'the logs folder'} of p1: "
                   f"the logs folder is a symbolic link: {LOGS}\n")
    assert snapshot(work) == before


# --- on a real terminal ----------------------------------------------------

class Terminal:
    """A command run in a detached tmux session on a server of its own."""

    def __init__(self, cwd: Path, argv: list[str]):
        self.socket = f"tovira-test-{uuid.uuid4().hex[:8]}"
        self.status = cwd / f"exit-{self.socket}"
        line = " ".join([sys.executable, "-m", "tovira", *argv])
        self.tmux("new-session", "-d", "-x", "160", "-y", "40", "-c", str(cwd),
                  f"{line}; echo $? > {self.status}; sleep 30")

    def tmux(self, *args: str) -> str:
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True,
                              text=True, check=True).stdout

    def screen(self) -> str:
        return self.tmux("capture-pane", "-p")

    def wait_for(self, text: str, timeout: float = 30) -> str:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            screen = self.screen()
            if text in screen:
                return screen
            time.sleep(0.1)
        raise AssertionError(f"{text!r} never showed; the screen:\n{self.screen()}")

    def exit_code(self, timeout: float = 30) -> int:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.status.exists() and self.status.read_text().strip():
                return int(self.status.read_text())
            time.sleep(0.1)
        raise AssertionError(f"the command did not end; the screen:\n{self.screen()}")

    def close(self) -> None:
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)
        # tmux leaves the socket file of a server it was told to kill.
        socket = self.tmux_dir() / self.socket
        socket.unlink(missing_ok=True)

    @staticmethod
    def tmux_dir() -> Path:
        base = os.environ.get("TMUX_TMPDIR") or "/tmp"
        return Path(base) / f"tmux-{os.getuid()}"


@pytest.fixture
def terminal():
    if not shutil.which("tmux"):
        pytest.skip("needs tmux")
    opened = []

    def run(cwd: Path, *argv: str) -> Terminal:
        opened.append(Terminal(cwd, list(argv)))
        return opened[-1]

    yield run
    for t in opened:
        t.close()


@pytest.mark.parametrize("command, keys, code, removed", [
    ("clear", ["y", "Enter"], 0, True),
    ("clear", ["n", "Enter"], 0, False),
    ("clear", ["Enter"], 0, False),
    ("delete", ["yes", "Enter"], 0, True),
    ("delete", ["C-c"], 130, False),
    ("delete", ["C-d"], 0, False),
])
def test_on_a_terminal_it_asks_first(work, terminal, command, keys, code, removed):
    before = snapshot(work)
    t = terminal(work, command, "p1", "--data", "root")
    screen = t.wait_for("[y/N]")
    assert "3 record(s), 5 image(s)" in screen and str(LOGS) in screen
    t.tmux("send-keys", *keys)
    assert t.exit_code() == code
    screen = t.screen()
    after = {k: v for k, v in snapshot(work).items() if not k.startswith("exit-")}
    if removed:
        assert "image file(s) removed" in screen or "deleted the logs folder of p1" in screen
        assert not any(k.endswith(".jpg") for k in after)
    else:
        assert after == before
        assert "nothing removed" in screen or "interrupted" in screen


def test_interrupted_while_removing_says_what_is_left(work, monkeypatch, capsys):
    class HalfWay:
        def clear_logs(self, product):
            first = sorted((work / LOGS).glob("*.jpg"))[0]
            first.unlink()
            raise KeyboardInterrupt

    monkeypatch.chdir(work)
    monkeypatch.setattr(inspection_journal, "InspectionJournal", lambda root: HalfWay())
    assert main(["clear", "p1", "--data", "root", "--yes"]) == 130
    out, err = capsys.readouterr()
    lines = err.splitlines()
    assert out == "" and len(lines) == 2 and lines[1] == "interrupted"
    assert lines[0].startswith("tovira: interrupted: 5 of 6 entries are still there: ")
