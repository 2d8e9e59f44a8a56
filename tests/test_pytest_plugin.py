"""The ``soak`` fixture and marker, in test suites run by pytest as a user runs them."""

from __future__ import annotations

import json
import signal
import subprocess
import sys
import time

import pytest
from junitparser import JUnitXml

from doc_blocks import block
from engine_sources import ENGINE_MODULE, STATION
from tovira.pytest_plugin import read_back

pytest_plugins = ["pytester"]

HEADER = """\
import sys
import pytest
from station_engine import Station

PYTHON = sys.executable
"""


@pytest.fixture
def suite(pytester: pytest.Pytester):
    """``suite(body, *args)`` runs a test module of ``body`` with pytest, in a process of its
    own that loads the installed plugin by itself."""
    pytester.makepyfile(station_engine=ENGINE_MODULE)
    (pytester.path / "station.py").write_text(STATION, encoding="utf-8")

    def run(body: str, *args: str) -> pytest.RunResult:
        pytester.makepyfile(test_soaked=HEADER + body)
        return pytester.runpytest_subprocess("-p", "no:cacheprovider", "-rs", *args,
                                             timeout=240)
    return run


def test_a_passing_engine_passes_and_writes_the_reports_asked_for(suite, pytester):
    done = suite("""
@pytest.mark.soak(max_growth_mb=50, max_slowdown=0.5, every=0.1)
def test_station(soak, tmp_path):
    station = Station()
    soaked = soak(station, seconds=1.5, junit="soak.xml", markdown="soak.md",
                  json="soak.json")
    assert soaked.verdict == "PASSED" and soaked.exit_code == 0
    # The very object given was soaked, and stopped.
    assert station.total == soaked.run.totals["total"] > 0 and not station.is_running()
    assert soaked.run.limits == {"max-growth-mb": 50, "max-slowdown": 0.5,
                                 "max-stall": soaked.run.limits["max-stall"]}
    assert soaked.run.settings["engine"]["factory"] == "station_engine:Station"
""")
    done.assert_outcomes(passed=1)
    report = json.loads((pytester.path / "soak.json").read_text(encoding="utf-8"))
    assert report["passed"] is True and report["product_id"] == "test_station"
    junit = JUnitXml.fromfile(str(pytester.path / "soak.xml"))
    assert junit.tests >= 5 and junit.failures == 0
    assert "PASSED" in (pytester.path / "soak.md").read_text(encoding="utf-8")
    # A later soak that could not write its report over this one is not judged by it.
    with pytest.raises(pytest.fail.Exception, match="soak.json could not be written"):
        read_back(pytester.path / "soak.json", time.time() + 5, 3)


def test_a_leaking_engine_fails_its_test_with_the_soaks_sentence(suite):
    done = suite("""
@pytest.mark.soak(max_growth_mb=50, max_slowdown=0.5)
def test_leaks(soak):
    soak(Station(leak_kb="2048"), seconds=2, every=0.1, max_growth_mb=5)
    raise AssertionError("not reached")
""")
    done.assert_outcomes(failed=1)
    done.stdout.fnmatch_lines([
        "*soak of test_leaks failed:",
        "- memory grew * MB (limit 5 MB) - something is not being released",
        "*Captured stdout call*", "FAILED"])
    done.stdout.no_fnmatch_line("*not reached*")
    done.stdout.no_fnmatch_line("*Traceback*")


LEAK_UNDECIDED = """
@pytest.mark.soak(max_growth_mb=50, max_slowdown=0.5, max_leak_mb_per_hour=5, {marker})
def test_undecided(soak):
    # Too short a run for a trend whose interval could say more than "it straddles 5".
    soak(Station(), seconds=1.5, every=0.1)
"""


@pytest.mark.parametrize("marker, args, ini, outcome", [
    ("", (), None, "skipped"),
    ("", ("--soak-inconclusive=fail",), None, "failed"),
    ("", (), "fail", "failed"),
    ("inconclusive='fail'", (), None, "failed"),
    ("inconclusive='skip'", ("--soak-inconclusive=fail",), None, "skipped"),
])
def test_an_inconclusive_verdict_skips_or_fails_as_chosen(suite, pytester, marker, args, ini,
                                                          outcome):
    if ini is not None:
        pytester.makeini(f"[pytest]\nsoak_inconclusive = {ini}\n")
    done = suite(LEAK_UNDECIDED.format(marker=marker), *args)
    done.assert_outcomes(**{outcome: 1})
    said = ("soak of test_undecided: inconclusive: the trend * MB/h (95%: * to +*) straddles "
            "the limit of 5 MB/h; a run of about * would decide")
    done.stdout.fnmatch_lines([f"SKIPPED [[]1[]] test_soaked.py:*: {said}" if outcome == "skipped"
                               else said])


