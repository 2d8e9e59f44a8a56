"""``tovira soak`` end to end: the memory trend and latency limits, the report's "run"
member, and a Ctrl-C while the run's journal is read."""

from __future__ import annotations

import json
import os
import signal
import time
from datetime import datetime
from types import SimpleNamespace

import tovira.runs.latency
from tovira.cli import main


class SteadyEngine:
    """Inspects one part a sample, never stops by itself."""

    failure = None

    def __init__(self):
        self.total = 0

    def start(self, product_id):
        pass

    def status(self):
        self.total += 1
        return SimpleNamespace(total=self.total, ok=self.total, throughput_per_min=60.0,
                               state=SimpleNamespace(value="running"))

    def is_running(self):
        return True

    def stop(self):
        pass


def test_ctrl_c_while_the_journal_is_read_still_writes_the_report(tmp_path, monkeypatch,
                                                                  capsys):
    read = tovira.runs.latency.run_latency

    def pressed(*args):
        signal.raise_signal(signal.SIGINT)
        return read(*args)

    monkeypatch.setattr(tovira.runs.latency, "run_latency", pressed)
    code = main(["soak", "--engine", f"{__name__}:SteadyEngine", "--product", "p1",
                 "--data", str(tmp_path), "--seconds", "0.5", "--every", "0.1",
                 "--max-growth-mb", "50", "--max-slowdown", "0.5",
                 "--json", str(tmp_path / "r.json")])
    assert code == 130
    assert "\nPASSED" in capsys.readouterr().out
    report = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))
    assert report["passed"] is True and report["n_samples"] >= 4
    assert report["run"]["exit_code"] == 130


# -- end to end ---------------------------------------------------------------------------

RUN = ["--every", "0.2", "--queue", "64", "--max-growth-mb", "1000", "--max-slowdown", "0.95"]


def test_a_leaking_and_slowing_engine_fails_both_new_limits(images, tmp_path, tovira):
    before = time.time()
    done = tovira("soak", "--images", images, "--product", "p1", "--data", "root",
                  "--seconds", "4", *RUN, "--rate", "5", "--leak-kb", "1000",
                  "--slowdown-ms", "40", "--max-leak-mb-per-hour", "300",
                  "--max-latency-growth", "1", "--json", "r.json", cwd=tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    out = done.stdout
    assert any(line.startswith(("  - memory rose +", "  - the memory the program holds rose +"))
               and "limit 300 MB/h" in line for line in out.splitlines()), out
    assert "  - p95 inspection time rose from " in out and "limit +100%)" in out
    summary = out[out.index("FAILED"):]
    assert "\n  memory trend  +" in summary and "\n  latency early p50 " in summary
    assert "\n  latency late  p50 " in summary

    report = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))
    assert list(report)[-3:] == ["failures", "passed", "run"]
    assert report["passed"] is False and len(report["failures"]) == 2
    run = report["run"]
    assert before <= datetime.fromisoformat(run["started_at"]).timestamp() <= time.time()
    assert run["planned_seconds"] == 4.0 and run["every"] == 0.2
    assert run["limits"] == {"max-growth-mb": 1000.0, "max-slowdown": 0.95,
                             "max-leak-mb-per-hour": 300.0, "max-latency-growth": 1.0,
                             "max-stall": 60.0}  # the default, as the run was judged
    assert run["engine"]["kind"] == "replay" and run["engine"]["rate"] == 5.0
    assert run["faults"] == {"leak-kb": 1000.0, "slowdown-ms": 40.0, "camera-dropout": None}
    assert run["memory"]["leak_mb_per_hour"] > 300
    assert run["latency"]["late"]["p95"] > 2 * run["latency"]["early"]["p95"]
    assert run["exit_code"] == 1
    checks = {check["name"]: check for check in run["checks"]}
    assert [c["sentence"] for c in run["checks"] if c["passed"] is False] == report["failures"]
    judged = run["memory"].get("held") or run["memory"]   # what the program holds, if read
    assert checks["max-leak-mb-per-hour"]["value"] == judged["leak_mb_per_hour"]
    assert checks["max-latency-growth"]["limit"] == 1.0
    assert checks["max-latency-growth"]["unit"] == "fraction"
    assert checks["max-growth-mb"] == {
        "name": "max-growth-mb", "value": report["memory_growth_mb"], "limit": 1000.0,
        "unit": "MB", "passed": True, "sentence": None}
    assert checks["max-stall"]["passed"] is True and checks["completed"]["passed"] is True


def test_an_images_folder_whose_name_is_not_utf8_runs_and_is_reported(images, tmp_path, tovira):
    parts = tmp_path / os.fsdecode(b"parts-\xff")
    parts.symlink_to(images, target_is_directory=True)
    done = tovira("soak", "--images", parts, "--product", "p1", "--data", "root",
                  "--seconds", "2", *RUN, "--json", "r.json", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    run = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))["run"]
    assert run["engine"]["images"].endswith("parts-\\xff")
    assert run["latency"]["late"]["n"] > 0 and run["exit_code"] == 0
