"""``tovira soak`` on real engines: an engine object, a station command, a running process.

Every run is a child process on a temporary folder, as a person runs it.
"""

from __future__ import annotations

import json
import os
import re
import resource
import signal
import subprocess
import sys
import time
from datetime import datetime, timedelta
from pathlib import Path

import psutil
import pytest

from engine_sources import ENGINE_MODULE, STATION

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX processes and signals")

LIMITS = ["--max-growth-mb", "20", "--max-slowdown", "0.9"]
QUICK = ["--seconds", "1.2", "--every", "0.2"]
WRITE_JSON_KEYS = ["product_id", "seconds", "n_samples", "memory_growth_mb", "throughput_drop",
                   "stopped_early", "totals", "samples", "failures", "passed"]


@pytest.fixture
def work(tmp_path: Path) -> Path:
    (tmp_path / "station_engine.py").write_text(ENGINE_MODULE, encoding="utf-8")
    (tmp_path / "station.py").write_text(STATION, encoding="utf-8")
    return tmp_path


def tovira(work: Path, *args: object, **popen: object) -> subprocess.Popen[str]:
    return subprocess.Popen([sys.executable, "-m", "tovira", *map(str, args)], cwd=work,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)


def finish(child: subprocess.Popen[str], timeout: float = 60) -> tuple[str, str]:
    try:
        return child.communicate(timeout=timeout)
    finally:
        child.kill()


def soak(work: Path, *args: object) -> subprocess.CompletedProcess[str]:
    child = tovira(work, "soak", "--product", "p1", *args)
    out, err = finish(child)
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


def station_cmd(*extra: object) -> list[object]:
    return ["--cmd", " ".join([sys.executable, "station.py", "data", "p1", *map(str, extra)]),
            "--data", "data"]


def report(work: Path, name: str = "r.json") -> dict:
    return json.loads((work / name).read_text(encoding="utf-8"))


def station_pids(work: Path) -> list[int]:
    return [int(p) for p in (work / "pids").read_text().split()]


def assert_nothing_left(work: Path) -> None:
    """No process runs in the test's folder any more: not the station, not its helper.

    (A zombie that nobody reaped counts as gone.)
    """
    deadline = time.monotonic() + 5
    while True:
        left = []
        for process in psutil.process_iter(["cwd", "status", "cmdline"]):
            if (process.info["cwd"] == str(work)
                    and process.info["status"] != psutil.STATUS_ZOMBIE):
                left.append(process.info["cmdline"])
        if not left:
            return
        assert time.monotonic() < deadline, f"still running: {left}"
        time.sleep(0.05)


# -- an engine object from a factory ----------------------------------------------------


@pytest.mark.parametrize("engine_args, code, reason", [
    ([], 0, None),
    (["--engine-arg", "leak_kb=8000"], 1, "memory grew"),
])
def test_engine_object_is_soaked_in_this_process(work, engine_args, code, reason):
    done = soak(work, "--engine", "station_engine:Station", *engine_args, *QUICK, *LIMITS,
                "--json", "r.json")
    assert done.returncode == code, done.stdout + done.stderr
    payload = report(work)
    assert payload["totals"]["total"] == 10 * payload["n_samples"]
    assert payload["run"]["engine"] == {"kind": "module", "factory": "station_engine:Station",
                                        "arguments": dict(a.split("=") for a in engine_args[1:])}
    assert payload["run"]["exit_code"] == code
    if reason:
        assert payload["failures"][0].startswith(reason) and f"  - {reason}" in done.stdout
    assert (work / "stopped").read_text() == "stop\n"


