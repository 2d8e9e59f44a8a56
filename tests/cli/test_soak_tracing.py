"""``tovira soak --trace-allocations`` names where the memory goes; ``--cmd``'s own output
goes to the station log, never onto the terminal.

Every run is a child process on a temporary folder, as a person runs it.
"""

from __future__ import annotations

import inspect
import json
import os
import shlex
import shutil
import sys
import time
from pathlib import Path

import pytest

from engine_sources import ENGINE_MODULE

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX processes")

LIMITS = ["--max-growth-mb", "200", "--max-slowdown", "0.9"]
QUICK = ["--seconds", "2", "--every", "0.2"]

# Says something on both streams with every record it appends; with --exit-after S CODE it
# says goodbye on standard error and exits.
TALKER = '''
import json, os, sys, time
root, product = sys.argv[1], sys.argv[2]
exit_after = float(sys.argv[sys.argv.index("--exit-after") + 1]) if "--exit-after" in sys.argv else None
code = int(sys.argv[sys.argv.index("--exit-after") + 2]) if exit_after is not None else 0
logs = os.path.join(root, "products", product, "logs")
os.makedirs(logs, exist_ok=True)
began, frame = time.time(), 0
while exit_after is None or time.time() - began < exit_after:
    frame += 1
    with open(os.path.join(logs, "results.jsonl"), "a", encoding="utf-8") as journal:
        journal.write(json.dumps({"ts": time.time(), "frame_id": frame, "verdict": "OK",
                                  "score": 1.0, "elapsed_ms": 2.0}) + "\\n")
    print(f"STATION-OUT frame {frame}\\r\\n\\x1b[2Kbanner", flush=True)
    print(f"STATION-ERR <b>frame {frame}</b>", file=sys.stderr, flush=True)
    time.sleep(0.02)
print("STATION-ERR goodbye: camera link lost", file=sys.stderr, flush=True)
sys.exit(code)
'''


@pytest.fixture
def work(tmp_path: Path) -> Path:
    (tmp_path / "station_engine.py").write_text(ENGINE_MODULE, encoding="utf-8")
    (tmp_path / "talker.py").write_text(TALKER, encoding="utf-8")
    return tmp_path


def line_of(source: str, text: str) -> int:
    """The line number of the (only) line of ``source`` holding ``text``."""
    [number] = [i for i, line in enumerate(source.splitlines(), 1) if text in line]
    return number


def talker(*extra: object) -> list[object]:
    return ["--cmd", shlex.join([sys.executable, "talker.py", "data", "p1", *map(str, extra)]),
            "--data", "data"]


# -- where the memory goes -----------------------------------------------------------


def leaking_demo_line() -> tuple[str, int]:
    from tovira.demo import engine

    return "demo/engine.py", line_of(inspect.getsource(engine), "self._leaked.append(")


@pytest.mark.parametrize("engine, leak", [
    (["--engine", "station_engine:Station", "--engine-arg", "leak_kb=512"],
     lambda: ("station_engine.py", line_of(ENGINE_MODULE, "self.kept.append("))),
    (["--images", "{images}", "--leak-kb", "200", "--data", "data"], leaking_demo_line),
])
def test_trace_allocations_names_the_leaking_line_everywhere_the_run_is_shown(
        work, tovira, images, engine, leak):
    file, line = leak()
    engine = [part.format(images=images) for part in engine]
    done = tovira("soak", "--product", "p1", *engine, *QUICK, *LIMITS, "--trace-allocations",
                  "--json", "r.json", "--html", "r.html", cwd=work)
    assert done.returncode == 0, done.stderr
    traced = json.loads((work / "r.json").read_text())["run"]["allocations"]
    first = traced["lines"][0]
    assert first["file"].endswith(file) and first["line"] == line and first["engine"] is True
    assert first["mb_grown"] > 1 and first["count"] >= 5
    assert 0.4 <= traced["since_s"] <= 1.0 and traced["until_s"] >= 1.8
    assert not any(entry["engine"] for entry in traced["lines"][1:3]
                   if entry["mb_grown"] > first["mb_grown"])
    shown = f"{first['file']}:{line}"
    assert f"{shown}  (engine)" in done.stdout
    # Seen again wherever the run is: its page, a page made later, and a later judgement.
    assert tovira("report", "r.json", "-o", "later.html", cwd=work).returncode == 0
    for page in ("r.html", "later.html"):
        html = (work / page).read_text()
        assert "Where the memory went" in html and f">{shown}<" in html
    judged = tovira("judge", "r.json", cwd=work)
    assert judged.returncode == 0 and f"{shown}  (engine)" in judged.stdout


