"""``tovira soak``: a soak run of an engine, judged, explained and reported.

The engine is the replay engine on a folder of images, an object made by a
factory in this process, or a station running as its own process.  Every
mode goes through ``tovira.soak.run``; everything that can be checked is
checked before the engine starts, so a bad command line costs nothing.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import signal
import sys
import tempfile
import threading
import time
from contextlib import contextmanager
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterator, TextIO

from tovira.cli import _figures, _plot
from tovira.cli._args import (DEFAULT_ROOT, UsageError, count, data_root, held_interrupts, number,
                              output_file, product_id)

STOPPED_BY_OPERATOR = "stopped by the operator"
MIN_EVERY = 0.1  # the harness never sleeps less between samples
HTML_MISSING = "the HTML report is not available in this build"

# Exit codes
PASSED, FAILED, BAD_INPUT, NOT_WRITTEN, INTERRUPTED = 0, 1, 2, 3, 130


@dataclass
class Limits:
    """The limits a run is judged with."""

    max_growth_mb: float
    max_slowdown: float
    max_leak_mb_per_hour: float | None = None
    max_latency_growth: float | None = None


@dataclass
class Outputs:
    """Where the run's results go; ``json`` None means standard output."""

    json: Path | None
    plot: Path | None = None
    html: Path | None = None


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


# -- options --------------------------------------------------------------------------


def add_limit_options(parser: argparse.ArgumentParser, defaults: Limits | None = None) -> None:
    """The judging limits; required unless ``defaults`` gives them."""
    limits = parser.add_argument_group("limits")

    def default(name: str) -> dict[str, Any]:
        if defaults is None:
            return {"required": True}
        return {"default": getattr(defaults, name)}

    limits.add_argument("--max-growth-mb", type=number(minimum=0), metavar="M",
                        help="largest acceptable memory growth in MB", **default("max_growth_mb"))
    limits.add_argument("--max-slowdown", type=slowdown, metavar="F",
                        help="largest acceptable throughput drop as a fraction of the early "
                             "throughput, from 0 up to 1 (0.1 means 10%%)",
                        **default("max_slowdown"))
    _figures.add_limit_options(limits)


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
    parser.add_argument("--seconds", type=number(above=0), metavar="S",
                        help="planned length of the run" + (
                            "" if seconds is None else f" (default: {seconds:g})"), **length)
    parser.add_argument("--every", type=number(minimum=MIN_EVERY), metavar="E",
                        default=None if seconds is not None else 30.0,
                        help=f"seconds between samples, at least {MIN_EVERY:g}"
                             + (" (default: 30)" if seconds is None else ""))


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
    faults.add_argument("--camera-dropout", type=number(minimum=0), metavar="S",
                        help="the camera drops out after S seconds; the engine stops by itself")


REPLAY_DEFAULTS = {"rate": 20.0, "workers": 2, "queue": 8}
FAULT_OPTIONS = ("leak_kb", "slowdown_ms", "camera_dropout")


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
    parser.add_argument("--data", type=Path, metavar="ROOT",
                        help="data root of the inspection journal (default for --images and "
                             "--engine: ./demo-data)")
    add_engine_options(parser)


# -- checks and the plan --------------------------------------------------------------


def command(args: argparse.Namespace) -> int:
    with held_interrupts():
        plan = plan_from(args)
        import tovira.soak  # noqa: F401  (loaded here, where Ctrl-C is held)
    if plan.engine is None and plan.make_engine is not None:
        # Outside the hold: a factory that hangs (a camera that never answers) can be
        # interrupted.
        plan.engine = plan.make_engine()
    return soak(plan)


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
                            default_json=_default_report(root, product))
    limits = Limits(args.max_growth_mb, args.max_slowdown, args.max_leak_mb_per_hour,
                    args.max_latency_growth)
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
        from tovira.cli import _engines

        arguments = _engines.parse_engine_args(args.engine_arg)
        factory = _engines.load_factory(args.engine)
        plan.make_engine = lambda: _engines.make_engine(args.engine, factory, arguments)
        plan.engine_settings.update(factory=args.engine, arguments=arguments)
    else:
        from tovira.cli import _engines

        counter = _engines.JournalCounter(root, product)
        if kind == "command":
            argv = _engines.split_command(args.cmd)
            plan.engine = _engines.ProcessEngine(counter, argv=argv,
                                                 stop_timeout=args.stop_timeout)
            plan.engine_settings.update({"command": argv, "stop-timeout": args.stop_timeout})
        else:
            plan.engine = _engines.ProcessEngine(counter, pid=args.pid)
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
                  default_json: Path) -> Outputs:
    """Every output checked before the engine starts: a run is not wasted on a bad path."""
    if json_arg == "-":
        json_out = None
    else:
        json_out = output_file(Path(json_arg) if json_arg else default_json, "JSON report")
    if plot is not None:
        output_file(plot, "plot")
        _plot.require_matplotlib()
    if html is not None:
        output_file(html, "HTML report")
        html_writer()
    return Outputs(json_out, plot, html)


