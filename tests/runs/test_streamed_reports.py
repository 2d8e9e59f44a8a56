"""A long run's JSON report written a piece at a time from its columns: the same bytes as
json.dumps of the whole report, whatever its values, and never a part of a report left
under the report's name."""

from __future__ import annotations

import dataclasses
import json
import math
import os
import random
import resource
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from tovira import soak as harness
from tovira.runs import ReportWithRun, RunLog, judge_run, read_recorded
from tovira.runs.columns import ReadingTable, SampleTable, TableReport, plain
from tovira.runs.samples import SampleStore
from tovira.runs.streamed import (ROWS_AT_ONCE, as_read_back, columns_report, dumps,
                                  report_document, write_report)

RUN = {"started_at": "2027-01-01T00:00:00.000+00:00", "limits": {"max-growth-mb": 5.0},
       "engine": {"kind": "replay", "images": "Bilder/Prüfteil ✓"}, "latency": None,
       "exit_code": 1}


def samples(n: int, *, state: str = "running", t: Any = None, rss: Any = None,
            counts: Any = None, throughput: Any = None) -> list[Any]:
    rng = random.Random(n)
    return [harness.Sample(float(i) if t is None else t(i),
                           round(50 + rng.random(), 1) if rss is None else rss(i),
                           *((5 * i, 4 * i, i, 0, 0) if counts is None else counts(i)),
                           state if i % 3 else "läuft",
                           1200.0 + rng.gauss(0, 9) if throughput is None else throughput(i))
            for i in range(n)]


# Values json.dumps writes in its own ways: non-finite floats, shortest reprs that switch
# to exponents, negative zero, the largest counts columns hold, texts to escape.
TRICKY = {
    "plain": samples(40),
    "empty run": [],
    "one sample": samples(1),
    "not finite": samples(20, t=lambda i: math.nan if i == 7 else float(i),
                          rss=lambda i: -math.inf if i == 3 else math.inf,
                          throughput=lambda i: math.nan),
    "float reprs": samples(30, rss=lambda i: [1e16, 1e-05, 0.0001, -0.0, 1e-300, 5e-324,
                                              1.7976931348623157e308, 0.1 + 0.2][i % 8],
                           throughput=lambda i: 123456789012345.67 / (i + 1)),
    "extreme counts": samples(12, counts=lambda i: (2 ** 63 - 1, 1 - 2 ** 63, 0, i, -i)),
    "texts": samples(9, state='"quoted" \\ back\nline\t\x00\u2028 \U0001f600 ß'),
    "more rows than a piece": samples(2 * ROWS_AT_ONCE + 3),
}


def run_member(n: int) -> dict[str, Any]:
    table = ReadingTable(np.arange(n, dtype=float),
                         {"fds": np.array([math.nan if i % 5 == 0 else 40.0 + i
                                           for i in range(n)]),
                          "held_mb": np.array([math.inf if i == 2 else i / 7
                                               for i in range(n)])})
    return {**RUN, "resources": {"samples": table, "fds": {"growth": None}}}


@pytest.mark.parametrize("kind", list(TRICKY))
@pytest.mark.parametrize("product", ["p1", "Prüfteil-ß ✓", 'q"\\'])
def test_the_streamed_report_is_the_text_json_dumps_wrote_of_it(kind, product):
    taken = TRICKY[kind]
    report = harness.SoakReport(product, 123.45, taken, None if kind != "plain"
                                else "stopped by the operator")
    fails = [] if kind == "plain" else ["memory rose ✗", "x" * 3]
    member = run_member(len(taken))
    table = columns_report(report)
    assert isinstance(table, TableReport)
    # What the report was written from before: every table made the list it stands for.
    expected = json.dumps(ReportWithRun(report, fails, member).as_dict(), indent=2,
                          ensure_ascii=False)
    assert dumps(report_document(table, fails, member)) == expected
    assert dumps(report_document(report, fails, member)) == expected
    read_back = as_read_back(report_document(table, fails, member))
    assert json.dumps(plain(read_back), indent=2, ensure_ascii=False) == expected


def _zero_signs_flipped(taken: list[Any]) -> list[Any]:
    """The samples with each zero of memory of the other sign (the last sample's memory of
    the other sign when none is zero): equal as numbers, not as the report writes them."""
    zeros = [i for i, sample in enumerate(taken) if sample.rss_mb == 0.0] or taken[-1:] and [-1]
    flipped = list(taken)
    for i in zeros:
        flipped[i] = dataclasses.replace(taken[i], rss_mb=-taken[i].rss_mb)
    return flipped


