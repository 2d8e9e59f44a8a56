"""write_json when ``out`` is a link, a FIFO or a device rather than a plain file."""

import errno
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from tovira.soak import Sample, SoakReport, write_json

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX links, FIFOs and devices")

# Several hundred kB: more than a pipe holds, so a FIFO's writer must wait for its reader.
BIG = SoakReport("p", 1.0, [Sample(0.0, 1.0, 1, 1, 0, 0, 0, "x", 1.0)] * 2000)


def report_bytes(report, fails=()):
    payload = report.as_dict()
    payload["failures"] = list(fails)
    payload["passed"] = not fails
    return json.dumps(payload, indent=2, ensure_ascii=False).encode("utf-8")


def names(folder):
    return sorted(p.name for p in folder.iterdir())


@pytest.fixture
def folders(tmp_path):
    """A folder for links and a separate one holding an earlier report."""
    links, real = tmp_path / "links", tmp_path / "real"
    links.mkdir()
    (real / "sub").mkdir(parents=True)
    (real / "report.json").write_text("earlier")
    return links, real


LINK_SHAPES = {
    "absolute": lambda links, real: [("out", real / "report.json")],
    "relative": lambda links, real: [("out", "../real/report.json")],
    "chain": lambda links, real: [("out", "hop"), ("hop", real / "report.json")],
    # The kernel takes ".." from where the linked folder really is; a lexical
    # clean-up of the path would land in links/ instead.
    "through a linked folder": lambda links, real: [("dir", real / "sub"),
                                                    ("out", "dir/../report.json")],
}


@pytest.mark.parametrize("shape", LINK_SHAPES)
def test_a_link_is_kept_and_its_target_replaced_atomically(folders, shape):
    links, real = folders
    for name, target in LINK_SHAPES[shape](links, real):
        (links / name).symlink_to(target)
    out = links / "out"
    before = os.readlink(out)
    with open(real / "report.json") as held:
        write_json(BIG, ["r"], out)
        # Replaced, not rewritten: a reader that had the old report open keeps it whole.
        assert held.read() == "earlier"
    assert out.is_symlink() and os.readlink(out) == before
    assert (real / "report.json").read_bytes() == report_bytes(BIG, ["r"])
    assert names(real) == ["report.json", "sub"]
    assert not [n for n in names(links) if n.startswith(".")]


@pytest.mark.parametrize("name", ["new.json", os.fsdecode(b"\xff-new.json")],
                         ids=["plain", "not UTF-8"])
def test_a_dangling_link_gets_its_target_created_like_a_plain_file(folders, name):
    links, real = folders
    out = links / "out"
    out.symlink_to(real / name)
    write_json(SoakReport("p"), [], out)
    assert out.is_symlink() and os.readlink(out) == str(real / name)
    assert (real / name).read_bytes() == report_bytes(SoakReport("p"))
    (real / "plain.json").write_text("{}")
    assert stat.S_IMODE((real / name).stat().st_mode) == \
        stat.S_IMODE((real / "plain.json").stat().st_mode)
    assert names(real) == sorted([name, "plain.json", "report.json", "sub"])
    assert names(links) == ["out"]


BROKEN_LINKS = {
    "loop": [("out", "back"), ("back", "out")],
    "into a missing folder": [("out", "missing/report.json")],
    "to a folder": [("out", "sub")],
    "through a file": [("out", "report.json/x")],
    "to a socket": [("out", "sock")],
}


@pytest.mark.parametrize("shape", BROKEN_LINKS)
def test_a_link_that_cannot_be_written_fails_as_a_plain_open_does(folders, shape, monkeypatch):
    links, real = folders
    monkeypatch.chdir(real)  # a socket's name must stay short
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind("sock")
    for name, target in BROKEN_LINKS[shape]:
        (real / name).symlink_to(target)
    out = real / "out"
    with pytest.raises(OSError) as plain:
        open(out, "w")
    with pytest.raises(OSError) as raised:
        write_json(SoakReport("p"), [], out)
    assert type(raised.value) is type(plain.value)
    assert raised.value.errno == plain.value.errno and raised.value.filename == out
    assert (real / "report.json").read_text() == "earlier"
    assert not [n for n in names(real) if n.startswith(".")] and names(real / "sub") == []
    assert all((real / name).is_symlink() for name, _ in BROKEN_LINKS[shape])
    assert stat.S_ISSOCK(os.lstat(real / "sock").st_mode)


