"""One soak run carried out: a checked ``Plan`` is run, recorded, judged, explained and
reported; the exit code tells how it went.

``Session(plan).run()`` reads down as the run goes: the soak's monitor process
follows the run log and makes the live page and the metrics
(:meth:`Session.monitor`, ``tovira.monitor``), apart from the process that
measures; the harness drives the engine while the :class:`Recorder` takes
each sample (to the run log on the disk, then once into its compact store,
then to the live line, which only shows it), and the run is then judged and
its outputs written. The run's
figures and checks come from ``tovira.runs``, its summary, plot and page from
``tovira.views``. ``tovira soak`` checks its command line into a plan and
hands it here.
"""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
import time
from contextlib import contextmanager, nullcontext
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterator, TextIO

from tovira.cli import _ci_outputs
from tovira.cli._args import UsageError
from tovira.cli._interrupts import Interrupts
from tovira.cli._progress import Progress
from tovira.cli._text import fit_lines
from tovira import views
from tovira.runs import Limits, Run, Verdict
from tovira.runs.allocations import AllocationTracer
from tovira.runs.period import period_kept
from tovira.runs.samples import SampleStore
from tovira.runs.streamed import columns_report, report_document
from tovira.texts import escaped, why

STOPPED_BY_OPERATOR = "stopped by the operator"
HTML_MISSING = "the HTML report is not available in this build"

# Exit codes
PASSED, FAILED, BAD_INPUT, NOT_WRITTEN, INTERRUPTED = 0, 1, 2, 3, 130
# Held while the engine runs and given back once it has stopped, so that an engine
# in this process that used up every file descriptor still leaves room to judge the
# run and write its report, plot and page.
SPARE_DESCRIPTORS = 64


@dataclass
class Outputs:
    """Where the run's results go; ``json`` None means standard output."""

    json: Path | None
    plot: Path | None = None
    html: Path | None = None
    run_log: Path | None = None
    """Where each sample goes as it is taken."""
    junit: Path | None = None
    markdown: Path | None = None
    station_log: Path | None = None
    """Where a station program's output goes."""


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
    stop_timeout: float | None = None
    """How long the engine's stop() is waited for, when it does not bound it itself."""
    metrics: tuple[str, int] | None = None
    """The address and port the run's metrics are served on, if they are."""
    metrics_server: Any = None
    """The server of those metrics, once it listens."""
    trace_allocations: bool = False
    """Compare the engine's Python allocations at the end of the warm-up and of the run."""
    warmup: float | None = None
    """Seconds left out of the memory trend; None: the first quarter, or as detected."""
    inconclusive: str | None = None
    """What an inconclusive verdict exits with: "fail", "pass", or None for its own code."""
    heap: bool = True
    """Read the allocator's figures beside the resident set (``--heap auto``)."""
    live_line: str = "auto"
    """How often the live line is shown: "auto" (by where it goes), "quiet", "verbose"."""


def warmup_end(plan: Plan) -> float:
    """Seconds into the run at which its warm-up ends."""
    return plan.warmup if plan.warmup is not None else plan.seconds / 4


def html_writer() -> Callable[[Run, Path, Path], None]:
    """The HTML report writer, which not every build carries."""
    try:
        from tovira.views.html import write_html
    except ImportError:
        raise UsageError(HTML_MISSING) from None
    return write_html


def html_available() -> None:
    """Refuse ``--html`` in a build without the HTML report, without loading it: an engine
    in this process would be measured with it."""
    import importlib.util

    if importlib.util.find_spec("tovira.views.html") is None:
        raise UsageError(HTML_MISSING)


def soak(plan: Plan, *, out: TextIO | None = None, err: TextIO | None = None) -> int:
    """Run, judge, explain and report; the exit code tells how it went."""
    return Session(plan, out=out, err=err).run()


