"""``tovira soak``: a soak run of the demo engine, judged, explained and reported."""

from __future__ import annotations

import argparse
import dataclasses
import json
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TextIO

from tovira.cli import _figures, _plot
from tovira.cli._args import (DEFAULT_ROOT, UsageError, count, data_root, number, output_file,
                              product_id)
from tovira.demo import DemoEngine, Faults, load_product


@dataclass
class Limits:
    """The limits a run is judged with."""

    max_growth_mb: float
    max_slowdown: float
    max_leak_mb_per_hour: float | None = None
    max_latency_growth: float | None = None


def add_engine_options(parser: argparse.ArgumentParser) -> None:
    """The replay engine's options and the faults it can inject."""
    engine = parser.add_argument_group("engine")
    engine.add_argument("--rate", type=number(above=0), default=20.0, metavar="FPS",
                        help="frames the camera delivers per second (default: 20)")
    engine.add_argument("--workers", type=count(), default=2, metavar="N",
                        help="inspection threads (default: 2)")
    engine.add_argument("--queue", type=count(), default=8, metavar="N",
                        help="frames that may wait for inspection (default: 8)")
    faults = parser.add_argument_group("injected faults")
    faults.add_argument("--leak-kb", type=number(minimum=0), default=0.0, metavar="KB",
                        help="memory leaked with every inspected frame")
    faults.add_argument("--slowdown-ms", type=number(minimum=0), default=0.0, metavar="MS",
                        help="each inspection takes this much longer per second of running")
    faults.add_argument("--camera-dropout", type=number(minimum=0), metavar="S",
                        help="the camera drops out after S seconds; the engine stops by itself")


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--images", type=Path, required=True, metavar="DIR",
                        help="folder to replay: golden frame, part images, optional product.json")
    parser.add_argument("--product", required=True, metavar="ID", help="product identifier")
    parser.add_argument("--seconds", type=number(minimum=0), required=True, metavar="S",
                        help="planned length of the run")
    parser.add_argument("--every", type=number(above=0), default=30.0, metavar="E",
                        help="seconds between samples (default: 30)")
    parser.add_argument("--max-growth-mb", type=number(minimum=0), required=True, metavar="M",
                        help="largest acceptable memory growth in MB")
    parser.add_argument("--max-slowdown", type=number(minimum=0), required=True, metavar="F",
                        help="largest acceptable throughput drop as a fraction (0.1 = 10%%)")
    _figures.add_limit_options(parser)
    parser.add_argument("--json", type=Path, metavar="OUT",
                        help="JSON report (default: ROOT/reports/soak-ID-TIME.json)")
    parser.add_argument("--plot", type=Path, metavar="OUT.png",
                        help="also draw memory and throughput over time (needs matplotlib)")
    parser.add_argument("--data", type=Path, default=DEFAULT_ROOT, metavar="ROOT",
                        help="data root of the inspection journal (default: ./demo-data)")
    add_engine_options(parser)


def command(args: argparse.Namespace) -> int:
    product = product_id(args.product)
    root = data_root(args.data)
    json_out = output_file(args.json or _default_report(root, product), "JSON report")
    plot_out = output_file(args.plot, "plot") if args.plot else None
    if plot_out is not None:
        _plot.require_matplotlib()
    engine = build_engine(args.images, root, args, args.every)
    limits = Limits(args.max_growth_mb, args.max_slowdown, args.max_leak_mb_per_hour,
                    args.max_latency_growth)
    return soak(engine, product, args.seconds, args.every, limits, json_out, plot_out,
                settings=RunSettings(root, *_figures.replay_settings(args.images, args)))


def build_engine(images: Path, root: Path, args: argparse.Namespace, every: float) -> DemoEngine:
    """The replay engine for ``images``, recording into the journal under ``root``.

    Its throughput looks back over one sampling period (1 to 60 seconds), so
    every sample shows how the engine did since the one before.
    """
    from tovira.management.inspection_journal import InspectionJournal

    try:
        product_images = load_product(images)
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    faults = Faults(leak_kb_per_frame=args.leak_kb, slowdown_ms_per_s=args.slowdown_ms,
                    camera_dropout_after_s=args.camera_dropout)
    return DemoEngine(product_images, InspectionJournal(root), rate=args.rate,
                      workers=args.workers, queue_size=args.queue, faults=faults,
                      throughput_window_s=min(60.0, max(1.0, every)))


@dataclass
class RunSettings:
    """What the report's "run" member records of a run besides its figures."""

    root: Path
    engine: dict[str, Any]
    faults: dict[str, Any]


