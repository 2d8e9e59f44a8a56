"""Reads of the history that a signal interrupts.

A small preloaded library makes the reader's reads fail with EINTR, as a read
on a network file system does when a signal arrives: on a chosen read it also
raises SIGINT first (Ctrl-C), or it interrupts every n-th read with no handler
to run. The reader must go on with the interrupted read and lose nothing, and
Ctrl-C must end the read at once, with the host's KeyboardInterrupt, the file
closed and the journal's lock given back.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long calls, trip_at = -1, every;
static int ready;

long shim_calls(void) { return calls; }

/* Whether this read is to fail with EINTR (after raising SIGINT on trip_at). */
static int interrupted(void) {
    if (!ready) {
        const char *s;
        if ((s = getenv("SHIM_TRIP_AT"))) trip_at = atol(s);
        if ((s = getenv("SHIM_EVERY"))) every = atol(s);
        ready = 1;
    }
    long n = ++calls;
    if (n == trip_at) {
        raise(SIGINT);
        errno = EINTR;
        return 1;
    }
    if (every && n % every == 0) {
        errno = EINTR;
        return 1;
    }
    return 0;
}

#define WRAP(name, params, args)                               \
    ssize_t name params {                                      \
        static ssize_t (*real) params;                         \
        if (!real) real = (ssize_t (*) params) dlsym(RTLD_NEXT, #name); \
        if (interrupted()) return -1;                          \
        return real args;                                      \
    }

WRAP(pread, (int fd, void *buf, size_t n, off_t at), (fd, buf, n, at))
WRAP(pread64, (int fd, void *buf, size_t n, off_t at), (fd, buf, n, at))
WRAP(preadv, (int fd, const struct iovec *v, int c, off_t at), (fd, v, c, at))
WRAP(preadv64, (int fd, const struct iovec *v, int c, off_t at), (fd, v, c, at))
"""

CHILD = r"""
import ctypes, json, os, sys
from pathlib import Path
from tovira.management import inspection_journal as ij

root, how, shim = sys.argv[1], sys.argv[2], sys.argv[3]
journal = ij.InspectionJournal(root)
history = journal._log_dir("p") / "results.jsonl"
if how == "tail via json.loads":
    import json as real_json, types
    ij.json = types.SimpleNamespace(loads=lambda text: real_json.loads(text))

def read():
    if how == "reversed_lines":
        return list(ij._reversed_lines(history, 4096))
    return [r["i"] for r in journal.tail("p", 10**6)]

out = {}
try:
    out["lines"] = read()
except KeyboardInterrupt:
    out["interrupted"] = True
out["reads"] = ctypes.CDLL(shim).shim_calls()
fds = os.listdir("/proc/self/fd")
out["lock_free"] = not journal._lock.locked()
out["history_open"] = any(os.path.realpath(f"/proc/self/fd/{fd}") == str(history.resolve()) for fd in fds)
print(json.dumps(out))
"""

HOWS = ["reversed_lines", "tail", "tail via json.loads"]


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("needs a C compiler for the preloaded library")
    where = tmp_path_factory.mktemp("shim")
    (where / "shim.c").write_text(SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(where / "shim.so"), str(where / "shim.c"), "-ldl"],
                   check=True)
    return where / "shim.so"


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """A product history of several 64 KiB blocks."""
    root = tmp_path_factory.mktemp("root")
    logs = root / "products" / "p" / "logs"
    logs.mkdir(parents=True)
    (logs / "results.jsonl").write_text(
        "".join(json.dumps({"ts": i, "i": i, "pad": "é" * (i % 40)}) + "\n" for i in range(6000)))
    return root


def run(shim: Path, root: Path, how: str, **env) -> dict:
    done = subprocess.run(
        [sys.executable, "-c", CHILD, str(root), how, str(shim)],
        # After what is preloaded already: a sanitizer's runtime must come first.
        env={**os.environ, "LD_PRELOAD": " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)])),
             **{f"SHIM_{k.upper()}": str(v) for k, v in env.items()}},
        capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("how", HOWS)
def test_interrupted_reads_go_on_and_lose_nothing(shim, root, how):
    plain = run(shim, root, how)
    interrupted = run(shim, root, how, every=2)
    assert plain["reads"] > 3  # the history spans several blocks
    assert interrupted["lines"] == plain["lines"]
    assert interrupted["reads"] > plain["reads"]


@pytest.mark.parametrize("how", HOWS)
def test_ctrl_c_during_a_read_stops_the_read_at_once(shim, root, how):
    got = run(shim, root, how, trip_at=3)
    assert got.get("interrupted"), "the read finished although Ctrl-C came in the middle of it"
    assert got["reads"] == 3, "the reader went on reading after Ctrl-C"
    assert got["lock_free"] and not got["history_open"]