@pytest.mark.parametrize("station, outcome, said", [
    ("", "passed", None),
    ("'--exit-after', '1', '3'", "failed", "- the run stopped early: the station exited with code 3 after *"),
])
def test_a_station_command_is_soaked_as_its_own_process(suite, pytester, station, outcome,
                                                        said):
    done = suite(f"""
def test_station_program(soak):
    soaked = soak(cmd=[PYTHON, "station.py", str(soak.data), "p1", {station}], product="p1",
                  seconds=3, every=0.25, max_growth_mb=50, max_slowdown=0.5,
                  max_fd_growth=20)
    assert soaked.run.settings["engine"]["kind"] == "command"
    assert soaked.run.totals["total"] > 10
""")
    done.assert_outcomes(**{outcome: 1})
    if said is not None:
        done.stdout.fnmatch_lines(["*soak of p1 failed:", said])


@pytest.mark.parametrize("call, said", [
    ("soak(Station(), seconds=2, max_growth_mb=5, max_slowdown=0.5, max_leek_mb_per_hour=5)",
     "*unrecognized arguments: --max-leek-mb-per-hour 5 (did you mean "
     "--max-leak-mb-per-hour?)*"),
    ("soak(Station(), seconds=2, max_slowdown=0.5)",
     "*the following arguments are required: --max-growth-mb*"),
    ("soak(object(), seconds=2, max_growth_mb=5, max_slowdown=0.5)",
     "*soak() takes an engine (with start, status, is_running, stop), a factory of one*"),
    ("soak(Station(), seconds=2, every=2, max_growth_mb=5, max_slowdown=0.5)",
     "*tovira soak: error: --seconds 2 with --every 2 gives fewer than 3 samples*"),
])
def test_options_the_command_refuses_fail_the_test_with_its_sentence(suite, call, said):
    done = suite(f"""
def test_refused(soak):
    {call}
""")
    done.assert_outcomes(failed=1)
    done.stdout.fnmatch_lines([said])


def test_the_plugin_is_loaded_from_its_entry_point(pytestconfig):
    from importlib.metadata import entry_points

    assert [entry.value for entry in entry_points(group="pytest11") if entry.name == "tovira"] \
        == ["tovira.pytest_plugin"]
    assert pytestconfig.pluginmanager.hasplugin("tovira")


def test_the_docs_suite_soaks_the_readmes_engine_and_its_station(pytester):
    pytester.makepyfile(my_station=block("README.md", "python", "# my_station.py"))
    # The station program: the README's engine, recording into the journal it is given.
    station = pytester.path / "station"
    station.write_text(f"#!{sys.executable}\n" + STATION.replace(
        "root, product = sys.argv[1], sys.argv[2]", "root, product = sys.argv[2], 'p1'"),
        encoding="utf-8")
    station.chmod(0o755)
    pytester.makepyfile(test_my_station=block("docs/ci-and-fleet.md", "python",
                                               "# test_my_station.py"))
    done = pytester.runpytest_subprocess("-p", "no:cacheprovider", timeout=240)
    done.assert_outcomes(passed=2)
    assert JUnitXml.fromfile(str(pytester.path / "my-station.xml")).failures == 0


def test_ctrl_c_in_a_soak_writes_its_report_and_stops_the_session(pytester):
    pytester.makepyfile(station_engine=ENGINE_MODULE)
    pytester.makepyfile(test_soaked=HEADER + """
@pytest.mark.soak(max_growth_mb=50, max_slowdown=0.5, every=0.2)
def test_long(soak):
    soak(Station(), seconds=120, json="long.json")

def test_after():
    open("after", "w").close()
""")
    session = subprocess.Popen([sys.executable, "-m", "pytest", "-p", "no:cacheprovider"],
                               cwd=pytester.path, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    try:
        log = pytester.path / "long.run.jsonl"
        deadline = time.monotonic() + 60
        while not (log.exists() and log.read_text(encoding="utf-8").count("\n") >= 3):
            assert session.poll() is None and time.monotonic() < deadline, "no soak began"
            time.sleep(0.1)
        session.send_signal(signal.SIGINT)
        out, _ = session.communicate(timeout=60)
    finally:
        if session.poll() is None:
            session.kill()
            session.wait()
    assert session.returncode == pytest.ExitCode.INTERRUPTED, out
    assert "KeyboardInterrupt" in out and not (pytester.path / "after").exists()
    report = json.loads((pytester.path / "long.json").read_text(encoding="utf-8"))
    assert report["stopped_early"] == "stopped by the operator"
    assert report["run"]["exit_code"] == 130