# What the run's store holds beside the report: the same samples (the report's columns are
# then the store's), one more (a station that died: its last sample does not count), or
# samples that differ from the report's only where a looser comparison would miss it.
STORE_HOLDS = {
    "the same": lambda taken: taken,
    "one more": lambda taken: [*taken, *samples(1)],
    "a sign": _zero_signs_flipped,
    "a state": lambda taken: [*taken[:-1], dataclasses.replace(taken[-1], state="x")]
               if taken else taken,
}


@pytest.mark.parametrize("kind", list(TRICKY))
@pytest.mark.parametrize("holds", list(STORE_HOLDS))
def test_a_report_of_what_the_store_holds_is_written_from_its_columns(kind, holds):
    taken = TRICKY[kind]
    store = SampleStore()
    for sample in STORE_HOLDS[holds](taken):
        store.add(sample, {"fds": 3})
    report = harness.SoakReport("p1", 12.5, taken)
    member = run_member(len(taken))
    table = columns_report(report, store)
    assert dumps(report_document(table, [], member)) == \
        dumps(report_document(columns_report(report), [], member))
    if not isinstance(table, TableReport):
        assert kind == "extreme counts"   # the lowest int64 stays with the harness's report
        return
    shared = np.shares_memory(table.samples.column("t"), store.sample_table().column("t"))
    assert shared == (holds in ("the same", "one more") and len(taken) > 0)


@pytest.mark.parametrize("change", ["huge count", "int time", "bool count", "a tuple"])
def test_samples_no_column_holds_are_written_as_the_harness_writes_them(tmp_path, change):
    taken = samples(20)
    sample = taken[11]
    if change == "huge count":
        sample.dropped = 10 ** 30
    elif change == "int time":
        sample.t = 11
    elif change == "bool count":
        sample.error = True
    report = harness.SoakReport("p1", 20.0, taken)
    if change == "a tuple":
        report.samples = tuple(taken)
    assert columns_report(report) is report
    member = run_member(3)
    harness.write_json(ReportWithRun(report, ["f"], member), ["f"], tmp_path / "old.json")
    write_report(report, ["f"], member, tmp_path / "new.json")
    assert (tmp_path / "new.json").read_bytes() == (tmp_path / "old.json").read_bytes()


def test_a_text_no_utf8_holds_fails_the_report_before_a_byte_is_written(tmp_path):
    out = tmp_path / "r.json"
    out.write_text("the last report")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    report = columns_report(harness.SoakReport("p1", 2.0, samples(5, state="\udcff")))
    for target in (out, fifo):   # a FIFO would be opened (and wait for a reader) first
        with pytest.raises(UnicodeEncodeError):
            write_report(report, [], RUN, target)
    assert out.read_text() == "the last report"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo", "r.json"]


def test_the_readings_of_a_store_as_columns_read_as_its_readings_made_clean():
    from tovira.runs.resources import resource_figures

    store = SampleStore()
    given = [None, {"fds": 3, "threads": None, "cpu_percent": 1.5},
             {"fds": 2 ** 60, "held_mb": math.nan, "load_1m": math.inf},   # kept whole
             {"t": 99.0, "fds": 4}, {"heap_mb": 7.25, "nofile": 1024}, None]
    for i, reading in enumerate(given):
        store.add(harness.Sample(float(i), 50.0, i, i, 0, 0, 0, "running", 60.0), reading)
    table = store.reading_table()
    assert len(table) == 4
    plain = resource_figures(store.readings(), 6.0)
    columns = resource_figures(table, 6.0)
    assert json.dumps({**columns, "samples": list(columns["samples"])}) == json.dumps(plain)


