"""``tovira demo-images`` and ``tovira demo``: everything runs without outside data."""

from __future__ import annotations

import argparse
import sys
from contextlib import ExitStack
from pathlib import Path
from typing import Any

from tovira import session
from tovira.cli import _soak
from tovira.cli._args import (DEFAULT_ROOT, INCONCLUSIVE, UsageError, data_root, held_interrupts,
                              output_file)
from tovira.cli._record_table import format_table
from tovira.cli._soak_options import (REPLAY_DEFAULTS, add_engine_options, add_limit_options,
                                      add_live_line_options, add_run_options, live_line,
                                      resource_limits, stall_limit)
from tovira.cli._text import fit_lines, terminal_width
from tovira.runs import Limits
from tovira.durations import spoken

DEMO_PRODUCT = "demo-part"
# Tight enough that each injected fault fails the demo: a leak of 25 KB per frame adds
# about 28 MB a minute, a slowdown of 5 ms per second halves throughput within a minute.
DEMO_LIMITS = Limits(max_growth_mb=10.0, max_slowdown=0.25)


def add_images_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("folder", type=Path, metavar="DIR", help="folder to write (created)")
    parser.add_argument("--force", action="store_true",
                        help="write even if the folder already holds files")


def images_command(args: argparse.Namespace) -> int:
    folder: Path = args.folder
    if folder.exists() and not folder.is_dir():
        raise UsageError(f"not a folder: {folder}")
    if folder.is_dir() and any(folder.iterdir()) and not args.force:
        raise UsageError(f"{folder} is not empty; choose a new folder or pass --force")
    output_file(folder / "product.json", "images")
    from tovira.demo import write_demo_images

    made = write_demo_images(folder)
    print(f"wrote {1 + len(made.good) + len(made.defective)} images to {folder}: "
          f"golden frame, {len(made.good)} good parts, {len(made.defective)} defective parts "
          f"(threshold {made.threshold:g})")
    return 0


def add_demo_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--data", type=Path, default=DEFAULT_ROOT, metavar="ROOT",
                        help="where the demo keeps images, history and reports "
                             "(default: ./demo-data)")
    add_run_options(parser, seconds=25.0)
    add_live_line_options(parser)
    add_limit_options(parser, DEMO_LIMITS)
    add_engine_options(parser)


def demo_command(args: argparse.Namespace) -> int:
    locked = ExitStack()
    with held_interrupts():
        plan = _demo_plan(args)
        import tovira.soak  # noqa: F401  (loaded here, where Ctrl-C is held)
        locked.enter_context(_soak.product_locked(plan))
    limits = plan.limits
    # Wrapped at a space on a terminal, as the summary is: the terminal would break it
    # mid-word at 80 columns with the demo's own settings.
    print(fit_lines(f"soak of {DEMO_PRODUCT} for {spoken(plan.seconds)}, a sample every "
                    f"{plan.every:g} s, limits +{limits.max_growth_mb:g} MB and "
                    f"-{limits.max_slowdown * 100:g}% throughput", sys.stdout) + "\n")
    sys.stdout.flush()
    with locked:
        code = session.soak(plan)
    if plan.outputs.plot is None:
        from tovira.views.plot import MISSING

        print(f"plot skipped: {MISSING}")
    if code in (session.PASSED, session.FAILED, INCONCLUSIVE):
        _show_latest(plan.root)
    return code


def _demo_plan(args: argparse.Namespace) -> session.Plan:
    from tovira.demo import write_demo_images
    from tovira.demo.images import PRODUCT_FILE
    from tovira.views.plot import has_matplotlib

    root = data_root(args.data)
    every = _soak.check_sampling(args.seconds, args.every)
    images = root / "images"
    reports = root / "reports"
    outputs = _soak.check_outputs(str(reports / "demo-soak.json"),
                                  reports / "demo-soak.png" if has_matplotlib() else None,
                                  None, default_json=reports / "demo-soak.json", root=root)
    if images.exists() and not images.is_dir():
        raise UsageError(f"{images} is not a folder; use another --data root")
    if not (images / PRODUCT_FILE).exists():
        if images.exists() and any(images.iterdir()):
            raise UsageError(f"{images} holds other files; use another --data root")
        output_file(images / PRODUCT_FILE, "demo images", (root,))
        made = write_demo_images(images)
        print(f"drew the demo product into {images} (threshold {made.threshold:g})")
    replay: dict[str, Any] = {name: getattr(args, name) if getattr(args, name) is not None
                              else default for name, default in REPLAY_DEFAULTS.items()}
    limits = Limits(args.max_growth_mb, args.max_slowdown, args.max_leak_mb_per_hour,
                    args.max_latency_growth, stall_limit(args.max_stall, every),
                    max_growth_after_warmup_mb=args.max_growth_after_warmup_mb,
                    **resource_limits(args))
    engine = _soak.build_engine(images, root, args, every, product=DEMO_PRODUCT, **replay)
    return session.Plan(engine=engine, product=DEMO_PRODUCT, seconds=args.seconds,
                          every=every, limits=limits, outputs=outputs, root=root,
                          engine_settings={"kind": "replay", "images": str(images), **replay},
                          faults=_soak.replay_faults(args), warmup=args.warmup,
                          inconclusive=args.inconclusive, live_line=live_line(args))


def _show_latest(root: Path) -> None:
    from tovira.management.inspection_journal import InspectionJournal

    from tovira import paths

    records = InspectionJournal(root).tail(DEMO_PRODUCT, 5)
    print("\nlatest inspections:")
    print(format_table(records, paths.product_logs_dir(DEMO_PRODUCT, root), terminal_width()))
    print(f"\nmore: tovira history {DEMO_PRODUCT} --data {root}")
