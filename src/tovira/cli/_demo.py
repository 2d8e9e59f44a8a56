"""``tovira demo-images`` and ``tovira demo``: everything runs without outside data."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from tovira.cli import _figures, _plot, _soak
from tovira.cli._args import DEFAULT_ROOT, UsageError, data_root, number
from tovira.cli._history import format_table
from tovira.demo import write_demo_images
from tovira.demo.images import PRODUCT_FILE

DEMO_PRODUCT = "demo-part"
DEMO_LIMITS = _soak.Limits(max_growth_mb=40.0, max_slowdown=0.25)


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
    made = write_demo_images(folder)
    print(f"wrote {1 + len(made.good) + len(made.defective)} images to {folder}: "
          f"golden frame, {len(made.good)} good parts, {len(made.defective)} defective parts "
          f"(threshold {made.threshold:g})")
    return 0


def add_demo_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--data", type=Path, default=DEFAULT_ROOT, metavar="ROOT",
                        help="where the demo keeps images, history and reports "
                             "(default: ./demo-data)")
    parser.add_argument("--seconds", type=number(minimum=0), default=25.0, metavar="S",
                        help="length of the demo soak (default: 25)")
    _soak.add_engine_options(parser)


def demo_command(args: argparse.Namespace) -> int:
    root = data_root(args.data)
    images = root / "images"
    reports = root / "reports"
    json_out = reports / "demo-soak.json"
    plot_out = reports / "demo-soak.png"
    for path in (json_out, plot_out):
        if path.is_dir():
            raise UsageError(f"cannot write the report over a folder: {path}")
    if not (images / PRODUCT_FILE).exists():
        if images.exists() and (not images.is_dir() or any(images.iterdir())):
            raise UsageError(f"{images} holds other files; use another --data root")
        made = write_demo_images(images)
        print(f"drew the demo product into {images} (threshold {made.threshold:g})")
    every = max(0.5, args.seconds / 25)
    engine = _soak.build_engine(images, root, args, every)
    print(f"soak of {DEMO_PRODUCT} for {args.seconds:g} s, a sample every {every:g} s, limits "
          f"+{DEMO_LIMITS.max_growth_mb:g} MB and -{DEMO_LIMITS.max_slowdown * 100:g}% "
          f"throughput\n")
    sys.stdout.flush()
    code = _soak.soak(engine, DEMO_PRODUCT, args.seconds, every, DEMO_LIMITS, json_out,
                      plot_out if _has_matplotlib() else None,
                      settings=_soak.RunSettings(root, *_figures.replay_settings(images, args)))
    if not _has_matplotlib():
        print(f"plot skipped: {_plot.MISSING}")
    _show_latest(root)
    return code


def _has_matplotlib() -> bool:
    try:
        _plot.require_matplotlib()
    except UsageError:
        return False
    return True


def _show_latest(root: Path) -> None:
    from tovira.management.inspection_journal import InspectionJournal

    records = InspectionJournal(root).tail(DEMO_PRODUCT, 5)
    print("\nlatest inspections:")
    print(format_table(records))
    print(f"\nmore: tovira history {DEMO_PRODUCT} --data {root}")
