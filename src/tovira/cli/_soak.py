"""``tovira soak``: the command line checked and made into a plan, then run.

The engine is the replay engine on a folder of images, an object made by a
factory in this process, or a station running as its own process (see
``tovira.stations``).  Everything that can be checked is checked before the
engine starts, so a bad command line costs nothing; ``tovira.session`` carries
the plan out.
"""

from __future__ import annotations

import argparse
import errno
import importlib.util
import math
import sys
import time
from contextlib import ExitStack, contextmanager
from pathlib import Path
from typing import Any, Iterator

from tovira.cli._args import (DEFAULT_ROOT, UsageError, count, data_root, duration, held_interrupts,
                              output_file, product_id, writable_file)
from tovira.cli._soak_options import (add_ci_outputs, FAULT_OPTIONS, MIN_EVERY, REPLAY_DEFAULTS,
                                      add_engine_options, add_limit_options, add_live_line_options,
                                      add_run_options, live_line, resource_limits, stall_limit)
from tovira.cli import _ci_outputs as ci_outputs
from tovira.cli._config import add_config_options, print_config
from tovira.cli._metrics import DEFAULT_HOST as METRICS_HOST, NEEDS_CLIENT, MetricsServer
from tovira.session import Outputs, Plan, Session, html_available
from tovira.runs import Limits
from tovira.texts import why

UNWRITABLE = (errno.EROFS, errno.EACCES, errno.EPERM)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    engines = parser.add_argument_group("engine (exactly one)")
    choice = engines.add_mutually_exclusive_group(required=True)
    choice.add_argument("--images", type=Path, metavar="DIR",
                        help="replay this folder (golden frame, part images, optional "
                             "product.json) through the built-in engine")
    choice.add_argument("--engine", metavar="MODULE:FACTORY",
                        help="soak the object FACTORY() returns, in this process (the current "
                             "folder is on the import path)")
    choice.add_argument("--cmd", metavar='"PROGRAM ARGS..."',
                        help="start this station program as the engine process (split as a "
                             "shell would, not run through one); needs --data")
    choice.add_argument("--pid", type=count(), metavar="PID",
                        help="watch this running station process, never signalling it; "
                             "needs --data")
    engines.add_argument("--engine-arg", action="append", default=[], metavar="KEY=VALUE",
                         help="keyword argument for FACTORY, as text (repeatable)")
    engines.add_argument("--stop-timeout", type=duration(minimum=0), default=10.0,
                         metavar="TIME",
                         help="time (seconds, or 30s, 2m, ...) --cmd's program has to end after SIGTERM before it is "
                              "killed, or --engine's stop() has to return before the report "
                              "is written without it (default: 10)")
    parser.add_argument("--product", required=True, metavar="ID", help="product identifier")
    add_run_options(parser)
    add_limit_options(parser)
    outputs = parser.add_argument_group("outputs")
    outputs.add_argument("--json", metavar="OUT",
                         help="JSON report, - for standard output "
                              "(default: ROOT/reports/soak-ID-TIME.json)")
    outputs.add_argument("--plot", type=Path, metavar="OUT.png",
                         help="also draw memory and throughput over time (needs matplotlib)")
    outputs.add_argument("--html", type=Path, metavar="OUT.html",
                         help="also write a self-contained HTML report")
    add_ci_outputs(outputs)
    outputs.add_argument("--run-log", type=Path, metavar="OUT.jsonl",
                         help="write each sample here as it is taken, so a run that dies "
                              "leaves what it measured (default: beside the JSON report, "
                              "NAME.run.jsonl)")
    live = parser.add_argument_group("while it runs")
    live.add_argument("--metrics-port", type=port, metavar="PORT",
                      help="serve the run's figures to Prometheus on this port while it runs "
                           "(needs prometheus_client)")
    live.add_argument("--metrics-host", metavar="HOST",
                      help=f"the address --metrics-port is served on (default: "
                           f"{METRICS_HOST}; 0.0.0.0 for every network of this machine)")
    add_live_line_options(live)
    outputs.add_argument("--station-log", type=Path, metavar="FILE",
                         help="where --cmd's program writes its standard output and error "
                              "(default: beside the JSON report, NAME.station.log)")
    parser.add_argument("--heap", choices=("auto", "off"), default="auto",
                        help="read the C allocator's heap beside the resident set with every "
                             "sample (auto, the default: where it can be read; --cmd's program "
                             "gets a small reader preloaded) or not (off)")
    outputs.add_argument("--trace-allocations", action="store_true",
                         help="list the source lines whose Python allocations grew most "
                              "after the warm-up (--images and --engine)")
    parser.add_argument("--data", type=Path, metavar="ROOT",
                        help="data root of the inspection journal (default for --images and "
                             "--engine: ./demo-data)")
    add_engine_options(parser)
    add_config_options(parser, command="soak")


