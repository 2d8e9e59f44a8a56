"""Runs that could never be judged, or never be reported, are refused before anything starts.

Each case is the command line a person types; the answer is one line on standard
error, exit code 2, no engine started and nothing written.
"""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

from engine_sources import ENGINE_MODULE

STARTED = "started-marker"
# A program that would leave a mark if it were ever started.
MARKING_CMD = f"{sys.executable} -c \"open('{STARTED}', 'w')\""

ENGINE = ["--engine", "station_engine:Station"]
CMD = ["--cmd", MARKING_CMD, "--data", "data"]
RUN = ["--seconds", "1", "--every", "0.2"]
LIMITS = ["--max-growth-mb", "10", "--max-slowdown", "0.5"]


def case(*args: object, engine: list[str] = CMD, run: list[str] = RUN,
         limits: list[str] = LIMITS) -> list[str]:
    return ["soak", "--product", "p1", *engine, *run, *limits, *map(str, args)]


REFUSED = {
    # sampling that gives fewer than 3 samples, or absurd periods
    "fewer than 3 samples": (case(run=["--seconds", "1", "--every", "0.6"]), "fewer than 3"),
    "every one microsecond": (case(run=["--seconds", "1", "--every", "0.000001"]), "below 0.1"),
    "every below 0.1": (case(run=["--seconds", "1", "--every", "0.05"]), "below 0.1"),
    "seconds zero": (case(run=["--seconds", "0"]), "--seconds"),
    "seconds negative": (case(run=["--seconds", "-5"]), "--seconds"),
    "seconds infinite": (case(run=["--seconds", "inf"]), "not a finite number"),
    "seconds nan": (case(run=["--seconds", "nan"]), "not a finite number"),
    "every infinite": (case(run=["--seconds", "1", "--every", "inf"]), "not a finite number"),
    # limits
    "slowdown of 1": (case(limits=["--max-growth-mb", "1", "--max-slowdown", "1"]),
                      "0.1 means 10%"),
    "slowdown as a percentage": (case(limits=["--max-growth-mb", "1", "--max-slowdown", "10"]),
                                 "0.1 means 10%"),
    "negative slowdown": (case(limits=["--max-growth-mb", "1", "--max-slowdown", "-0.1"]),
                          "0.1 means 10%"),
    "negative growth": (case(limits=["--max-growth-mb", "-1", "--max-slowdown", "0.1"]),
                        "below 0"),
    "negative stall": (case("--max-stall", "-1"), "argument --max-stall: -1 is below 0"),
    # the engine choice
    "no engine": (case(engine=[]), "one of the arguments --images --engine --cmd --pid"),
    "two engines": (case(engine=[*ENGINE, *CMD]), "not allowed with"),
    "cmd without data": (case(engine=["--cmd", MARKING_CMD]), "--cmd needs --data"),
    "pid without data": (case(engine=["--pid", "1"]), "--pid needs --data"),
    "pid of no process": (case(engine=["--pid", "999999999", "--data", "data"]),
                          "no process with id"),
    "cmd unknown program": (case(engine=["--cmd", "no-such-station --fast", "--data", "data"]),
                            "no such program: no-such-station"),
    "cmd unclosed quote": (case(engine=["--cmd", "station 'line 3", "--data", "data"]),
                           "cannot split --cmd"),
    "cmd empty": (case(engine=["--cmd", "  ", "--data", "data"]), "--cmd is empty"),
    "engine-arg with cmd": (case("--engine-arg", "a=1"), "--engine-arg does not apply to --cmd"),
    "fault with an engine object": (case("--leak-kb", "5", engine=ENGINE),
                                    "--leak-kb does not apply to --engine"),
    "stop timeout with a pid": (case("--stop-timeout", "1",
                                     engine=["--pid", "1", "--data", "data"]),
                                "--stop-timeout does not apply to --pid"),
    "engine without a colon": (case(engine=["--engine", "station_engine"]), "MODULE:FACTORY"),
    "engine module missing": (case(engine=["--engine", "nowhere:make"]),
                              "cannot import nowhere: ModuleNotFoundError"),
    "engine factory missing": (case(engine=["--engine", "station_engine:nothing"]),
                               "station_engine has no 'nothing'"),
    "engine factory raising": (case(engine=["--engine", "station_engine:broken"]),
                               "station_engine:broken() failed: RuntimeError: no camera"),
    "engine not an engine": (case(engine=["--engine", "station_engine:not_an_engine"]),
                             "gave a int without start, status, is_running, stop()"),
    "engine-arg not a pair": (case("--engine-arg", "fast", engine=ENGINE), "KEY=VALUE"),
    "engine-arg unknown to the factory": (case("--engine-arg", "speed=3", engine=ENGINE),
                                          "unexpected keyword argument 'speed'"),
    # outputs, checked before the engine starts
    "json over a folder": (case("--json", "data"), "the JSON report path is a folder"),
    "json under a file": (case("--json", "notes.txt/r.json"), "not a folder"),
    "json in /proc": (case("--json", "/proc/r.json"), "cannot write the JSON report"),
    "plot under a file": (case("--plot", "notes.txt/p.png"), "not a folder"),
    "html under a file": (case("--html", "notes.txt/r.html"), "not a folder"),
    "data root where nothing can be written": (
        case(engine=["--images", "parts", "--data", "/proc/tovira"]),
        "cannot write the JSON report"),
    "demo images under a file": (["demo-images", "notes.txt/parts"], "not a folder"),
    "demo under a file": (["demo", "--data", "notes.txt/demo"], "not a folder"),
    "demo that could not judge": (["demo", "--seconds", "0.5", "--data", "d"], "fewer than 3"),
    "json name too long": (case("--json", "r" * 300 + ".json"), "longer than 255 bytes"),
    "product id too long": (case(engine=ENGINE)[:2] + ["p" * 300] + case(engine=ENGINE)[3:],
                            "keep it to 200"),
    "product id not utf-8": (case(engine=ENGINE)[:2] + ["p\udcff"] + case(engine=ENGINE)[3:],
                             "cannot be written as UTF-8"),
}


