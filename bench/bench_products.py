"""Speed of ``tovira products`` on a large history, beside slower ways to the same figures.

Usage: python bench/bench_products.py [--records N] [--reps K]

Uses the history that bench_journal.py generates (cached under bench/data/; made here
if missing): N records of about 276 bytes, 3% of them NG. Measures the whole command
in a child process (start-up included, as a person runs it) and the counting alone,
against counting by reading every record in Python, the journal's own query reading
every record, and coreutils' inexact line and byte-pattern counts. Prints a Markdown
table of medians; the child's CPU time is shown too, as wall time on a shared machine
includes waiting for a core.
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import json
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_journal import PRODUCT, history  # noqa: E402

from tovira import paths  # noqa: E402
from tovira.products import count_history  # noqa: E402
from tovira.management.inspection_journal import InspectionJournal  # noqa: E402


def timed(fn, reps: int) -> tuple[float, object]:
    """Median wall seconds of ``reps`` calls, and the last result."""
    times = []
    result = None
    for _ in range(reps):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def child(argv: list[str], reps: int) -> tuple[float, float, str]:
    """Median wall and CPU seconds of a child process, and its output."""
    walls, cpus = [], []
    out = ""
    for _ in range(reps):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        done = subprocess.run(argv, capture_output=True, text=True, check=True)
        walls.append(time.perf_counter() - start)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpus.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
        out = done.stdout
    return statistics.median(walls), statistics.median(cpus), out


def python_count(path: Path) -> tuple[int, int, int]:
    """The figures by reading every line with json.loads, as a plain script would."""
    records = ng = error = 0
    with open(path, "rb") as f:
        for raw in f:
            line = raw.strip()
            if not line:
                continue
            try:
                record = json.loads(line.decode("utf-8", "replace"))
            except ValueError:
                continue
            if isinstance(record, dict):
                records += 1
                ng += record.get("verdict") == "NG"
                error += record.get("verdict") == "ERROR"
    return records, ng, error


def query_count(root: Path) -> tuple[int, int, int]:
    """The figures from the journal's query with no limit: every record read natively."""
    records = InspectionJournal(root).tail(PRODUCT, sys.maxsize)
    verdicts = [r.get("verdict") for r in records]
    return len(records), verdicts.count("NG"), verdicts.count("ERROR")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()

    root = history(args.records)
    path = paths.product_logs_dir(PRODUCT, root) / "results.jsonl"
    size_mb = path.stat().st_size / 1e6
    print(f"history: {args.records:,} records, {size_mb:.0f} MB; "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} core(s)\n")
    # Warm the page cache once, as the figures are about the work, not the disk.
    count_history(path)

    tovira = [sys.executable, "-m", "tovira", "products", "--data", str(root)]
    wall, cpu, out = child(tovira, args.reps)
    startup_wall, startup_cpu, _ = child([sys.executable, "-c", "import tovira.cli, "
                                          "tovira.management.inspection_journal"], args.reps)
    native, figures = timed(lambda: count_history(path), args.reps)
    slow_reps = max(1, args.reps // 3)
    in_python, py_figures = timed(lambda: python_count(path), slow_reps)
    by_query, query_figures = timed(lambda: query_count(root), slow_reps)
    wc, _, wc_out = child(["wc", "-l", str(path)], args.reps)
    grep, _, grep_out = child(["grep", "-c", '"verdict": "NG"', str(path)], args.reps)

    exact = (figures.records, figures.ng, figures.error)
    assert exact == py_figures == query_figures, (exact, py_figures, query_figures)
    assert f"{figures.records:,}" in out

    def ms(s: float) -> str:
        return f"{s * 1000:,.0f} ms"

    rows = [
        ("`tovira products` (whole command, wall)", ms(wall), ms(in_python), f"{in_python / wall:.1f}x"),
        ("  the same, CPU time of the process", ms(cpu), "", ""),
        ("  of which Python start-up and imports (CPU)", ms(startup_cpu), "", ""),
        ("counting alone (`count_history`)", ms(native), ms(in_python), f"{in_python / native:.1f}x"),
        ("  bytes per second", f"{size_mb / native:,.0f} MB/s", f"{size_mb / in_python:,.0f} MB/s", ""),
        ("  beside the journal's query reading every record", ms(native), ms(by_query),
         f"{by_query / native:.1f}x"),
        ("coreutils `wc -l` (lines, not records)", ms(wc), "(reference)", ""),
        ("coreutils `grep -c` of the NG bytes (inexact)", ms(grep), "(reference)", ""),
    ]
    print("| measure | tovira | baseline (json.loads per line) | ratio |")
    print("|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print(f"\nfigures: {exact[0]:,} records, {exact[1]:,} NG, {exact[2]:,} ERROR "
          f"(all three ways agree); wc -l: {wc_out.split()[0]}, grep -c: {grep_out.strip()}")
    print(f"medians of {args.reps} runs ({slow_reps} for the slow baselines); "
          f"start-up wall {ms(startup_wall)}")


if __name__ == "__main__":
    main()
