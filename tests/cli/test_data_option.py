"""``--data ROOT`` stands before or after the command's name, the same way for every
command that reads or writes data; a missing root is its own error."""

from __future__ import annotations

from pathlib import Path

import pytest

from history_tools import tovira, write_history
from tovira.cli import build_parser, main

COMMANDS = {
    "history": ["history", "p1"],
    "clear": ["clear", "p1"],
    "delete": ["delete", "p1"],
    "products": ["products"],
    "soak": ["soak", "--images", "parts", "--product", "p1", "--seconds", "1",
             "--max-growth-mb", "1", "--max-slowdown", "0.1"],
    "demo": ["demo"],
}


@pytest.mark.parametrize("argv", COMMANDS.values(), ids=COMMANDS.keys())
@pytest.mark.parametrize("where", ["before", "after", "both", "neither"])
def test_data_root_before_or_after_the_command(argv, where):
    placed = {
        "before": ["--data", "X", *argv],
        "after": [*argv, "--data", "X"],
        "both": ["--data", "ignored", *argv, "--data", "X"],  # the later one wins
        "neither": argv,
    }[where]
    args = build_parser().parse_args(placed)
    # soak leaves its default to the engine: ./demo-data for a replay, required for a station.
    default = None if argv[0] == "soak" else Path("demo-data")
    assert args.data == (default if where == "neither" else Path("X"))
    assert not any(name.startswith("_data") for name in vars(args))


def test_data_root_before_a_command_that_has_none_is_refused(capsys):
    with pytest.raises(SystemExit) as exit:
        build_parser().parse_args(["--data", "X", "compare", "a.json", "b.json"])
    assert exit.value.code == 2
    assert capsys.readouterr().err == (
        "tovira: error: argument --data: compare reads and writes no data (see --help)\n")


@pytest.mark.parametrize("argv", [a for k, a in COMMANDS.items()
                                  if k in ("history", "clear", "delete", "products")],
                         ids=["history", "clear", "delete", "products"])
def test_a_missing_data_root_is_not_an_unknown_product(tmp_path, monkeypatch, capsys, argv):
    monkeypatch.chdir(tmp_path)
    assert main(["--data", "nowhere", *argv, "--yes"] if argv[0] in ("clear", "delete")
                else ["--data", "nowhere", *argv]) == 2
    assert capsys.readouterr().err == f"tovira {argv[0]}: error: no data at nowhere\n"
    assert not (tmp_path / "nowhere").exists()


@pytest.mark.parametrize("command", ["history", "clear", "delete"])
def test_an_unknown_product_under_existing_data(tmp_path, command):
    write_history(tmp_path / "root", "p1", "O")
    done = tovira("--data", "root", command, "ghost", "--yes", cwd=tmp_path) \
        if command != "history" else tovira("--data", "root", command, "ghost", cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr == f"tovira {command}: error: unknown product 'ghost': no history under root\n"


@pytest.mark.parametrize("command, output", [("report", "r.html"), ("plot", "r.png"),
                                             ("judge", None)])
def test_a_data_root_given_to_read_a_run_that_does_not_exist_is_said(tmp_path, command,
                                                                     output):
    from report_fixtures import report, write

    write(tmp_path / "r.json", report())
    argv = [command, "r.json", "--data", "nowhere"] + (["-o", output] if output else [])
    done = tovira(*argv, cwd=tmp_path)
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stderr == f"tovira {command}: error: no data at nowhere\n"
    assert done.stdout == "" and not (tmp_path / "nowhere").exists()
    assert output is None or not (tmp_path / output).exists()
