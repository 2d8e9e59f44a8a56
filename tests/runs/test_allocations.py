"""Where a run's memory went: snapshots compared line by line, the engine's files first."""

from __future__ import annotations

import json
import os
import sys
import tracemalloc
from pathlib import Path

import pytest

from tovira.runs import run_member
from tovira.runs.allocations import (AllocationTracer, engine_files_of, grown_lines,
                                     read_allocations, shown_name, snapshot)

LEAKER = """\
kept = []


def leak(kb):
    kept.append(bytearray(kb * 1024))
"""


def load(path: Path, source: str = LEAKER) -> dict:
    """Run ``source`` as if imported from ``path`` (which need not exist or be UTF-8)."""
    namespace: dict = {}
    exec(compile(source, os.fsdecode(path), "exec"), namespace)
    return namespace


@pytest.fixture
def traced():
    """Tracing on for the test, off after it (unless it was on before)."""
    with AllocationTracer() as tracer:
        yield tracer


def grown_between(calls, **kwargs):
    before = snapshot()
    for call in calls:
        call()
    return grown_lines(before, snapshot(), **kwargs)


def test_the_leaking_line_leads_and_the_engine_goes_before_a_bigger_foreign_line(
        traced, tmp_path):
    engine = load(tmp_path / "engine" / "station.py")
    library = load(tmp_path / "lib" / "cache.py")
    lines = grown_between([lambda: [engine["leak"](10) for _ in range(20)],
                               lambda: library["leak"](1024)],
                          engine_files=[str(tmp_path / "engine")], here=str(tmp_path))
    assert [(line.file, line.line, line.engine) for line in lines[:2]] == [
        (os.path.join("engine", "station.py"), 5, True),
        (os.path.join("lib", "cache.py"), 5, False)]
    assert lines[0].mb_grown == pytest.approx(200 / 1024, rel=0.05)
    assert lines[0].count >= 20
    assert lines[1].mb_grown == pytest.approx(1.0, rel=0.05)


def test_memory_a_library_allocates_for_the_engine_counts_for_the_engines_line(
        traced, tmp_path):
    library = load(tmp_path / "lib" / "arrays.py",
                   "def full(n):\n    return _make(n)\n\n\ndef _make(n):\n"
                   "    return bytearray(n)\n")
    engine = load(tmp_path / "engine.py", "kept = []\n\n\ndef inspect(full):\n"
                                          "    kept.append(full(300 * 1024))\n")
    lines = grown_between([lambda: engine["inspect"](library["full"])],
                          engine_files=[str(tmp_path / "engine.py")], here=str(tmp_path))
    assert (lines[0].file, lines[0].line, lines[0].engine) == ("engine.py", 5, True)
    assert lines[0].mb_grown == pytest.approx(300 / 1024, rel=0.05)
    assert all(not line.file.startswith("lib") for line in lines)


def test_only_ten_lines_and_only_lines_that_grew(traced, tmp_path):
    source = "kept = []\n" + "".join(
        f"def leak{i}():\n    kept.append(bytearray({(i + 1) * 4096}))\n" for i in range(14))
    code = load(tmp_path / "many.py", source)
    freed = load(tmp_path / "freed.py", "def churn():\n    return [bytearray(99999)]\n")
    lines = grown_between([lambda: [code[f"leak{i}"]() for i in range(14)],
                               freed["churn"]], here=str(tmp_path))
    ours = [line for line in lines if line.file == "many.py"]
    assert len(lines) == 10 and len(ours) == 10
    # The biggest ten, biggest first: leak13 allocates on line 3 + 2 * 13.
    assert [line.line for line in ours] == [3 + 2 * i for i in range(13, 3, -1)]
    assert all(line.file != "freed.py" for line in lines)


def test_the_soaks_own_bookkeeping_is_left_out(traced, tmp_path):
    harness = tmp_path / "site" / "tovira"
    progress = load(harness / "cli" / "_progress.py")
    station = load(harness / "stations" / "checked.py")
    sampler = load(harness / "stations" / "resources.py")
    lines = grown_between([lambda: progress["leak"](500), lambda: station["leak"](50),
                           lambda: sampler["leak"](500)],
                          harness=str(harness), here=str(tmp_path))
    files = [line.file for line in lines]
    assert os.path.join("site", "tovira", "cli", "_progress.py") not in files
    assert os.path.join("site", "tovira", "stations", "resources.py") not in files
    # An engine written in C allocates from the line that calls it, which is the soak's.
    assert os.path.join("site", "tovira", "stations", "checked.py") in files


