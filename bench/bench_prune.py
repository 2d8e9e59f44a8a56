"""How long a station waits while its history is pruned, beside holding the lock throughout.

Usage: python bench/bench_prune.py [--records N] [--reps K]

Writes a history of N records (default 300,000, about 280 bytes each), the
older half dated 40 days back, and prunes the records older than 30 days
while another process appends through the journal as fast as it can,
measuring each append. Medians of K runs:

- prune: the whole prune (both passes, the rename, the images);
- longest append during the prune: what the station waited at worst;
- baseline: the lock held for one whole reading pass of the history (less
  than a rewrite under the lock from the start would hold it).

Figures depend on the machine; the page cache is warm.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tovira import retention

PRODUCT = "p1"

APPENDER = """
import sys, time
from pathlib import Path
from tovira.management.inspection_journal import InspectionJournal
from tovira.schemas.common import InspectionResult, Verdict

journal, stop = InspectionJournal(sys.argv[1]), Path(sys.argv[2])
longest, n = 0.0, 0
print("ready", flush=True)
while not stop.exists():
    began = time.perf_counter()
    journal.append("p1", InspectionResult(time.time(), n, Verdict.OK, 0.2, 0.5, "m", 1.0, {}))
    longest = max(longest, time.perf_counter() - began)
    n += 1
print(longest, n, flush=True)
"""


def seed(history: Path, records: int) -> None:
    now = time.time()
    with open(history, "wb") as f:
        for i in range(records):
            ts = now - (40 if i < records // 2 else 2) * 86400 + i / 1000
            rec = {"ts": ts, "frame_id": i, "verdict": "OK", "score": 0.25, "threshold": 0.5,
                   "module": "patchcore", "elapsed_ms": 12.5, "details": {"pad": "x" * 140}}
            f.write(json.dumps(rec).encode() + b"\n")


def one_run(root: Path, records: int, hold_throughout: bool) -> tuple[float, float, int]:
    logs = root / "products" / PRODUCT / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    seed(logs / "results.jsonl", records)
    stop = root / "stop"
    stop.unlink(missing_ok=True)
    appender = subprocess.Popen([sys.executable, "-c", APPENDER, str(root), str(stop)],
                                stdout=subprocess.PIPE, text=True)
    assert appender.stdout is not None and appender.stdout.readline() == "ready\n"
    time.sleep(0.2)
    began = time.perf_counter()
    if hold_throughout:
        import fcntl

        with open(logs / "results.jsonl", "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            retention.plan_prune(logs, time.time() - 30 * 86400)  # one full pass, as the copy
            taken = time.perf_counter() - began
    else:
        retention.prune(logs, time.time() - 30 * 86400)
        taken = time.perf_counter() - began
    stop.touch()
    longest, appended = appender.communicate(timeout=120)[0].split()
    return taken, float(longest), int(appended)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=300_000)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    rows = {}
    for label, hold in (("two passes", False), ("lock throughout", True)):
        runs = []
        for _ in range(args.reps):
            with tempfile.TemporaryDirectory() as work:
                runs.append(one_run(Path(work), args.records, hold))
        rows[label] = (statistics.median(r[0] for r in runs),
                       statistics.median(r[1] for r in runs),
                       statistics.median(r[2] for r in runs))
    print(f"{args.records:,} records, half older than the cut; medians of {args.reps} runs")
    print("| measure | prune (two passes) | baseline (lock held throughout) |")
    print("|---|---|---|")
    two, held = rows["two passes"], rows["lock throughout"]
    print(f"| prune | {two[0] * 1000:,.0f} ms | {held[0] * 1000:,.0f} ms |")
    print(f"| longest append during it | {two[1] * 1000:,.1f} ms | {held[1] * 1000:,.1f} ms |")
    print(f"| appends during it | {two[2]:,.0f} | {held[2]:,.0f} |")


if __name__ == "__main__":
    main()
