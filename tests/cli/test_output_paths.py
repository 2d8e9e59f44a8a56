"""Where the commands write: never into a product's logs folder, never through a link, and
nothing at all from the commands that only read a run.

Every command is a child process on a copy of one recorded run, as a person runs it.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from hardening.tree_snapshot import snapshot

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX links")

LIMITS = ["--max-growth-mb", "500", "--max-slowdown", "0.9"]
HISTORY = "root/products/p/logs/results.jsonl"


def soak(images: Path, *extra: object) -> list[object]:
    return ["soak", "--images", images, "--product", "p", "--data", "root", "--seconds", "1",
            "--every", "0.25", "--queue", "64", *LIMITS, *extra]


@pytest.fixture(scope="module")
def recorded(images, tovira, tmp_path_factory) -> Path:
    """A folder holding a data root with product p's history and the run that wrote it:
    ``r.json`` and its run log ``r.run.jsonl``."""
    work = tmp_path_factory.mktemp("recorded")
    done = tovira(*soak(images, "--json", "r.json"), cwd=work)
    assert done.returncode == 0, done.stdout + done.stderr
    assert (work / HISTORY).stat().st_size > 0
    return work


@pytest.fixture
def work(recorded, tmp_path) -> Path:
    """A copy of ``recorded`` whose run log names the copy's own data root."""
    work = tmp_path / "work"
    shutil.copytree(recorded, work, symlinks=True)
    log = work / "r.run.jsonl"
    header, rest = log.read_text(encoding="utf-8").split("\n", 1)
    header = json.loads(header)
    header["data"] = str(work / "root")
    log.write_text(json.dumps(header) + "\n" + rest, encoding="utf-8")
    return work


def assert_refused(done, command: str, product: str = "p") -> None:
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stdout == ""
    [line] = done.stderr.splitlines()
    assert line.startswith(f"tovira {command}: error: the ")
    assert f"would be written into the logs folder of product {product!r} under the data root" \
        in line


def with_output(images: Path, command: str, option: str | None, target: str) -> list[object]:
    if command == "soak":
        extra = [] if option == "--json" else ["--json", "new.json"]
        return soak(images, *extra, option, target)
    if command == "soak --cmd":
        return ["soak", "--cmd", "sleep 30", "--product", "p", "--data", "root",
                "--seconds", "1", "--every", "0.25", *LIMITS, "--json", "new.json",
                option, target]
    if command == "demo-images":
        return [command, Path(target).parent / "parts"]
    recorded_run = "r.json" if command.endswith("json") else "r.run.jsonl"
    return [command.split()[0], recorded_run, option, target]


@pytest.mark.parametrize("command, option", [
    ("soak", "--json"), ("soak", "--run-log"), ("soak", "--html"), ("soak", "--junit"),
    ("soak", "--markdown"), ("soak", "--plot"), ("soak --cmd", "--station-log"),
    ("judge", "--json"), ("judge", "--html"), ("judge", "--junit"), ("judge", "--markdown"),
    ("report", "-o"), ("plot", "-o"),
    # A JSON report names no data root: the logs folder is told by its place.
    ("report of r.json", "-o"), ("plot of r.json", "-o"), ("judge of r.json", "--json"),
    ("demo-images", None),
])
def test_every_output_at_a_history_is_refused_before_anything_starts(
        images, work, tovira, command, option):
    before = snapshot(work)
    done = tovira(*with_output(images, command, option, HISTORY), cwd=work)
    assert_refused(done, command.split()[0])
    assert snapshot(work) == before


def linked_logs_folder(work: Path) -> str:
    """Product q's logs folder kept outside the data root through a link; returns the
    history's path as named from outside."""
    (work / "kept-logs").mkdir()
    (work / "kept-logs" / "results.jsonl").write_bytes((work / HISTORY).read_bytes())
    (work / "root/products/q").mkdir()
    (work / "root/products/q/logs").symlink_to("../../../kept-logs")
    return "kept-logs/results.jsonl"


@pytest.mark.parametrize("target, product", [
    ("history.json", "p"),                                  # a link to the history
    ("logs/results.jsonl", "p"),                            # a link to its folder on the way
    ("root/products/p/logs/judged.html", "p"),              # beside the history
    ("root/products/p/logs/1_NG.jpg", "p"),                 # over one of its images
    ("hard.json", "p"),                                     # another name of the history
    ("root/products/new/logs/results.jsonl", "new"),        # a history still to come
    ("root/products/p/logs", "p"),                          # the folder itself
    (None, "q"),                                            # a logs folder kept elsewhere
])
def test_every_way_to_a_history_is_refused(work, tovira, target, product):
    (work / "history.json").symlink_to(HISTORY)
    (work / "logs").symlink_to("root/products/p/logs")
    (work / "root/products/p/logs/1_NG.jpg").write_bytes(b"jpeg")
    os.link(work / HISTORY, work / "hard.json")
    if target is None:
        target = linked_logs_folder(work)
    before = snapshot(work)
    for recorded_run in ("r.run.jsonl", "r.json"):
        # The run log names its data root; a JSON report needs --data for those beyond
        # what the path itself shows.
        data = ["--data", "root"] if recorded_run == "r.json" else []
        done = tovira("judge", recorded_run, *data, "--json", target, cwd=work)
        assert_refused(done, "judge", product)
    assert snapshot(work) == before


