"""Speed of the inspection journal beside plain-Python and coreutils baselines.

Usage: python bench/bench_journal.py [--records N] [--reps K]

Generates (once, cached under bench/data/) a history of N records of about
250 bytes, then measures, in one run, the journal's history query, its reverse
line reader and its appends against a plain-Python version of the same work,
and prints a Markdown table of medians with ratios. Figures depend on the
machine; the page cache is warm after the first repetition.
"""

from __future__ import annotations

import os

# OpenBLAS's idle threads spin on a small machine and take CPU from the figures.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import base64
import hashlib
import json
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import cv2
import numpy as np

from tovira import paths
from tovira.management import inspection_journal as ij
from tovira.schemas.common import InspectionResult, Verdict

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
import plain_journal  # noqa: E402  (the tests' plain-Python journal is the baseline)

DATA = Path(__file__).resolve().parent / "data"
PRODUCT = "bench"
T0 = 1_700_000_000.0
STEP = 0.05  # seconds between records; jitter stays below it so times only grow


# --- history generation ------------------------------------------------------

MODULES = ["patchcore", "padim", "efficientad"]
CLASSES = ["scratch", "dent", "stain", "chip", "burr"]
CAMERAS = ["cam0", "cam1"]


def record_line(i: int, rng: random.Random) -> str:
    """One history line as append writes it (ensure_ascii off, default separators)."""
    ts = T0 + i * STEP + rng.random() * 0.01
    verdict = "NG" if rng.random() < 0.03 else "OK"
    score = rng.random()
    defects = ", ".join(
        f'{{"x": {rng.randrange(640)}, "y": {rng.randrange(480)}, "area": {rng.randrange(5, 900)}, '
        f'"class": "{rng.choice(CLASSES)}", "conf": {round(rng.random(), 3)!r}}}'
        for _ in range(1 if rng.random() < 0.3 else 0)
    )
    details = (
        f'{{"camera": "{rng.choice(CAMERAS)}", "exposure_us": {rng.randrange(800, 2000)}, '
        f'"gain_db": {round(rng.uniform(0, 12), 1)!r}, "defects": [{defects}], "lot": "L{i // 5000:05d}"}}'
    )
    extra = ""
    if verdict == "NG":
        stem = f"{int(ts * 1000)}_{i}_NG"
        extra = f', "image": "{stem}.jpg", "heatmap": "{stem}_heat.jpg"'
    return (
        f'{{"ts": {ts!r}, "frame_id": {i}, "verdict": "{verdict}", "score": {score!r}, '
        f'"threshold": 0.5, "module": "{rng.choice(MODULES)}", "elapsed_ms": {round(rng.uniform(5, 40), 2)!r}, '
        f'"details": {details}{extra}}}\n'
    )


def history(records: int) -> Path:
    """The data root holding a history of `records` records, generated once."""
    root = DATA / f"root-{records}"
    file = paths.product_logs_dir(PRODUCT, root) / "results.jsonl"
    if file.exists():
        return root
    file.parent.mkdir(parents=True, exist_ok=True)
    rng = random.Random(20240501)
    part = file.with_suffix(".part")
    with open(part, "w", encoding="utf-8") as out:
        chunk = []
        for i in range(records):
            chunk.append(record_line(i, rng))
            if len(chunk) == 10000:
                out.write("".join(chunk))
                chunk.clear()
        out.write("".join(chunk))
    part.rename(file)
    return root


# --- plain-Python baselines --------------------------------------------------

class PyJournal:
    """The journal's query and plain append, written in Python."""

    def __init__(self, root):
        self._root = Path(root)
        self._lock = threading.Lock()

    def _log_dir(self, product_id):
        d = paths.product_logs_dir(product_id, self._root)
        d.mkdir(parents=True, exist_ok=True)
        return d

    def tail(self, product_id, limit=100, since=None, until=None):
        path = self._log_dir(product_id) / "results.jsonl"
        if not path.exists():
            return []
        with self._lock:
            return plain_journal.query(plain_journal.reversed_lines(path), limit, since, until)

    def append(self, product_id, result):
        log_dir = self._log_dir(product_id)
        rec = {
            "ts": result.inspected_at, "frame_id": result.frame_id, "verdict": result.verdict.value,
            "score": result.score, "threshold": result.threshold, "module": result.module,
            "elapsed_ms": round(result.elapsed_ms, 2),
            "details": {k: v for k, v in result.details.items() if k != "overlay"},
        }
        with self._lock:
            with open(log_dir / "results.jsonl", "a", encoding="utf-8") as f:
                f.write(json.dumps(rec, ensure_ascii=False) + "\n")


# --- measuring ---------------------------------------------------------------