def soak(engine: DemoEngine, product: str, seconds: float, every: float, limits: Limits,
         json_out: Path, plot_out: Path | None, *, out: TextIO | None = None,
         err: TextIO | None = None, settings: RunSettings | None = None) -> int:
    """Run, judge, explain and report; the exit code is 0 for a pass and 1 for a failure."""
    from tovira import soak as harness

    out = out or sys.stdout
    err = err or sys.stderr
    progress = Progress(seconds, err)
    started_at = time.time()
    try:
        report = harness.run(engine, product, seconds, every, progress)
    finally:
        progress.close()
    if engine.failure is not None:
        err.write(f"the engine stopped on an error: {engine.failure}\n")
    fails = harness.judge(report, limits.max_growth_mb, limits.max_slowdown)
    # -- trend and latency: verdicts after the harness's own, the report's "run" member --
    run, latency_note, interrupted = _run_figures(report, product, started_at, seconds, every,
                                                  limits, settings)
    fails = fails + _figures.extra_failures(run)
    run["exit_code"] = 130 if interrupted else 1 if fails else 0
    out.write(harness.explain(report, fails) + "\n")
    out.write("\n" + "\n".join(_figures.summary_lines(run, latency_note)) + "\n")
    # The report may go to this very stream (--json /dev/stdout): the
    # diagnosis must reach it first.
    out.flush()
    # write_json replaces a file atomically, and writes a link's target or a
    # FIFO as the user named them; the run member rides along after "passed".
    harness.write_json(_figures.ReportWithRun(report, fails, run), fails, json_out)
    if interrupted:
        raise KeyboardInterrupt
    # -- end of trend and latency --
    out.write(f"\nreport: {json_out}\n")
    if plot_out is not None:
        # The report may have gone to a FIFO or a device: plot what was written
        # without reading it back.
        payload = json.loads(json.dumps(_figures.ReportWithRun(report, fails, run).as_dict()))
        _plot.draw(payload, plot_out, limits.max_growth_mb, limits.max_slowdown)
        out.write(f"plot:   {plot_out}\n")
    return 1 if fails else 0


def _default_report(root: Path, product: str) -> Path:
    stamp = time.strftime("%Y%m%d-%H%M%S")
    return root / "reports" / f"soak-{product}-{stamp}.json"


def _run_figures(report: Any, product: str, started_at: float, seconds: float, every: float,
                 limits: Limits, settings: RunSettings | None
                 ) -> tuple[dict[str, Any], str | None, bool]:
    """The "run" member without its exit code, why latency is missing, and whether the
    operator interrupted the journal query (the report is still written first)."""
    samples = report.as_dict()["samples"]
    latency, note, interrupted = None, None, False
    if settings is not None:
        try:
            latency = _figures.run_latency(settings.root, product, started_at, samples)
            if _figures.quarter_windows(started_at, samples) is None:
                note = "too short a run to compare its first and last quarter (4 samples needed)"
            elif latency is None:
                note = "no inspection records of the run's first and last quarter in the journal"
        except KeyboardInterrupt:
            note, interrupted = "not read: interrupted", True
        except OSError as exc:
            # An unreadable journal costs the latency figures, not the run's report.
            note = f"the journal could not be read: {exc}"
    return _figures.run_member(
        started_at=started_at, planned_seconds=seconds, every=every,
        limits=dataclasses.asdict(limits),
        engine=settings.engine if settings else {}, faults=settings.faults if settings else {},
        memory=_figures.memory_trend(samples, report.seconds), latency=latency,
        exit_code=None), note, interrupted


class Progress:
    """One line per sample: a bar, elapsed of planned, memory, counts and throughput.

    On a terminal the line is rewritten in place; otherwise every sample gets
    its own line, which reads well in a log file.
    """

    def __init__(self, planned: float, stream: TextIO, width: int = 20) -> None:
        self._planned = planned
        self._stream = stream
        self._width = width
        self._live = stream.isatty()
        self._last_len = 0

    def __call__(self, sample: Any) -> None:
        line = self.render(sample)
        if self._live:
            pad = " " * max(0, self._last_len - len(line))
            self._stream.write("\r" + line + pad)
            self._last_len = len(line)
        else:
            self._stream.write(line + "\n")
        self._stream.flush()

    def render(self, sample: Any) -> str:
        done = 1.0 if self._planned <= 0 else min(1.0, sample.t / self._planned)
        filled = int(round(done * self._width))
        bar = "#" * filled + "-" * (self._width - filled)
        return (f"[{bar}] {sample.t:.1f}/{self._planned:g} s  mem {sample.rss_mb:.1f} MB  "
                f"inspected {sample.total} (OK {sample.ok} NG {sample.ng} ERROR {sample.error})  "
                f"dropped {sample.dropped}  {sample.throughput:.0f}/min  {sample.state}")

    def close(self) -> None:
        if self._live and self._last_len:
            self._stream.write("\n")
            self._stream.flush()
