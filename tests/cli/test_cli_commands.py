"""The ``tovira`` command end to end, in child processes on a temporary data root."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from sanitizers import under_asan

SHORT = ["--seconds", "2", "--every", "0.25", "--queue", "64"]
# Under the sanitizers freed memory sits in quarantine, so the resident set grows
# whatever the engine does: its growth is no figure there.
GROWTH_MB = 1000 if under_asan() else 50
PNG = b"\x89PNG\r\n\x1a\n"


def soak_args(images: Path, product: str, *extra: object) -> list[object]:
    return ["soak", "--images", images, "--product", product, "--data", "root", *SHORT, *extra]


@pytest.fixture(scope="module")
def soaked(images, tmp_path_factory, tovira):
    """A passing soak run of product p1: its folder and the finished process."""
    work = tmp_path_factory.mktemp("soaked")
    done = tovira(*soak_args(images, "p1", "--max-growth-mb", GROWTH_MB, "--max-slowdown", 0.5,
                              "--json", "r.json", "--plot", "r.png"), cwd=work)
    return work, done


def test_passing_soak_explains_reports_and_plots(soaked):
    work, done = soaked
    assert done.returncode == 0, done.stdout + done.stderr
    # A run whose memory rose within its limits (under the sanitizers' quarantine, say) is
    # not said to have no growth.
    assert "PASSED - no growth, no slowdown, nothing dropped." in done.stdout \
        or "PASSED - memory within its limits (+" in done.stdout, done.stdout
    report = json.loads((work / "r.json").read_text(encoding="utf-8"))
    assert report["passed"] is True and report["failures"] == []
    assert report["product_id"] == "p1" and report["totals"]["total"] > 0
    # In a log, one line a minute: this run is shorter.
    progress = [line for line in done.stderr.splitlines() if line.startswith("[")]
    assert len(progress) == 1 and report["n_samples"] >= 3
    assert (work / "r.png").read_bytes().startswith(PNG)
    assert not list(work.glob(".*partial"))


def test_history_lists_newest_first_within_a_window(soaked, tovira):
    work, _ = soaked
    listed = tovira("history", "p1", "--data", "root", "--limit", "6", "--json", cwd=work)
    assert listed.returncode == 0, listed.stderr
    records = [json.loads(line) for line in listed.stdout.splitlines()]
    stamps = [r["ts"] for r in records]
    assert len(records) == 6 and stamps == sorted(stamps, reverse=True)

    window = tovira("history", "p1", "--data", "root", "--json", "--since", stamps[4],
                    "--until", stamps[1], cwd=work)
    assert [json.loads(line)["ts"] for line in window.stdout.splitlines()] == stamps[2:5]

    table = tovira("history", "p1", "--data", "root", "--limit", "3", cwd=work)
    lines = table.stdout.splitlines()
    assert lines[0].split()[:3] == ["time", "frame", "verdict"]
    assert len(lines) == 6 and lines[-1] == "3 record(s), newest first"


def test_plot_draws_a_report_with_its_limits(soaked, tovira):
    work, _ = soaked
    done = tovira("plot", "r.json", "-o", "again/p.png", "--max-growth-mb", 50,
                  "--max-slowdown", 0.5, cwd=work)
    assert done.returncode == 0, done.stderr
    assert (work / "again" / "p.png").read_bytes().startswith(PNG)


def test_clear_then_delete_report_what_they_removed(images, tmp_path, tovira):
    done = tovira(*soak_args(images, "gone", "--max-growth-mb", GROWTH_MB, "--max-slowdown", 0.9,
                             "--seconds", "0.5"), cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    logs = tmp_path / "root" / "products" / "gone" / "logs"
    images_stored = len(list(logs.glob("*.jpg")))
    assert images_stored > 0

    cleared = tovira("clear", "gone", "--data", "root", "--yes", cwd=tmp_path)
    assert cleared.returncode == 0
    assert f": {images_stored} image file(s) removed" in cleared.stdout
    assert logs.is_dir() and not any(logs.iterdir())

    assert tovira("delete", "gone", "--data", "root", "--yes", cwd=tmp_path).returncode == 0
    assert not logs.exists() and (tmp_path / "root" / "products" / "gone").is_dir()
    again = tovira("delete", "gone", "--data", "root", "--yes", cwd=tmp_path)
    assert again.returncode == 2 and "unknown product" in again.stderr


@pytest.mark.parametrize("fault, reason", [
    (["--leak-kb", 500, "--rate", 40], "memory grew"),
    # The dropout falls between two samples (every 0.25 s), not on one.
    (["--camera-dropout", 0.6], "the run stopped early: engine state is camera lost"),
])
def test_injected_fault_fails_the_soak_with_its_reason(images, tmp_path, tovira, fault, reason):
    done = tovira(*soak_args(images, "p1", "--max-growth-mb", 5, "--max-slowdown", 0.9,
                             "--json", "r.json", *fault), cwd=tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    assert f"  - {reason}" in done.stdout
    report = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))
    assert report["passed"] is False and report["failures"][0].startswith(reason)


@pytest.mark.skipif(sys.platform == "win32", reason="needs POSIX signals")
def test_interrupt_ends_the_run_with_its_report(images, tmp_path):
    child = subprocess.Popen(
        [sys.executable, "-m", "tovira", *map(str, soak_args(
            images, "p1", "--max-growth-mb", 50, "--max-slowdown", 0.5, "--json", "r.json",
            "--seconds", "600"))],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        child.stderr.readline()  # the first sample: the run is under way
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
    # Stopped by the operator: exit 130, the run is reported but not judged as a failure.
    assert child.returncode == 130
    assert "INTERRUPTED - stopped by the operator" in out and "FAILED" not in out
    report = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))
    assert report["stopped_early"] == "stopped by the operator"
    assert report["failures"][0] == "the run stopped early: stopped by the operator"


@pytest.mark.parametrize("matplotlib", ["installed", "missing"])
def test_demo_runs_end_to_end(tmp_path, tovira, matplotlib):
    env = {}
    if matplotlib == "missing":
        shadow = tmp_path / "shadow" / "matplotlib"
        shadow.mkdir(parents=True)
        (shadow / "__init__.py").write_text("raise ImportError('hidden for the test')\n")
        env["PYTHONPATH"] = os.pathsep.join(
            filter(None, [str(shadow.parent), os.environ.get("PYTHONPATH")]))
    limits = ["--max-growth-mb", str(GROWTH_MB)] if under_asan() else []
    done = tovira("demo", "--seconds", "2", "--data", "d", *limits, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "PASSED" in done.stdout and "latest inspections:" in done.stdout
    report = json.loads((tmp_path / "d" / "reports" / "demo-soak.json").read_text("utf-8"))
    assert report["passed"] is True and report["product_id"] == "demo-part"
    assert report["run"]["limits"]["max-stall"] == 60.0  # judged on a stall by default
    plot = tmp_path / "d" / "reports" / "demo-soak.png"
    if matplotlib == "installed":
        assert plot.read_bytes().startswith(PNG)
    else:
        assert not plot.exists() and "plot skipped: plots need matplotlib" in done.stdout
        missing = tovira("plot", "d/reports/demo-soak.json", "-o", "p.png", cwd=tmp_path,
                         env=env)
        assert missing.returncode == 2 and "pip install 'tovira[plot]'" in missing.stderr


def test_module_entry_reports_bad_numbers_in_one_line(tmp_path, tovira):
    done = tovira("soak", "--images", ".", "--product", "p", "--seconds", "soon",
                  "--max-growth-mb", 1, "--max-slowdown", 0.1, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        "tovira soak: error: argument --seconds: 'soon' is not a duration; give seconds (90) "
        "or numbers with units (90s, 30m, 8h, 1h30m, 7d) (see --help)"]


@pytest.mark.parametrize("argv, says", [
    # argparse alone would report the mode as missing and never name the typo
    (["soak", "--imges", "parts", "--product", "p"],
     "tovira soak: error: unrecognized arguments: --imges (did you mean --images?)"),
    (["soak", "--images", "parts", "--prodct", "p", "--seconds", "5", "--max-growth-mb", "1",
      "--max-slowdown", "0.1"],
     "tovira soak: error: unrecognized arguments: --prodct (did you mean --product?)"),
    (["history", "p", "--limt", "5"],
     "tovira: error: unrecognized arguments: --limt 5 (did you mean --limit?)"),
    (["soak", "--images", "parts", "--product", "p", "--seconds", "5", "--zzz"],
     "tovira soak: error: unrecognized arguments: --zzz"),
])
def test_a_mistyped_option_is_named(tmp_path, tovira, argv, says):
    done = tovira(*argv, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.splitlines() == [says + " (see --help)"]
