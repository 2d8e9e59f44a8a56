"""``tovira soak`` reads the C allocator's heap beside the resident set: in its own process
for --engine, through the preloaded reader for --cmd, not at all for --pid or --heap off;
where it cannot, it says so once and the run goes on as before."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from engine_sources import ENGINE_MODULE, STATION
from sanitizers import under_asan

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="glibc's allocator and LD_PRELOAD")
needs_glibc_malloc = pytest.mark.skipif(under_asan(), reason="malloc is the sanitizer's")

LIMITS = ["--max-growth-mb", "500", "--max-slowdown", "0.9"]
QUICK = ["--seconds", "2", "--every", "0.25"]
UNREAD = "the heap in use cannot be read for this station"

# A station that says what it was started with, then inspects as STATION does.
ENV_STATION = '''
import json, os, sys
with open("environment.json", "w") as f:
    json.dump({k: os.environ.get(k) for k in ("LD_PRELOAD", "TOVIRA_HEAP_DIR")}, f)
sys.argv = ["station.py", *sys.argv[1:]]
exec(open("station.py").read())
'''


@pytest.fixture
def work(tmp_path: Path) -> Path:
    (tmp_path / "station_engine.py").write_text(ENGINE_MODULE, encoding="utf-8")
    (tmp_path / "station.py").write_text(STATION, encoding="utf-8")
    (tmp_path / "env_station.py").write_text(ENV_STATION, encoding="utf-8")
    return tmp_path


def soak(work: Path, *args: object, env: dict[str, str] | None = None
         ) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tovira", "soak", "--product", "p1",
                           *map(str, args), "--json", "r.json"], cwd=work, capture_output=True,
                          text=True, timeout=120, env={**own_environment(), **(env or {})})


def own_environment() -> dict[str, str]:
    """This process's environment, without a TOVIRA_HEAP that would choose for the tests."""
    return {name: value for name, value in os.environ.items() if name != "TOVIRA_HEAP"}


def station(*extra: object, program: str = "env_station.py") -> list[str]:
    return ["--cmd", " ".join([sys.executable, program, "data", "p1", *map(str, extra)]),
            "--data", "data"]


def readings(work: Path) -> tuple[list[dict], list[dict]]:
    payload = json.loads((work / "r.json").read_text(encoding="utf-8"))
    return payload["samples"], payload["run"]["resources"]["samples"]


@needs_glibc_malloc
def test_a_stations_heap_and_what_it_holds_ride_beside_its_resident_set(work):
    done = soak(work, *station("--leak-kb", "200"), *QUICK, *LIMITS)
    assert done.returncode == 0, done.stderr
    assert UNREAD not in done.stderr
    samples, read = readings(work)
    assert [r["t"] for r in read] == [s["t"] for s in samples]
    for sample, reading in list(zip(samples, read))[1:]:
        assert 0 < reading["heap_mb"] < sample["rss_mb"]
        assert reading["heap_mb"] < reading["held_mb"] <= sample["rss_mb"]
    # 200 kB a part, 50 parts a second: the heap in use rises by about the leak.
    rise = read[-1]["heap_mb"] - read[1]["heap_mb"]
    leaked = (samples[-1]["total"] - samples[1]["total"]) * 200 / 1024
    assert 0.8 * leaked < rise < 1.2 * leaked + 2
    environment = json.loads((work / "environment.json").read_text())
    assert environment["LD_PRELOAD"].endswith("libtovira_heap.so")
    assert not Path(environment["TOVIRA_HEAP_DIR"]).exists()  # removed at the end


@pytest.mark.parametrize("heap", ["auto", "off"])
def test_a_station_ends_with_its_own_exit_code_either_way(work, heap):
    done = soak(work, *station("--exit-after", "0.8", "3"), *QUICK, *LIMITS, "--heap", heap)
    assert done.returncode == 1, done.stderr
    checks = json.loads((work / "r.json").read_text())["run"]["checks"]
    station_check = next(c for c in checks if c["name"] == "station")
    assert "exited with code 3" in station_check["sentence"]


