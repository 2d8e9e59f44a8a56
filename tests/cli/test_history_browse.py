"""``tovira history`` as people browse it: which parts failed, when, with their images."""

from __future__ import annotations

import csv
import io
import json
import os
import shlex
import shutil
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

import pytest

from history_tools import T0, snapshot, tovira, write_history

# 40 results: every third one NG, every seventh an ERROR (when not NG).
PATTERN = "".join("N" if i % 3 == 0 else "E" if i % 7 == 0 else "O" for i in range(40))


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """A working folder with ./root holding product p1's history."""
    work = tmp_path_factory.mktemp("site")
    records = write_history(work / "root", "p1", PATTERN)
    return work, records


def listed(done) -> list[dict]:
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


@pytest.mark.parametrize("words", [
    ["--verdict", "NG"],
    ["--verdict", "ng,Error"],
    ["--verdict", "NG", "--verdict", "ERROR"],
    ["--verdict", "OK"],
])
def test_verdict_filter_keeps_exactly_those_newest_first(site, words):
    work, records = site
    wanted = {w.upper() for word in words[1::2] for w in word.split(",")}
    done = tovira("history", "p1", "--data", "root", "--limit", "all", "--json", *words, cwd=work)
    expected = [r for r in reversed(records) if r["verdict"] in wanted]
    assert listed(done) == expected and done.stderr == ""


@pytest.mark.parametrize("limit, shown, cut", [
    ("5", 5, True),
    ("13", 13, True),
    ("14", 14, False),  # exactly as many as match: nothing was left out
    ("all", 14, False),
])
def test_a_limit_that_cuts_the_result_says_so(site, limit, shown, cut):
    work, _ = site
    done = tovira("history", "p1", "--data", "root", "--verdict", "NG", "--limit", limit,
                  "--json", cwd=work)
    expected = shown
    assert PATTERN.count("N") == 14 and len(listed(done)) == expected
    notes = done.stderr.splitlines()
    if cut:
        assert len(notes) == 1 and f"only the newest {expected} shown" in notes[0]
        assert "--limit all" in notes[0]
    else:
        assert notes == []


def test_default_limit_cut_is_announced_for_the_table_too(site):
    work, _ = site
    done = tovira("history", "p1", "--data", "root", cwd=work)
    assert done.returncode == 0
    assert done.stdout.splitlines()[-1] == "20 record(s), newest first"
    assert "only the newest 20 shown" in done.stderr


def cells(line: str, header: str) -> dict[str, str]:
    """A table row cut at the header's column starts."""
    names = ["time", "frame", "verdict", "score", "threshold", "ms", "image", "heat map",
             "reason"]
    starts = sorted((header.index(n), n) for n in names if f"{n}" in header)
    out = {}
    for (start, name), (end, _) in zip(starts, starts[1:] + [(None, None)]):
        out[name] = line[start:end].strip()
    return out


def test_table_gives_openable_paths_and_the_error_reason(site):
    work, records = site
    done = tovira("history", "p1", "--data", "root", "--verdict", "NG,ERROR", "--limit", "3",
                  cwd=work)
    assert done.returncode == 0, done.stderr
    header, rule, *rows, footer = done.stdout.splitlines()
    assert footer == "3 record(s), newest first" and set(rule) <= {"-", " "}
    by_frame = {r["frame_id"]: r for r in records}
    seen = set()
    for row in rows:
        c = cells(row, header)
        record = by_frame[int(c["frame"])]
        seen.add(record["verdict"])
        # Relative to the working folder (shorter than the absolute path), and openable.
        assert c["image"] == f"root/products/p1/logs/{record['image']}"
        assert (work / c["image"]).read_bytes()[:2] == b"\xff\xd8"
        if record["verdict"] == "NG":
            assert (work / c["heat map"]).read_bytes()[:2] == b"\xff\xd8"
            assert c["reason"] == "-"
        else:
            assert c["heat map"] == "-"
            assert c["reason"] == record["details"]["reason"]
    assert seen == {"NG", "ERROR"}


def test_paths_are_absolute_when_that_is_shorter_and_gone_files_are_marked(site, tmp_path):
    work, records = site
    deep = tmp_path.joinpath(*"abcdefghijklmnopqrst")
    deep.mkdir(parents=True)
    newest_ng = next(r for r in reversed(records) if r["verdict"] == "NG")
    gone = work / "root/products/p1/logs" / newest_ng["heatmap"]
    kept = gone.read_bytes()
    gone.unlink()
    try:
        done = tovira("history", "p1", "--data", work / "root", "--verdict", "NG",
                      "--limit", "1", cwd=deep)
    finally:
        gone.write_bytes(kept)
    header, _, row, _ = done.stdout.splitlines()
    c = cells(row, header)
    assert c["image"] == str(work / "root/products/p1/logs" / newest_ng["image"])
    assert c["heat map"] == f"{gone} (missing)"