def test_report_holds_exactly_what_write_json_writes_then_run(work):
    from tovira import soak as harness

    done = soak(work, "--engine", "station_engine:Station", *QUICK, *LIMITS, "--json", "r.json")
    assert done.returncode == 0, done.stderr
    payload = report(work)
    assert list(payload) == [*WRITE_JSON_KEYS, "run"]
    rebuilt = harness.SoakReport(payload["product_id"], payload["seconds"],
                                 [harness.Sample(**s) for s in payload["samples"]],
                                 payload["stopped_early"])
    harness.write_json(rebuilt, payload["failures"], work / "oracle.json")
    without_run = dict(payload)
    run = without_run.pop("run")
    assert json.dumps(without_run, indent=2, ensure_ascii=False) == (
        work / "oracle.json").read_text(encoding="utf-8")
    assert run["planned_seconds"] == 1.2 and run["every"] == 0.2
    assert run["limits"] == {"max-growth-mb": 20.0, "max-slowdown": 0.9, "max-stall": 60.0}
    started = datetime.fromisoformat(run["started_at"])
    assert started.utcoffset() == timedelta(0) and run["python"].startswith("3.")
    assert list(run)[-1] == "exit_code"


def test_report_to_standard_output_leaves_the_summary_on_standard_error(work):
    done = soak(work, "--engine", "station_engine:Station", *QUICK, *LIMITS, "--json", "-")
    assert done.returncode == 0, done.stderr
    payload = json.loads(done.stdout)
    assert payload["passed"] is True and payload["run"]["exit_code"] == 0
    assert "PASSED" in done.stderr and not list(work.rglob("*.json"))


def test_status_without_attributes_stops_the_engine_and_exits_2(work):
    done = soak(work, "--engine", "station_engine:DictStation", *QUICK, *LIMITS, "--json",
                "r.json")
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        "tovira soak: error: the engine's status() gave a dict, which has none of the "
        "attributes a soak run reads: total, ok, ng, error, dropped, state, throughput_per_min"]
    assert (work / "stopped").read_text() == "stop\n"
    assert not (work / "r.json").exists()


def test_engine_failing_mid_run_is_stopped_judged_and_reported(work):
    done = soak(work, "--engine", "station_engine:FailingStation", *QUICK, *LIMITS,
                "--json", "r.json")
    assert done.returncode == 1, done.stdout + done.stderr
    assert "Traceback" not in done.stderr
    payload = report(work)
    assert payload["n_samples"] == 3 and payload["totals"]["total"] == 30
    assert payload["failures"][0] == (
        "the run stopped early: the engine failed: OSError: [Errno 5] camera link lost")
    assert (work / "stopped").read_text() == "stop\n"


@pytest.mark.parametrize("refuses, stopped", [
    ("no", "engine state is camera lost"),
    # Nothing more can be known of it: the state its last sample read stands.
    ("yes", "engine state is running"),
])
def test_an_engine_that_stops_just_after_a_sample_is_reported_in_the_state_it_stopped_in(
        work, refuses, stopped):
    done = soak(work, "--engine", "station_engine:LostStation", "--engine-arg",
                f"refuses={refuses}", *QUICK, *LIMITS, "--json", "r.json")
    assert done.returncode == 1, done.stdout + done.stderr
    payload = report(work)
    assert payload["n_samples"] == 3 and payload["samples"][-1]["state"] == "running"
    assert payload["stopped_early"] == stopped
    assert payload["failures"][0] == f"the run stopped early: {stopped}"
    assert f"  - the run stopped early: {stopped}" in done.stdout


@pytest.mark.parametrize("field, value, at, shown", [
    ("total", "10**5000", 1, "total = 10000000000000000000... (5001 digits)"),
    ("total", "2**63", 3, "total = 9223372036854775808"),
    ("ok", "-1", 3, "ok = -1"),
    ("dropped", "'12'", 3, "dropped = '12'"),
    ("total", "True", 3, "total = True"),
    ("throughput_per_min", "-600.0", 3, "throughput_per_min = -600.0"),
    ("throughput_per_min", "float('nan')", 3, "throughput_per_min = nan"),
    ("throughput_per_min", "10**400", 3, "throughput_per_min = 10000000000000000000... (401 digits)"),
])
def test_status_value_a_soak_cannot_use_ends_the_run_with_a_report(work, field, value, at,
                                                                     shown):
    done = soak(work, "--engine", "station_engine:HostileStation", "--engine-arg",
                f"field={field}", "--engine-arg", f"value={value}", "--engine-arg", f"at={at}",
                *QUICK, *LIMITS, "--json", "r.json")
    assert done.returncode == 1, done.stdout + done.stderr
    assert "Traceback" not in done.stderr
    payload = report(work)
    assert payload["n_samples"] == at - 1 and payload["run"]["exit_code"] == 1
    sentence = f"the engine's status gave {shown}"
    assert payload["stopped_early"].startswith(sentence), payload["stopped_early"]
    assert ", which a soak cannot use: " in payload["stopped_early"]
    assert f"  - the run stopped early: {sentence}" in done.stdout
    assert (work / "stopped").read_text() == "stop\n"