class Session:
    """One soak run of ``plan``: :meth:`run` carries it out and gives the exit code.

    ``out`` takes the summary (default: standard output, or standard error when
    the JSON report goes to standard output); ``err`` the live line and what
    goes wrong on the way.
    """

    def __init__(self, plan: Plan, *, out: TextIO | None = None,
                 err: TextIO | None = None) -> None:
        self.plan = plan
        self.out = out or (sys.stdout if plan.outputs.json is not None else sys.stderr)
        self.err = err or sys.stderr
        self.tracer = AllocationTracer() if plan.trace_allocations else None

    def run(self) -> int:
        """Measure, judge, explain and report."""
        from tovira import soak as harness

        began = time.time()
        with Interrupts() as self.interrupts, \
                Recorder(self.plan, began, self.err, self.tracer) as self.recorder:
            self.monitor()
            report = self.measure(harness, began)
            if report is None:
                # The run log says so, rather than read later as a soak that died.
                self.recorder.end(harness.SoakReport(self.plan.product, 0.0, [],
                                                     STOPPED_BY_OPERATOR), INTERRUPTED)
                return INTERRUPTED
            self.say_how_the_engine_ended()
            # From here on the samples that count are held as columns, the store's own:
            # the harness's report of a week is let go before the run is judged.
            report, death = self.samples_that_count(harness, report)
            return self.conclude(harness, report, death, began)

    def monitor(self) -> None:
        """Start what follows the run so far while it runs, in the soak's monitor process:
        the live page (``--html``) and the metrics (``--metrics-port``, whose port the plan
        already holds). Apart from this process, an engine in it is measured without them."""
        plan = self.plan
        self.recorder.start_monitor(plan)
        if plan.metrics_server is not None and self.recorder.monitored:
            self.err.write(f"metrics: {plan.metrics_server.url}\n")
            self.err.flush()

    def measure(self, harness: Any, began: float) -> Any:
        """The harness's run of the engine, each sample recorded; its report, or one made
        from the samples recorded when the run ended on an error or an interrupt. None:
        interrupted before the run began."""
        from tovira.stations import CheckedEngine, EngineDeadlocked, UnfitStatus, UnusableStatus

        plan, err, interrupts, recorder, tracer = (self.plan, self.err, self.interrupts,
                                                   self.recorder, self.tracer)

        def on_stop() -> None:
            interrupts.defer()
            if tracer is not None:
                tracer.take_end(time.time() - began)

        # From the stop on, Ctrl-C waits: the engine is stopped and the report written.
        checked = self.checked = CheckedEngine(
            plan.engine, on_stop=on_stop, stop_timeout=plan.stop_timeout,
            given_up=lambda: interrupts.pressed_since_defer > 0,
            call_limit=plan.limits.max_stall, watch_calls=recorder.call_outstanding)
        progress = recorder.progress = Progress(plan.seconds, err, limits=plan.limits,
                                                mode=plan.live_line)
        try:
            with memory_probe(harness, plan.probe), period_kept(harness), \
                    spare_descriptors(SPARE_DESCRIPTORS), tracer or nullcontext():
                return checked.restated(
                    harness.run(checked, plan.product, plan.seconds, plan.every, recorder))
        except UnfitStatus as exc:
            raise UsageError(str(exc)) from None
        except KeyboardInterrupt:
            progress.close()
            if not checked.started:
                err.write("interrupted before the run began\n")
                return None
            # The press landed as the harness went to stop the engine, before the stop could
            # hold it: the stop is made here, and the run is reported like any interrupted one.
            interrupts.defer()
            if not checked.stop_called:
                checked.stop()
            return harness.SoakReport(plan.product, time.time() - began,
                                      recorder.samples.harness_samples(), STOPPED_BY_OPERATOR)
        except Exception as exc:
            progress.close()
            if not checked.started:
                raise UsageError(f"the engine could not start: {_reason(exc)}") from None
            # The harness lets the error through once the engine is stopped, and its report
            # goes with it; the samples recorded still make one, so the run is judged and
            # kept like any other that ended early.
            if exc is recorder.fault:
                ended = f"the soak failed while it recorded a sample: {_reason(exc)}"
            elif isinstance(exc, (UnusableStatus, EngineDeadlocked)):
                ended = str(exc)
                if not checked.stop_called:  # a start that hung: the harness never had it
                    checked.stop()
            else:
                ended = f"the engine failed: {_reason(exc)}"
            return harness.SoakReport(plan.product, time.time() - began,
                                      recorder.samples.harness_samples(), ended)
        finally:
            interrupts.defer()
            progress.close()

    def say_how_the_engine_ended(self) -> None:
        """An engine's error, a station's notes, and an engine that would not stop."""
        plan, err = self.plan, self.err
        failure = getattr(plan.engine, "failure", None)
        if failure is not None:
            err.write(f"the engine stopped on an error: {escaped(str(failure))}\n")
        if plan.engine_settings["kind"] in ("command", "pid"):
            for note in plan.engine.notes():
                err.write(escaped(note) + "\n")
        if self.checked.unstopped is not None:
            err.write(f"{escaped(self.checked.unstopped)}; the report is written from the "
                      f"samples taken\n")
            err.flush()

    def samples_that_count(self, harness: Any, report: Any) -> tuple[Any, str | None]:
        """The report of the samples taken while the station lived, held as columns
        (judging and writing a week's report makes no dictionary a sample), and the
        failure its death is, if it died during the run."""
        report, death = station_end(harness, self.plan, report)
        return columns_report(report, self.recorder.samples), death

    def conclude(self, harness: Any, report: Any, death: str | None,
                 started_at: float) -> int:
        """Judge the run, say the verdict and write the outputs; the exit code."""
        run, judgement, code, latency_note = self.judge(harness, report, death, started_at)
        self.recorder.end(report, code, self.checked.resets)
        return self.write_outputs(harness, report, run, judgement, code, latency_note)

    def judge(self, harness: Any, report: Any, death: str | None, started_at: float
              ) -> tuple[dict[str, Any], Verdict, int, str | None]:
        """The report's "run" member with its checks, the verdict, the exit code, and why
        latency is missing if it is."""
        plan, interrupts = self.plan, self.interrupts
        recorder = self.recorder
        run, figures = run_member(plan, started_at, report, recorder.readings, self.tracer)
        if self.checked.resets:
            run["counter_resets"] = list(self.checked.resets)
        latency_note = figures.latency_note
        checks = verdict(harness, report, plan, run, death, self.checked.unstopped,
                         figures.latency_failure)
        run.pop("exit_code", None)  # last in the member, set once the run's end is known
        run["checks"] = [check.as_dict() for check in checks]
        judgement = Verdict.of(checks,
                               interrupted=report.stopped_early == STOPPED_BY_OPERATOR)
        code = judgement.exit_code(plan.inconclusive)
        if interrupts.pressed_since_defer:
            code = INTERRUPTED  # pressed while the journal was read: report, then stop
        run["exit_code"] = code
        return run, judgement, code, latency_note

    def write_outputs(self, harness: Any, report: Any, run: dict[str, Any],
                      judgement: Verdict, code: int, latency_note: str | None) -> int:
        """The summary, the JSON report, the CI outputs, then the plot and the HTML
        report; the exit code, or that of an output that could not be written."""
        plan, recorder, interrupts = self.plan, self.recorder, self.interrupts
        out, err = self.out, self.err
        fails = judgement.failures
        if plan.outputs.plot is not None or plan.outputs.html is not None:
            # Ctrl-C is deferred from the run's end on.
            views.load_drawing()
        text = summary(report, judgement, plan, run, latency_note)
        out.write(fit_lines(text, out) + "\n")
        out.flush()
        try:
            written = write_report(harness, report, fails, plan.outputs.json, run)
        except (OSError, ValueError) as exc:
            err.write(f"the report could not be written: {why(exc)}\n")
            if recorder.live_pages:
                # The page that says RUNNING is not left behind.
                _final_page(plan, as_written(report, fails, run), plan.root, err)
            return NOT_WRITTEN
        if plan.outputs.json is not None:
            out.write(f"\nreport: {plan.outputs.json}\n")
        # Quick to write, and what a CI job shows even of a run cut short.
        unwritten = _ci_outputs.write(written, text, plan.outputs.junit, plan.outputs.markdown,
                                      command="soak", out=out, err=err)
        if interrupts.pressed_since_defer:
            return self.interrupted_outputs(written)
        interrupts.restore()
        try:
            return _further_outputs(plan, written, out, err) or unwritten or code
        except KeyboardInterrupt:
            # Pressed again while the plot or the page was drawn.
            return self.interrupted_outputs(written)

    def interrupted_outputs(self, written: Run) -> int:
        """The outputs of a run whose end was interrupted once its JSON report was written:
        the page that says RUNNING replaced, the plot left out."""
        plan, err = self.plan, self.err
        if self.recorder.live_pages:
            # Without reading the journal again.
            _final_page(plan, written, None, err)
            err.write("interrupted: the JSON report and the HTML report (without the "
                      "journal's latency and images) are written; the plot is not\n")
        elif plan.outputs.plot is not None or plan.outputs.html is not None:
            err.write("interrupted: the JSON report is written; the plot and the HTML "
                      "report are not\n")
        return INTERRUPTED


