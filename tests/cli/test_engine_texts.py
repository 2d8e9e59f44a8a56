"""An engine's state text that no output can carry as it is (a lone surrogate) or that a
terminal would obey (a line break, a control character, a colour escape): the soak
completes, writes every output and serves every scrape, blames nothing on the engine,
and shows the text as escapes.
"""

from __future__ import annotations

import http.client
import json
import shlex
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from contextlib import closing
from pathlib import Path

import pytest

# The state text is given to the engine as Python escapes, since a lone surrogate cannot
# be given on a command line.
ENGINE = '''
from dataclasses import dataclass


class State:
    def __init__(self, value):
        self.value = value


@dataclass
class Status:
    state: State
    total: int = 0
    ok: int = 0
    throughput_per_min: float = 0.0


class Station:
    """Inspects 10 parts per status; says STATE; with STOP_AFTER, stops by itself; with
    START_ERROR, fails to start with that error, with STATUS_ERROR, its fourth status."""

    def __init__(self, state, stop_after="0", start_error="", status_error=""):
        self.text = state.encode("ascii").decode("unicode_escape")
        self.stop_after = int(stop_after)
        self.start_error = start_error.encode("ascii").decode("unicode_escape")
        self.status_error = status_error.encode("ascii").decode("unicode_escape")
        self.running = False
        self.total = 0

    def start(self, product_id):
        if self.start_error:
            raise RuntimeError(self.start_error)
        self.running = True

    def status(self):
        self.total += 10
        if self.status_error and self.total > 30:
            raise RuntimeError(self.status_error)
        if self.stop_after and self.total >= 10 * self.stop_after:
            self.running = False
        return Status(State(self.text), self.total, self.total, 600.0)

    def is_running(self):
        return self.running

    def stop(self):
        self.running = False
'''
LIMITS = ["--max-growth-mb", "200", "--max-slowdown", "0.9"]
SURROGATES = [r"\ud800", r"\udcff", r"camera \udcff lost"]
TERMINAL_HOSTILE = r"line\nbreak\x01\x1b[31mred\x1b[0m\x9b2J"
RAW = TERMINAL_HOSTILE.encode().decode("unicode_escape")


@pytest.fixture
def work(tmp_path: Path) -> Path:
    (tmp_path / "texts_engine.py").write_text(ENGINE, encoding="utf-8")
    return tmp_path


def soak_args(state: str, *extra: object, seconds: float = 2) -> list[object]:
    return ["soak", "--product", "p1", "--engine", "texts_engine:Station", "--engine-arg",
            f"state={state}", "--data", "data", "--seconds", seconds, "--every", "0.2",
            *LIMITS, *extra]


def outputs() -> list[str]:
    return ["--json", "r.json", "--junit", "r.xml", "--markdown", "r.md", "--run-log",
            "r.run.jsonl"]


def kept(state: str) -> str:
    """The text the engine gives for ``state``, with its lone surrogates as escapes."""
    return state.encode().decode("unicode_escape").encode("utf-8", "backslashreplace").decode()


def assert_written(work: Path, state: str) -> None:
    report = json.loads((work / "r.json").read_text(encoding="utf-8"))
    assert {s["state"] for s in report["samples"]} == {kept(state)}
    assert (work / "r.xml").read_bytes().startswith(b"<?xml")
    assert (work / "r.md").read_text(encoding="utf-8")
    logged = (work / "r.run.jsonl").read_text(encoding="utf-8").splitlines()
    assert len(logged) == len(report["samples"]) + 2 and '"end"' in logged[-1]


@pytest.mark.parametrize("state", SURROGATES)
def test_a_lone_surrogate_in_the_state_is_kept_as_its_escape_in_every_output(
        work, tovira, state):
    done = tovira(*soak_args(state, *outputs()), cwd=work)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "engine failed" not in done.stdout + done.stderr
    assert "PASSED" in done.stdout and "could not be written" not in done.stderr
    assert_written(work, state)
    # The run log reads back as the run it recorded.
    judged = tovira("judge", "r.run.jsonl", cwd=work)
    assert judged.returncode == 0, judged.stdout + judged.stderr


@pytest.mark.parametrize("state", SURROGATES)
def test_an_engine_that_stops_in_such_a_state_fails_for_its_state_alone(work, tovira, state):
    done = tovira(*soak_args(state, *outputs(), "--engine-arg", "stop_after=3", seconds=5),
                  cwd=work)
    assert done.returncode == 1, done.stdout + done.stderr
    report = json.loads((work / "r.json").read_text(encoding="utf-8"))
    shown = kept(state)
    assert report["stopped_early"] == f"engine state is {shown}"
    assert f"  - the run stopped early: engine state is {shown}\n" in done.stdout
    assert "engine failed" not in done.stdout + done.stderr