STUCK = ["--engine", "station_engine:StuckStopStation"]


def test_engine_stop_that_never_returns_is_given_up_on_after_the_stop_timeout(work):
    done = soak(work, *STUCK, *QUICK, *LIMITS, "--stop-timeout", 1, "--json", "r.json")
    assert done.returncode == 1, done.stdout + done.stderr
    sentence = "the engine could not be stopped: its stop() did not return within 1 s"
    assert f"{sentence}; the report is written from the samples taken" in done.stderr
    assert "Traceback" not in done.stderr
    payload = report(work)
    assert payload["failures"] == [sentence] and f"  - {sentence}" in done.stdout
    assert payload["n_samples"] >= 3 and payload["run"]["exit_code"] == 1


def test_second_ctrl_c_gives_up_on_an_engine_stop_that_never_returns(work):
    child = tovira(work, "soak", "--product", "p1", *STUCK, "--seconds", 60, "--every", 0.2,
                   *LIMITS, "--stop-timeout", 3600, "--json", "r.json")
    wait_for_first_sample(child)
    child.send_signal(signal.SIGINT)
    deadline = time.monotonic() + 30
    while not (work / "stopping").exists():
        assert time.monotonic() < deadline and child.poll() is None
        time.sleep(0.02)
    child.send_signal(signal.SIGINT)
    out, err = finish(child, timeout=30)  # nowhere near the hour it was allowed
    assert child.returncode == 130, out + err
    assert ("the engine could not be stopped: its stop() had not returned when the run was "
            "interrupted again; the report is written from the samples taken") in err
    assert "Traceback" not in err
    payload = report(work)
    assert payload["stopped_early"] == "stopped by the operator"
    assert payload["run"]["exit_code"] == 130


@pytest.mark.parametrize("raises, said", [
    ("SystemExit(3)", "SystemExit: 3"),
    ("KeyboardInterrupt()", "KeyboardInterrupt"),
    ("RuntimeError('driver gone')", "RuntimeError: driver gone"),
])
def test_engine_stop_that_raises_still_leaves_a_report(work, raises, said):
    done = soak(work, *STUCK, "--engine-arg", f"raises={raises}", *QUICK, *LIMITS,
                "--json", "r.json")
    assert done.returncode == 1, done.stdout + done.stderr
    sentence = f"the engine could not be stopped: its stop() raised {said}"
    assert f"{sentence}; the report is written from the samples taken" in done.stderr
    assert "Traceback" not in done.stderr
    payload = report(work)
    assert payload["failures"] == [sentence] and payload["run"]["exit_code"] == 1


# -- a station program started as the engine process -------------------------------------


def test_healthy_station_passes_counting_only_its_new_records(work):
    logs = work / "data" / "products" / "p1" / "logs"
    logs.mkdir(parents=True)
    history = "".join(json.dumps({"ts": 1.0, "verdict": "NG"}) + "\n" for _ in range(5000))
    (logs / "results.jsonl").write_text(history + '{"ts": 2.0, "verd', encoding="utf-8")
    done = soak(work, *station_cmd(), *QUICK, *LIMITS, "--json", "r.json")
    assert done.returncode == 0, done.stdout + done.stderr
    totals = report(work)["totals"]
    # The station's first record completes the cut line: counted from where the run began,
    # it is a whole record; none of the history is.
    appended = len((logs / "results.jsonl").read_text().splitlines()) - 5000
    assert 10 < totals["total"] <= appended
    assert totals["ok"] + totals["ng"] == totals["total"] and totals["ng"] < totals["ok"]
    assert totals["throughput"] > 600 and totals["state"] == "running"
    assert report(work)["run"]["engine"]["kind"] == "command"
    assert_nothing_left(work)


