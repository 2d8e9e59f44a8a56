"""Options from a config file and the environment beneath the command line, as a person
uses them: ``--config FILE.toml``, ``TOVIRA_<OPTION>``, ``--print-config``."""

from __future__ import annotations

import json
import tomllib
from pathlib import Path

import pytest

from engine_sources import ENGINE_MODULE
from report_fixtures import report, write

NIGHT = """\
cmd = "station --line 3"
data = "/srv/tovira"
product = "p1"
seconds = "8h"
every = "30s"
max-growth-mb = 50
max-slowdown = 0.1
engine-arg = ["camera=3", "lens=2"]
quiet = true
"""


def resolved(stdout: str) -> dict[str, tuple[object, str]]:
    """``--print-config``'s TOML read back: each option's value and where it came from."""
    values = tomllib.loads(stdout)
    sources = {line.split(" = ", 1)[0]: line.rsplit("  # ", 1)[1]
               for line in stdout.splitlines() if not line.startswith("#")}
    return {key: (value, sources[key]) for key, value in values.items()}


@pytest.fixture
def night(tmp_path: Path) -> Path:
    path = tmp_path / "night.toml"
    path.write_text(NIGHT, encoding="utf-8")
    return path


@pytest.mark.parametrize("argv, env, option, value, source", [
    ([], {}, "seconds", "8h", "config file night.toml"),
    ([], {"TOVIRA_SECONDS": "1h30m"}, "seconds", "1h30m", "environment TOVIRA_SECONDS"),
    (["--seconds", "90"], {"TOVIRA_SECONDS": "2h"}, "seconds", "1m30s", "command line"),
    (["--sec=2h"], {}, "seconds", "2h", "command line"),   # an abbreviation is the option
    ([], {}, "stop-timeout", "10s", "default"),
    ([], {"TOVIRA_MAX_LEAK_MB_PER_HOUR": "20"}, "max-leak-mb-per-hour", 20.0,
     "environment TOVIRA_MAX_LEAK_MB_PER_HOUR"),
    ([], {"TOVIRA_MAX_SLOWDOWN": ""}, "max-slowdown", 0.1, "config file night.toml"),
    ([], {}, "engine-arg", ["camera=3", "lens=2"], "config file night.toml"),
    (["--engine-arg", "camera=4"], {}, "engine-arg", ["camera=4"], "command line"),
    ([], {"TOVIRA_TRACE_ALLOCATIONS": "yes"}, "trace-allocations", True,
     "environment TOVIRA_TRACE_ALLOCATIONS"),
    ([], {}, "quiet", True, "config file night.toml"),
    (["-v"], {}, "verbose", True, "command line"),
    (["--images", "parts"], {}, "images", "parts", "command line"),
    ([], {"TOVIRA_PID": "4711"}, "pid", 4711, "environment TOVIRA_PID"),
    (["--data", "here"], {}, "data", "here", "command line"),
])
def test_the_command_line_wins_over_the_environment_and_both_over_the_file(
        tmp_path, tovira, night, argv, env, option, value, source):
    done = tovira("soak", "--config", night.name, *argv, "--print-config", cwd=tmp_path,
                  env=env)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    options = resolved(done.stdout)
    assert options[option] == (value, source)
    if option == "verbose":
        # Of two that exclude each other, the nearer layer's.
        assert options["quiet"] == (False, "default")
    if option in ("images", "pid"):
        assert "cmd" not in options


def test_data_given_before_the_command_wins_over_the_file(tmp_path, tovira, night):
    done = tovira("--data", "here", "soak", "--config", night.name, "--print-config",
                  cwd=tmp_path)
    assert resolved(done.stdout)["data"] == ("here", "command line")


