"""The C allocator's figures beside the resident set: read in this process, and read from a
station program through the preloaded reader, which must leave the program as it was."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from sanitizers import under_asan
from tovira import soak
from tovira.stations import OwnHeap, ResourceSampler, StationHeap, heap_readings
from tovira.stations import heap as station_heap

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="glibc's allocator and LD_PRELOAD")
MB = 1024 * 1024
# Under the sanitizers malloc is the sanitizer's own, whose figures glibc does not have.
needs_glibc_malloc = pytest.mark.skipif(under_asan(), reason="malloc is the sanitizer's")

# A malloc of its own, in front of glibc's: what jemalloc or tcmalloc look like to a reader.
INTERPOSER = r"""
#include <stddef.h>
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);
void* malloc(size_t n) { return __libc_malloc(n); }
void* calloc(size_t n, size_t m) { return __libc_calloc(n, m); }
void* realloc(void* p, size_t n) { return __libc_realloc(p, n); }
void free(void* p) { __libc_free(p); }
"""


@pytest.fixture(scope="module")
def interposer(tmp_path_factory) -> Path:
    if shutil.which("gcc") is None:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("interposer")
    (folder / "other_malloc.c").write_text(INTERPOSER)
    subprocess.run(["gcc", "-shared", "-fPIC", "-O1", "-o", folder / "libother_malloc.so",
                    folder / "other_malloc.c"], check=True)
    return folder / "libother_malloc.so"


@pytest.fixture(scope="module")
def static_program(tmp_path_factory) -> Path:
    if shutil.which("gcc") is None:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("static")
    (folder / "idle.c").write_text("#include <unistd.h>\nint main(void){for(;;)sleep(1);}\n")
    done = subprocess.run(["gcc", "-static", "-O1", "-o", folder / "idle", folder / "idle.c"],
                          capture_output=True)
    if done.returncode != 0:
        pytest.skip("no static C library to link with")
    return folder / "idle"


# -- in this process ---------------------------------------------------------------------


@needs_glibc_malloc
def test_a_numpy_leak_shows_in_the_heap_in_use():
    import numpy as np

    before = soak.heap_bytes()
    kept = [np.ones(MB // 8) for _ in range(60)]  # 60 MB, written
    after = soak.heap_bytes()
    assert before is not None and after is not None
    assert 55 * MB < after[0] - before[0] < 70 * MB
    del kept
    freed = soak.heap_bytes()
    assert freed[0] - before[0] < 5 * MB


@needs_glibc_malloc
def test_small_python_objects_show_in_what_is_held_but_hardly_in_the_heap(tmp_path):
    # In a fresh interpreter: pytest's own garbage must not move the figures.
    script = textwrap.dedent("""
        import json
        from tovira import soak
        from tovira.stations import OwnHeap, ResourceSampler
        sampler = ResourceSampler(__import__("pathlib").Path("logs"), heap=OwnHeap())
        def reading():
            return sampler(soak.rss_bytes() / 2**20)
        before = reading()
        chain = None
        for i in range(600_000):
            chain = (chain, i + 1000)   # tuples and ints from Python's own arenas
        after = reading()
        print(json.dumps([before, after]))
    """)
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True,
                          text=True, check=True)
    before, after = __import__("json").loads(done.stdout)
    held = after["held_mb"] - before["held_mb"]
    heap = after["heap_mb"] - before["heap_mb"]
    assert held > 30, (before, after)
    assert heap < held / 5, (before, after)


def test_another_allocator_is_not_read(interposer):
    script = "from tovira import soak; from tovira.stations import OwnHeap; " \
             "print(soak.heap_bytes(), OwnHeap().problem)"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          check=True, env={**os.environ, "LD_PRELOAD": " ".join(
                              filter(None, [os.environ.get("LD_PRELOAD"), str(interposer)]))})
    assert done.stdout.startswith("None the heap in use cannot be read for this engine "
                                  "(this process's malloc is not glibc's)")


def test_under_the_sanitizers_the_heap_is_not_read():
    if not under_asan():
        pytest.skip("the sanitized build's own case")
    assert soak.heap_bytes() is None
    assert OwnHeap().problem is not None


@pytest.mark.parametrize("figures, rss, expected", [
    ((10 * MB, 3 * MB), 50.0, {"heap_mb": 10.0, "held_mb": 47.0}),
    ((10 * MB, 3 * MB), None, {"heap_mb": 10.0, "held_mb": None}),
    ((10 * MB, 3 * MB), 0.0, {"heap_mb": 10.0, "held_mb": None}),     # a station gone
    ((1 * MB, 80 * MB), 50.0, {"heap_mb": 1.0, "held_mb": 0.0}),      # read apart: never < 0
    (None, 50.0, {"heap_mb": None, "held_mb": None}),
])
def test_readings_of_one_sample(figures, rss, expected):
    assert heap_readings(figures, rss) == expected


def test_a_sampler_without_a_heap_reads_null(tmp_path):
    reading = ResourceSampler(tmp_path / "logs")(42.0)
    assert reading["heap_mb"] is None and reading["held_mb"] is None


# -- a station program, through the preloaded reader ---------------------------------------


def start(heap: StationHeap, argv: list[str], **popen) -> subprocess.Popen:
    env = heap.environment(dict(os.environ))
    assert env is not None, heap.problem
    return subprocess.Popen(argv, env=env, **popen)


def wait_for(predicate, timeout: float = 10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("not within the time")


@pytest.fixture
def heap():
    reader = StationHeap(0.05)
    if reader.problem is not None:
        pytest.skip(reader.problem)
    yield reader
    reader.close()


def test_the_reader_is_preloaded_after_what_is_preloaded_already(heap):
    env = heap.environment({"LD_PRELOAD": "/lib/first.so /lib/second.so", "PATH": "/bin"})
    assert env["LD_PRELOAD"] == f"/lib/first.so /lib/second.so:{station_heap.preload_library()}"
    assert env["PATH"] == "/bin"
    assert Path(env[station_heap.HEAP_DIR_VAR]).is_dir()
    assert oct(os.stat(env[station_heap.HEAP_DIR_VAR]).st_mode & 0o777) == "0o700"


@needs_glibc_malloc
def test_a_stations_heap_is_read_as_it_grows(heap):
    script = "import sys, time\nkept = []\nfor line in sys.stdin:\n" \
             "    kept.append(bytearray(40 * 2**20))\n    print('ok', flush=True)\n"
    child = start(heap, [sys.executable, "-c", script], stdin=subprocess.PIPE,
                  stdout=subprocess.PIPE, text=True)
    try:
        first = wait_for(lambda: heap.figures([child.pid]))
        child.stdin.write("grow\n")
        child.stdin.flush()
        assert child.stdout.readline() == "ok\n"
        grown = wait_for(lambda: (f := heap.figures([child.pid])) and f[0] > first[0] + 30 * MB
                         and f)
        assert grown[0] - first[0] < 50 * MB
        assert heap.problem is None
    finally:
        child.kill()
        child.wait()


def test_the_station_behaves_and_exits_as_without_the_reader(heap):
    script = "import os, sys; print('out', sorted(k for k in os.environ if k.startswith('X_')))" \
             "; print('err', file=sys.stderr); sys.exit(7)"
    env = {**os.environ, "X_ONE": "1"}
    plain = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           env=env)
    read = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=heap.environment(env))
    assert (read.returncode, read.stdout, read.stderr) == (7, "out ['X_ONE']\n", "err\n")
    assert (plain.returncode, plain.stdout, plain.stderr) == (read.returncode, read.stdout,
                                                            read.stderr)


@needs_glibc_malloc
def test_a_forked_child_writes_nothing_for_its_parent_and_an_executed_one_writes_its_own(heap):
    script = textwrap.dedent("""
        import os, subprocess, sys, time
        forked = os.fork()
        if forked == 0:
            time.sleep(3)          # its parent's reader thread is not in it
            os._exit(0)
        executed = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(3)"])
        print(forked, executed.pid, flush=True)
        os.waitpid(forked, 0)
        executed.wait()
    """)
    child = start(heap, [sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        forked, executed = map(int, child.stdout.readline().split())
        wait_for(lambda: heap.figures([executed]))
        assert heap.figures([child.pid]) is not None
        time.sleep(0.3)  # several of the parent's periods
        assert heap.figures([forked]) is None
        both = heap.figures([child.pid, executed])
        assert both[0] > heap.figures([child.pid])[0]
    finally:
        child.kill()
        child.wait()


def test_a_station_whose_folder_is_gone_runs_on_unharmed(heap):
    script = "import time\nfor i in range(30):\n    time.sleep(0.02)\nprint('done')\n"
    child = start(heap, [sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    heap.close()
    out, _ = child.communicate(timeout=30)
    assert (child.returncode, out) == (0, "done\n")


def test_a_static_station_is_said_not_to_be_read(heap, static_program, monkeypatch):
    monkeypatch.setattr(station_heap, "SETTLE_S", 0.3)
    child = start(heap, [str(static_program)])
    try:
        wait_for(lambda: heap.figures([child.pid]) is None and heap.problem)
        assert "did not take effect" in heap.problem
        assert heap.problem.endswith("memory is judged on the resident set")
    finally:
        child.kill()
        child.wait()


def test_a_station_with_another_allocator_is_said_not_to_be_read(heap, interposer,
                                                                  monkeypatch):
    monkeypatch.setattr(station_heap, "SETTLE_S", 0.3)
    env = heap.environment({**os.environ, "LD_PRELOAD": str(interposer)})
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(30)"], env=env)
    try:
        wait_for(lambda: heap.figures([child.pid]) is None and heap.problem)
        assert "(its malloc is not glibc's)" in heap.problem
    finally:
        child.kill()
        child.wait()


@needs_glibc_malloc
def test_a_station_that_execs_without_the_reader_is_no_longer_read(heap, monkeypatch):
    monkeypatch.setattr(station_heap, "SETTLE_S", 0.3)
    script = textwrap.dedent("""
        import os, sys, time
        time.sleep(0.3)
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        os.execve(sys.executable, [sys.executable, "-c", "import time; time.sleep(30)"], env)
    """)
    child = start(heap, [sys.executable, "-c", script])
    try:
        wait_for(lambda: heap.figures([child.pid]))
        # The record of the program before the exec is not renewed, and is not read as if it
        # were the program's now.
        wait_for(lambda: heap.figures([child.pid]) is None and heap.problem)
        assert "stopped writing" in heap.problem
    finally:
        child.kill()
        child.wait()


@pytest.mark.parametrize("content", [
    b"", b"tovira-heap 1", b"tovira-heap 2 {pid} 1 2\n", b"tovira-heap 1 999999 1 2\n",
    b"tovira-heap 1 {pid} x 2\n", b"\xff\xfe" * 100, b"tovira-heap 1 {pid} 1 2 3\n",
    b"tovira-heap 1 {pid} " + b"9" * 300 + b" 2\n",
])
def test_a_record_that_is_not_one_is_not_read(heap, content):
    env = heap.environment({})
    folder = Path(env[station_heap.HEAP_DIR_VAR])
    pid = 4242
    (folder / str(pid)).write_bytes(content.replace(b"{pid}", str(pid).encode()))
    assert heap.figures([pid]) is None
    (folder / str(pid)).write_bytes(f"tovira-heap 1 {pid} {5 * MB} {MB}\n".encode())
    assert heap.figures([pid]) == (5 * MB, MB)


@pytest.mark.parametrize("kind", ["fifo", "link", "folder"])
def test_a_record_that_is_no_plain_file_is_not_read_nor_waited_for(heap, kind, tmp_path):
    folder = Path(heap.environment({})[station_heap.HEAP_DIR_VAR])
    pid = 4242
    target = tmp_path / "elsewhere"
    target.write_bytes(f"tovira-heap 1 {pid} 1 2\n".encode())
    place = folder / str(pid)
    if kind == "fifo":
        os.mkfifo(place)
    elif kind == "link":
        place.symlink_to(target)
    else:
        place.mkdir()
    assert heap.figures([pid]) is None


def test_without_the_library_the_station_is_said_not_to_be_read(tmp_path):
    heap = StationHeap(0.5, library=tmp_path / "with space" / "lib.so")
    assert "LD_PRELOAD cannot name" in heap.problem
    assert heap.environment(dict(os.environ)) is None


def test_a_build_without_the_reader_says_so(monkeypatch):
    monkeypatch.setattr(station_heap, "preload_library", lambda: None)
    heap = StationHeap(0.5)
    assert heap.problem == ("the heap in use cannot be read for this station (the heap reader "
                            "is not part of this build); memory is judged on the resident set")
    assert heap.environment(dict(os.environ)) is None
    assert heap() is None