def test_leaking_station_fails_on_growth(work):
    done = soak(work, *station_cmd("--leak-kb", 1000), *QUICK, *LIMITS, "--json", "r.json")
    assert done.returncode == 1, done.stdout + done.stderr
    assert report(work)["failures"][0].startswith("memory grew")
    assert_nothing_left(work)


def deaths(payload: dict) -> list[str]:
    return [f for f in payload["failures"] if "the station " in f]


def assert_only_living_samples(payload: dict) -> None:
    """No sample of the station's absence: every one read it running, and none reads 0 MB
    (but the first, taken before the program had loaded)."""
    samples = payload["samples"]
    assert {s["state"] for s in samples} == {"running"}
    assert all(s["rss_mb"] > 0 for s in samples[1:]), [s["rss_mb"] for s in samples]


@pytest.mark.parametrize("code, death", [
    (3, "the station exited with code 3 after "),
    (0, None),  # it meant to finish: that ends the run early, and is no failure of its own
])
def test_station_that_exits_ends_the_run_with_its_exit_code(work, code, death):
    done = soak(work, *station_cmd("--exit-after", 0.5, code), "--seconds", 5, "--every", 0.2,
                *LIMITS, "--json", "r.json", "--verbose")
    assert done.returncode == 1
    payload = report(work)
    # The run stopped early for the reason the death gives, said once: the engine's state
    # ("exited with code 3") is no second sentence beside it.
    stopped = payload["stopped_early"]
    assert stopped.startswith(f"the station exited with code {code} after "), stopped
    assert "engine state" not in done.stdout
    assert_only_living_samples(payload)
    # The progress ends on what the station last held, not on the 0 MB of its absence.
    progress = [line for line in done.stderr.splitlines() if line.startswith("[")]
    assert f" mem {payload['samples'][-1]['rss_mb']:.1f} MB " in progress[-1], progress[-1]
    if death is None:
        # The run stopped early, which fails it; the exit itself is no second failure.
        assert deaths(payload) == [f"the run stopped early: {stopped}"]
        assert "station" not in {check["name"] for check in payload["run"]["checks"]}
    else:
        [sentence] = deaths(payload)
        at = f"{payload['samples'][-1]['rss_mb']:.0f}"
        assert sentence == f"the run stopped early: {stopped}"
        assert stopped.startswith(death) and f", at {at} MB" in sentence
        assert "out of memory" not in sentence and f"  - {sentence}" in done.stdout
        checks = {check["name"]: check for check in payload["run"]["checks"]}
        assert checks["station"]["sentence"] == checks["completed"]["sentence"] == sentence
    assert_nothing_left(work)


def test_leaking_station_killed_mid_run_is_judged_on_the_memory_it_had(work):
    child = tovira(work, "soak", "--product", "p1", *station_cmd("--leak-kb", 200),
                   "--seconds", 60, "--every", 0.2, *LIMITS, "--json", "r.json", "--verbose")
    for _ in range(8):
        wait_for_first_sample(child)
    oom_kills = vmstat_oom_kills()
    os.kill(station_pids(work)[0], signal.SIGKILL)  # as `kill -9` does, with memory to spare
    out, err = finish(child)
    assert child.returncode == 1, out + err
    payload = report(work)
    # However the kill falls between the state, the memory and the liveness read, the
    # reason names how the station ended.
    assert payload["stopped_early"].startswith("the station was killed by SIGKILL after ")
    assert_only_living_samples(payload)
    assert payload["memory_growth_mb"] > 0
    assert re.search(r"\+\d+ MB since the second sample", out), out
    living = [s["rss_mb"] for s in payload["samples"]]
    assert payload["run"]["memory"]["peak_mb"] == max(living)
    [sentence] = deaths(payload)
    # No out-of-memory kill was counted meanwhile: the kill came from outside, and the
    # sentence sends nobody looking for a lack of memory.
    if oom_kills is not None and vmstat_oom_kills() == oom_kills:
        cause = "not by the out-of-memory killer, which killed nothing during the run"
    else:
        cause = "the system (may have|ran out of memory).*"
    assert re.fullmatch(rf"the run stopped early: the station was killed by SIGKILL after "
                        rf"\d+ s, at {living[-1]:.0f} MB and rising [\d,]+ MB/h - {cause}",
                        sentence), sentence
    assert f"  - {sentence}" in out
    assert_nothing_left(work)
    # The run log marks what was read after the death; judged later, it is left out too.
    judged = subprocess.run([sys.executable, "-m", "tovira", "judge", "r.run.jsonl",
                             "--json", "judged.json"], cwd=work, capture_output=True, text=True,
                            timeout=120)
    assert judged.returncode == 1, judged.stdout + judged.stderr
    assert report(work, "judged.json")["memory_growth_mb"] == payload["memory_growth_mb"]