def live_page(plan: Plan) -> Path | None:
    """Where the page of the run so far goes while it runs, if it does.

    Not into a FIFO or a device, whose reader takes one page: those get only the
    final page. Nor for a traced run: its allocations are snapshot with seconds
    in which no sample is taken.
    """
    from tovira.files import written_in_place

    out = plan.outputs.html
    if out is None or plan.trace_allocations or written_in_place(out):
        return None
    return out


class Recorder:
    """Each sample to the run log, on the disk, then once into the run's samples (which
    the live page and the metrics read as the run so far), then to the live line.

    A run log that cannot be written (a full disk) is said once and the run
    goes on: the report at the end still holds every sample.
    """

    def __init__(self, plan: Plan, started_at: float, err: TextIO,
                 tracer: AllocationTracer | None = None) -> None:
        from tovira.runs import run_member

        self.progress: Progress | None = None
        self.fault: BaseException | None = None
        """What went wrong in recording a sample, if anything did."""
        self._engine = plan.engine
        self._err = err
        self._tracer = tracer
        self._warmup_end = warmup_end(plan)
        self._log: Any = None
        self._resources = resource_sampler(plan)
        self._heap_problem_said = False
        self.samples = SampleStore()
        """Every sample taken, with what the station could run out of beside each sample
        of it alive: the one place they are kept while the run goes on."""
        self._monitor: Any = None
        self._live_problem_said = False
        self._private: str | None = None
        settings = run_member(started_at=started_at, planned_seconds=plan.seconds,
                              every=plan.every, limits=asdict(plan.limits),
                              engine=plan.engine_settings, faults=plan.faults, memory={},
                              latency=None, exit_code=None, warmup=plan.warmup)
        for figure in ("memory", "latency", "stall", "exit_code"):
            del settings[figure]
        self._page = live_page(plan)
        path = self._log_path = plan.outputs.run_log
        if path is None and (self._page is not None or plan.metrics_server is not None):
            # The monitor follows the run log: without --run-log, one of its own.
            self._private = tempfile.mkdtemp(prefix="tovira-soak-")
            path = self._log_path = Path(self._private) / "run.jsonl"
        if path is None:
            return
        from tovira.runs import RunLog

        try:
            self._log = RunLog(path, plan.product, settings, plan.root)
        except OSError as exc:
            self._lost(exc)

    def start_monitor(self, plan: Plan) -> None:
        """The page of the run so far and its metrics, made in a process of their own that
        follows the run log."""
        server = plan.metrics_server
        if self._log is None or (self._page is None and server is None):
            return
        from tovira.monitor import MonitorProcess

        try:
            self._monitor = MonitorProcess(self._log_path, html=self._page,
                                           metrics=None if server is None else server.socket,
                                           engine=plan.engine_settings["kind"])
        except OSError as exc:
            self._err.write(f"the monitor of the run did not start ({why(exc)}): the run "
                            f"goes on without its page and metrics of the run so far\n")
            return
        if not self._monitor.wait_ready():
            self._err.write("the monitor of the run did not start: the run goes on without "
                            "its page and metrics of the run so far\n")

    def call_outstanding(self, name: str | None, since: float | None) -> None:
        """The engine call that has not returned yet (None once it has), for the monitor to
        show: no sample comes while it is outstanding."""
        if self._monitor is not None:
            self._monitor.outstanding(name, since)

    @property
    def monitored(self) -> bool:
        """The run so far is followed by a monitor that serves it."""
        return self._monitor is not None and self._monitor.ready

    @property
    def readings(self) -> Any:
        """What the station could run out of, beside each sample of it alive (as columns,
        the store's own: asked for once the run is over)."""
        return self.samples.reading_table(shared=True)

    @property
    def live_pages(self) -> int:
        """How many pages of the run so far were written."""
        return 0 if self._monitor is None else self._monitor.pages

    def __enter__(self) -> Recorder:
        return self

    def __exit__(self, *exc: object) -> None:
        if self._monitor is not None:
            self._monitor.close()
        if self._log is not None:
            self._log.close()
        if self._private is not None:
            shutil.rmtree(self._private, ignore_errors=True)

    def __call__(self, sample: Any) -> None:
        # A station that is gone read 0 MB: marked, so a later judge leaves it out.
        gone = getattr(self._engine, "gone_at_last_reading", False) is True
        try:
            self._record(sample, gone)
        except Exception as exc:
            # The harness lets it through as it would the engine's own error; the run's
            # reason must name the soak, not the engine.
            self.fault = exc
            raise

    def _record(self, sample: Any, gone: bool) -> None:
        reading = self._resources(sample.rss_mb)
        if self._log is not None:
            try:
                self._log.append(sample, gone=gone, resources=reading)
            except OSError as exc:
                self._lost(exc)
        self.samples.add(sample, None if gone else reading)
        if self._monitor is not None:
            self._monitor.poll()
            self._say_live_problem()
        if self._tracer is not None and sample.t >= self._warmup_end:
            self._tracer.take_warmup(sample.t)
        if self.progress is not None:
            self.progress(sample, shown=not gone)
        # Below the sample's live line: the run has begun, and goes on without the heap.
        self._say_heap_problem()

    def _say_heap_problem(self) -> None:
        problem = getattr(self._resources, "heap_problem", None)
        if problem is not None and not self._heap_problem_said:
            self._heap_problem_said = True
            if self.progress is not None:
                self.progress.close()
            self._err.write(problem + "\n")
            self._err.flush()

    def _say_live_problem(self) -> None:
        problem = self._monitor.problem
        if problem is not None and not self._live_problem_said:
            self._live_problem_said = True
            if self.progress is not None:
                self.progress.close()
            self._err.write(f"the page of the run so far could not be written: {problem}; "
                            f"the run goes on\n")

    def _stop_live_page(self) -> None:
        if self._monitor is not None:
            self._monitor.end()

    def end(self, report: Any, code: int, counter_resets: list[dict[str, Any]] | None = None
            ) -> None:
        """The run is over: no more pages of it so far, and its log says how it ended."""
        self._stop_live_page()
        if self._log is not None:
            try:
                self._log.end(report.seconds, report.stopped_early, code, counter_resets or ())
            except OSError as exc:
                self._lost(exc)

    def _lost(self, exc: OSError) -> None:
        if self._log is not None:
            self._log.close()
            self._log = None
        if self.progress is not None:
            self.progress.close()
        self._err.write(f"the run log could not be written: {why(exc)}; the run goes on\n")


