"""``tovira soak``: a soak run of an engine, judged, explained and reported.

The engine is the replay engine on a folder of images, an object made by a
factory in this process, or a station running as its own process (see
``tovira.stations``).  Every mode goes through ``tovira.soak.run``; the run's
figures and checks come from ``tovira.runs``, its summary, plot and page from
``tovira.views``.  Everything that can be checked is checked before the
engine starts, so a bad command line costs nothing.
"""

from __future__ import annotations

import argparse
import errno
import json
import math
import os
import sys
import tempfile
import time
from contextlib import ExitStack, contextmanager
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterator, TextIO

from tovira.cli._args import (DEFAULT_ROOT, UsageError, count, data_root, held_interrupts, number,
                              output_file, product_id)
from tovira.cli._interrupts import Interrupts
from tovira.cli._progress import Progress
from tovira.cli._soak_options import (FAULT_OPTIONS, MIN_EVERY, REPLAY_DEFAULTS,
                                      add_engine_options, add_limit_options, add_run_options,
                                      stall_limit)
from tovira.cli._plot import require_matplotlib
from tovira.runs import Limits, Run

STOPPED_BY_OPERATOR = "stopped by the operator"
HTML_MISSING = "the HTML report is not available in this build"

# Exit codes
PASSED, FAILED, BAD_INPUT, NOT_WRITTEN, INTERRUPTED = 0, 1, 2, 3, 130
# Held while the engine runs and given back once it has stopped, so that an engine
# in this process that used up every file descriptor still leaves room to judge the
# run and write its report, plot and page.
SPARE_DESCRIPTORS = 64
UNWRITABLE = (errno.EROFS, errno.EACCES, errno.EPERM)


@dataclass
class Outputs:
    """Where the run's results go; ``json`` None means standard output."""

    json: Path | None
    plot: Path | None = None
    html: Path | None = None
    run_log: Path | None = None
    """Where each sample goes as it is taken."""


@dataclass
class Plan:
    """A soak run, checked and ready: nothing has started yet."""

    engine: Any
    product: str
    seconds: float
    every: float
    limits: Limits
    outputs: Outputs
    root: Path
    engine_settings: dict[str, Any]
    faults: dict[str, Any] = field(default_factory=dict)
    probe: Callable[[], int] | None = None
    """A memory probe for the run in place of this process's own."""
    make_engine: Callable[[], Any] | None = None
    """Makes the engine when it is not made with the plan."""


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
    engines.add_argument("--stop-timeout", type=number(minimum=0), default=10.0, metavar="S",
                         help="seconds --cmd's program has to end after SIGTERM before it is "
                              "killed (default: 10)")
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
    outputs.add_argument("--run-log", type=Path, metavar="OUT.jsonl",
                         help="write each sample here as it is taken, so a run that dies "
                              "leaves what it measured (default: beside the JSON report, "
                              "NAME.run.jsonl)")
    parser.add_argument("--data", type=Path, metavar="ROOT",
                        help="data root of the inspection journal (default for --images and "
                             "--engine: ./demo-data)")
    add_engine_options(parser)


# -- checks and the plan --------------------------------------------------------------


def command(args: argparse.Namespace) -> int:
    with held_interrupts(), stations_checked():
        plan = plan_from(args)
        import tovira.soak  # noqa: F401  (loaded here, where Ctrl-C is held)
    if plan.engine is None and plan.make_engine is not None:
        # Outside the hold: a factory that hangs (a camera that never answers) can be
        # interrupted.
        with stations_checked():
            plan.engine = plan.make_engine()
    # Taken once the engine is made, so that a factory that fails leaves no lock file behind;
    # held until the report is written.
    with ExitStack() as held:
        with held_interrupts():
            held.enter_context(product_locked(plan))
        return soak(plan)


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
                                 f"{plan.root}: {_why(exc)}") from None
            # A station watched on a root this user may only read: soaked as before.
            sys.stderr.write(f"the soak lock of {plan.product} cannot be made under "
                             f"{plan.root} ({_why(exc)}): another soak of it there would go "
                             f"unnoticed\n")
        yield


