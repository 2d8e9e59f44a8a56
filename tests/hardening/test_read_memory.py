"""Memory given back after a history line of 100 MB.

The reader and the native parser grow their buffers to the longest line they
meet; a query over one giant line must not leave the process (or each of the
threads that ran such a query) that much larger for the rest of its life.
Each case runs in a fresh process and watches its resident memory.
"""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

from sanitizers import under_asan

CHILD = r"""
import json, os, sys, threading
from pathlib import Path
from tovira.management import inspection_journal as ij

def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

root, giant, threads = Path(sys.argv[1]), sys.argv[2], int(sys.argv[3])
journal = ij.InspectionJournal(root)
history = journal._log_dir("p") / "results.jsonl"
older = [json.dumps({"ts": 1 + i, "k": "v" * (i % 50)}) for i in range(3000)]
newer = [json.dumps({"ts": 5001 + i}) for i in range(10)]
if giant == "record":
    line = '{"ts": 5000, "blob": "' + "x" * 100_000_000 + '"}'
elif giant == "array":
    line = '{"ts": 5000, "blob": [' + "1," * 30_000_000 + '1]}'
else:  # damaged: the native parser fails on it and the host's reader gets it
    line = '{"ts": 5000, "blob": [' + "1," * 30_000_000 + '1'
history.write_text("\n".join(older + [line] + newer) + "\n")
del line

journal.tail("p", 5)
list(ij._reversed_lines(history, 65536))  # warm up without meeting the giant line
base = rss_mb()

def query():
    got = journal.tail("p", 10**6)
    assert len(got) == 3010 + (giant != "damaged")

workers = [threading.Thread(target=query) for _ in range(threads)]
for w in workers: w.start()
for w in workers: w.join()
after_query = rss_mb()

# The iterator over the same file, some blocks past the giant line: its
# buffer is back to block size while it is still open.
it = ij._reversed_lines(history, 65536)
for line in it:
    if line.startswith('{"ts": 5000,'):
        break
del line
for _ in range(2000):
    next(it)
during_iteration = rss_mb()
it.close()
print(json.dumps({"query": after_query - base, "iteration": during_iteration - base}))
"""


@pytest.mark.parametrize("giant, threads", [
    ("record", 1), ("record", 4), ("array", 1), ("damaged", 1),
    pytest.param("array", 4, marks=pytest.mark.slow),
    pytest.param("damaged", 4, marks=pytest.mark.slow),
])
def test_resident_memory_falls_back_after_a_giant_line(tmp_path, giant, threads):
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path), giant, str(threads)],
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    if under_asan():
        # The queries ran under the sanitizers; only the figure is void.
        pytest.skip("ASan holds freed memory in quarantine, so the resident set shows nothing")
    grown = json.loads(done.stdout)
    # The line alone is 60 to 100 MB; what stays must be far less than that.
    assert grown["query"] < 24, f"{grown['query']:.0f} MB stay after the query"
    assert grown["iteration"] < 24, f"{grown['iteration']:.0f} MB held by the open iterator"