def html_writer() -> Callable[[dict[str, Any], Path, Path], None]:
    """The HTML report writer, which not every build carries."""
    try:
        from tovira.cli._html import write_html
    except ImportError:
        raise UsageError(HTML_MISSING) from None
    return write_html


def replay_faults(args: argparse.Namespace) -> dict[str, Any]:
    """The injected faults by their option names, as the report's "run" member lists them."""
    return {"leak-kb": args.leak_kb or 0.0, "slowdown-ms": args.slowdown_ms or 0.0,
            "camera-dropout": args.camera_dropout}


def build_engine(images: Path, root: Path, args: argparse.Namespace, every: float, *,
                 product: str, rate: float, workers: int, queue: int) -> Any:
    """The replay engine for ``images``, recording into the journal under ``root``.

    Its throughput looks back over one sampling period (1 to 60 seconds), so
    every sample shows how the engine did since the one before.
    """
    from tovira import paths
    from tovira.demo import DemoEngine, Faults, load_product
    from tovira.management.inspection_journal import InspectionJournal

    try:
        product_images = load_product(images)
    except ValueError as exc:
        raise UsageError(str(exc)) from None
    output_file(paths.product_logs_dir(product, root) / "results.jsonl", "journal")
    faults = Faults(leak_kb_per_frame=args.leak_kb or 0.0,
                    slowdown_ms_per_s=args.slowdown_ms or 0.0,
                    camera_dropout_after_s=args.camera_dropout)
    return DemoEngine(product_images, InspectionJournal(root), rate=rate, workers=workers,
                      queue_size=queue, faults=faults,
                      throughput_window_s=min(60.0, max(1.0, every)))


def _default_report(root: Path, product: str) -> Path:
    stamp = time.strftime("%Y%m%d-%H%M%S")
    return root / "reports" / f"soak-{product}-{stamp}.json"


# -- the run --------------------------------------------------------------------------


def soak(plan: Plan, *, out: TextIO | None = None, err: TextIO | None = None) -> int:
    """Run, judge, explain and report; the exit code tells how it went."""
    from tovira import soak as harness
    from tovira.cli._engines import CheckedEngine, UnfitStatus

    out = out or (sys.stdout if plan.outputs.json is not None else sys.stderr)
    err = err or sys.stderr
    began = started_at = time.time()
    with Interrupts() as interrupts:
        # From the stop on, Ctrl-C waits: the engine is stopped and the report written.
        checked = CheckedEngine(plan.engine, on_stop=interrupts.defer)
        progress = Progress(plan.seconds, err)
        try:
            with memory_probe(harness, plan.probe):
                report = harness.run(checked, plan.product, plan.seconds, plan.every, progress)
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
        run, latency_note = run_member(plan, started_at, report)
        fails = verdict(harness, report, plan, run)
        interrupted = report.stopped_early == STOPPED_BY_OPERATOR
        code = INTERRUPTED if interrupted else (FAILED if fails else PASSED)
        if interrupts.pressed_since_defer:
            code = INTERRUPTED  # pressed while the journal was read: report, then stop
        run["exit_code"] = code
        out.write(summary(harness, report, fails, plan, interrupted, run, latency_note) + "\n")
        out.flush()
        try:
            payload = write_report(harness, report, fails, plan.outputs.json, run)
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
        return _further_outputs(plan, payload, out, err) or code


