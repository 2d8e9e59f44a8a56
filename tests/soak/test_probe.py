"""rss_bytes: the process memory probe."""

import ctypes
import os
import resource
import sys
from types import SimpleNamespace

import numpy as np
import pytest

import tovira.soak as soak
from tovira.soak import rss_bytes

linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads Linux statm")
MiB = 1 << 20


def statm_rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


@pytest.fixture
def no_statm(monkeypatch, tmp_path):
    monkeypatch.setattr(soak, "_STATM_PATH", str(tmp_path / "missing"))


def test_takes_no_arguments():
    with pytest.raises(TypeError):
        rss_bytes(1)


@linux_only
def test_linux_gives_the_current_resident_set():
    value = rss_bytes()
    assert type(value) is int
    assert abs(value - statm_rss()) < 4 * MiB


@linux_only
def test_current_figure_goes_down_after_freeing():
    block = np.ones(200 * MiB, dtype=np.uint8)       # touched: every page resident
    held = rss_bytes()
    del block
    freed = rss_bytes()
    assert held - freed > 150 * MiB
    assert peak() * 1024 - freed > 150 * MiB            # while the peak stays high


@linux_only
@pytest.mark.parametrize("path", ["missing", None, "garbage"])
def test_unreadable_statm_falls_back_to_the_peak(monkeypatch, tmp_path, path):
    if path == "garbage":
        (tmp_path / "garbage").write_text("not numbers\n")
    monkeypatch.setattr(soak, "_STATM_PATH", None if path is None else str(tmp_path / path))
    before = peak()
    value = rss_bytes()
    assert before * 1024 <= value <= peak() * 1024 and value % 1024 == 0


def test_statm_path_is_read_at_each_call(monkeypatch, tmp_path):
    fake = tmp_path / "statm"
    fake.write_text("1000 3 2 1 0 5 0\n")
    monkeypatch.setattr(soak, "sys", SimpleNamespace(platform="linux-custom"))
    monkeypatch.setattr(soak, "_STATM_PATH", fake)
    assert rss_bytes() == 3 * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("platform", ["darwin", "freebsd14", "Linux", "cygwin"])
def test_other_platforms_give_the_peak_unscaled(monkeypatch, platform):
    monkeypatch.setattr(soak, "sys", SimpleNamespace(platform=platform))
    before = peak()
    assert before <= rss_bytes() <= peak()


def test_missing_resource_facility_gives_zero(monkeypatch, no_statm):
    monkeypatch.setitem(sys.modules, "resource", None)
    assert rss_bytes() == 0
    monkeypatch.setattr(soak, "sys", SimpleNamespace(platform="darwin"))
    assert rss_bytes() == 0


@pytest.mark.skipif(sys.platform == "win32", reason="checks the Windows branch elsewhere")
def test_win32_without_windows_libraries_gives_zero(monkeypatch):
    monkeypatch.setattr(soak, "sys", SimpleNamespace(platform="win32"))
    assert rss_bytes() == 0


def fake_ctypes(result, working_set=123_456_789, fail=None):
    calls = []

    class Library:
        def __init__(self, name):
            calls.append(name)
            if fail:
                raise fail
            self.GetCurrentProcess = lambda: 2**64 - 1
            self.GetProcessMemoryInfo = self.query

        def query(self, handle, counters, cb):
            calls.append((handle.value, cb))
            counters.WorkingSetSize = working_set
            return result

    return calls, SimpleNamespace(WinDLL=Library, sizeof=ctypes.sizeof, byref=lambda o: o,
                                  c_void_p=ctypes.c_void_p)


@pytest.mark.parametrize("result, expected", [(1, 123_456_789), (0, 0)])
def test_windows_branch(monkeypatch, result, expected):
    calls, module = fake_ctypes(result)
    monkeypatch.setattr(soak, "sys", SimpleNamespace(platform="win32"))
    monkeypatch.setattr(soak, "ctypes", module)
    assert rss_bytes() == expected
    assert calls == ["kernel32", "psapi", (2**64 - 1, 72)]


def test_counters_structure():
    names = [name for name, _ in soak._Counters._fields_]
    assert names[:2] == ["cb", "PageFaultCount"] and len(names) == 10
    assert names.index("WorkingSetSize") == 3
    assert ctypes.sizeof(soak._Counters) == 8 + 8 * ctypes.sizeof(ctypes.c_void_p)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupts_still_propagate(monkeypatch, no_statm, error):
    _, module = fake_ctypes(1, fail=error())
    monkeypatch.setattr(soak, "sys", SimpleNamespace(platform="win32"))
    monkeypatch.setattr(soak, "ctypes", module)
    with pytest.raises(error):
        rss_bytes()

    def interrupted(who):
        raise error()
    monkeypatch.setattr(soak, "sys", SimpleNamespace(platform="darwin"))
    monkeypatch.setitem(sys.modules, "resource",
                        SimpleNamespace(getrusage=interrupted, RUSAGE_SELF=0))
    with pytest.raises(error):
        rss_bytes()


def test_ordinary_errors_give_zero(monkeypatch, no_statm):
    _, module = fake_ctypes(1, fail=OSError("no psapi"))
    monkeypatch.setattr(soak, "ctypes", module)
    monkeypatch.setattr(soak, "sys", SimpleNamespace(platform="win32"))
    assert rss_bytes() == 0
    monkeypatch.setattr(soak, "sys", SimpleNamespace(platform="linux"))
    monkeypatch.setitem(sys.modules, "resource", SimpleNamespace(
        getrusage=lambda who: SimpleNamespace(ru_maxrss="lots"), RUSAGE_SELF=0))
    assert rss_bytes() == 0