def test_csv_reads_back_with_full_precision_and_paths(site):
    work, records = site
    done = tovira("history", "p1", "--data", "root", "--verdict", "ERROR", "--limit", "all",
                  "--csv", cwd=work)
    assert done.returncode == 0, done.stderr
    header, *rows = list(csv.reader(io.StringIO(done.stdout)))
    assert header == ["time", "frame", "verdict", "score", "threshold", "ms", "image",
                      "heat map", "reason"]
    errors = [r for r in reversed(records) if r["verdict"] == "ERROR"]
    assert [int(row[1]) for row in rows] == [r["frame_id"] for r in errors]
    for row, record in zip(rows, errors):
        assert float(row[3]) == record["score"]
        assert datetime.fromisoformat(row[0]).timestamp() == pytest.approx(record["ts"], abs=1e-3)
        assert (work / row[6]).is_file() and row[8] == record["details"]["reason"]


def report(path: Path, started: str, seconds: float, product: str = "p1", **more) -> Path:
    doc = {"product_id": product, "seconds": seconds, "run": {"started_at": started,
                                                               "planned_seconds": seconds},
           **more}
    path.write_text(json.dumps(doc), encoding="utf-8")
    return path


def utc(ts: float) -> str:
    return datetime.fromtimestamp(ts, timezone.utc).isoformat()


@pytest.mark.parametrize("started, seconds, extra, frames", [
    (utc(T0 + 10), 5.0, [], range(10, 16)),           # both ends included
    (utc(T0 + 10).replace("+00:00", "Z"), 5, [], range(10, 16)),
    (utc(T0 + 10).replace("+00:00", ""), 5, [], range(10, 16)),  # no offset: UTC
    (utc(T0 + 10), 4.5, [], range(10, 15)),
    (utc(T0 + 10), 20.0, ["--since", T0 + 12, "--until", T0 + 14], range(12, 14)),
    (utc(T0 + 100), 5.0, [], range(0)),
])
def test_run_window_comes_from_the_report(site, tmp_path, started, seconds, extra, frames):
    work, _ = site
    path = report(tmp_path / "soak.json", started, seconds)
    done = tovira("history", "p1", "--data", "root", "--run", path, "--limit", "all", "--json",
                  *extra, cwd=work)
    assert [r["frame_id"] for r in listed(done)] == list(reversed(frames))


@pytest.mark.parametrize("ended", [True, False], ids=["ended", "died"])
def test_run_window_comes_from_a_run_log(site, tmp_path, ended):
    work, _ = site
    head = {"format": "tovira-run-log", "version": 1, "product_id": "p1", "data": None,
            "run": {"started_at": utc(T0 + 10), "planned_seconds": 60.0}}
    samples = [{"t": t, "rss_mb": 50.0, "total": 0, "throughput": 0.0} for t in (0, 2.5, 5)]
    end = [{"end": {"seconds": 5.0, "stopped_early": None, "exit_code": 0}}] if ended else []
    path = tmp_path / "soak.run.jsonl"
    path.write_text("".join(json.dumps(line) + "\n" for line in [head, *samples, *end]),
                    encoding="utf-8")
    done = tovira("history", "p1", "--data", "root", "--run", path, "--limit", "all", "--json",
                  cwd=work)
    assert done.returncode == 0, done.stderr
    # A run that died ends at its last sample.
    assert [r["frame_id"] for r in listed(done)] == list(reversed(range(10, 16)))


@pytest.fixture(scope="module")
def aged(tmp_path_factory):
    """p1 with one record of each age, in seconds before now: frame i is AGES[i] old."""
    from tovira.management.inspection_journal import InspectionJournal
    from tovira.schemas.common import InspectionResult, Verdict

    work = tmp_path_factory.mktemp("aged")
    journal = InspectionJournal(work / "root")
    now = time.time()
    for frame, age in enumerate(AGES):
        journal.append("p1", InspectionResult(
            inspected_at=now - age, frame_id=frame, verdict=Verdict.OK, score=0.1,
            threshold=0.5, module="demo", elapsed_ms=3.0), None)
    return work


AGES = (8 * 86400, 3 * 86400, 5 * 3600, 90 * 60, 10 * 60, 20)