def port(text: str) -> int:
    """A TCP port to listen on: 1 to 65535."""
    value = count()(text)
    if value > 65535:
        raise argparse.ArgumentTypeError(f"{text} is not a port (1 to 65535)")
    return value


# -- checks and the plan --------------------------------------------------------------


def command(args: argparse.Namespace) -> int:
    """The command line checked into a plan (``plan_from``, next), the metrics port
    taken, the engine made and the product's soak lock held; then the session runs."""
    if args.print_config:
        return print_config(args, "soak")
    with ExitStack() as held:
        with held_interrupts(), stations_checked():
            plan = plan_from(args)
            import tovira.soak  # noqa: F401  (loaded here, where Ctrl-C is held)
            if plan.metrics is not None:
                # Served until the report is written; a port in use is found before anything
                # starts.
                plan.metrics_server = held.enter_context(MetricsServer(*plan.metrics))
        if plan.engine is None and plan.make_engine is not None:
            # Outside the hold: a factory that hangs (a camera that never answers) can be
            # interrupted.
            with stations_checked():
                plan.engine = plan.make_engine()
        # Taken once the engine is made, so that a factory that fails leaves no lock file
        # behind; held until the report is written.
        with held_interrupts():
            held.enter_context(product_locked(plan))
        return Session(plan).run()


def plan_from(args: argparse.Namespace) -> Plan:
    """Check the command line and build the engine, without starting anything.

    Each step below is a function defined further down, in this order; the first
    that fails is the one reported.
    """
    product = soak_product(args.product)
    every = check_sampling(args.seconds, args.every)
    kind = engine_kind(args)
    check_engine_options(args, kind)
    root = data_root(args.data if args.data is not None else DEFAULT_ROOT)
    outputs = soak_outputs(args, kind, root, product)
    plan = Plan(engine=None, product=product, seconds=args.seconds, every=every,
                limits=soak_limits(args, every), outputs=outputs, root=root,
                engine_settings={"kind": kind},
                metrics=check_metrics(args.metrics_port, args.metrics_host),
                trace_allocations=args.trace_allocations, warmup=args.warmup,
                inconclusive=args.inconclusive, heap=args.heap == "auto",
                live_line=live_line(args))
    if kind == "replay":
        plan_replay(plan, args)
    elif kind == "module":
        plan_factory(plan, args)
    else:
        plan_station(plan, args, kind)
    return plan


def soak_product(text: str) -> str:
    """A product id that also makes a file name and a UTF-8 report."""
    product = product_id(text)
    try:
        encoded = product.encode("utf-8")
    except UnicodeEncodeError:
        raise UsageError(f"the product id {product!r} cannot be written as UTF-8") from None
    if len(encoded) > 200:
        raise UsageError(f"the product id is {len(encoded)} bytes long; it names folders "
                         f"and reports, so keep it to 200")
    return product


def check_sampling(seconds: float, every: float | None) -> float:
    """The sampling period; a run that would take fewer than 3 samples is refused."""
    every = every if every is not None else max(0.5, seconds / 25)
    for name, value in (("--seconds", seconds), ("--every", every)):
        if not (math.isfinite(value) and value > 0):
            raise UsageError(f"{name} must be a positive number, not {value:g}")
    if every < MIN_EVERY:
        raise UsageError(f"--every {every:g} is below {MIN_EVERY:g} s")
    if seconds / every < 2:
        raise UsageError(
            f"--seconds {seconds:g} with --every {every:g} gives fewer than 3 samples: memory "
            f"growth is measured from the second sample, so make the run at least "
            f"{2 * every:g} s long or sample more often")
    return every


def engine_kind(args: argparse.Namespace) -> str:
    if args.images is not None:
        return "replay"
    if args.engine is not None:
        return "module"
    if args.cmd is not None:
        return "command"
    return "pid"