def vmstat_oom_kills() -> int | None:
    """The machine's count of out-of-memory kills; None where the kernel gives none."""
    try:
        text = Path("/proc/vmstat").read_text(encoding="ascii")
    except OSError:
        return None
    return next((int(line.split()[1]) for line in text.splitlines()
                 if line.startswith("oom_kill ")), None)


def test_station_that_ignores_sigterm_is_killed_after_the_stop_timeout(work):
    began = time.monotonic()
    done = soak(work, *station_cmd("--ignore-term"), *QUICK, *LIMITS, "--stop-timeout", 0.5)
    assert done.returncode == 0, done.stdout + done.stderr
    assert time.monotonic() - began < 10
    assert_nothing_left(work)


def test_pid_is_watched_and_left_running(work):
    station = subprocess.Popen([sys.executable, "station.py", "data", "p1"], cwd=work)
    try:
        while not (work / "pids").exists():
            time.sleep(0.02)
        done = soak(work, "--pid", station.pid, "--data", "data", *QUICK, *LIMITS,
                    "--json", "r.json")
        assert done.returncode == 0, done.stdout + done.stderr
        assert station.poll() is None
        payload = report(work)
        assert payload["totals"]["total"] > 10
        assert payload["run"]["engine"] == {"kind": "pid", "pid": station.pid}
        # The station and its helper together: more than one interpreter's worth.
        assert payload["totals"]["rss_mb"] > psutil.Process(station.pid).memory_info().rss / 2**20
    finally:
        station.kill()
        station.wait()
        for pid in station_pids(work)[1:]:
            os.kill(pid, signal.SIGKILL)


def test_a_station_that_daemonises_has_its_daemon_measured_and_stopped(work):
    try:
        done = soak(work, *station_cmd("--daemon-mb", 150), "--seconds", 2, "--every", 0.2,
                    "--max-growth-mb", 1000, "--max-slowdown", 0.9, "--json", "r.json")
        assert done.returncode == 0, done.stdout + done.stderr
        # The station and its helper alone are two interpreters, a few tens of MB.
        assert max(s["rss_mb"] for s in report(work)["samples"]) > 150
        assert_nothing_left(work)
    finally:
        if (work / "daemon.pid").exists():
            try:
                os.kill(int((work / "daemon.pid").read_text()), signal.SIGKILL)
            except ProcessLookupError:
                pass


def test_records_dated_in_the_future_are_counted_and_said(work):
    done = soak(work, *station_cmd("--ts-ms"), *QUICK, *LIMITS, "--json", "r.json")
    assert done.returncode == 0, done.stdout + done.stderr
    future = re.search(r"^(\d+) journal records were dated in the future; they were counted "
                       r"when read$", done.stderr, re.M)
    assert future and int(future.group(1)) == report(work)["totals"]["total"], done.stderr