@pytest.mark.parametrize("window, frames", [
    (["--since", "7d"], [5, 4, 3, 2, 1]),
    (["--since", "2h"], [5, 4, 3]),
    (["--since", "100m"], [5, 4, 3]),
    (["--since", "1h40m"], [5, 4, 3]),
    (["--since", "2h", "--until", "30m"], [3]),
    (["--since", "600000s", "--until", "4h"], [2, 1]),
    (["--since", "0.5m"], [5]),
    (["--until", "4d"], [0]),
])
def test_times_back_from_now(aged, window, frames):
    done = tovira("history", "p1", "--data", "root", "--limit", "all", "--json", *window,
                  cwd=aged)
    assert [r["frame_id"] for r in listed(done)] == frames


@pytest.mark.parametrize("text, said", [
    *[(text, "30m, 2h, 7d") for text in ("3w", "2 h", "h", "-2h", "30m2h", "1e3s")],
    ("9" * 400 + "d", "longer than 10,000 years"),
])
def test_a_time_back_that_is_no_duration_is_refused(aged, text, said):
    done = tovira("history", "p1", "--data", "root", f"--since={text}", cwd=aged)
    assert done.returncode == 2 and done.stdout == ""
    assert "--since" in done.stderr and said in done.stderr
    assert done.stderr.count("\n") == 1


def test_last_nights_failures_in_one_command(site, tmp_path):
    work, records = site
    path = report(tmp_path / "night.json", utc(T0 + 20), 9.0)
    done = tovira("history", "p1", "--data", "root", "--run", path, "--verdict", "NG,ERROR",
                  cwd=work)
    header, _, *rows, footer = done.stdout.splitlines()
    expected = [r for r in reversed(records) if 20 <= r["ts"] - T0 <= 29 and r["verdict"] != "OK"]
    assert [int(cells(row, header)["frame"]) for row in rows] == [r["frame_id"] for r in expected]
    assert footer == f"{len(expected)} record(s), newest first" and done.stderr == ""


def fifo(path: Path) -> Path:
    os.mkfifo(path)
    return path


BAD_REPORTS = {
    "missing": lambda d: d / "none.json",
    "a folder": lambda d: d,
    "a FIFO": lambda d: fifo(d / "pipe.json"),
    "not JSON": lambda d: (d / "r.json").write_text("{oops") and d / "r.json",
    "not UTF-8": lambda d: (d / "r.json").write_bytes(b'{"run": "\xff"}') and d / "r.json",
    "a JSON list": lambda d: (d / "r.json").write_text("[1, 2]") and d / "r.json",
    "an older report without run": lambda d: (d / "r.json").write_text(
        json.dumps({"product_id": "p1", "seconds": 5, "samples": []})) and d / "r.json",
    "start not a time": lambda d: report(d / "r.json", "last night", 5),
    "start a number": lambda d: report(d / "r.json", T0, 5),
    "no seconds": lambda d: report(d / "r.json", utc(T0), None),
    "negative seconds": lambda d: report(d / "r.json", utc(T0), -1),
    "seconds as text": lambda d: report(d / "r.json", utc(T0), "5"),
    "another product's run": lambda d: report(d / "r.json", utc(T0), 5, product="p2"),
}


@pytest.mark.parametrize("make", BAD_REPORTS.values(), ids=BAD_REPORTS.keys())
def test_a_report_that_is_no_run_is_one_sentence_and_exit_2(site, tmp_path, make):
    work, _ = site
    path = make(tmp_path)
    before = snapshot(work)
    done = tovira("history", "p1", "--data", "root", "--run", path, cwd=work, timeout=20)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("tovira history: error: ")
    assert snapshot(work) == before


BAD_INPUT = {
    "unknown verdict": ["--verdict", "FAIL"],
    "one unknown among good ones": ["--verdict", "NG,FAIL"],
    "empty verdict": ["--verdict", ""],
    "limit zero": ["--limit", "0"],
    "limit negative": ["--limit", "-3"],
    "limit a fraction": ["--limit", "2.5"],
    "limit a word": ["--limit", "many"],
    "csv and json": ["--csv", "--json"],
}


@pytest.mark.parametrize("argv", BAD_INPUT.values(), ids=BAD_INPUT.keys())
def test_bad_options_are_one_sentence_and_exit_2(site, argv):
    work, _ = site
    before = snapshot(work)
    done = tovira("history", "p1", "--data", "root", *argv, cwd=work)
    assert done.returncode == 2 and done.stdout == "" and done.stderr.count("\n") == 1
    assert snapshot(work) == before