def verdict(harness: Any, report: Any, plan: Plan, run: dict[str, Any]) -> list[str]:
    """The reasons the run failed: the harness's own first, then the memory trend's and
    the latency's."""
    fails = list(harness.judge(report, plan.limits.max_growth_mb, plan.limits.max_slowdown))
    return fails + _figures.extra_failures(run)


def summary(harness: Any, report: Any, fails: list[str], plan: Plan, interrupted: bool,
            run: dict[str, Any], latency_note: str | None) -> str:
    """The diagnosis for a person, then the trend and the latency; a run cut short by the
    operator is not judged."""
    text = harness.explain(report, fails)
    if interrupted:
        figures = text.split("\n\n")[0]
        text = (f"{figures}\n\nINTERRUPTED - stopped by the operator after "
                f"{report.seconds:.0f} s of the {plan.seconds:g} s planned; the run is not "
                f"judged.")
    return text + "\n\n" + "\n".join(_figures.summary_lines(run, latency_note))


def run_member(plan: Plan, started_at: float, report: Any) -> tuple[dict[str, Any], str | None]:
    """The report's "run" member without its exit code, and why latency is missing if it is."""
    samples = report.as_dict()["samples"]
    latency, note = None, None
    try:
        latency = _figures.run_latency(plan.root, plan.product, started_at, samples)
        if _figures.quarter_windows(started_at, samples) is None:
            note = "too short a run to compare its first and last quarter (4 samples needed)"
        elif latency is None:
            note = "no inspection records of the run's first and last quarter in the journal"
    except OSError as exc:
        # An unreadable journal costs the latency figures, not the run's report.
        note = f"the journal could not be read: {_why(exc)}"
    return _figures.run_member(
        started_at=started_at, planned_seconds=plan.seconds, every=plan.every,
        limits=asdict(plan.limits), engine=plan.engine_settings, faults=plan.faults,
        memory=_figures.memory_trend(samples, report.seconds), latency=latency,
        exit_code=None), note


def write_report(harness: Any, report: Any, fails: list[str], path: Path | None,
                 run: dict[str, Any]) -> dict[str, Any]:
    """Write the JSON report: what ``write_json`` writes, then the "run" member.

    ``write_json`` itself writes it, so a file is replaced atomically and a
    link's target, a FIFO or a device is written as the user named it.
    ``path`` None writes to standard output. Returns the report as written.
    """
    full = _figures.ReportWithRun(report, fails, run)
    if path is not None:
        harness.write_json(full, fails, path)
    else:
        with tempfile.TemporaryDirectory(prefix="tovira-report-") as scratch:
            draft = Path(scratch) / "report.json"
            harness.write_json(full, fails, draft)
            sys.stdout.write(draft.read_text(encoding="utf-8") + "\n")
            sys.stdout.flush()
    return json.loads(json.dumps(full.as_dict()))


def _further_outputs(plan: Plan, payload: dict[str, Any], out: TextIO, err: TextIO) -> int:
    """The plot and the HTML report; 0, or the exit code for one that could not be written."""
    if plan.outputs.plot is not None:
        try:
            _plot.draw(payload, plan.outputs.plot, plan.limits.max_growth_mb,
                       plan.limits.max_slowdown)
        except (OSError, ValueError) as exc:
            err.write(f"the plot could not be written: {_why(exc)}\n")
            return NOT_WRITTEN
        out.write(f"plot:   {plan.outputs.plot}\n")
    if plan.outputs.html is not None:
        try:
            html_writer()(payload, plan.outputs.html, plan.root)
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


class Interrupts:
    """Ctrl-C (or SIGTERM) ends a run once; later presses never cost the report.

    The first press raises KeyboardInterrupt, which the harness turns into
    "stopped by the operator"; presses after it, and any once the run is over
    (``defer``), only count, so stopping the engine and writing the report
    finish.  Only the main thread can install signal handlers; elsewhere this
    does nothing.
    """

    def __init__(self) -> None:
        self.pressed = 0
        self.pressed_since_defer = 0
        self._deferring = False
        self._saved: dict[int, Any] = {}

    def __enter__(self) -> Interrupts:
        if threading.current_thread() is threading.main_thread():
            for signum in (signal.SIGINT, signal.SIGTERM):
                if signal.getsignal(signum) is not signal.SIG_IGN:  # nohup and the like
                    self._saved[signum] = signal.signal(signum, self._handle)
        return self

    def __exit__(self, *exc: object) -> None:
        self.restore()

    def defer(self) -> None:
        self._deferring = True

    def restore(self) -> None:
        for signum, handler in self._saved.items():
            signal.signal(signum, handler)
        self._saved.clear()

    def _handle(self, signum: int, frame: Any) -> None:
        self.pressed += 1
        if self._deferring:
            self.pressed_since_defer += 1
            return
        if self.pressed == 1:
            raise KeyboardInterrupt