def test_heap_off_reads_nothing_and_preloads_nothing(work):
    done = soak(work, *station(), *QUICK, *LIMITS, "--heap", "off")
    assert done.returncode == 0, done.stderr
    assert "heap" not in done.stderr
    _, read = readings(work)
    assert {(r["heap_mb"], r["held_mb"]) for r in read} == {(None, None)}
    environment = json.loads((work / "environment.json").read_text())
    assert environment == {"LD_PRELOAD": os.environ.get("LD_PRELOAD"), "TOVIRA_HEAP_DIR": None}


def test_a_watched_pid_is_said_once_not_to_be_read(work):
    watched = subprocess.Popen([sys.executable, "station.py", "data", "p1"], cwd=work)
    try:
        while not (work / "pids").exists():
            time.sleep(0.02)
        done = soak(work, "--pid", watched.pid, "--data", "data", *QUICK, *LIMITS)
        assert done.returncode == 0, done.stderr
        said = [line for line in done.stderr.splitlines() if "heap in use" in line]
        assert said == ["the heap in use cannot be read for this station (a process already "
                        "running cannot be given the heap reader); memory is judged on the "
                        "resident set"]
        _, read = readings(work)
        assert {(r["heap_mb"], r["held_mb"]) for r in read} == {(None, None)}
        assert watched.poll() is None
    finally:
        watched.kill()
        watched.wait()
        for pid in [int(p) for p in (work / "pids").read_text().split()][1:]:
            os.kill(pid, 9)


def test_a_static_station_is_said_once_not_to_be_read_and_judged_as_before(work):
    if shutil.which("gcc") is None:
        pytest.skip("no C compiler")
    (work / "idle.c").write_text("#include <unistd.h>\nint main(void){for(;;)sleep(1);}\n")
    if subprocess.run(["gcc", "-static", "-o", work / "idle", work / "idle.c"],
                      capture_output=True).returncode != 0:
        pytest.skip("no static C library")
    done = soak(work, "--cmd", str(work / "idle"), "--data", "data", "--seconds", "4.5",
                "--every", "0.5", *LIMITS)
    said = [line for line in done.stderr.splitlines() if "heap in use" in line]
    assert said == [f"{UNREAD} (the preloaded heap reader did not take effect: a static "
                    f"program, or one that clears LD_PRELOAD); memory is judged on the "
                    f"resident set"]
    assert done.returncode == 1  # nothing inspected, as without the reader
    _, read = readings(work)
    assert {r["heap_mb"] for r in read} == {None}


@needs_glibc_malloc
@pytest.mark.parametrize("engine_args, rises", [
    ([], False),
    (["--engine-arg", "leak_kb=2000"], True),
])
def test_an_engine_in_this_process_is_read_directly(work, engine_args, rises):
    done = soak(work, "--engine", "station_engine:Station", *engine_args, *QUICK, *LIMITS)
    assert done.returncode == 0, done.stderr
    assert "heap in use" not in done.stderr
    samples, read = readings(work)
    assert all(r["heap_mb"] is not None and r["held_mb"] is not None for r in read)
    rise = read[-1]["heap_mb"] - read[1]["heap_mb"]
    assert (rise > 0.8 * 2000 * (len(samples) - 2) / 1024) if rises else abs(rise) < 5


@needs_glibc_malloc
def test_the_run_log_carries_the_readings(work):
    done = soak(work, *station("--leak-kb", "100"), *QUICK, *LIMITS, "--run-log", "r.jsonl")
    assert done.returncode == 0, done.stderr
    logged = [json.loads(line) for line in (work / "r.jsonl").read_text().splitlines()]
    resources = [line["resources"] for line in logged if "resources" in line]
    assert resources and all("heap_mb" in r and "held_mb" in r for r in resources)
    assert resources[-1]["heap_mb"] > 0