@pytest.fixture
def char_device(tmp_path):
    """``char_device(name)``: a path to the character device /dev/<name>.

    As root a regression here would replace the machine's own device, so root
    gets a private node of the same device in the test's folder instead; for
    anyone else /dev is read-only and its devices are safe to aim at.
    """
    def make(name):
        real = os.stat(f"/dev/{name}")
        if not stat.S_ISCHR(real.st_mode):
            pytest.skip(f"/dev/{name} is no character device here")
        if os.geteuid() != 0:
            return Path("/dev", name)
        node = tmp_path / "dev" / name
        node.parent.mkdir(exist_ok=True)
        try:
            os.mknod(node, stat.S_IFCHR | 0o666, real.st_rdev)
            with open(node, "rb"):
                pass
        except PermissionError:
            pytest.skip("no device nodes can be made or opened here")
        return node
    return make


def is_device(path, like):
    info = os.lstat(path)
    return stat.S_ISCHR(info.st_mode) and info.st_rdev == os.stat(f"/dev/{like}").st_rdev


@pytest.mark.parametrize("via_link", [False, True], ids=["direct", "via link"])
def test_dev_null_stays_a_device(tmp_path, char_device, via_link):
    device = char_device("null")
    out = device
    if via_link:
        out = tmp_path / "out.json"
        out.symlink_to(device)
    write_json(BIG, [], out)
    assert is_device(device, "null")
    assert out.is_symlink() is via_link
    assert not [n for n in names(device.parent) if n.startswith(".null")]


def test_a_full_device_reports_the_full_disk_and_stays_a_device(char_device):
    # /dev/full fails every write with ENOSPC: a replacing writer would succeed.
    device = char_device("full")
    with pytest.raises(OSError) as raised:
        write_json(SoakReport("p"), [], device)
    assert raised.value.errno == errno.ENOSPC and raised.value.filename == device
    assert is_device(device, "full")


needs_proc = pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc/self/fd")


@needs_proc
def test_a_pipe_behind_the_kernels_own_link_gets_the_report(tmp_path):
    """As ``--json /dev/stdout | jq`` does: /proc/self/fd/N names "pipe:[...]", no file."""
    read_end, write_end = os.pipe()
    try:
        out = tmp_path / "stdout"
        out.symlink_to(f"/proc/self/fd/{write_end}")
        write_json(SoakReport("p"), [], out)
        os.close(write_end)
        write_end = -1
        assert os.read(read_end, 1 << 20) == report_bytes(SoakReport("p"))
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)
    assert out.is_symlink() and names(tmp_path) == ["stdout"]


@needs_proc
def test_a_deleted_file_behind_the_kernels_own_link_is_written_in_place(tmp_path):
    # Following the link's text ("... (deleted)") would create a new file of that name.
    fd = os.open(tmp_path / "gone.json", os.O_RDWR | os.O_CREAT)
    try:
        os.write(fd, b"x" * 100_000)
        os.unlink(tmp_path / "gone.json")
        write_json(SoakReport("p"), [], Path(f"/proc/self/fd/{fd}"))
        expected = report_bytes(SoakReport("p"))
        assert os.fstat(fd).st_size == len(expected)
        assert os.pread(fd, len(expected) + 1, 0) == expected
    finally:
        os.close(fd)
    assert names(tmp_path) == []


READ_FIFO = "import sys; sys.stdout.buffer.write(open(sys.argv[1], 'rb').read({}))"