# Writes new files into its product's logs folder with each status: the folder's growth,
# read beside each sample, is kept per file by the soak itself.
FILE_WRITER = ENGINE_MODULE + '''

class FileWriter(Station):
    def status(self):
        logs = os.path.join("data", "products", "p1", "logs")
        os.makedirs(logs, exist_ok=True)
        for i in range(20):
            with open(os.path.join(logs, f"export-{self.total:08d}-{i:02d}.csv"), "w") as f:
                f.write("x")
        return super().status()
'''


def test_the_soaks_own_bookkeeping_is_left_out_of_the_lines(work, tovira):
    (work / "station_engine.py").write_text(FILE_WRITER, encoding="utf-8")
    done = tovira("soak", "--product", "p1", "--engine", "station_engine:FileWriter",
                  "--data", "data", "--seconds", "3", "--every", "0.1", *LIMITS,
                  "--trace-allocations", "--json", "r.json", cwd=work)
    assert done.returncode == 0, done.stderr
    lines = json.loads((work / "r.json").read_text())["run"]["allocations"]["lines"]
    assert lines is not None
    sampler = os.path.join("tovira", "stations", "resources.py")
    assert not [line for line in lines if line["file"].endswith(sampler)], lines


def test_a_run_that_ends_within_its_warmup_says_nothing_was_compared(work, tovira, images):
    done = tovira("soak", "--product", "p1", "--images", images, "--camera-dropout", "0.1",
                  "--data", "data", "--seconds", "8", "--every", "0.2", *LIMITS,
                  "--trace-allocations", "--json", "r.json", "--html", "r.html", cwd=work)
    assert done.returncode == 1, done.stderr
    assert json.loads((work / "r.json").read_text())["run"]["allocations"]["lines"] is None
    assert "allocations   not compared: the run ended before its warm-up did" in done.stdout
    assert "Not compared: the run ended before its warm-up did." in (
        work / "r.html").read_text()


def test_an_untraced_run_has_no_allocations(work, tovira):
    done = tovira("soak", "--product", "p1", "--engine", "station_engine:Station", *QUICK,
                  *LIMITS, "--json", "r.json", cwd=work)
    assert done.returncode == 0
    assert "allocations" not in json.loads((work / "r.json").read_text())["run"]
    assert "allocations" not in done.stdout


@pytest.mark.parametrize("engine, refusal", [
    (["--cmd", "sleep 9"], "--trace-allocations traces the Python allocations of an engine "
                           "in this process, and a --cmd station runs in a process of its own"),
    (["--pid", "1"], "and a --pid station runs in a process of its own"),
])
def test_trace_allocations_of_a_station_process_is_refused(work, tovira, engine, refusal):
    done = tovira("soak", "--product", "p1", *engine, "--data", "data", *QUICK, *LIMITS,
                  "--trace-allocations", cwd=work)
    assert done.returncode == 2 and refusal in done.stderr
    assert not (work / "data").exists()


# -- the station's own output ----------------------------------------------------------


def assert_no_station_output(*streams: str) -> None:
    for stream in streams:
        assert "STATION-" not in stream and "banner" not in stream


@pytest.mark.parametrize("given, place", [
    ([], "r.station.log"),
    (["--station-log", "logs/talk.txt"], "logs/talk.txt"),
])
def test_station_output_goes_to_its_log_and_not_to_the_terminal(work, tovira, given, place):
    (work / "logs").mkdir()
    done = tovira("soak", "--product", "p1", *talker(), *QUICK, *LIMITS, "--json", "r.json",
                  "--html", "r.html", *given, cwd=work)
    assert done.returncode == 0, done.stderr
    assert_no_station_output(done.stdout, done.stderr)
    log = (work / place).read_bytes().decode()
    assert "STATION-OUT frame 1\r\n" in log and "STATION-ERR <b>frame 1</b>\n" in log
    assert f"station log   {place}" in done.stdout
    member = json.loads((work / "r.json").read_text())["run"]["station_log"]
    assert member["path"] == place and member["bytes"] == len(log.encode())
    # A run that passed needs none of it on its page.
    assert "last output" not in (work / "r.html").read_text()