@pytest.mark.parametrize("station, said", [
    (["--without", "ts"], 'records without a numeric "ts"'),
    (["--ts-text"], 'records without a numeric "ts"'),
    (["--without", "elapsed_ms"], 'records without a numeric "elapsed_ms"'),
    (["--ts-ms"], 'records with "ts" in milliseconds, not Unix seconds'),
])
def test_records_a_station_writes_without_a_time_or_duration_are_named(work, station, said):
    said += ": latency cannot be judged"
    done = soak(work, *station_cmd(*station), *QUICK, *LIMITS, "--max-latency-growth", "0.5",
                "--json", "r.json")
    assert done.returncode == 1, done.stdout + done.stderr
    assert f"  - {said}" in done.stdout and f"  latency       {said}" in done.stdout
    assert "no inspection records" not in done.stdout
    # Judged again later from the run log, it says the same.
    judged = subprocess.run([sys.executable, "-m", "tovira", "judge", "r.run.jsonl"], cwd=work,
                            capture_output=True, text=True, timeout=60)
    assert judged.returncode == 1 and f"  - {said}" in judged.stdout, judged.stdout


# -- a stalled engine: running, inspecting nothing ------------------------------------------

STALLS = ["--seconds", "4", "--every", "0.2"]
STALLED = re.compile(r"no part inspected for (\d+) s while the engine reported running - "
                     r"it has stalled")
FELL_100 = "throughput fell 100% (limit 90%) - it slows down as it runs"


@pytest.mark.parametrize("engine", [
    ["--engine", "station_engine:StallingStation", "--engine-arg", "after=1.5"],
    station_cmd("--stall-after", 1.5),
], ids=["engine object", "station command"])
def test_a_stalled_engine_fails_on_the_stall_limit(work, engine):
    done = soak(work, *engine, *STALLS, "--max-stall", 1, *LIMITS, "--json", "r.json")
    assert done.returncode == 1, done.stdout + done.stderr
    payload = report(work)
    stalls = [m for m in map(STALLED.fullmatch, payload["failures"]) if m]
    assert len(stalls) == 1 and f"  - {stalls[0].group(0)}\n" in done.stdout
    run = payload["run"]
    # It stood still from about 1.5 s to the end of the 4 s run.
    assert int(stalls[0].group(1)) == round(run["stall"]["longest_s"]) >= 2
    assert run["limits"]["max-stall"] == 1.0 and run["exit_code"] == 1
    assert payload["totals"]["state"] == "running"
    if engine[0] == "--engine":
        # The late quarter had no throughput at all: the whole of it was lost.
        assert payload["throughput_drop"] == 1.0
        # The drop is the stall's, said once: no "it slows down as it runs" beside it.
        assert payload["failures"] == [stalls[0].group(0)]
        assert "slows down" not in done.stdout
        slowdown = next(c for c in run["checks"] if c["name"] == "max-slowdown")
        assert slowdown["passed"] is False and slowdown["sentence"] == stalls[0].group(0)
    assert_nothing_left(work)


def test_max_stall_0_turns_the_stall_check_off(work):
    done = soak(work, "--engine", "station_engine:StallingStation", "--engine-arg", "after=1.5",
                *STALLS, "--max-stall", 0, *LIMITS, "--json", "r.json")
    assert done.returncode == 1, done.stdout + done.stderr
    payload = report(work)
    assert payload["failures"] == [FELL_100]
    assert "it has stalled" not in done.stdout
    assert "max-stall" not in payload["run"]["limits"]
    assert payload["run"]["stall"]["longest_s"] >= 2  # still measured, not judged


# -- Ctrl-C -------------------------------------------------------------------------------


def wait_for_first_sample(child: subprocess.Popen[str]) -> None:
    line = child.stderr.readline()
    assert line.startswith("["), line


@pytest.mark.parametrize("presses", [
    [0.0],
    [0.0, 0.02],  # a second press while the station is being stopped
    [0.0, 0.02, 0.04, 0.06],
])
def test_ctrl_c_stops_the_station_and_still_writes_the_report(work, presses):
    child = tovira(work, "soak", "--product", "p1", *station_cmd(), "--seconds", 60,
                   "--every", 0.2, *LIMITS, "--json", "r.json")
    wait_for_first_sample(child)
    time.sleep(0.3)
    for delay in presses:
        time.sleep(delay and 0.02)
        child.send_signal(signal.SIGINT)
    out, err = finish(child)
    assert child.returncode == 130, out + err
    assert "INTERRUPTED - stopped by the operator" in out and "Traceback" not in err
    payload = report(work)
    assert payload["stopped_early"] == "stopped by the operator"
    assert payload["run"]["exit_code"] == 130
    assert_nothing_left(work)