# -- live progress --------------------------------------------------------------------


class Progress:
    """One line per sample: a bar, elapsed of planned, memory, counts and throughput.

    On a terminal the line is redrawn in place and always fits its width
    (the bar narrows, then fields drop off the end, rather than wrap);
    otherwise every sample gets its own line, which reads well in a log file.
    """

    def __init__(self, planned: float, stream: TextIO, width: int = 20) -> None:
        self._planned = planned
        self._stream = stream
        self._width = width
        self._console: Any = None
        self._shown = ""
        self.samples: list[Any] = []
        """Every sample shown, oldest first."""
        if _is_terminal(stream):
            try:
                from rich.console import Console
            except ImportError:
                pass
            else:
                self._console = Console(file=stream, highlight=False, markup=False,
                                        emoji=False)

    def __call__(self, sample: Any) -> None:
        self.samples.append(sample)
        if self._console is None:
            self._stream.write(self.render(sample) + "\n")
            self._stream.flush()
            return
        from rich.cells import cell_len
        from rich.control import Control, ControlType
        from rich.text import Text

        columns = self._columns()
        # A terminal made narrower re-wraps the line already shown over several rows:
        # all of them are cleared, not just the last.
        rows = max(1, -(-cell_len(self._shown) // max(1, columns)))
        clear: list[Any] = [ControlType.CARRIAGE_RETURN, (ControlType.ERASE_IN_LINE, 2)]
        clear += [(ControlType.CURSOR_UP, 1), (ControlType.ERASE_IN_LINE, 2)] * (rows - 1)
        self._console.control(Control(*clear))
        self._shown = self.fit(sample, columns)
        self._console.print(Text(self._shown, no_wrap=True, overflow="crop"), end="",
                            soft_wrap=True)
        self._stream.flush()

    def render(self, sample: Any) -> str:
        return _join(self._fields(sample, self._width))

    def _columns(self) -> int:
        # The terminal's own size, asked every time: an exported COLUMNS may be stale
        # and the window may have been resized since the last sample.
        try:
            return os.get_terminal_size(self._stream.fileno()).columns
        except (OSError, ValueError, AttributeError):
            return self._console.width

    def fit(self, sample: Any, columns: int) -> str:
        """The line for a terminal ``columns`` wide: the bar narrows, then fields go.

        One column stays free: a line that fills the last column makes some
        terminals wrap.
        """
        from rich.cells import cell_len, set_cell_size

        room = max(1, columns - 1)
        for keep in range(len(self._fields(sample, 0)), 0, -1):
            for bar in (self._width, 10, 0):
                line = _join(self._fields(sample, bar)[:keep])
                if cell_len(line) <= room:
                    return line
        return set_cell_size(self._fields(sample, 0)[0], room)

    def _fields(self, sample: Any, bar_width: int) -> list[str]:
        done = 1.0 if self._planned <= 0 else min(1.0, sample.t / self._planned)
        filled = int(round(done * bar_width))
        fields = [f"{sample.t:.1f}/{self._planned:g} s",
                  f"mem {sample.rss_mb:.1f} MB",
                  f"inspected {sample.total} (OK {sample.ok} NG {sample.ng} ERROR {sample.error})",
                  f"dropped {sample.dropped}",
                  f"{sample.throughput:.0f}/min",
                  f"{sample.state}"]
        if bar_width:
            fields[0] = "[" + "#" * filled + "-" * (bar_width - filled) + "] " + fields[0]
        return fields

    def close(self) -> None:
        if self._console is not None and self._shown:
            self._stream.write("\n")
            self._stream.flush()
            self._shown = ""


def _join(fields: list[str]) -> str:
    return "  ".join(fields)


def _is_terminal(stream: TextIO) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False