def test_station_log_of_a_report_to_standard_output_goes_under_the_data_root(work, tovira):
    done = tovira("soak", "--product", "p1", *talker(), *QUICK, *LIMITS, "--json", "-",
                  cwd=work)
    assert done.returncode == 0, done.stderr
    assert_no_station_output(done.stderr)
    assert json.loads(done.stdout)["passed"] is True
    [log] = (work / "data" / "reports").glob("soak-p1-*.station.log")
    assert "STATION-ERR" in log.read_text()


def test_page_of_a_station_that_died_shows_its_last_lines_escaped(work, tovira):
    done = tovira("soak", "--product", "p1", *talker("--exit-after", "0.8", "5"),
                  "--seconds", "3", "--every", "0.2", *LIMITS, "--json", "r.json",
                  "--html", "r.html", cwd=work)
    assert done.returncode == 1 and "exited with code 5" in done.stdout
    assert_no_station_output(done.stdout, done.stderr)
    for page in ("r.html", "later.html"):
        if page == "later.html":
            assert tovira("report", "r.json", "-o", page, cwd=work).returncode == 0
        html = (work / page).read_text()
        shown = html.split('<section id="station-output">')[1].split("</section>")[0]
        assert "The last 20 lines of the station log r.station.log." in shown
        last = shown.split("<pre")[1].split("</pre>")[0].splitlines()
        assert last[-1] == "STATION-ERR goodbye: camera link lost"
        assert "STATION-ERR &lt;b&gt;frame" in shown and "<b>" not in shown
        assert "\\x1b[2Kbanner" in shown and "\x1b" not in html


@pytest.mark.parametrize("engine", [
    ["--engine", "station_engine:Station"],
    ["--pid", "1", "--data", "data"],
])
def test_station_log_applies_to_cmd_only(work, tovira, engine):
    done = tovira("soak", "--product", "p1", *engine, *QUICK, *LIMITS, "--station-log", "s.log",
                  cwd=work)
    assert done.returncode == 2 and "--station-log does not apply to" in done.stderr


@pytest.mark.parametrize("named", [False, True])
def test_a_link_at_the_station_logs_place_is_replaced_not_written_through(work, tovira, named):
    target = work / "precious.txt"
    target.write_text("keep\n")
    (work / "r.station.log").symlink_to(target)
    given = ["--station-log", "r.station.log"] if named else []
    done = tovira("soak", "--product", "p1", *talker(), *QUICK, *LIMITS, "--json", "r.json",
                  *given, cwd=work)
    assert done.returncode == 0, done.stderr
    assert target.read_text() == "keep\n"
    assert not (work / "r.station.log").is_symlink()
    assert "STATION-OUT" in (work / "r.station.log").read_text()


@pytest.mark.skipif(shutil.which("tmux") is None, reason="needs tmux")
def test_a_talking_station_leaves_the_live_line_alone(work, tmux):
    command = shlex.join([sys.executable, "-m", "tovira", "soak", "--product", "p1",
                          *map(str, talker()), "--seconds", "3", "--every", "0.2", *LIMITS,
                          "--json", "r.json"])
    tmux("new-session", "-d", "-x", "100", "-y", "12", "-c", str(work),
         f"{command}; echo DONE; sleep 30")
    frames, deadline = [], time.monotonic() + 40
    while time.monotonic() < deadline:
        screen = tmux("capture-pane", "-p")
        if "DONE" in screen:
            break
        if "/0:00:03" in screen and "Ran " not in screen:
            frames.append(screen)
        time.sleep(0.1)
    assert len(frames) >= 5, "the live line was never seen"
    for screen in frames:
        lines = [line for line in screen.splitlines() if line.strip()]
        assert len(lines) == 1 and "/0:00:03" in lines[0], screen
    assert "STATION-" not in tmux("capture-pane", "-p")
    assert "STATION-OUT" in (work / "r.station.log").read_text()