@pytest.mark.parametrize("name, here, path_entry, shown", [
    ("/w/run/station.py", "/w/run", None, "station.py"),
    ("/w/run/pkg/sub/mod.py", "/w/run", None, os.path.join("pkg", "sub", "mod.py")),
    ("/opt/site/numpy/core/numeric.py", "/w/run", "/opt/site", "numpy/core/numeric.py"),
    ("/opt/sitex/a.py", "/w/run", "/opt/site", "/opt/sitex/a.py"),
    ("<frozen abc>", "/w/run", None, "<frozen abc>"),
    ("/w/run-other/x.py", "/w/run", None, "/w/run-other/x.py"),
])
def test_names_are_shown_relative_to_the_current_folder_or_their_import_path(
        monkeypatch, name, here, path_entry, shown):
    monkeypatch.setattr(sys, "path", [path_entry] if path_entry else [])
    assert shown_name(name, here) == shown


def test_a_file_name_that_is_not_utf8_is_named_and_written(traced, tmp_path):
    odd = tmp_path / os.fsdecode(b"caf\xe9-\xff.py")
    code = load(odd)
    lines = grown_between([lambda: code["leak"](300)], here=str(tmp_path))
    assert lines[0].file == os.fsdecode(b"caf\xe9-\xff.py")
    member = run_member(started_at=0.0, planned_seconds=1, every=0.5, limits={}, engine={},
                        faults={}, memory={}, latency=None, exit_code=0,
                        allocations={"lines": [line.as_dict() for line in lines]})
    assert member["allocations"]["lines"][0]["file"] == "caf\\xe9-\\xff.py"
    json.dumps(member, ensure_ascii=False).encode("utf-8")


def test_the_tracer_compares_warmup_and_end_once_each_and_stops_tracing(tmp_path):
    assert not tracemalloc.is_tracing()
    code = load(tmp_path / "station.py")
    with AllocationTracer() as tracer:
        code["leak"](10)
        tracer.take_end(1.0)   # no warm-up yet: nothing to compare with
        tracer.take_warmup(2.5)
        tracer.take_warmup(3.0)
        code["leak"](400)
        tracer.take_end(10.04)
        code["leak"](4000)
        tracer.take_end(11.0)
    assert not tracemalloc.is_tracing()
    member = tracer.member([str(tmp_path / "station.py")])
    assert member["since_s"] == 2.5 and member["until_s"] == 10.0
    assert member["tracing_mb"] is not None and member["tracing_mb"] >= 0
    first = member["lines"][0]
    assert first["line"] == 5 and first["engine"] is True
    assert first["mb_grown"] == pytest.approx(400 / 1024, rel=0.05)


def test_a_run_that_ended_in_its_warmup_compares_nothing():
    with AllocationTracer() as tracer:
        tracer.take_end(1.0)
    assert tracer.member() == {"since_s": None, "until_s": None, "tracing_mb": None,
                               "lines": None}


def test_tracing_that_was_on_before_is_left_on():
    tracemalloc.start()
    try:
        with AllocationTracer():
            pass
        assert tracemalloc.is_tracing()
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("value, lines", [
    ({"lines": [{"file": "a.py", "line": 3, "mb_grown": 1.5, "count": 7, "engine": True}]},
     [("a.py", 3, 1.5, 7, True)]),
    ({"lines": [{"file": 3, "line": 3, "mb_grown": 1.5}, "x", None,
                {"file": "b.py", "line": "3", "mb_grown": 1.0},
                {"file": "c.py", "line": 9, "mb_grown": 1e400},
                {"file": "d.py", "line": 4, "mb_grown": 0.5, "count": "many",
                 "engine": "yes"}]},
     [("d.py", 4, 0.5, 0, False)]),
    ({"lines": None}, None),
    ({"lines": "everything"}, None),
])
def test_allocations_read_back_from_an_odd_report(value, lines):
    read = read_allocations({"allocations": value})
    assert read is not None
    assert (None if read.lines is None else
            [(g.file, g.line, g.mb_grown, g.count, g.engine) for g in read.lines]) == lines


@pytest.mark.parametrize("member", [{}, {"allocations": None}, {"allocations": [1, 2]}])
def test_a_run_that_was_not_traced_has_no_allocations(member):
    assert read_allocations(member) is None


def test_an_engine_in_a_package_owns_the_whole_package(tmp_path, monkeypatch):
    package = tmp_path / "linepkg"
    (package / "cams").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "cams" / "__init__.py").write_text("")
    (package / "cams" / "engine.py").write_text("class Engine:\n    pass\n")
    (tmp_path / "single.py").write_text("class Engine:\n    pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    from linepkg.cams.engine import Engine as Packaged
    from single import Engine as Single

    assert engine_files_of(Packaged()) == [str(package)]
    assert engine_files_of(Single()) == [str(tmp_path / "single.py")]
    assert engine_files_of(object()) == []