@contextmanager
def stations_checked() -> Iterator[None]:
    """A station that cannot be made is bad input: one sentence, exit code 2."""
    from tovira.stations import StationError

    try:
        yield
    except StationError as exc:
        raise UsageError(str(exc)) from None


def plan_from(args: argparse.Namespace) -> Plan:
    """Check the command line and build the engine, without starting anything."""
    product = soak_product(args.product)
    every = check_sampling(args.seconds, args.every)
    kind = engine_kind(args)
    _refuse_foreign_options(args, kind)
    if kind in ("command", "pid") and args.data is None:
        raise UsageError(f"--{'cmd' if kind == 'command' else 'pid'} needs --data ROOT, the data "
                         f"root the station writes its journal under")
    root = data_root(args.data if args.data is not None else DEFAULT_ROOT)
    outputs = check_outputs(args.json, args.plot, args.html,
                            default_json=_default_report(root, product), run_log=args.run_log)
    limits = Limits(args.max_growth_mb, args.max_slowdown, args.max_leak_mb_per_hour,
                    args.max_latency_growth, stall_limit(args.max_stall, every))
    plan = Plan(engine=None, product=product, seconds=args.seconds, every=every, limits=limits,
                outputs=outputs, root=root, engine_settings={"kind": kind})
    if kind == "replay":
        replay: dict[str, Any] = {
            name: getattr(args, name) if getattr(args, name) is not None else default
            for name, default in REPLAY_DEFAULTS.items()}
        plan.engine = build_engine(args.images, root, args, every, product=product, **replay)
        plan.engine_settings.update(images=str(args.images), **replay)
        plan.faults = replay_faults(args)
    elif kind == "module":
        from tovira import stations

        arguments = stations.parse_engine_args(args.engine_arg)
        factory = stations.load_factory(args.engine)
        plan.make_engine = lambda: stations.make_engine(args.engine, factory, arguments)
        plan.engine_settings.update(factory=args.engine, arguments=arguments)
    else:
        from tovira import stations

        counter = stations.JournalCounter(root, product)
        if kind == "command":
            argv = stations.split_command(args.cmd)
            plan.engine = stations.ProcessEngine(counter, argv=argv,
                                                 stop_timeout=args.stop_timeout)
            plan.engine_settings.update({"command": argv, "stop-timeout": args.stop_timeout})
        else:
            plan.engine = stations.ProcessEngine(counter, pid=args.pid)
            plan.engine_settings.update(pid=args.pid)
        plan.probe = plan.engine.rss_bytes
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


def _refuse_foreign_options(args: argparse.Namespace, kind: str) -> None:
    own = {"replay": (*REPLAY_DEFAULTS, *FAULT_OPTIONS), "module": ("engine_arg",),
           "command": ("stop_timeout",), "pid": ()}
    options: dict[str, Any] = {"engine_arg": []} | dict.fromkeys((*REPLAY_DEFAULTS,
                                                                  *FAULT_OPTIONS))
    options["stop_timeout"] = 10.0
    flag = {"replay": "--images", "module": "--engine", "command": "--cmd", "pid": "--pid"}
    for name, unset in options.items():
        if name not in own[kind] and getattr(args, name) != unset:
            raise UsageError(f"--{name.replace('_', '-')} does not apply to {flag[kind]}")


def check_outputs(json_arg: str | None, plot: Path | None, html: Path | None, *,
                  default_json: Path, run_log: Path | None = None) -> Outputs:
    """Every output checked before the engine starts: a run is not wasted on a bad path."""
    if json_arg == "-":
        json_out = None
    else:
        json_out = output_file(Path(json_arg) if json_arg else default_json, "JSON report")
    run_log = output_file(run_log or _beside(json_out, default_json), "run log")
    if plot is not None:
        output_file(plot, "plot")
        require_matplotlib()
    if html is not None:
        output_file(html, "HTML report")
        html_writer()
    return Outputs(json_out, plot, html, run_log)