def test_a_run_log_at_the_soaked_products_history_costs_no_record(images, work, tovira):
    history = (work / HISTORY).read_bytes()
    done = tovira(*soak(images, "--json", "new.json", "--run-log", HISTORY), cwd=work)
    assert_refused(done, "soak")
    assert (work / HISTORY).read_bytes() == history
    assert not (work / "new.json").exists()


# -- links are replaced, never written through ------------------------------------------


def outside_targets(work: Path, names: list[str]) -> Path:
    """Each name a link to a file of its own outside, which says "keep me"."""
    outside = work / "outside"
    outside.mkdir()
    for name in names:
        (outside / name).write_text("keep me", encoding="utf-8")
        (work / name).symlink_to(outside / name)
    return outside


SOAK_OUTPUTS = {"--json": "s.json", "--run-log": "s.run.jsonl", "--html": "s.html",
                "--junit": "s.xml", "--markdown": "s.md", "--plot": "s.png"}
JUDGE_OUTPUTS = {"--json": "j.json", "--html": "j.html", "--junit": "j.xml",
                 "--markdown": "j.md"}


def test_a_link_at_any_output_is_replaced_and_what_it_pointed_to_kept(images, work, tovira):
    pytest.importorskip("matplotlib")
    pytest.importorskip("jinja2")
    names = [*SOAK_OUTPUTS.values(), *JUDGE_OUTPUTS.values(), "report.html", "plot.png"]
    outside = outside_targets(work, names)
    runs = [soak(images, *[x for pair in SOAK_OUTPUTS.items() for x in pair]),
            ["judge", "r.run.jsonl", *[x for pair in JUDGE_OUTPUTS.items() for x in pair]],
            ["report", "r.run.jsonl", "-o", "report.html"],
            ["plot", "r.run.jsonl", "-o", "plot.png"]]
    for args in runs:
        done = tovira(*args, cwd=work)
        assert done.returncode == 0, done.stdout + done.stderr
    for name in names:
        assert (outside / name).read_text(encoding="utf-8") == "keep me", name
        assert not (work / name).is_symlink(), name
        assert (work / name).stat().st_size > len("keep me"), name
    assert json.loads((work / "s.json").read_text(encoding="utf-8"))["product_id"] == "p"
    assert (work / "s.run.jsonl").read_text(encoding="utf-8").count("\n") >= 5
    assert sorted(p.name for p in outside.iterdir()) == sorted(names)
    assert not list(work.glob(".*"))


def test_a_run_log_is_made_new_and_the_old_ones_other_name_keeps_it(images, work, tovira):
    os.link(work / "r.run.jsonl", work / "backup.run.jsonl")
    kept = (work / "backup.run.jsonl").read_bytes()
    done = tovira(*soak(images, "--json", "r.json"), cwd=work)
    assert done.returncode == 0, done.stdout + done.stderr
    assert (work / "backup.run.jsonl").read_bytes() == kept
    assert (work / "r.run.jsonl").read_bytes() != kept


def test_a_run_log_into_a_pipe_reaches_its_reader_whole(images, work, tovira):
    # A pipe cannot be synced: that costs no line of the log.
    fifo = work / "log.fifo"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
    try:
        done = tovira(*soak(images, "--json", "s.json", "--run-log", fifo.name), cwd=work)
        try:  # a run that never opened the FIFO leaves the reader waiting: end it
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
        got, _ = reader.communicate(timeout=60)
    finally:
        reader.kill()
        reader.wait()
    assert done.returncode == 0 and "could not be written" not in done.stderr, done.stderr
    lines = [json.loads(line) for line in got.decode("utf-8").splitlines()]
    assert lines[0]["format"] == "tovira-run-log" and "end" in lines[-1]
    assert len(lines) - 2 == json.loads((work / "s.json").read_text())["n_samples"]


# -- the commands that read a run write nothing but their outputs -------------------------


@pytest.mark.parametrize("args", [
    ["judge", "r.run.jsonl"],
    ["report", "r.run.jsonl", "-o", "../page.html"],
    ["plot", "r.run.jsonl", "-o", "../plot.png"],
    ["judge", "r.json", "--data", "root"],
    ["report", "r.json", "--data", "root", "-o", "../page.html"],
    ["plot", "r.json", "--data", "root", "-o", "../plot.png"],
])
def test_reading_a_run_whose_product_has_no_folder_creates_nothing(work, tovira, args):
    if args[0] == "plot":
        pytest.importorskip("matplotlib")
    if args[0] == "report":
        pytest.importorskip("jinja2")
    # The data root the run names is there, its product's folder is not.
    shutil.rmtree(work / "root/products")
    before = snapshot(work)
    done = tovira(*args, cwd=work)
    assert done.returncode == 0, done.stdout + done.stderr
    assert snapshot(work) == before