def long_log(path: Path, n: int) -> None:
    rng = random.Random(5)
    RunLog(path, "p1", {**RUN, "limits": {"max-growth-mb": 50.0, "max-slowdown": 0.5},
                        "planned_seconds": float(n), "every": 1.0}).close()
    with open(path, "a", encoding="utf-8") as f:
        for i in range(n):
            f.write(json.dumps({"t": float(i), "rss_mb": round(80 + rng.random(), 1),
                                "total": 20 * i, "ok": 19 * i, "ng": i, "error": 0,
                                "dropped": 0, "state": "running" if i % 7 else "läuft",
                                "throughput": 1200 + rng.gauss(0, 5),
                                "resources": {"fds": 30 + i % 3, "threads": 9,
                                              "cpu_percent": None if i == 0 else 3.5,
                                              "held_mb": 70 + i / 1e4}},
                               ensure_ascii=False) + "\n")
        f.write(json.dumps({"end": {"seconds": float(n - 1), "stopped_early": None,
                                    "exit_code": 0}}) + "\n")


def test_judge_json_of_a_long_log_writes_the_bytes_of_the_whole_report(tmp_path):
    long_log(tmp_path / "r.run.jsonl", 30_000)
    done = subprocess.run([sys.executable, "-m", "tovira", "judge", "r.run.jsonl", "--json",
                           "r.json"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    judged = judge_run(read_recorded(tmp_path / "r.run.jsonl"))
    judged.member["exit_code"] = 0
    harness.write_json(ReportWithRun(judged.report, judged.failures, judged.member),
                       judged.failures, tmp_path / "oracle.json")
    assert (tmp_path / "r.json").read_bytes() == (tmp_path / "oracle.json").read_bytes()


def _file_limit(size: int):
    def limit() -> None:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)   # a write past it fails with EFBIG
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


def test_a_report_cut_mid_write_leaves_the_last_one_in_place(tmp_path):
    long_log(tmp_path / "r.run.jsonl", 30_000)
    out = tmp_path / "r.json"
    out.write_text("the last report")
    judge = [sys.executable, "-m", "tovira", "judge", "r.run.jsonl", "--json", "r.json"]
    # The disk fills (the file may grow no further) in the middle of the samples.
    done = subprocess.run(judge, cwd=tmp_path, capture_output=True, text=True,
                          preexec_fn=_file_limit(1 << 20))
    assert done.returncode == 3, done.stderr
    assert "the report could not be written" in done.stderr
    assert out.read_text() == "the last report"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.json", "r.run.jsonl"]
    # Killed while its samples are written: the name still holds the last report whole.
    process = subprocess.Popen(judge, cwd=tmp_path, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and process.poll() is None:
        partial = [p for p in tmp_path.iterdir() if p.name.endswith(".partial")]
        if partial and partial[0].stat().st_size > 0:
            process.kill()
            break
        time.sleep(0.002)
    process.wait()
    text = out.read_text()
    # Or, where it ended first, the new report whole.
    assert text == "the last report" or json.loads(text)["n_samples"] == 30_000


def _odd_middle(text: str) -> str:
    return text.replace('"t": 5.0,', '"t": 5.0, "extra": [1, {"a": null}],', 1)


@pytest.mark.parametrize("change", [
    None, _odd_middle,
    lambda text: text.replace('"t": 3.0', '"t": 3', 1),              # an int time
    lambda text: text.replace('"running"', '"\\ud800 r"', 1),         # a lone surrogate
    lambda text: text.replace('"fds": 41.0', '"fds": 41', 1),          # an int reading
    lambda text: text.replace('"samples": [', '"samples": [  ', 1).replace("\n", "\r\n"),
    lambda text: text + "\n  ",                                       # whitespace after
    lambda text: text[:-1],                                           # cut short
    lambda text: text + "{}",                                         # more after it
    lambda text: "\ufeff" + text,                                     # a byte-order mark
])
def test_a_report_read_back_in_pieces_is_what_json_loads_reads(tmp_path, change):
    from tovira.runs import RunError, load
    from tovira.runs.report import read_json

    report = columns_report(harness.SoakReport("Prüfteil", 9.0, samples(2 * ROWS_AT_ONCE)))
    text = dumps(report_document(report, ["f"], run_member(20)))
    if change is not None:
        text = change(text)
    path = tmp_path / "r.json"
    path.write_bytes(text.encode("utf-8", "surrogatepass"))
    try:
        expected = read_json(path.read_bytes())
    except ValueError as exc:
        with pytest.raises(RunError) as raised:
            load(path)
        assert str(raised.value) == f"cannot read the report {path}: {exc}"
        return
    document = load(path).document
    assert json.dumps(plain(document)) == json.dumps(expected)
    if change is None:
        assert isinstance(document["samples"], SampleTable)