def _beside(report: Path | None, default_report: Path) -> Path:
    """The run log's place by default: beside the JSON report, when that is a plain file."""
    if report is None or (report.exists() and not report.is_file()):
        report = default_report
    name = report.name[:-len(".json")] if report.name.endswith(".json") else report.name
    return report.with_name(name + ".run.jsonl")


def html_writer() -> Callable[[Run, Path, Path], None]:
    """The HTML report writer, which not every build carries."""
    try:
        from tovira.views.html import write_html
    except ImportError:
        raise UsageError(HTML_MISSING) from None
    return write_html


def replay_faults(args: argparse.Namespace) -> dict[str, Any]:
    """The injected faults by their option names, as the report's "run" member lists them."""
    return {"leak-kb": args.leak_kb or 0.0, "slowdown-ms": args.slowdown_ms or 0.0,
            "camera-dropout": args.camera_dropout}


def build_engine(images: Path, root: Path, args: argparse.Namespace, every: float, *,
                 product: str, rate: float, workers: int, queue: int) -> Any:
    """The replay engine for ``images``, recording into the journal under ``root``."""
    from tovira import paths
    from tovira.stations import replay_engine

    output_file(paths.product_logs_dir(product, root) / "results.jsonl", "journal")
    with stations_checked():
        return replay_engine(images, root, product, every=every, rate=rate, workers=workers,
                             queue=queue, leak_kb=args.leak_kb or 0.0,
                             slowdown_ms=args.slowdown_ms or 0.0,
                             camera_dropout=args.camera_dropout)


def _default_report(root: Path, product: str) -> Path:
    stamp = time.strftime("%Y%m%d-%H%M%S")
    return root / "reports" / f"soak-{product}-{stamp}.json"


# -- the run --------------------------------------------------------------------------


def soak(plan: Plan, *, out: TextIO | None = None, err: TextIO | None = None) -> int:
    """Run, judge, explain and report; the exit code tells how it went."""
    from tovira import soak as harness
    from tovira.stations import CheckedEngine, UnfitStatus

    out = out or (sys.stdout if plan.outputs.json is not None else sys.stderr)
    err = err or sys.stderr
    began = started_at = time.time()
    with Interrupts() as interrupts, Recorder(plan, started_at, err) as recorder:
        # From the stop on, Ctrl-C waits: the engine is stopped and the report written.
        checked = CheckedEngine(plan.engine, on_stop=interrupts.defer)
        progress = recorder.progress = Progress(plan.seconds, err)
        try:
            with memory_probe(harness, plan.probe), spare_descriptors(SPARE_DESCRIPTORS):
                report = harness.run(checked, plan.product, plan.seconds, plan.every, recorder)
        except UnfitStatus as exc:
            raise UsageError(str(exc)) from None
        except KeyboardInterrupt:
            progress.close()
            if not checked.started:
                err.write("interrupted before the run began\n")
                return INTERRUPTED
            # The press landed as the harness went to stop the engine, before the stop could
            # hold it: the stop is made here, and the run is reported like any interrupted one.
            interrupts.defer()
            if not checked.stopped:
                checked.engine.stop()
            report = harness.SoakReport(plan.product, time.time() - began, progress.samples,
                                        STOPPED_BY_OPERATOR)
        except Exception as exc:
            progress.close()
            if not checked.started:
                raise UsageError(f"the engine could not start: {_reason(exc)}") from None
            # The harness lets the error through once the engine is stopped, and its report
            # goes with it; the samples it handed out still make one, so the run is judged
            # and kept like any other that ended early.
            report = harness.SoakReport(plan.product, time.time() - began, progress.samples,
                                        f"the engine failed: {_reason(exc)}")
        finally:
            interrupts.defer()
            progress.close()
        failure = getattr(plan.engine, "failure", None)
        if failure is not None:
            err.write(f"the engine stopped on an error: {failure}\n")
        report, death = station_end(harness, plan, report)
        run, latency_note = run_member(plan, started_at, report)
        fails = verdict(harness, report, plan, run, death)
        interrupted = report.stopped_early == STOPPED_BY_OPERATOR
        code = INTERRUPTED if interrupted else (FAILED if fails else PASSED)
        if interrupts.pressed_since_defer:
            code = INTERRUPTED  # pressed while the journal was read: report, then stop
        run["exit_code"] = code
        recorder.end(report, code)
        out.write(summary(harness, report, fails, plan, interrupted, run, latency_note) + "\n")
        out.flush()
        try:
            written = write_report(harness, report, fails, plan.outputs.json, run)
        except (OSError, ValueError) as exc:
            err.write(f"the report could not be written: {_why(exc)}\n")
            return NOT_WRITTEN
        if plan.outputs.json is not None:
            out.write(f"\nreport: {plan.outputs.json}\n")
        if interrupts.pressed_since_defer:
            if plan.outputs.plot is not None or plan.outputs.html is not None:
                err.write("interrupted: the JSON report is written; the plot and the HTML "
                          "report are not\n")
            return INTERRUPTED
        interrupts.restore()
        return _further_outputs(plan, written, out, err) or code