def free_port() -> int:
    with closing(socket.socket(socket.AF_INET, socket.SOCK_STREAM)) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_every_scrape_of_a_run_in_such_a_state_is_answered(work):
    port = free_port()
    soak = subprocess.Popen(
        [sys.executable, "-m", "tovira", *map(str, soak_args(r"\ud800\udcff", "--json",
                                                              "r.json", "--metrics-port", port,
                                                              seconds=4))],
        cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    scraped = []
    try:
        deadline = time.monotonic() + 30
        while soak.poll() is None and time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics",
                                            timeout=5) as answer:
                    scraped.append(answer.read().decode())
            except urllib.error.HTTPError as exc:
                pytest.fail(f"a scrape was answered {exc.code}")
            except (OSError, http.client.HTTPException):
                pass  # not listening yet, or no longer
            time.sleep(0.2)
    finally:
        out, err = soak.communicate(timeout=30)
    assert soak.returncode == 0, out + err
    assert "Traceback" not in err
    assert any('state="\\\\ud800\\\\udcff"' in page for page in scraped), scraped[-1:]


def test_judge_of_a_report_holding_one_writes_every_output(work, tovira):
    from report_fixtures import report, write

    payload = report()
    payload["samples"][3]["state"] = "\ud800"
    payload["stopped_early"] = "lost \udcff"
    payload["failures"] = ["the run stopped early: lost \udcff"]
    write(work / "given.json", payload)
    done = tovira("judge", "given.json", "--json", "r.json", "--junit", "r.xml",
                  "--markdown", "r.md", cwd=work)
    assert done.returncode == 1, done.stdout + done.stderr  # it stopped early
    assert "  - the run stopped early: lost \\udcff\n" in done.stdout
    judged = json.loads((work / "r.json").read_text(encoding="utf-8"))
    assert judged["samples"][3]["state"] == "\\ud800"
    assert judged["failures"][0] == "the run stopped early: lost \\udcff"
    assert (work / "r.xml").exists() and (work / "r.md").exists()


# -- what a terminal would obey ----------------------------------------------------------


def test_control_characters_of_the_state_are_escapes_in_the_log_and_the_summary(work, tovira):
    done = tovira(*soak_args(TERMINAL_HOSTILE, *outputs(), "--engine-arg", "stop_after=4",
                             "--verbose", seconds=5), cwd=work)
    assert done.returncode == 1, done.stdout + done.stderr
    for stream in (done.stdout, done.stderr):
        assert not any(ch in stream for ch in "\x01\x1b\x9b"), stream
    shown = "line\\nbreak\\x01\\x1b[31mred\\x1b[0m\\x9b2J"
    live = [line for line in done.stderr.splitlines() if "/0:00:05" in line]
    assert len(live) == 4 and all(line.endswith(f"  {shown}") for line in live), done.stderr
    assert f"  - the run stopped early: engine state is {shown}\n" in done.stdout
    # The report keeps the text the engine gave.
    report = json.loads((work / "r.json").read_text(encoding="utf-8"))
    assert report["stopped_early"] == f"engine state is {RAW}"


@pytest.mark.skipif(shutil.which("tmux") is None, reason="needs tmux")
def test_control_characters_of_the_state_are_escapes_on_a_terminal(work, tmux):
    command = shlex.join([sys.executable, "-m", "tovira",
                          *map(str, soak_args(TERMINAL_HOSTILE, "--json", "r.json",
                                              "--engine-arg", "stop_after=12", seconds=5))])
    tmux("new-session", "-d", "-x", "200", "-y", "30", "-c", str(work),
         f"{command}; echo DONE; sleep 30")
    seen, deadline = [], time.monotonic() + 40
    while time.monotonic() < deadline:
        screen = tmux("capture-pane", "-p", "-e")  # with the colours the pane shows
        seen.append(screen)
        if "DONE" in screen:
            break
        time.sleep(0.1)
    assert "DONE" in seen[-1], seen[-1]
    shown = "line\\nbreak\\x01\\x1b[31mred\\x1b[0m\\x9b2J"
    live = [screen for screen in seen if "/0:00:05" in screen and "Ran " not in screen]
    assert live, seen[-1]
    for screen in live:
        lines = [line for line in screen.splitlines() if line.strip()]
        assert len(lines) == 1 and shown in lines[0], screen
    final = seen[-1]
    assert f"  - the run stopped early: engine state is {shown}" in final
    assert "\x1b[31m" not in final  # nothing turned red


def test_an_engine_that_fails_to_start_is_said_in_one_line(work, tovira):
    done = tovira(*soak_args("running", "--engine-arg", f"start_error={TERMINAL_HOSTILE}"),
                  cwd=work)
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stderr == ("tovira soak: error: the engine could not start: RuntimeError: "
                           "line\\nbreak\\x01\\x1b[31mred\\x1b[0m\\x9b2J\n")


def test_an_engine_error_holding_such_text_is_the_engines_in_every_output(work, tovira):
    error = r"camera \ud800 " + TERMINAL_HOSTILE
    done = tovira(*soak_args("running", *outputs(), "--engine-arg", f"status_error={error}"),
                  cwd=work)
    assert done.returncode == 1, done.stdout + done.stderr
    report = json.loads((work / "r.json").read_text(encoding="utf-8"))
    assert report["stopped_early"] == f"the engine failed: RuntimeError: camera \\ud800 {RAW}"
    assert (f"  - the run stopped early: the engine failed: RuntimeError: camera \\ud800 "
            f"line\\nbreak\\x01\\x1b[31mred\\x1b[0m\\x9b2J\n") in done.stdout
    assert (work / "r.xml").exists() and (work / "r.md").exists()
