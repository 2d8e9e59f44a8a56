"""One soak per product and data root at a time: a second one is refused, naming the first."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from engine_sources import ENGINE_MODULE
from tovira.runs import RunLocked, soak_lock

SHORT = ["--seconds", "0.6", "--every", "0.2"]
LIMITS = ["--max-growth-mb", "1000", "--max-slowdown", "0.9"]


@pytest.fixture
def work(tmp_path: Path) -> Path:
    (tmp_path / "station_engine.py").write_text(ENGINE_MODULE, encoding="utf-8")
    return tmp_path


def soak_args(product: str, root: str, *run: str, json_out: str) -> list[str]:
    return ["soak", "--engine", "station_engine:Station", "--product", product, "--data", root,
            *(run or SHORT), *LIMITS, "--json", json_out]


def tovira(work: Path, *args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tovira", *args], cwd=work,
                          capture_output=True, text=True, timeout=120)


def start_soak(work: Path, product: str) -> subprocess.Popen[bytes]:
    """A long soak of ``product`` under ``data``, once it has taken its lock."""
    child = subprocess.Popen([sys.executable, "-m", "tovira",
                              *soak_args(product, "data", "--seconds", "120", "--every", "1",
                                         json_out="first.json")],
                             cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    lock = work / "data" / "products" / product / "soak.lock"
    deadline = time.monotonic() + 60
    while holder(lock) != child.pid:
        if child.poll() is not None or time.monotonic() > deadline:
            child.kill()
            pytest.fail("the first soak never took its lock")
        time.sleep(0.05)
    return child


def holder(lock: Path) -> int | None:
    try:
        return json.loads(lock.read_text(encoding="ascii"))["pid"]
    except (OSError, ValueError, KeyError):
        return None


@pytest.fixture
def running(work: Path):
    """A soak of p1 under ``data`` that holds its lock; killed afterwards."""
    child = start_soak(work, "p1")
    yield child
    child.kill()
    child.wait(timeout=60)


# The second command, and the product the first soak must be of to keep it off.
SECOND = {
    "soak": (soak_args("p1", "data", json_out="second.json"), "p1"),
    "demo": (["demo", "--data", "data", "--seconds", "1", "--every", "0.2"], "demo-part"),
}


@pytest.mark.parametrize("argv, product", SECOND.values(), ids=SECOND.keys())
def test_second_soak_of_a_running_product_exits_2_naming_the_first(work, argv, product):
    first = start_soak(work, product)
    try:
        done = tovira(work, *argv)
    finally:
        first.kill()
        first.wait(timeout=60)
    assert done.returncode == 2, done.stderr
    assert done.stderr.count("\n") == 1, done.stderr
    assert done.stderr.startswith(f"tovira {argv[0]}: error: product {product} is being soaked "
                                  f"under data by process {first.pid}, started 20")
    assert not (work / "second.json").exists()
    assert not (work / "data" / "reports").exists()


@pytest.mark.parametrize("product, root", [("p2", "data"), ("p1", "other")],
                         ids=["another product", "same product, another root"])
def test_soak_of_another_product_or_root_runs(work, running, product, root):
    done = tovira(work, *soak_args(product, root, json_out="second.json"))
    assert done.returncode == 0, done.stderr
    assert json.loads((work / "second.json").read_text())["product_id"] == product
    assert running.poll() is None


def test_soak_after_the_holder_was_killed_runs(work, running):
    running.send_signal(signal.SIGKILL)
    running.wait(timeout=60)
    assert (work / "data" / "products" / "p1" / "soak.lock").exists()   # left behind
    done = tovira(work, *soak_args("p1", "data", json_out="second.json"))
    assert done.returncode == 0, done.stderr
    assert (work / "second.json").exists()


# -- the library ---------------------------------------------------------------------------


def test_lock_is_held_for_the_block_and_released_after(tmp_path):
    with soak_lock(tmp_path, "p1") as path:
        held = json.loads(path.read_text(encoding="ascii"))
        assert held["pid"] == os.getpid()
        with pytest.raises(RunLocked) as refused:
            with soak_lock(tmp_path, "p1"):
                pass
        assert str(refused.value) == (f"product p1 is being soaked under {tmp_path} by process "
                                      f"{os.getpid()}, started {held['started_at']}")
        with soak_lock(tmp_path, "p2"):
            pass
    with soak_lock(tmp_path, "p1"):
        pass


def test_lock_file_that_is_a_link_is_refused_and_its_target_kept(tmp_path):
    target = tmp_path / "precious.txt"
    target.write_text("keep me", encoding="utf-8")
    (tmp_path / "products" / "p1").mkdir(parents=True)
    (tmp_path / "products" / "p1" / "soak.lock").symlink_to(target)
    with pytest.raises(OSError):
        with soak_lock(tmp_path, "p1"):
            pass
    assert target.read_text(encoding="utf-8") == "keep me"


def test_products_lists_no_product_for_a_lock_alone(tmp_path):
    with soak_lock(tmp_path / "data", "p1"):
        done = tovira(tmp_path, "products", "--data", "data")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("no product has a history")


def test_a_root_this_user_may_only_read_is_soaked_without_the_lock(work, read_only_mount):
    (work / "ro").mkdir()
    read_only_mount(work / "ro")
    done = tovira(work, *soak_args("p1", "ro", json_out="r.json"))
    assert done.returncode == 0, done.stderr
    assert "the soak lock of p1 cannot be made under ro (Read-only file system" in done.stderr
    assert json.loads((work / "r.json").read_text(encoding="utf-8"))["passed"] is True