def resource_sampler(plan: Plan) -> Callable[..., dict[str, Any]]:
    """What the station can run out of, read at each call with the sample's resident set:
    a station process's tree, or this process for an engine that runs in it, and the
    product's logs folder."""
    from tovira import paths
    from tovira.stations import OwnHeap, ResourceSampler

    logs = paths.product_logs_dir(plan.product, plan.root)
    if plan.engine_settings["kind"] in ("command", "pid"):
        return ResourceSampler(logs, plan.engine.processes, getattr(plan.engine, "heap", None))
    return ResourceSampler(logs, heap=OwnHeap() if plan.heap else None)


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
    death = engine.death()
    # --cmd's first sample is of a program still loading: no rise starts from there.
    said = None if death is None else death.sentence(
        living, baseline=1 if engine.kind == "command" else 0)
    stopped = report.stopped_early
    if said is not None and stopped and stopped != STOPPED_BY_OPERATOR:
        # The engine's state ("exited with code 3") is the death said again: the run
        # stopped early for the reason the death gives, in one sentence.
        stopped = said
    if len(living) < len(report.samples) or stopped != report.stopped_early:
        report = harness.SoakReport(report.product_id, report.seconds, living, stopped)
    if death is None or not death.failed:
        return report, None
    return report, said if stopped != said else f"the run stopped early: {said}"