def check_engine_options(args: argparse.Namespace, kind: str) -> None:
    """The options that go with another kind of engine, or that this one cannot take."""
    _refuse_foreign_options(args, kind)
    if args.trace_allocations and kind in ("command", "pid"):
        raise UsageError(f"--trace-allocations traces the Python allocations of an engine in "
                         f"this process, and a {'--cmd' if kind == 'command' else '--pid'} "
                         f"station runs in a process of its own")
    if kind in ("command", "pid") and args.data is None:
        raise UsageError(f"--{'cmd' if kind == 'command' else 'pid'} needs --data ROOT, the data "
                         f"root the station writes its journal under")


def _refuse_foreign_options(args: argparse.Namespace, kind: str) -> None:
    own = {"replay": (*REPLAY_DEFAULTS, *FAULT_OPTIONS),
           "module": ("engine_arg", "stop_timeout"),
           "command": ("stop_timeout", "station_log"), "pid": ()}
    options: dict[str, Any] = {"engine_arg": []} | dict.fromkeys((*REPLAY_DEFAULTS,
                                                                  *FAULT_OPTIONS))
    options["stop_timeout"] = 10.0
    options["station_log"] = None
    flag = {"replay": "--images", "module": "--engine", "command": "--cmd", "pid": "--pid"}
    for name, unset in options.items():
        if name not in own[kind] and getattr(args, name) != unset:
            raise UsageError(f"--{name.replace('_', '-')} does not apply to {flag[kind]}")


def soak_outputs(args: argparse.Namespace, kind: str, root: Path, product: str) -> Outputs:
    """The outputs the command line asks for, checked (see ``check_outputs``)."""
    return check_outputs(args.json, args.plot, args.html,
                         default_json=_default_report(root, product), run_log=args.run_log,
                         junit=args.junit, markdown=args.markdown,
                         station_log=args.station_log if kind == "command" else None,
                         station=kind == "command", root=root)


def _default_report(root: Path, product: str) -> Path:
    stamp = time.strftime("%Y%m%d-%H%M%S")
    return root / "reports" / f"soak-{product}-{stamp}.json"


def check_outputs(json_arg: str | None, plot: Path | None, html: Path | None, *,
                  default_json: Path, run_log: Path | None = None, junit: Path | None = None,
                  markdown: Path | None = None, station_log: Path | None = None,
                  station: bool = False, root: Path | None = None) -> Outputs:
    """Every output checked before the engine starts: a run is not wasted on a bad path,
    and none of them goes into the products' logs folders under ``root``.

    ``station``: the engine is a program whose output goes to a station log.
    """
    roots = (root,)
    if json_arg == "-":
        json_out = None
    else:
        json_out = output_file(Path(json_arg) if json_arg else default_json, "JSON report",
                               roots)
    run_log = output_file(run_log or _beside(json_out, default_json), "run log", roots)
    if station:
        station_log = output_file(
            station_log or _beside(json_out, default_json, ".station.log"), "station log", roots)
    if plot is not None:
        from tovira.cli._plot import require_matplotlib

        output_file(plot, "plot", roots)
        require_matplotlib()
    if html is not None:
        output_file(html, "HTML report", roots)
        html_available()
    # The drawing libraries are loaded once the run is measured (see the session's
    # outputs): loaded here, they would be part of an engine's memory in this process.
    ci_outputs.checked(junit, markdown, roots)
    return Outputs(json_out, plot, html, run_log, junit, markdown, station_log=station_log)


def _beside(report: Path | None, default_report: Path, suffix: str = ".run.jsonl") -> Path:
    """The run log's (or station log's) place by default: beside the JSON report, when that
    is a plain file."""
    if report is None or (report.exists() and not report.is_file()):
        report = default_report
    name = report.name[:-len(".json")] if report.name.endswith(".json") else report.name
    return report.with_name(name + suffix)


def soak_limits(args: argparse.Namespace, every: float) -> Limits:
    """The limits the run is judged by."""
    return Limits(args.max_growth_mb, args.max_slowdown, args.max_leak_mb_per_hour,
                  args.max_latency_growth, stall_limit(args.max_stall, every),
                  max_growth_after_warmup_mb=args.max_growth_after_warmup_mb,
                  **resource_limits(args))


def check_metrics(port: int | None, host: str | None) -> tuple[str, int] | None:
    """Where the metrics are served, if they are; the client library is checked here."""
    if port is None:
        if host is not None:
            raise UsageError("--metrics-host needs --metrics-port, the port to serve on")
        return None
    if importlib.util.find_spec("prometheus_client") is None:
        raise UsageError(NEEDS_CLIENT)
    return (host if host is not None else METRICS_HOST), port