@pytest.fixture
def reader():
    """``reader(path, limit=-1)``: a child process reading a FIFO; killed at the end."""
    started = []

    def start(path, limit=-1):
        child = subprocess.Popen([sys.executable, "-c", READ_FIFO.format(limit), str(path)],
                                 stdout=subprocess.PIPE)
        started.append(child)
        return child

    yield start
    for child in started:
        child.kill()
        child.wait()


@pytest.mark.parametrize("via_link", [False, True], ids=["direct", "via link"])
def test_a_fifo_is_written_in_place_for_its_reader(tmp_path, reader, via_link):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    out = fifo
    if via_link:
        out = tmp_path / "out.json"
        out.symlink_to(fifo)
    child = reader(fifo)
    write_json(BIG, ["r"], out)
    got, _ = child.communicate(timeout=60)
    assert got == report_bytes(BIG, ["r"])
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and out.is_symlink() is via_link
    assert names(tmp_path) == sorted({"fifo", out.name})


def test_a_fifo_reader_that_leaves_early_is_a_broken_pipe(tmp_path, reader):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    child = reader(fifo, 10)
    with pytest.raises(BrokenPipeError) as raised:
        write_json(BIG, [], fifo)
    assert raised.value.filename == fifo
    assert child.communicate(timeout=60)[0] == report_bytes(BIG)[:10]
    assert names(tmp_path) == ["fifo"]


WAIT_FOR_READER = """\
import signal, sys
from pathlib import Path
from tovira.soak import SoakReport, write_json
seen = []
def on_alarm(signum, frame):
    seen.append((frame.f_code.co_filename, frame.f_lineno))
    if len(seen) == 2:
        raise TimeoutError
signal.signal(signal.SIGALRM, on_alarm)
signal.setitimer(signal.ITIMER_REAL, 0.2, 0.2)
try:
    write_json(SoakReport("p"), [], Path(sys.argv[1]))
except TimeoutError:
    print(seen)
"""


def test_waiting_for_a_fifo_reader_runs_the_signal_handlers(tmp_path):
    """A handler that returns lets the wait go on; one that raises ends it."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    done = subprocess.run([sys.executable, "-c", WAIT_FOR_READER, str(fifo)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    call_line = WAIT_FOR_READER.splitlines().index(
        '    write_json(SoakReport("p"), [], Path(sys.argv[1]))') + 1
    # Both signals arrived while write_json itself was waiting.
    assert done.stdout.strip() == repr([("<string>", call_line)] * 2)
    assert names(tmp_path) == ["fifo"] and stat.S_ISFIFO(os.lstat(fifo).st_mode)


def ctrl_c_after_ready(script, path, delay):
    """Runs ``script`` on ``path``, presses Ctrl-C ``delay`` s after it says "ready"
    (sooner if it ends); its exit code and standard error."""
    child = subprocess.Popen([sys.executable, "-c", script, str(path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        try:
            child.wait(timeout=delay)
        except subprocess.TimeoutExpired:
            pass
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
    finally:
        child.kill()
        child.wait()
    return child.returncode, err


CTRL_C_CHILD = """\
import sys
from pathlib import Path
from tovira.soak import Sample, SoakReport, write_json
report = SoakReport('p', 1.0, [Sample(0.0, 1.0, 1, 1, 0, 0, 0, 'x', 1.0)] * 2000)
print('ready', flush=True)
write_json(report, [], Path(sys.argv[1]))
"""


@pytest.mark.parametrize("reader", ["none", "idle"])
def test_ctrl_c_ends_the_wait_for_a_fifo_reader(tmp_path, reader):
    """No reader blocks the open; a reader that reads nothing blocks the write once the pipe is full."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    idle = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if reader == "idle" else -1
    try:
        # Half a second after "ready", the child must be stuck waiting for the reader.
        returncode, err = ctrl_c_after_ready(CTRL_C_CHILD, fifo, 0.5)
    finally:
        if idle >= 0:
            os.close(idle)
    assert returncode != 0 and err.rstrip().endswith("KeyboardInterrupt"), err
    assert names(tmp_path) == ["fifo"] and stat.S_ISFIFO(os.lstat(fifo).st_mode)


