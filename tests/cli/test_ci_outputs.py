"""The verdict where CI systems look: JUnit XML read back with a JUnit library, and the
Markdown of a job's summary, from ``tovira soak`` and ``tovira judge``."""

from __future__ import annotations

import json
import re
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import pytest

from tovira.runs import Run
from tovira.views.junit import junit_xml
from tovira.views.markdown import markdown

junitparser = pytest.importorskip("junitparser")

RUN = ["--product", "p1", "--data", "root", "--every", "0.2", "--max-slowdown", "0.95"]


def cases(path):
    """Each test case of a JUnit file by name, and what it ended as."""
    xml = junitparser.JUnitXml.fromfile(str(path))
    suites = list(xml) if isinstance(xml, junitparser.JUnitXml) else [xml]
    found = {}
    for suite in suites:
        for case in suite:
            outcome = [type(r).__name__ for r in case.result] or ["Passed"]
            found[case.name] = (outcome[0], [r.message for r in case.result])
    return found


def test_a_failing_soak_is_one_failed_case_per_broken_limit(images, tmp_path, tovira):
    done = tovira("soak", "--images", images, *RUN, "--seconds", "3", "--max-growth-mb", "0.001",
                  "--leak-kb", "300", "--max-leak-mb-per-hour", "1", "--json", "r.json",
                  "--junit", "ci/soak.xml", "--markdown", "ci/summary.md", cwd=tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    report = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))
    found = cases(tmp_path / "ci" / "soak.xml")
    failed = {name: messages[0] for name, (kind, messages) in found.items() if kind == "Failure"}
    assert sorted(failed.values()) == sorted(report["failures"])
    assert {"max-growth-mb", "max-leak-mb-per-hour"} <= set(failed)
    assert found["max-slowdown"][0] == "Passed" and found["completed"][0] == "Passed"

    md = (tmp_path / "ci" / "summary.md").read_text(encoding="utf-8")
    assert md.startswith("### tovira soak of p1: FAILED\n")
    assert "| max-leak-mb-per-hour | " in md and " | 1 MB/h | **FAILED** |" in md
    assert "\n**Failures**\n" in md and "```text\nRan " in md
    assert "junit:  ci/soak.xml" in done.stdout


def test_judge_writes_them_for_a_passing_run_judged_afresh(images, tmp_path, tovira):
    done = tovira("soak", "--images", images, *RUN, "--seconds", "2", "--max-growth-mb", "0.001",
                  "--leak-kb", "300", "--json", "r.json", cwd=tmp_path)
    assert done.returncode == 1
    judged = tovira("judge", "r.json", "--max-growth-mb", "500", "--junit", "j.xml",
                    "--markdown", "j.md", cwd=tmp_path)
    assert judged.returncode == 0, judged.stdout + judged.stderr
    found = cases(tmp_path / "j.xml")
    assert found and all(kind == "Passed" for kind, _ in found.values())
    assert "max-growth-mb" in found
    assert (tmp_path / "j.md").read_text(encoding="utf-8").startswith(
        "### tovira judge of p1: PASSED\n")


def test_an_interrupted_soak_is_an_error_not_a_pass(images, tmp_path):
    child = subprocess.Popen(
        [sys.executable, "-m", "tovira", "soak", "--images", str(images), *RUN, "--seconds",
         "60", "--max-growth-mb", "500", "--json", "r.json", "--junit", "j.xml"],
        cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while '"rss_mb"' not in _text(tmp_path / "r.run.jsonl"):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    child.send_signal(signal.SIGINT)
    assert child.wait(timeout=60) == 130
    found = cases(tmp_path / "j.xml")
    assert found.pop("run")[0] == "Error"
    assert {kind for kind, _ in found.values()} == {"Skipped"}


def _text(path):
    try:
        return path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return ""


HOSTILE = "p<1>|`x`\x01\udcff ]]> & *bold*"


def hostile_run() -> Run:
    return Run({"product_id": HOSTILE, "seconds": 5.0, "samples": [], "failures": [HOSTILE],
                "passed": False,
                "run": {"exit_code": 1, "host": "\x00", "checks": [
                    {"name": "completed", "value": None, "limit": None, "unit": "",
                     "passed": False, "sentence": "<script>alert(1)</script>\n| a | b |"},
                    {"name": HOSTILE, "value": 1e300, "limit": -0.0, "unit": HOSTILE,
                     "passed": None, "sentence": HOSTILE}]}})


def test_names_and_sentences_from_a_report_cannot_break_either_file(tmp_path):
    document = junit_xml(hostile_run())
    ET.fromstring(document)  # well-formed, whatever the report held
    (tmp_path / "j.xml").write_bytes(document)
    found = cases(tmp_path / "j.xml")
    assert found["completed"] == ("Failure", ["<script>alert(1)</script>\n| a | b |"])
    assert list(found.values())[1][0] == "Skipped"

    md = markdown(hostile_run(), "summary with ``` inside")
    assert "<script>" not in md and "&lt;script&gt;" in md
    table = [line for line in md.splitlines() if line.startswith("| ")]
    assert [len(re.split(r"(?<!\\)\|", line)) for line in table] == [6] * 4
    assert "\x01" not in md and "e+300" in md
    assert "````text\nsummary with ``` inside\n````" in md