def plan_replay(plan: Plan, args: argparse.Namespace) -> None:
    """``--images``: the replay engine, made now, and the faults it injects."""
    replay: dict[str, Any] = {
        name: getattr(args, name) if getattr(args, name) is not None else default
        for name, default in REPLAY_DEFAULTS.items()}
    plan.engine = build_engine(args.images, plan.root, args, plan.every, product=plan.product,
                               **replay)
    plan.engine_settings.update(images=str(args.images), **replay)
    plan.faults = replay_faults(args)


def replay_faults(args: argparse.Namespace) -> dict[str, Any]:
    """The injected faults by their option names, as the report's "run" member lists them."""
    return {"leak-kb": args.leak_kb or 0.0, "slowdown-ms": args.slowdown_ms or 0.0,
            "camera-dropout": args.camera_dropout}


def build_engine(images: Path, root: Path, args: argparse.Namespace, every: float, *,
                 product: str, rate: float, workers: int, queue: int) -> Any:
    """The replay engine for ``images``, recording into the journal under ``root``."""
    from tovira import paths
    from tovira.stations import replay_engine

    writable_file(paths.product_logs_dir(product, root) / "results.jsonl", "journal")
    with stations_checked():
        return replay_engine(images, root, product, every=every, rate=rate, workers=workers,
                             queue=queue, leak_kb=args.leak_kb or 0.0,
                             slowdown_ms=args.slowdown_ms or 0.0,
                             camera_dropout=args.camera_dropout)


def plan_factory(plan: Plan, args: argparse.Namespace) -> None:
    """``--engine``: the factory found now; the engine is made once the plan holds."""
    from tovira import stations

    arguments = stations.parse_engine_args(args.engine_arg)
    # A caller in this process (the pytest plugin) may give the factory itself, named
    # by --engine.
    factory = getattr(args, "engine_factory", None) or stations.load_factory(args.engine)
    plan.make_engine = lambda: stations.make_engine(args.engine, factory, arguments)
    plan.engine_settings.update(factory=args.engine, arguments=arguments)
    plan.stop_timeout = args.stop_timeout


def plan_station(plan: Plan, args: argparse.Namespace, kind: str) -> None:
    """``--cmd`` or ``--pid``: a station process, counted by its journal records."""
    from tovira import stations

    counter = stations.JournalCounter(plan.root, plan.product)
    heap = stations.StationHeap(stations.preload_period(plan.every)) if plan.heap else None
    if kind == "command":
        argv = stations.split_command(args.cmd)
        assert plan.outputs.station_log is not None
        log = stations.StationLog(plan.outputs.station_log)
        plan.engine = stations.ProcessEngine(counter, argv=argv,
                                             stop_timeout=args.stop_timeout, log=log,
                                             heap=heap)
        plan.engine_settings.update({"command": argv, "stop-timeout": args.stop_timeout})
    else:
        plan.engine = stations.ProcessEngine(counter, pid=args.pid, heap=heap)
        plan.engine_settings.update(pid=args.pid)
    plan.probe = plan.engine.rss_bytes


@contextmanager
def stations_checked() -> Iterator[None]:
    """A station that cannot be made is bad input: one sentence, exit code 2."""
    from tovira.stations import StationError

    try:
        yield
    except StationError as exc:
        raise UsageError(str(exc)) from None


@contextmanager
def product_locked(plan: Plan) -> Iterator[None]:
    """Hold the product's soak lock under the data root for the block.

    A soak of the product already running there is bad input, told by its
    process id and start time: both runs would be judged on each other's
    journal records.
    """
    from tovira.runs import RunLocked, soak_lock

    with ExitStack() as held:
        try:
            held.enter_context(soak_lock(plan.root, plan.product))
        except RunLocked as exc:
            raise UsageError(str(exc)) from None
        except OSError as exc:
            if exc.errno not in UNWRITABLE:
                raise UsageError(f"cannot take the soak lock of {plan.product} under "
                                 f"{plan.root}: {why(exc)}") from None
            # A station watched on a root this user may only read: soaked as before.
            sys.stderr.write(f"the soak lock of {plan.product} cannot be made under "
                             f"{plan.root} ({why(exc)}): another soak of it there would go "
                             f"unnoticed\n")
        yield