REWRITE_FOREVER = """\
import sys
from pathlib import Path
from tovira.soak import Sample, SoakReport, write_json
report = SoakReport('p', 1.0, [Sample(0.0, 1.0, 1, 1, 0, 0, 0, 'x', 1.0)] * 2000)
print('ready', flush=True)
while True:
    write_json(report, [], Path(sys.argv[1]))
"""


@pytest.mark.parametrize("delay", [0.02, 0.15] + [pytest.param(d, marks=pytest.mark.slow)
                                                   for d in (0.0, 0.05, 0.1, 0.2, 0.3, 0.5)])
def test_ctrl_c_at_any_moment_leaves_one_whole_report_through_a_link(folders, delay):
    links, real = folders
    out = links / "out"
    out.symlink_to(real / "report.json")
    _, err = ctrl_c_after_ready(REWRITE_FOREVER, out, delay)
    assert "KeyboardInterrupt" in err, err
    assert (real / "report.json").read_bytes() in {b"earlier", report_bytes(BIG)}
    assert names(real) == ["report.json", "sub"] and names(links) == ["out"]


FAILED_WRITE = """\
import resource, signal, sys
from pathlib import Path
from tovira.soak import Sample, SoakReport, write_json
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
report = SoakReport('p', 1.0, [Sample(0.0, 1.0, 1, 1, 0, 0, 0, 'x', 1.0)] * 100)
try:
    write_json(report, [], Path(sys.argv[1]))
except OSError as e:
    print(e.errno)
"""


def test_a_failed_write_through_a_link_keeps_the_earlier_report(folders):
    links, real = folders
    out = links / "out"
    out.symlink_to(real / "report.json")
    done = subprocess.run([sys.executable, "-c", FAILED_WRITE, str(out)],
                          capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == str(errno.EFBIG), done.stderr
    assert (real / "report.json").read_text() == "earlier"
    assert names(real) == ["report.json", "sub"] and names(links) == ["out"]
    assert out.is_symlink()


@pytest.mark.skipif(os.geteuid() == 0, reason="root ignores directory permissions")
def test_a_link_into_a_locked_folder_keeps_the_earlier_report(folders):
    links, real = folders
    out = links / "out"
    out.symlink_to(real / "report.json")
    real.chmod(0o500)
    try:
        with pytest.raises(PermissionError) as raised:
            write_json(SoakReport("p"), [], out)
    finally:
        real.chmod(0o700)
    assert raised.value.filename == out
    assert (real / "report.json").read_text() == "earlier"


TRACE_WRITE = """\
import sys
from pathlib import Path
from tovira.soak import SoakReport, write_json
write_json(SoakReport('p'), [], Path(sys.argv[1]))
"""


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_the_target_folder_is_flushed_after_the_rename(folders, tmp_path):
    """The new name only survives a power loss once its folder is on the device."""
    links, real = folders
    out = links / "out"
    out.symlink_to(real / "report.json")
    log = tmp_path / "trace"
    done = subprocess.run(
        ["strace", "-f", "-qq", "-o", str(log), "-e", "trace=rename,renameat,renameat2,openat,fsync",
         sys.executable, "-c", TRACE_WRITE, str(out)],
        capture_output=True, text=True, timeout=120)
    if done.returncode != 0 and "ptrace" in done.stderr:
        pytest.skip("strace cannot trace here: " + done.stderr.strip())
    assert done.returncode == 0, done.stderr
    # "PID call(args) = result", with strace's padding before the "=" squeezed out
    calls = [" ".join(line.split()[1:]) for line in log.read_text().splitlines()]
    renamed = [i for i, call in enumerate(calls)
               if call.startswith("rename") and f'"{real / "report.json"}") = 0' in call]
    assert len(renamed) == 1, calls
    after = calls[renamed[0] + 1:]
    opened = [call for call in after
              if call.startswith(f'openat(AT_FDCWD, "{real}", ') and "O_DIRECTORY" in call]
    assert len(opened) == 1, after
    fd = opened[0].rsplit("= ", 1)[1]
    assert f"fsync({fd}) = 0" in after, after