def median_time(fn, reps):
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def throughput(fn, count, threads, reps):
    """Median calls per second of `fn` spread over `threads` threads."""
    per_thread = count // threads

    def run():
        workers = [threading.Thread(target=lambda: [fn() for _ in range(per_thread)]) for _ in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    return per_thread * threads / median_time(run, reps)


def sample_result(i, verdict=Verdict.OK, overlay=None, roi=None):
    return InspectionResult(
        inspected_at=T0 + i * STEP, frame_id=i, verdict=verdict, score=0.42, threshold=0.5,
        module="patchcore", elapsed_ms=12.345,
        details={"camera": "cam0", "exposure_us": 1200, "gain_db": 3.5,
                 "defects": [{"x": 120, "y": 80, "area": 410, "class": "scratch", "conf": 0.91}], "lot": "L00042"},
        roi=roi, overlay=overlay,
    )


def ng_inputs():
    rng = np.random.default_rng(7)
    frame = rng.integers(0, 256, size=(480, 640, 3), dtype=np.uint8)
    heat = cv2.applyColorMap(rng.integers(0, 256, size=(240, 320), dtype=np.uint8), cv2.COLORMAP_JET)
    ok, png = cv2.imencode(".png", heat)
    assert ok
    overlay = base64.b64encode(png.tobytes()).decode("ascii")
    return frame, overlay, {"x": 100, "y": 60, "w": 400, "h": 300}


class Table:
    def __init__(self):
        self.rows = []

    def add(self, what, ours, base, unit, base_name, higher_is_better=True, digits=1):
        ratio = ours / base if higher_is_better else base / ours
        self.rows.append((what, f"{ours:,.{digits}f} {unit}", f"{base:,.{digits}f} {unit} ({base_name})",
                          f"{ratio:.1f}x"))

    def note(self, what, value, base_text=""):
        self.rows.append((what, value, base_text, ""))

    def render(self):
        head = ("measure", "tovira", "baseline", "ratio")
        lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
        lines += ["| " + " | ".join(row) + " |" for row in self.rows]
        return "\n".join(lines)


def ms(seconds):
    return seconds * 1000.0


def parallel_headroom(reps):
    """Calls/s of GIL-free hashing on 4 threads over 1: what the machine allows now."""
    buf = b"x" * (4 << 20)
    work = lambda: hashlib.sha256(buf).digest()
    return throughput(work, 32, 1, reps), throughput(work, 32, 4, reps)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1_000_000, help="records in the history (default 1000000)")
    parser.add_argument("--reps", type=int, default=5, help="repetitions per figure (default 5)")
    args = parser.parse_args(argv)
    reps = args.reps

    root = history(args.records)
    file = paths.product_logs_dir(PRODUCT, root) / "results.jsonl"
    size = file.stat().st_size
    print(f"history: {args.records:,} records, {size / 1e6:,.1f} MB, {size / args.records:.0f} bytes each; "
          f"native JSON reading compiled in: {ij._FAST_JSON}; {os.cpu_count()} CPUs; medians of {reps} runs",
          file=sys.stderr)

    journal = ij.InspectionJournal(root)
    py = PyJournal(root)
    table = Table()

    # History query.
    window = max(1, min(10_000, args.records - 1))
    since = T0 + (args.records - window) * STEP
    before_all = T0 - 1.0
    queries = [
        ("`tail` default (100 newest)", dict()),
        (f"`tail` since-window of {window:,} records", dict(limit=10 * window, since=since)),
        ("`tail` worst case (`until` before the first record)", dict(until=before_all)),
    ]
    for what, kwargs in queries:
        got, want = journal.tail(PRODUCT, **kwargs), py.tail(PRODUCT, **kwargs)
        assert got == want, what
        ours = median_time(lambda: journal.tail(PRODUCT, **kwargs), reps)
        base = median_time(lambda: py.tail(PRODUCT, **kwargs), reps)
        table.add(what, ms(ours), ms(base), "ms", "Python", higher_is_better=False, digits=3)
        if "until" in kwargs:
            table.note("  worst case, bytes scanned per second", f"{size / ours / 1e6:,.0f} MB/s",
                       f"{size / base / 1e6:,.0f} MB/s (Python)")

    # Reverse line reader.
    ours = median_time(lambda: sum(1 for _ in ij._reversed_lines(file)), reps)
    base = median_time(lambda: sum(1 for _ in plain_journal.reversed_lines(file)), reps)
    lines = args.records
    table.add("`_reversed_lines` full iteration", lines / ours / 1e6, lines / base / 1e6, "M lines/s", "Python generator")
    table.note("  same, bytes per second", f"{size / ours / 1e6:,.0f} MB/s", f"{size / base / 1e6:,.0f} MB/s (Python generator)")
    tac = median_time(lambda: subprocess.run(["tac", str(file)], stdout=subprocess.DEVNULL, check=True), reps)
    table.note("  coreutils `tac` on the same file", f"{size / tac / 1e6:,.0f} MB/s", "(reference)")
    tail100 = median_time(lambda: subprocess.run(["tail", "-n", "100", str(file)], stdout=subprocess.DEVNULL, check=True), reps)
    table.note("  coreutils `tail -n 100` (process start included)", f"{ms(tail100):.2f} ms", "(reference)")

    # Appends, into a scratch root so the cached history stays as it is.
    scratch = Path(tempfile.mkdtemp(prefix="journal-bench-"))
    try:
        result = sample_result(1)
        fast_j = ij.InspectionJournal(scratch / "native")
        slow_j = PyJournal(scratch / "python")
        count = 4000
        for threads in (1, 4):
            ours = throughput(lambda: fast_j.append(PRODUCT, result), count, threads, reps)
            base = throughput(lambda: slow_j.append(PRODUCT, result), count, threads, reps)
            table.add(f"`append` without image, {threads} thread{'s' * (threads > 1)}", ours, base, "rec/s", "Python")

        frame, overlay, roi = ng_inputs()
        ng = sample_result(2, Verdict.NG, overlay=overlay, roi=roi)
        ng_j = ij.InspectionJournal(scratch / "ng")
        count = 200
        single = throughput(lambda: ng_j.append(PRODUCT, ng, frame), count, 1, reps)
        multi = throughput(lambda: ng_j.append(PRODUCT, ng, frame), count, 4, reps)
        table.note("NG `append` 640x480 + region + PNG overlay, 1 thread", f"{single:,.1f} rec/s", "")
        table.add("NG `append` 640x480 + region + PNG overlay, 4 threads", multi, single, "rec/s", "1 thread")
        one, four = parallel_headroom(reps)
        table.add("  reference: GIL-free SHA-256 of 4 MiB, 4 threads", four, one, "calls/s", "1 thread")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print(table.render())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