def run_member(plan: Plan, started_at: float, report: Any,
               readings: list[dict[str, Any]], tracer: AllocationTracer | None = None
               ) -> tuple[dict[str, Any], Any]:
    """The report's "run" member without its exit code, and the figures it was made of
    (with why latency is missing, if it is)."""
    from tovira import runs

    figures = runs.measure(report.as_dict()["samples"], report.seconds, root=plan.root,
                           product=plan.product, started_at=started_at, warmup=plan.warmup,
                           readings=readings)
    log = getattr(plan.engine, "log", None) if plan.engine_settings["kind"] == "command" else None
    return runs.run_member(
        started_at=started_at, planned_seconds=plan.seconds, every=plan.every,
        limits=asdict(plan.limits), engine=plan.engine_settings, faults=plan.faults,
        memory=figures.memory, latency=figures.latency, exit_code=None,
        stall=figures.stall,
        resources=runs.resource_figures(readings, report.seconds,
                                        figures.memory.get("warmup_s")),
        allocations=None if tracer is None else tracer.member(engine_files(plan)),
        station_log=None if log is None else log.member(), warmup=plan.warmup), figures


def engine_files(plan: Plan) -> list[str]:
    """The files of the engine's own code, whose allocations are listed first."""
    if plan.engine_settings["kind"] == "replay":
        import tovira.demo

        return [os.path.dirname(os.path.abspath(tovira.demo.__file__))]
    from tovira.runs.allocations import engine_files_of

    return engine_files_of(plan.engine)


