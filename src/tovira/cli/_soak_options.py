"""The options of a soak run shared by ``tovira soak`` and ``tovira demo``: its length and
sampling, its limits, and the replay engine's settings and faults."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

from tovira.cli._args import INCONCLUSIVE, count, duration, number
from tovira.runs import Limits, default_max_stall
from tovira.runs.checks import MIN_STALL_S, STALL_SAMPLE_PERIODS

MIN_EVERY = 0.1  # the harness never sleeps less between samples
REPLAY_DEFAULTS = {"rate": 20.0, "workers": 2, "queue": 8}
FAULT_OPTIONS = ("leak_kb", "slowdown_ms", "camera_dropout")


def add_limit_options(parser: argparse.ArgumentParser, defaults: Limits | None = None, *,
                      recorded: bool = False) -> None:
    """The judging limits; required unless ``defaults`` gives them.

    ``recorded``: the limits of a run judged after the fact, all optional, the
    run's own standing in for any not given.
    """
    limits = parser.add_argument_group(
        "limits", "the run's own limits where none is given" if recorded else None)

    def default(name: str) -> dict[str, Any]:
        if recorded:
            return {}
        if defaults is None:
            return {"required": True}
        return {"default": getattr(defaults, name)}

    limits.add_argument("--max-growth-mb", type=number(minimum=0), metavar="M",
                        help="largest acceptable memory growth in MB", **default("max_growth_mb"))
    limits.add_argument("--max-slowdown", type=slowdown, metavar="F",
                        help="largest acceptable throughput drop as a fraction of the early "
                             "throughput, from 0 up to 1 (0.1 means 10%%)",
                        **default("max_slowdown"))
    limits.add_argument("--max-leak-mb-per-hour", type=number(minimum=0), metavar="R",
                        help="fail when memory rises faster than R MB per hour after the "
                             "warm-up with 95%% confidence; inconclusive when the trend's "
                             "interval straddles R")
    limits.add_argument("--max-latency-growth", type=number(minimum=0), metavar="F",
                        help="fail when the late p95 inspection time exceeds the early p95 by "
                             "more than the fraction F (0.5 = 50%%) with 95%% confidence")
    limits.add_argument("--max-p95-ms", type=number(minimum=0), metavar="MS",
                        help="fail when the late quarter's p95 inspection time exceeds MS")
    limits.add_argument("--max-growth-after-warmup-mb", type=number(minimum=0), metavar="M",
                        help="fail when memory grows more than M MB after the warm-up")
    limits.add_argument("--warmup", type=duration(minimum=0), metavar="TIME",
                        help="the time at the start (90, 5m, ...) left out of the memory trend and of the "
                             "growth after the warm-up (default: the first quarter, longer "
                             "while memory is still settling)")
    limits.add_argument("--inconclusive", choices=("fail", "pass"),
                        help="what a verdict that cannot decide counts as: fail (exit 1) or "
                             f"pass (exit 0); by default it exits {INCONCLUSIVE}")
    add_resource_limits(limits)
    limits.add_argument("--max-stall", type=duration(minimum=0), metavar="TIME",
                        help="fail when the engine reports running while inspecting nothing "
                             f"for TIME (90, 2m, ...) (default: the larger of {MIN_STALL_S:g} s and "
                             f"{STALL_SAMPLE_PERIODS} sample periods; 0 turns it off)"
                             if not recorded else "fail when the engine reports running while "
                             "inspecting nothing for TIME (90, 2m, ...; 0: not judged)")


def add_resource_limits(limits: argparse._ArgumentGroup) -> None:
    """The limits on what a station can run out of."""
    limits.add_argument("--max-fd-growth", type=number(minimum=0), metavar="N",
                        help="fail when the station's open file descriptors grow by more than "
                             "N after the warm-up")
    limits.add_argument("--max-thread-growth", type=number(minimum=0), metavar="N",
                        help="fail when the station's threads grow by more than N after the "
                             "warm-up")
    limits.add_argument("--max-cpu-percent", type=number(minimum=0), metavar="P",
                        help="fail when the station's CPU use over the last quarter of the run "
                             "averages more than P%% of one core")
    limits.add_argument("--min-free-disk-mb", type=number(minimum=0), metavar="M",
                        help="fail when free space on the data root's disk falls below M MB "
                             "(and warn when the run's writing would take it there within "
                             "24 h)")


NEW_LIMITS = ("max_p95_ms", "max_fd_growth", "max_thread_growth", "max_cpu_percent",
              "min_free_disk_mb")


def resource_limits(args: argparse.Namespace) -> dict[str, float | None]:
    """The absolute latency limit and the limits on what a station can run out of, by
    their fields in ``Limits``."""
    return {name: getattr(args, name) for name in NEW_LIMITS}


def stall_limit(given: float | None, every: float) -> float | None:
    """The stall limit a run is judged with: the one given, the default for its sampling
    when none is, and None when it is turned off with 0."""
    if given is None:
        return default_max_stall(every)
    return given or None


def slowdown(text: str) -> float:
    """A throughput drop limit: a fraction in [0, 1)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number (0.1 means 10%)") from None
    if not 0.0 <= value < 1.0:
        raise argparse.ArgumentTypeError(
            f"{text} is not a fraction from 0 up to 1 (0.1 means 10%)")
    return value