class Recorder:
    """Each sample to the run log, on the disk, then to the live line.

    A run log that cannot be written (a full disk) is said once and the run
    goes on: the report at the end still holds every sample.
    """

    def __init__(self, plan: Plan, started_at: float, err: TextIO) -> None:
        self.progress: Progress | None = None
        self._engine = plan.engine
        self._err = err
        self._log: Any = None
        path = plan.outputs.run_log
        if path is None:
            return
        from tovira.runs import RunLog, run_member

        settings = run_member(started_at=started_at, planned_seconds=plan.seconds,
                              every=plan.every, limits=asdict(plan.limits),
                              engine=plan.engine_settings, faults=plan.faults, memory={},
                              latency=None, exit_code=None)
        for figure in ("memory", "latency", "stall", "exit_code"):
            del settings[figure]
        try:
            self._log = RunLog(path, plan.product, settings, plan.root)
        except OSError as exc:
            self._lost(exc)

    def __enter__(self) -> Recorder:
        return self

    def __exit__(self, *exc: object) -> None:
        if self._log is not None:
            self._log.close()

    def __call__(self, sample: Any) -> None:
        if self._log is not None:
            try:
                # A station that is gone read 0 MB: marked, so a later judge leaves it out.
                gone = getattr(self._engine, "gone_at_last_reading", False) is True
                self._log.append(sample, gone=gone)
            except OSError as exc:
                self._lost(exc)
        if self.progress is not None:
            self.progress(sample)

    def end(self, report: Any, code: int) -> None:
        """The run is over: its log says how it ended."""
        if self._log is not None:
            try:
                self._log.end(report.seconds, report.stopped_early, code)
            except OSError as exc:
                self._lost(exc)

    def _lost(self, exc: OSError) -> None:
        if self._log is not None:
            self._log.close()
            self._log = None
        if self.progress is not None:
            self.progress.close()
        self._err.write(f"the run log could not be written: {_why(exc)}; the run goes on\n")


def station_end(harness: Any, plan: Plan, report: Any) -> tuple[Any, str | None]:
    """For a station process: the report of the samples taken while it lived, and the
    failure its death is, if it died during the run.

    A reading of a process that is gone is 0 MB, which would make a station that grew
    until it was killed look as if it had shrunk.
    """
    if plan.engine_settings["kind"] not in ("command", "pid"):
        return report, None
    engine = plan.engine
    living = engine.lived(report.samples)
    if len(living) < len(report.samples):
        report = harness.SoakReport(report.product_id, report.seconds, living,
                                    report.stopped_early)
    death = engine.death()
    if death is None or not death.failed:
        return report, None
    # --cmd's first sample is of a program still loading: no rise starts from there.
    return report, death.sentence(living, baseline=1 if engine.kind == "command" else 0)


def run_member(plan: Plan, started_at: float, report: Any) -> tuple[dict[str, Any], str | None]:
    """The report's "run" member without its exit code, and why latency is missing if it is."""
    from tovira import runs

    figures = runs.measure(report.as_dict()["samples"], report.seconds, root=plan.root,
                           product=plan.product, started_at=started_at)
    return runs.run_member(
        started_at=started_at, planned_seconds=plan.seconds, every=plan.every,
        limits=asdict(plan.limits), engine=plan.engine_settings, faults=plan.faults,
        memory=figures.memory, latency=figures.latency, exit_code=None,
        stall=figures.stall), figures.latency_note