def test_a_pipe_is_read_and_a_fifo_nobody_writes_to_does_not_wait(tmp_path):
    import os
    import subprocess
    import sys

    os.mkfifo(tmp_path / "fifo.toml")
    argv = [sys.executable, "-m", "tovira", "soak", "--config", "fifo.toml", "--print-config"]
    alone = subprocess.run(argv, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert alone.returncode == 0 and "# not set: " in alone.stdout, alone.stderr
    # A shell's process substitution is a pipe its writer already holds.
    fed = subprocess.run(["bash", "-c", f"{' '.join(argv[:4])} --config <(echo "
                          "'seconds = \"8h\"') --print-config"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    assert fed.returncode == 0 and 'seconds = "8h"' in fed.stdout, fed.stderr


def test_help_still_says_what_the_command_line_requires(tmp_path, tovira, night):
    done = tovira("soak", "--config", night.name, "--help", cwd=tmp_path)
    assert done.returncode == 0
    usage = " ".join(done.stdout.split("\n\n")[0].split())
    assert "(--images DIR | --engine" in usage and " --product ID --seconds TIME " in usage


def test_print_config_exits_0_without_soaking(tmp_path, tovira):
    (tmp_path / "station_engine.py").write_text(ENGINE_MODULE, encoding="utf-8")
    done = tovira("soak", "--engine", "station_engine:Station", "--seconds", "1h",
                  "--print-config", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "# required, not given: product, max-growth-mb, max-slowdown" in done.stdout
    assert resolved(done.stdout)["every"] == ("30s", "default")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["station_engine.py"]


def test_a_config_file_drives_a_whole_soak(tmp_path, tovira):
    (tmp_path / "station_engine.py").write_text(ENGINE_MODULE, encoding="utf-8")
    (tmp_path / "ci.toml").write_text(
        'engine = "station_engine:Station"\nproduct = "p1"\nseconds = "3s"\n'
        'every = "500ms"\nmax-growth-mb = 50\nmax-slowdown = 0.9\njson = "r.json"\n',
        encoding="utf-8")
    done = tovira("soak", "--config", "ci.toml", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    run = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))["run"]
    assert (run["planned_seconds"], run["every"]) == (3, 0.5)
    assert run["limits"]["max-growth-mb"] == 50 and run["engine"]["kind"] == "module"


def test_judge_reads_its_limits_from_a_soak_file_and_leaves_the_soak_options(tmp_path,
                                                                            tovira, night):
    write(tmp_path / "r.json", report(leak_mb_per_sample=2.0))
    # The night's data folder is the judge's too; this machine's is a folder of its own.
    (tmp_path / "data").mkdir()
    night.write_text(NIGHT.replace("/srv/tovira", (tmp_path / "data").as_posix())
                     + "max-growth-after-warmup-mb = 1\n", encoding="utf-8")
    said = "  - memory grew 8.0 MB after the warm-up (from 30 s on) (limit 1 MB)"
    done = tovira("judge", "r.json", "--config", night, cwd=tmp_path)
    assert done.returncode == 1 and said in done.stdout, done.stdout + done.stderr
    again = tovira("judge", "r.json", "--config", night, "--max-growth-after-warmup-mb",
                   "100", cwd=tmp_path)
    assert again.returncode == 1 and said not in again.stdout, again.stdout + again.stderr


@pytest.mark.parametrize("text, env, says", [
    ("max_growth = 3\n", {}, "the config file bad.toml holds 'max_growth', which is no "
                             "option of tovira soak (did you mean max-growth-mb?)"),
    ("[soak]\nseconds = 3\n", {}, "the config file bad.toml holds 'soak', which is no "
                                  "option of tovira soak"),
    ('seconds = "soon"\n', {}, "seconds = \"soon\" in bad.toml: 'soon' is not a duration"),
    ("max-growth-mb = -1\n", {}, "max-growth-mb = -1 in bad.toml: -1 is below 0"),
    ("quiet = 1\n", {}, "quiet = 1 in bad.toml: a switch is true or false"),
    ("seconds = [1, 2]\n", {}, "seconds = [1, 2] in bad.toml: give a text or a number, "
                               "not a list"),
    ('inconclusive = "maybe"\n', {}, "choose from fail, pass"),
    ("seconds = \n", {}, "the config file bad.toml is not TOML: "),
    ('cmd = "x"\nimages = "y"\n', {}, "images and cmd are both in bad.toml; they exclude "
                                      "each other, keep one"),
    ("", {"TOVIRA_SECONDS": "8 hours"}, "TOVIRA_SECONDS='8 hours': '8 hours' is not a "
                                        "duration"),
    ("", {"TOVIRA_QUIET": "sure"}, "TOVIRA_QUIET='sure': give true or false"),
    ("", {"TOVIRA_IMAGES": "a", "TOVIRA_CMD": "b"}, "TOVIRA_IMAGES and TOVIRA_CMD are "
                                                    "both set"),
])
def test_a_bad_file_or_variable_is_one_sentence_and_exit_2(tmp_path, tovira, text, env,
                                                           says):
    (tmp_path / "bad.toml").write_text(text, encoding="utf-8")
    done = tovira("soak", "--config", "bad.toml", "--product", "p1", "--seconds", "5",
                  "--max-growth-mb", "1", "--max-slowdown", "0.1", cwd=tmp_path, env=env)
    assert done.returncode == 2 and done.stdout == ""
    [sentence] = done.stderr.splitlines()
    assert sentence.startswith("tovira soak: error: ") and says in sentence, sentence
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.toml"]


@pytest.mark.parametrize("make", [
    lambda folder: folder / "missing.toml",
    lambda folder: folder,
    lambda folder: (folder / "latin1.toml").write_bytes(b'product = "\xe9"\n') and
    folder / "latin1.toml",
    lambda folder: Path("/dev/zero"),   # never ends: not read to its end
    lambda folder: (folder / "long.toml").write_text("seconds = " + "9" * 5000) and
    folder / "long.toml",
])
def test_a_config_file_that_cannot_be_read_is_one_sentence(tmp_path, tovira, make):
    path = make(tmp_path)
    done = tovira("soak", "--config", path, "--images", ".", cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    [sentence] = done.stderr.splitlines()
    assert str(path) in sentence and "config file" in sentence, sentence
