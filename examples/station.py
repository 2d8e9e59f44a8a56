"""A stand-in inspection station that runs as its own process, for `tovira soak --cmd`.

It inspects 20 parts a second (every seventh is NG) and records each in the product's
inspection journal, as a real station does; `tovira soak` counts those records.
SIGTERM ends it cleanly.

    python examples/station.py --data ROOT --product ID [--leak-kb KB]
"""

from __future__ import annotations

import argparse
import signal
import time

from tovira.management.inspection_journal import InspectionJournal
from tovira.schemas.common import InspectionResult, Verdict


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", required=True, help="data root of the journal")
    parser.add_argument("--product", required=True, help="product identifier")
    parser.add_argument("--leak-kb", type=float, default=0.0,
                        help="memory to leak with every part, to see a soak fail")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda signum, frame: exit(0))
    journal = InspectionJournal(args.data)
    kept = []
    frame = 0
    while True:
        frame += 1
        began = time.perf_counter()
        verdict = Verdict.NG if frame % 7 == 0 else Verdict.OK
        if args.leak_kb:
            kept.append(bytes(int(args.leak_kb * 1024)) + b"!")
        journal.append(args.product, InspectionResult(
            inspected_at=time.time(), frame_id=frame, verdict=verdict, score=float(frame % 50),
            threshold=42.0, module="example", elapsed_ms=(time.perf_counter() - began) * 1000))
        time.sleep(0.05)


if __name__ == "__main__":
    main()
