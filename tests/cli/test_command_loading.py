"""A command loads its own code: the help and a soak do not import the modules of the
other commands (history, prune, plot and its drawing library, ...)."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

STATION = Path(__file__).resolve().parents[2] / "examples" / "station.sh"
OTHER_COMMANDS = ["tovira.cli._history", "tovira.cli._prune", "tovira.cli._clear",
                  "tovira.cli._products", "tovira.cli._compare", "tovira.cli._report",
                  "tovira.cli._judge", "tovira.cli._plot", "tovira.cli._demo",
                  "tovira.retention", "matplotlib"]


# The command as ``python -m tovira`` runs it, writing the names of the modules loaded
# when it ends (importlib's imports do not show in ``-X importtime``).
RUN = """
import atexit, runpy, sys
atexit.register(lambda: open("modules.txt", "w").write("\\n".join(sorted(sys.modules))))
sys.argv[0] = "tovira"
runpy.run_module("tovira", run_name="__main__")
"""


def imported(args: list[str], cwd: Path) -> tuple[subprocess.CompletedProcess[str], set[str]]:
    """Run the command ``tovira ARGS``; what it did and the modules it loaded."""
    done = subprocess.run([sys.executable, "-c", RUN, *args], cwd=cwd, capture_output=True,
                          text=True, timeout=120, env={**os.environ, "COLUMNS": "100"})
    return done, set((cwd / "modules.txt").read_text().split())


@pytest.mark.parametrize("args, loaded, not_loaded", [
    (["--help"], [], ["tovira.cli._soak", "tovira.session", "tovira.runs", *OTHER_COMMANDS]),
    (["soak", "--help"], ["tovira.cli._soak"], OTHER_COMMANDS),
    (["history", "p1", "--data", "nothing-here"], ["tovira.cli._history"],
     ["tovira.cli._soak", "tovira.session", "tovira.soak", "tovira.retention", "matplotlib"]),
])
def test_a_command_loads_its_own_modules_only(tmp_path, args, loaded, not_loaded):
    done, modules = imported(args, tmp_path)
    assert done.returncode in (0, 2), done.stderr[-2000:]
    assert set(loaded) <= modules
    assert not set(not_loaded) & modules


def test_a_soak_loads_no_other_commands_code(tmp_path):
    done, modules = imported(
        ["soak", "--cmd", f"sh {STATION} data p1", "--data", "data", "--product", "p1",
         "--seconds", "2", "--every", "0.5", "--max-growth-mb", "50", "--max-slowdown", "0.9",
         "--json", "soak.json"], tmp_path)
    assert done.returncode in (0, 1), done.stderr[-2000:]
    assert (tmp_path / "soak.json").is_file()
    assert {"tovira.cli._soak", "tovira.session", "tovira.soak"} <= modules
    assert not set(OTHER_COMMANDS) & modules


def test_a_config_file_still_names_an_option_of_no_command(tmp_path):
    """Every command's options are known when a file is read, though only the chosen
    command's code is loaded otherwise."""
    (tmp_path / "night.toml").write_text('max-leak-mb-per-hour = 5\nmax-growth-mbb = 3\n')
    done, _ = imported(["judge", "--config", "night.toml", "run.jsonl"], tmp_path)
    assert done.returncode == 2
    assert "holds 'max-growth-mbb', which is no option of tovira judge" in done.stderr
    assert "did you mean max-growth-mb?" in done.stderr