def snapshot(top: Path) -> dict[str, bytes | None]:
    return {str(p.relative_to(top)): (p.read_bytes() if p.is_file() else None)
            for p in sorted(top.rglob("*")) if "__pycache__" not in p.parts}


@pytest.fixture
def work(tmp_path: Path, monkeypatch):
    (tmp_path / "station_engine.py").write_text(ENGINE_MODULE, encoding="utf-8")
    (tmp_path / "data").mkdir()
    (tmp_path / "notes.txt").write_text("keep me", encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", sys.path[:])  # the soak puts the current folder first
    yield tmp_path
    sys.modules.pop("station_engine", None)


def run_main(argv: list[str]) -> int:
    from tovira.cli import main

    try:
        return main(argv)
    except SystemExit as exc:
        return exc.code


@pytest.mark.parametrize("argv, says", REFUSED.values(), ids=REFUSED.keys())
def test_refused_up_front(work, capsys, argv, says):
    before = snapshot(work)
    assert run_main(argv) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.count("\n") == 1, err
    assert says in err
    assert snapshot(work) == before
    assert not (work / STARTED).exists() and not (work / "stopped").exists()


def test_html_report_missing_from_the_build_is_refused_up_front(work, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "tovira.views.html", None)  # import fails as if absent
    assert run_main(case("--html", "r.html")) == 2
    assert capsys.readouterr().err == (
        "tovira soak: error: the HTML report is not available in this build\n")
    assert not (work / STARTED).exists()


@pytest.mark.parametrize("argv", [
    case(run=["--seconds", "0.4", "--every", "0.2"]),  # exactly 3 planned samples
    case(limits=["--max-growth-mb", "0", "--max-slowdown", "0"]),
    case(limits=["--max-growth-mb", "1", "--max-slowdown", "0.999"]),
], ids=["three samples", "zero limits", "slowdown just below 1"])
def test_edges_of_the_refusals_still_run(work, capsys, argv):
    argv = [a for a in argv]
    argv[argv.index("--cmd") + 1] = f"{sys.executable} -c \"import time; time.sleep(30)\""
    assert run_main([*argv, "--json", "r.json"]) in (0, 1)
    assert (work / "r.json").exists()
