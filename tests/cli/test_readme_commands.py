"""The soak commands and code of the front page and the docs pages run as written, from a
folder laid out like a fresh clone."""

from __future__ import annotations

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from doc_blocks import block

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.slow


@pytest.fixture
def clone(tmp_path: Path) -> Path:
    """A folder with the clone's examples and a .venv that is this interpreter's."""
    shutil.copytree(ROOT / "examples", tmp_path / "examples")
    (tmp_path / ".venv").symlink_to(Path(sys.prefix), target_is_directory=True)
    return tmp_path


def sh(clone: Path, script: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(["bash", "-c", script], cwd=clone, capture_output=True, text=True,
                          timeout=120)


def my_station(clone: Path) -> None:
    source = block("README.md", "python", "# my_station.py")
    assert len(source.strip().splitlines()) <= 16
    (clone / "my_station.py").write_text(source, encoding="utf-8")


def test_minimal_engine_of_the_readme_passes_its_soak(clone):
    my_station(clone)
    done = sh(clone, block("README.md", "sh", "--json my-station.json"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert json.loads((clone / "my-station.json").read_text())["passed"] is True


def test_minimal_station_of_the_readme_passes_its_soak(clone):
    source = block("README.md", "python", "# my_line.py")
    assert len(source.strip().splitlines()) <= 17
    (clone / "my_line.py").write_text(source, encoding="utf-8")
    done = sh(clone, block("README.md", "sh", "--json my-line.json"))
    assert done.returncode == 0, done.stdout + done.stderr
    payload = json.loads((clone / "my-line.json").read_text())
    assert payload["passed"] is True and payload["totals"]["total"] > 50
    assert payload["run"]["latency"]["late"]["p95"] == 2.0


@pytest.mark.parametrize("containing, codes", [
    ("--inconclusive pass", (0,)),          # the 5-minute CI run: passes or cannot decide
    ("--json night.json --html", (0, 4)),   # the night: a few seconds of it may not decide
])
def test_the_front_pages_ci_and_night_limits_run_as_written(clone, containing, codes):
    """The limits the front page advises, run shortened to a few seconds."""
    my_station(clone)
    (clone / "my_line.py").write_text(block("README.md", "python", "# my_line.py"),
                                      encoding="utf-8")
    script = block("README.md", "sh", containing)
    for given in ("--seconds 5m --every 2s", "--seconds 8h --every 30s"):
        script = script.replace(given, "--seconds 4 --every 0.5")
    assert "--seconds 4 --every 0.5" in script
    done = sh(clone, script)
    assert done.returncode in codes, done.stdout + done.stderr


def test_station_process_examples_of_the_docs_pass(clone):
    done = sh(clone, block("docs/soaking.md", "sh", "examples/station.py"))
    assert done.returncode == 0, done.stdout + done.stderr
    for name in ("station.json", "watched.json"):
        payload = json.loads((clone / name).read_text())
        assert payload["passed"] is True and payload["totals"]["total"] > 50


def test_shell_station_of_the_docs_writes_the_journal_format_they_document(clone):
    script = block("docs/journal-format.md", "sh", "examples/station.sh").split(
        ".venv/bin/tovira")
    first, second = (".venv/bin/tovira" + part for part in script[1:])
    done = sh(clone, first)
    assert done.returncode == 0, done.stdout + done.stderr
    assert json.loads((clone / "shell.json").read_text())["run"]["latency"]["late"]["n"] > 10
    done = sh(clone, second)
    assert done.returncode == 1, done.stdout + done.stderr
    said = 'records without a numeric "ts": latency cannot be judged'
    assert f"  - {said}" in done.stdout
    assert json.loads((clone / "no-ts.json").read_text())["totals"]["total"] > 50


def test_leaking_demo_of_the_docs_fails_and_draws_its_plot_outside_the_clone_files(clone):
    script = block("docs/soaking.md", "sh", "--leak-kb 25 --data demo-leak")
    # The picture in docs/ is tracked: the command writes no file of the clone's own.
    commands = [line for line in script.splitlines() if not line.startswith("#")]
    assert not any("docs/" in line for line in commands), script
    done = sh(clone, script)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "  - memory grew" in done.stdout
    assert (clone / "demo-leak" / "reports" / "demo-soak.png").stat().st_size > 10_000


def test_the_python_api_of_the_docs_soaks_and_writes_a_journal(clone):
    my_station(clone)
    (clone / "soak_in_python.py").write_text(
        block("docs/python-api.md", "python", "soak.run("), encoding="utf-8")
    done = sh(clone, ".venv/bin/python soak_in_python.py")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "PASSED" in done.stdout
    assert json.loads((clone / "soak.json").read_text())["passed"] is True
    verdict, image = done.stdout.splitlines()[-1].split(" ", 1)
    assert verdict == "NG" and image.endswith("_4711_NG.jpg") and (clone / image).is_file()


def test_the_run_api_of_the_docs_reads_a_report(clone):
    from report_fixtures import report, write

    write(clone / "soak.json", report(leak_mb_per_sample=0.5))
    write(clone / "last-good.json", report())
    (clone / "ci.py").write_text(block("docs/python-api.md", "python", "runs.read_report"),
                                 encoding="utf-8")
    done = sh(clone, ".venv/bin/python ci.py")
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "PASSED +180.0 MB/h 6.5 ms"
    assert lines[1] == "PASSED 0 []"  # the run's own limits: no leak limit among them
    assert lines[2].startswith("FAIL: memory rose +180 MB/h after the warm-up (limit 5 MB/h)")
    assert "REGRESSED: memory trend beyond +5 MB/h" in lines[3]


def test_night_run_of_the_docs_runs_from_its_config_file(clone):
    import tomllib

    script = block("docs/night-runs.md", "sh", "examples/night.toml")
    [night] = [line for line in script.splitlines() if line.startswith("night=(")]
    [line] = [line for line in script.splitlines() if line.startswith("nohup ")]
    resolved = sh(clone, night + '\n"${night[@]}" --print-config')
    assert resolved.returncode == 0, resolved.stderr
    night_run = tomllib.loads(resolved.stdout)
    assert (night_run["cmd"], night_run["seconds"], night_run["every"]) \
        == ("station --line 3", "8h", "30s")
    # The night's station and data root, and a few seconds for its length, stand in
    # from the environment, which comes before the file.
    (clone / "bin").mkdir()
    station = clone / "bin" / "station"
    station.write_text(f"#!/bin/sh\nexec {sys.executable} examples/station.py --data data "
                       "--product p1\n", encoding="utf-8")
    station.chmod(0o755)
    env = (f"PATH={clone / 'bin'}:$PATH TOVIRA_DATA=data TOVIRA_SECONDS=4 "
           "TOVIRA_EVERY=0.5 ")
    done = sh(clone, night + "\n" + env + line + "\nwait")
    assert done.returncode == 0, done.stdout + done.stderr
    log = (clone / "night.log").read_text(encoding="utf-8")
    run = json.loads((clone / "night.json").read_text())["run"]
    assert run["engine"]["command"] == ["station", "--line", "3"]
    assert run["planned_seconds"] == 4 and run["every"] == 0.5
    assert run["limits"]["max-leak-mb-per-hour"] == 5 and run["limits"]["max-growth-mb"] == 50
    assert run["exit_code"] in (0, 4), log  # a leak limit 4 s may not decide
    assert "report: night.json" in log