HOSTILE = {
    "ts": T0 + 100, "frame_id": "a\ud800\u202e\x1b[2J\x07", "verdict": "NG",
    "score": 0.5, "threshold": 0.5, "module": "m\u0085x", "elapsed_ms": 1.0,
    "details": {"reason": "r\udcff\r\nnext"}, "image": "\ud800.jpg",
}
# What a terminal must never receive: escape and bell, bidi override, surrogates.
NEVER = ["\x1b", "\x07", "\u202e", "\ud800", "\udcff", "\x85"]


@pytest.fixture(scope="module")
def hostile(tmp_path_factory):
    work = tmp_path_factory.mktemp("hostile")
    write_history(work / "root", "p1", "ON")
    history = work / "root/products/p1/logs/results.jsonl"
    with open(history, "a", encoding="utf-8") as f:
        f.write(json.dumps(HOSTILE) + "\n")  # ASCII escapes: valid JSON, readable by the journal
    return work


@pytest.mark.parametrize("encoding", ["utf-8", "ascii", "latin-1"])
@pytest.mark.parametrize("form", [[], ["--csv"], ["--json"]], ids=["table", "csv", "json"])
def test_unprintable_text_is_replaced_never_a_traceback(hostile, form, encoding):
    done = tovira("history", "p1", "--data", "root", *form, cwd=hostile,
                  env={"PYTHONIOENCODING": encoding})
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    out = done.stdout
    assert not any(ch in out for ch in NEVER)
    newest = out.splitlines()[0 if form == ["--json"] else (1 if form == ["--csv"] else 2)]
    if form == ["--json"]:
        # JSON lines escape what they cannot show: the record reads back unchanged.
        assert json.loads(newest) == HOSTILE
    else:
        assert "[2J" in newest and "next" in newest and "\n" not in newest


def test_a_history_file_that_is_a_fifo_is_refused_without_blocking(tmp_path):
    logs = tmp_path / "root/products/p1/logs"
    logs.mkdir(parents=True)
    fifo(logs / "results.jsonl")
    done = tovira("history", "p1", "--data", "root", cwd=tmp_path, timeout=20)
    assert done.returncode == 1
    assert done.stderr == ("tovira history: error: cannot read the history of p1: not a regular "
                           "file: root/products/p1/logs/results.jsonl\n")


@pytest.mark.skipif(shutil.which("tmux") is None, reason="needs tmux")
@pytest.mark.parametrize("columns", [80, 250])
def test_table_fits_the_terminal_it_is_shown_in(site, tmux, columns):
    """Too wide for the terminal, the paths and the reason go under their row."""
    work, records = site
    command = shlex.join([sys.executable, "-m", "tovira", "history", "p1", "--data", "root",
                          "--verdict", "NG,ERROR", "--limit", "3"])
    tmux("new-session", "-d", "-x", str(columns), "-y", "20", "-c", str(work),
         f"{command}; echo DONE; sleep 30")
    deadline = time.monotonic() + 30
    while "DONE" not in (screen := tmux("capture-pane", "-p")) and time.monotonic() < deadline:
        time.sleep(0.1)
    table = screen.split("3 record(s), newest first\n")[0]  # then the note that older ones match
    header, rule, *lines = table.splitlines()
    assert all(len(line) < columns for line in [header, rule, *lines])  # nothing wrapped
    # The note goes on a line of its own at a space, never with an option broken in two.
    note = screen.split("3 record(s), newest first\n")[1].split("DONE")[0].split("\n")
    assert "add --limit N (more than 3) or --limit all" in " ".join(note), note
    if columns == 250:
        assert len(lines) == 3 and header.split()[-4:] == ["image", "heat", "map", "reason"]
        return
    assert header.split() == ["time", "frame", "verdict", "score", "threshold", "ms"]
    by_frame = {str(r["frame_id"]): r for r in records}
    shown = {}
    for line in lines:
        if not line.startswith("  "):
            record = by_frame[line.split()[1]]
            continue
        label = next(name for name in ("image", "heat map", "reason") if line[2:].startswith(name))
        value = line[2 + len(label):].strip()
        shown[record["frame_id"], label] = value
        if label == "reason":
            assert value == record["details"]["reason"]
        else:
            assert value.startswith("root/products/p1/logs/")
            assert (work / value).read_bytes()[:2] == b"\xff\xd8"  # openable as shown
    assert len(lines) == 3 + len(shown)
    assert {label for _, label in shown} == {"image", "heat map", "reason"}
