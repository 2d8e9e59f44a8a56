"""A run read from its report: every figure of an odd report is None, never an error; only
a file that is no report raises RunError, in one sentence."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from report_fixtures import report, write
from tovira import runs


def test_a_report_reads_as_its_figures(tmp_path):
    run = runs.read_report(write(tmp_path / "r.json", report(leak_mb_per_sample=0.5,
                                                             failures=("memory grew",))))
    assert (run.product, run.verdict, run.failures) == ("p1", "FAILED", ["memory grew"])
    assert run.leak_mb_per_hour == 180.0 and run.latency("late", "p95") == 6.5
    assert run.limits["max-leak-mb-per-hour"] == 30 and run.every == 10.0
    assert run.window == runs.Window("p1", 1_800_000_000.0, 1_800_000_110.0)
    assert runs.figure_failures(run.settings) == [
        "memory rose +180 MB/h after the warm-up (limit 30 MB/h) - something is not being "
        "released"]


@pytest.mark.parametrize("document", [
    {},
    {"run": [], "totals": "x", "failures": 7, "seconds": True, "product_id": 5},
    {"run": {"limits": {"max-growth-mb": "50", "max-slowdown": float("nan")},
             "memory": {"leak_mb_per_hour": 10 ** 400}, "started_at": "yesterday"}},
])
def test_an_odd_report_gives_none_not_errors(document):
    run = runs.Run(document)
    assert run.verdict == "UNKNOWN" and run.limits == {} and run.window is None
    assert (run.seconds, run.peak_mb, run.leak_mb_per_hour, run.dropped) == (None,) * 4
    assert run.latency("early", "p95") is None


def fifo(path: Path) -> Path:
    os.mkfifo(path)
    return path


NOT_REPORTS = {
    "missing": lambda d: d / "none.json",
    "a FIFO": lambda d: fifo(d / "pipe.json"),
    "not JSON": lambda d: write(d / "r.json", None).write_text("{oops") and d / "r.json",
    "a JSON list": lambda d: write(d / "r.json", [1, 2]),
    "deeply nested": lambda d: write(d / "r.json", None).write_text(
        "[" * 100_000 + "]" * 100_000) and d / "r.json",
    "samples without numbers": lambda d: write(d / "r.json", {"samples": [{"t": "0"}]}),
}


@pytest.mark.parametrize("make", NOT_REPORTS.values(), ids=NOT_REPORTS.keys())
def test_a_file_that_is_no_report_is_one_sentence(tmp_path, make):
    with pytest.raises(runs.RunError) as raised:
        runs.read_report(make(tmp_path))
    assert "\n" not in str(raised.value) and str(tmp_path) in str(raised.value)