@pytest.fixture(scope="module")
def interpreter_start() -> float:
    """How long the bare interpreter takes to start here: before that, Ctrl-C is its own.

    The slowest of a few starts, with what the command's first module loads, so that a busy
    machine does not move a press into the interpreter's own start.
    """
    took = []
    for _ in range(3):
        began = time.monotonic()
        subprocess.run([sys.executable, "-c", "import runpy, importlib.util, signal"],
                       check=True)
        took.append(time.monotonic() - began)
    return 1.5 * max(took)


@pytest.mark.parametrize("after", [0.0, 0.05, 0.15, 0.3, 0.5, 0.8])
def test_ctrl_c_at_any_moment_is_130_without_traceback_or_leftover(work, interpreter_start,
                                                                   after):
    child = tovira(work, "soak", "--product", "p1", *station_cmd(), "--seconds", 60,
                   "--every", 0.2, *LIMITS, "--json", "r.json")
    time.sleep(interpreter_start + after)
    child.send_signal(signal.SIGINT)
    out, err = finish(child)
    assert child.returncode == 130, out + err
    assert "Traceback" not in err
    assert_nothing_left(work)
    if (work / "r.json").exists():
        assert report(work)["stopped_early"] == "stopped by the operator"


def test_ctrl_c_while_the_station_is_being_stopped_still_stops_it_and_reports(work):
    child = tovira(work, "soak", "--product", "p1", *station_cmd("--ignore-term"),
                   "--seconds", 0.6, "--every", 0.2, "--stop-timeout", 2, *LIMITS,
                   "--json", "r.json", "--verbose")
    # The last sample, then the stop waits out its timeout on a station deaf to SIGTERM.
    while not child.stderr.readline().startswith("[####################]"):
        assert child.poll() is None, "the run ended without its last sample"
    time.sleep(0.3)
    child.send_signal(signal.SIGINT)
    out, err = finish(child)
    assert child.returncode == 130, out + err
    assert (work / "r.json").exists() and "Traceback" not in err
    assert_nothing_left(work)


def test_sigterm_is_an_operator_stop_too(work):
    child = tovira(work, "soak", "--product", "p1", *station_cmd(), "--seconds", 60,
                   "--every", 0.2, *LIMITS, "--json", "r.json")
    wait_for_first_sample(child)
    child.terminate()
    out, err = finish(child)
    assert child.returncode == 130, out + err
    assert report(work)["stopped_early"] == "stopped by the operator"
    assert_nothing_left(work)


# -- a report that cannot be written at the end ---------------------------------------------


def test_report_that_cannot_be_written_exits_3_in_one_sentence(work):
    def small_files() -> None:
        # Room for the checks' empty file but not for the report: a disk that fills up.
        resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))

    child = tovira(work, "soak", "--product", "p1", "--engine", "station_engine:Station",
                   *QUICK, *LIMITS, "--json", "r.json", preexec_fn=small_files)
    out, err = finish(child)
    assert child.returncode == 3, out + err
    assert "PASSED" in out
    assert err.splitlines()[-1].startswith("the report could not be written: File too large")
    assert "Traceback" not in err
    assert not (work / "r.json").exists() and not list(work.glob(".*partial"))


def test_version_is_the_installed_package_version_and_says_how_history_is_read(work):
    from importlib.metadata import version

    from tovira.management import inspection_journal

    reader = ("simdjson" if inspection_journal._FAST_JSON
              else "not built in (the host's json is used)")
    child = tovira(work, "--version")
    out, err = finish(child)
    assert child.returncode == 0, err
    assert out == f"tovira {version('tovira')}\nnative JSON reader: {reader}\n"