def verdict(harness: Any, report: Any, plan: Plan, run: dict[str, Any],
            death: str | None = None) -> list[str]:
    """The reasons the run failed: the harness's own first, then a station's death, then
    the memory trend's, the latency's and the stall's."""
    from tovira.runs import figure_failures

    fails = list(harness.judge(report, plan.limits.max_growth_mb, plan.limits.max_slowdown))
    if death is not None:
        fails.append(death)
    return fails + figure_failures(run)


def summary(harness: Any, report: Any, fails: list[str], plan: Plan, interrupted: bool,
            run: dict[str, Any], latency_note: str | None) -> str:
    """The diagnosis for a person, then the trend and the latency; a run cut short by the
    operator is not judged."""
    from tovira.views.summary import summary

    return summary(harness.explain(report, fails), run, latency_note,
                   interrupted_after=report.seconds if interrupted else None,
                   planned=plan.seconds)


def write_report(harness: Any, report: Any, fails: list[str], path: Path | None,
                 run: dict[str, Any]) -> Run:
    """Write the JSON report: what ``write_json`` writes, then the "run" member.

    ``write_json`` itself writes it, so a file is replaced atomically and a
    link's target, a FIFO or a device is written as the user named it.
    ``path`` None writes to standard output. Returns the run as written.
    """
    from tovira.runs import ReportWithRun

    full = ReportWithRun(report, fails, run)
    if path is not None:
        harness.write_json(full, fails, path)
    else:
        with tempfile.TemporaryDirectory(prefix="tovira-report-") as scratch:
            draft = Path(scratch) / "report.json"
            harness.write_json(full, fails, draft)
            sys.stdout.write(draft.read_text(encoding="utf-8") + "\n")
            sys.stdout.flush()
    return Run(json.loads(json.dumps(full.as_dict())))


def _further_outputs(plan: Plan, run: Run, out: TextIO, err: TextIO) -> int:
    """The plot and the HTML report; 0, or the exit code for one that could not be written."""
    if plan.outputs.plot is not None:
        from tovira.views import plot

        try:
            plot.draw(run, plan.outputs.plot, plan.limits.max_growth_mb,
                      plan.limits.max_slowdown)
        except (OSError, ValueError) as exc:
            err.write(f"the plot could not be written: {_why(exc)}\n")
            return NOT_WRITTEN
        out.write(f"plot:   {plan.outputs.plot}\n")
    if plan.outputs.html is not None:
        try:
            html_writer()(run, plan.outputs.html, plan.root)
        except OSError as exc:
            err.write(f"the HTML report could not be written: {_why(exc)}\n")
            return NOT_WRITTEN
        out.write(f"html:   {plan.outputs.html}\n")
    return 0


def _reason(exc: BaseException) -> str:
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def _why(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.strerror:
        where = f" ({exc.filename})" if exc.filename else ""
        return f"{exc.strerror}{where}"
    return str(exc) or type(exc).__name__


@contextmanager
def spare_descriptors(count: int) -> Iterator[None]:
    """Hold ``count`` file descriptors for the block and close them after it."""
    held = []
    try:
        for _ in range(count):
            try:
                held.append(os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC))
            except OSError:
                break  # a process already short of descriptors runs with what it has
        yield
    finally:
        for fd in held:
            os.close(fd)


@contextmanager
def memory_probe(harness: Any, probe: Callable[[], int] | None) -> Iterator[None]:
    """Sample ``probe`` instead of this process's memory for the length of a run.

    The harness looks its probe up on the module at every sample, so setting
    it there is the supported way to measure another process.
    """
    if probe is None:
        yield
        return
    own = harness.rss_bytes
    harness.rss_bytes = probe
    try:
        yield
    finally:
        harness.rss_bytes = own