slowdown.__name__ = "fraction"


def add_run_options(parser: argparse.ArgumentParser, *, seconds: float | None = None) -> None:
    """Length and sampling of a run."""
    length = {"required": True} if seconds is None else {"default": seconds}
    parser.add_argument("--seconds", type=duration(above=0), metavar="TIME",
                        help="planned length of the run: seconds or with units, as in 90, "
                             "30m, 8h, 1h30m" + (
                            "" if seconds is None else f" (default: {seconds:g})"), **length)
    parser.add_argument("--every", type=duration(minimum=MIN_EVERY), metavar="TIME",
                        default=None if seconds is not None else 30.0,
                        help=f"time between samples (30, 1m, ...), at least {MIN_EVERY:g} s"
                             + (" (default: 30)" if seconds is None else ""))


def add_live_line_options(group: Any) -> None:
    """``--quiet`` and ``--verbose``: how often the live line is shown."""
    shown = group.add_mutually_exclusive_group()
    shown.add_argument("-q", "--quiet", action="store_true",
                       help="no live line, only the summary at the end")
    shown.add_argument("-v", "--verbose", action="store_true",
                       help="a line for every sample where standard error is no terminal "
                            "(by default a line a minute there)")


def live_line(args: argparse.Namespace) -> str:
    """How the live line is shown, by ``--quiet`` and ``--verbose``."""
    return "quiet" if args.quiet else "verbose" if args.verbose else "auto"


def add_engine_options(parser: argparse.ArgumentParser) -> None:
    """The replay engine's options and the faults it can inject."""
    engine = parser.add_argument_group("replay engine (--images)")
    engine.add_argument("--rate", type=number(above=0), metavar="FPS",
                        help="frames the camera delivers per second (default: 20)")
    engine.add_argument("--workers", type=count(), metavar="N",
                        help="inspection threads (default: 2)")
    engine.add_argument("--queue", type=count(), metavar="N",
                        help="frames that may wait for inspection (default: 8)")
    faults = parser.add_argument_group("injected faults (--images)")
    faults.add_argument("--leak-kb", type=number(minimum=0), metavar="KB",
                        help="memory leaked with every inspected frame")
    faults.add_argument("--slowdown-ms", type=number(minimum=0), metavar="MS",
                        help="each inspection takes this much longer per second of running")
    faults.add_argument("--camera-dropout", type=duration(minimum=0), metavar="TIME",
                        help="the camera drops out after TIME (seconds or 2m, ...); the engine "
                             "stops by itself")


def add_ci_outputs(outputs: Any) -> None:
    """``--junit`` and ``--markdown``: the verdict where CI systems show results."""
    outputs.add_argument("--junit", type=Path, metavar="OUT.xml",
                         help="also write JUnit XML, one test case per check")
    outputs.add_argument("--markdown", type=Path, metavar="OUT.md",
                         help="also write the verdict and its checks in Markdown (for a CI "
                              "job's summary)")
