"""The README's soak commands run as written, from a folder laid out like a fresh clone."""

from __future__ import annotations

import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text(encoding="utf-8")

pytestmark = pytest.mark.slow


def block(language: str, containing: str) -> str:
    """The README's code block in ``language`` that holds ``containing``."""
    for text in re.findall(rf"```{language}\n(.*?)```", README, flags=re.S):
        if containing in text:
            return text
    raise AssertionError(f"no {language} block with {containing!r} in the README")


@pytest.fixture
def clone(tmp_path: Path) -> Path:
    """A folder with the clone's examples and a .venv that is this interpreter's."""
    shutil.copytree(ROOT / "examples", tmp_path / "examples")
    (tmp_path / ".venv").symlink_to(Path(sys.prefix), target_is_directory=True)
    return tmp_path


def sh(clone: Path, script: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(["bash", "-c", script], cwd=clone, capture_output=True, text=True,
                          timeout=120)


def test_minimal_engine_of_the_readme_passes_its_soak(clone):
    source = block("python", "# my_station.py")
    assert len(source.strip().splitlines()) <= 16
    (clone / "my_station.py").write_text(source, encoding="utf-8")
    done = sh(clone, block("sh", "my_station:Station"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert json.loads((clone / "my-station.json").read_text())["passed"] is True


def test_station_process_examples_of_the_readme_pass(clone):
    done = sh(clone, block("sh", "examples/station.py"))
    assert done.returncode == 0, done.stdout + done.stderr
    for name in ("station.json", "watched.json"):
        payload = json.loads((clone / name).read_text())
        assert payload["passed"] is True and payload["totals"]["total"] > 50


def test_shell_station_of_the_readme_writes_the_journal_format_it_documents(clone):
    script = block("sh", "examples/station.sh").split(".venv/bin/tovira")
    first, second = (".venv/bin/tovira" + part for part in script[1:])
    done = sh(clone, first)
    assert done.returncode == 0, done.stdout + done.stderr
    assert json.loads((clone / "shell.json").read_text())["run"]["latency"]["late"]["n"] > 10
    done = sh(clone, second)
    assert done.returncode == 1, done.stdout + done.stderr
    said = 'records without a numeric "ts": latency cannot be judged'
    assert f"  - {said}" in done.stdout
    assert json.loads((clone / "no-ts.json").read_text())["totals"]["total"] > 50


def test_leaking_demo_of_the_readme_fails(clone):
    done = sh(clone, ".venv/bin/tovira demo --seconds 60 --leak-kb 25 --data demo-leak")
    assert done.returncode == 1, done.stdout + done.stderr
    assert "  - memory grew" in done.stdout


def test_the_run_api_of_the_readme_reads_a_report(clone):
    from report_fixtures import report, write

    write(clone / "soak.json", report(leak_mb_per_sample=0.5))
    write(clone / "last-good.json", report())
    (clone / "ci.py").write_text(block("python", "runs.read_report"), encoding="utf-8")
    done = sh(clone, ".venv/bin/python ci.py")
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "PASSED +180.0 MB/h 6.5 ms"
    assert lines[1].startswith("FAIL: memory rose +180 MB/h after the warm-up (limit 5 MB/h)")
    assert "REGRESSED: memory trend beyond +5 MB/h" in lines[2]


def test_night_run_of_the_readme_runs_from_its_config_file(clone):
    import tomllib

    script = block("sh", "examples/night.toml")
    [line] = [line for line in script.splitlines() if line.startswith("nohup ")]
    resolved = sh(clone, line.split(" --json")[0].removeprefix("nohup ") + " --print-config")
    assert resolved.returncode == 0, resolved.stderr
    night = tomllib.loads(resolved.stdout)
    assert (night["cmd"], night["seconds"], night["every"]) == ("station --line 3", "8h", "30s")
    # The night's station and data root, and a few seconds for its length, stand in
    # from the environment, which comes before the file.
    (clone / "bin").mkdir()
    station = clone / "bin" / "station"
    station.write_text(f"#!/bin/sh\nexec {sys.executable} examples/station.py --data data "
                       "--product p1\n", encoding="utf-8")
    station.chmod(0o755)
    env = (f"PATH={clone / 'bin'}:$PATH TOVIRA_DATA=data TOVIRA_SECONDS=4 "
           "TOVIRA_EVERY=0.5 ")
    done = sh(clone, env + line + "\nwait")
    assert done.returncode == 0, done.stdout + done.stderr
    log = (clone / "night.log").read_text(encoding="utf-8")
    run = json.loads((clone / "night.json").read_text())["run"]
    assert run["engine"]["command"] == ["station", "--line", "3"]
    assert run["planned_seconds"] == 4 and run["every"] == 0.5
    assert run["limits"]["max-leak-mb-per-hour"] == 5 and run["limits"]["max-growth-mb"] == 50
    assert run["exit_code"] in (0, 4), log  # a leak limit 4 s may not decide
    assert "report: night.json" in log