def verdict(harness: Any, report: Any, plan: Plan, run: dict[str, Any],
            death: str | None = None, unstopped: str | None = None,
            latency_failure: str | None = None) -> list[Any]:
    """Every limit judged, as checks: the harness's own first, then a station's death,
    then the memory trend's, the latency's and the stall's, then an engine that would
    not stop."""
    from tovira.runs import checks as judged

    limits = plan.limits
    checks = judged.harness_checks(report, limits.max_growth_mb, limits.max_slowdown)
    if death is not None:
        checks.append(judged.failed_check("station", death))
    checks += judged.figure_checks(run, latency_failure=latency_failure)
    checks = judged.said_once(checks, run.get("stall"), report.as_dict()["samples"])
    if unstopped is not None:
        checks.append(judged.failed_check("engine-stop", unstopped))
    return checks


def summary(report: Any, judgement: Verdict, plan: Plan, run: dict[str, Any],
            latency_note: str | None) -> str:
    """The diagnosis for a person, then the trend and the latency; a run cut short by the
    operator is not judged."""
    from tovira.views.summary import summary

    return summary(report, judgement, run, latency_note, planned=plan.seconds,
                   ran=report.seconds)


def write_report(harness: Any, report: Any, fails: list[str], path: Path | None,
                 run: dict[str, Any]) -> Run:
    """Write the JSON report: what ``write_json`` writes, then the "run" member.

    A file is replaced whole, as every output is, a link there with it (see
    ``tovira.files``); a FIFO or a device is written in place. ``path`` None
    writes to standard output. Returns the run as written.
    """
    from tovira.runs.streamed import write_document, write_report as write_streamed

    if path is not None:
        write_streamed(report, fails, run, path)
    else:
        with tempfile.TemporaryDirectory(prefix="tovira-report-") as scratch:
            draft = Path(scratch) / "report.json"
            draft.touch()
            write_document(report_document(report, fails, run), draft)
            # Whole before the first byte goes out, then a piece at a time.
            with open(draft, encoding="utf-8") as text:
                shutil.copyfileobj(text, sys.stdout)
            sys.stdout.write("\n")
            sys.stdout.flush()
    return as_written(report, fails, run)


def as_written(report: Any, fails: list[str], run: dict[str, Any]) -> Run:
    """The run as its JSON report holds it (its samples still as columns)."""
    from tovira.runs.streamed import as_read_back

    return Run(as_read_back(report_document(report, fails, run)))


def _final_page(plan: Plan, run: Run, root: Path | None, err: TextIO) -> None:
    """The final page in place of the page of the run so far, whatever else went wrong."""
    assert plan.outputs.html is not None
    try:
        html_writer()(run, plan.outputs.html, root)
    except (OSError, UsageError) as exc:
        err.write(f"the HTML report could not be written: {why(exc)}\n")


def _further_outputs(plan: Plan, run: Run, out: TextIO, err: TextIO) -> int:
    """The plot and the HTML report; 0, or the exit code for one that could not be written.

    A plot that cannot be written does not keep the page from being written: a page of
    the run so far must not be left saying RUNNING.
    """
    code = 0
    if plan.outputs.plot is not None:
        from tovira.views import plot

        try:
            plot.draw(run, plan.outputs.plot, plan.limits.max_growth_mb,
                      plan.limits.max_slowdown)
            out.write(f"plot:   {plan.outputs.plot}\n")
        except (OSError, ValueError) as exc:
            err.write(f"the plot could not be written: {why(exc)}\n")
            code = NOT_WRITTEN
    if plan.outputs.html is not None:
        try:
            html_writer()(run, plan.outputs.html, plan.root)
        except OSError as exc:
            err.write(f"the HTML report could not be written: {why(exc)}\n")
            return NOT_WRITTEN
        out.write(f"html:   {plan.outputs.html}\n")
    return code


def _reason(exc: BaseException) -> str:
    from tovira.stations.errors import reason

    return reason(exc)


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
