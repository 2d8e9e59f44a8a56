"""Bad input: one line on standard error, exit code 2, nothing written or lost."""

from __future__ import annotations

import json
import shutil
from datetime import datetime, timezone
from pathlib import Path

import pytest

from tovira.cli import build_parser, main

LIMITS = ["--max-growth-mb", "10", "--max-slowdown", "0.2"]


def soak(*extra: str) -> list[str]:
    base = {"--images": "parts", "--product": "p1", "--seconds": "1"}
    args = ["soak", *LIMITS, *extra]
    for flag, value in base.items():
        if flag not in extra:
            args += [flag, value]
    return args


BAD = {
    "missing image folder": soak("--images", "nowhere"),
    "seconds not a number": soak("--seconds", "abc"),
    "every zero": soak("--every", "0"),
    "slowdown not finite": soak("--max-slowdown", "nan"),
    "product with a separator": soak("--product", "a/b"),
    "product dot-dot": soak("--product", ".."),
    "json report over a folder": soak("--json", "root"),
    "workers not whole": soak("--workers", "1.5"),
    "history of an unknown product": ["history", "ghost"],
    "history limit zero": ["history", "p1", "--limit", "0"],
    "history since not a time": ["history", "p1", "--since", "yesterday"],
    "history window reversed": ["history", "p1", "--since", "200", "--until", "100"],
    "history rejected id": ["history", "../p1"],
    "clear an unknown product": ["clear", "ghost"],
    "delete an unknown product": ["delete", "ghost"],
    "delete a rejected id": ["delete", "../root"],
    "plot a missing report": ["plot", "nothing.json", "-o", "out.png"],
    "plot something else": ["plot", "root/products/p1/logs/results.jsonl", "-o", "out.png"],
    "demo images into a full folder": ["demo-images", "root"],
    "data root is a file": ["history", "p1", "--data", "notes.txt"],
    "unknown command": ["frobnicate"],
}


def snapshot(top: Path) -> dict[str, bytes | None]:
    return {str(p.relative_to(top)): (p.read_bytes() if p.is_file() else None)
            for p in sorted(top.rglob("*"))}


@pytest.fixture
def workdir(tmp_path, images, monkeypatch):
    """A working folder with a data root holding one product's history."""
    logs = tmp_path / "root" / "products" / "p1" / "logs"
    logs.mkdir(parents=True)
    records = [{"ts": 100.0 + i, "frame_id": i, "verdict": "OK"} for i in range(3)]
    (logs / "results.jsonl").write_text("".join(json.dumps(r) + "\n" for r in records),
                                        encoding="utf-8")
    shutil.copytree(images, tmp_path / "parts")
    (tmp_path / "notes.txt").write_text("keep me", encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def run_main(argv: list[str]) -> int:
    if "--data" not in argv and argv[0] in ("soak", "history", "clear", "delete"):
        argv = [*argv, "--data", "root"]
    try:
        return main(argv)
    except SystemExit as exc:
        return exc.code


@pytest.mark.parametrize("argv", BAD.values(), ids=BAD.keys())
def test_bad_input_is_one_line_and_exit_2(workdir, capsys, argv):
    before = snapshot(workdir)
    assert run_main(argv) == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err.count("\n") == 1 and "error:" in err
    assert snapshot(workdir) == before


@pytest.mark.parametrize("text, expected", [
    ("1700000000", 1700000000.0),
    ("1700000000.25", 1700000000.25),
    ("2023-11-14T22:13:20Z", 1700000000.0),
    ("2023-11-14T23:13:20+01:00", 1700000000.0),
    ("2023-11-14", datetime(2023, 11, 14).timestamp()),
])
def test_times_are_iso_8601_or_unix_seconds(text, expected):
    for option in ("--since", "--until"):
        args = build_parser().parse_args(["history", "p1", option, text])
        assert getattr(args, option[2:]) == expected


def test_table_shows_damaged_records_without_failing(tmp_path, capsys):
    logs = tmp_path / "products" / "p1" / "logs"
    logs.mkdir(parents=True)
    newest_first = [
        {"ts": 0, "frame_id": "a\nb", "verdict": "NG", "score": 31.5, "image": "x.jpg"},
        {"ts": "noon", "verdict": "OK"},
        {},
    ]
    (logs / "results.jsonl").write_text(
        "".join(json.dumps(r) + "\n" for r in reversed(newest_first)), encoding="utf-8")
    assert main(["history", "p1", "--data", str(tmp_path)]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 6 and lines[-1] == "3 record(s), newest first"
    assert datetime.fromtimestamp(0, timezone.utc).astimezone().isoformat(
        timespec="milliseconds") in lines[2]
    assert "a b" in lines[2] and "31.50" in lines[2] and "x.jpg (missing)" in lines[2]
    assert lines[3].startswith("noon")


def test_an_empty_history_says_so(tmp_path, capsys):
    (tmp_path / "products" / "p1" / "logs").mkdir(parents=True)
    (tmp_path / "products" / "p1" / "logs" / "results.jsonl").write_text("")
    assert main(["history", "p1", "--data", str(tmp_path)]) == 0
    assert capsys.readouterr().out == "no records\n"
