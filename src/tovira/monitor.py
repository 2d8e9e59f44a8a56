"""The monitor of a soak: its live page and its metrics, in a process of their own.

The process that measures an engine must not be the one that judges the run so
far, draws its charts or answers Prometheus: that work takes memory and time,
and an engine in the soak's process would be charged for both. So the soak
starts this monitor before the engine, and the monitor follows the soak's run
log as it grows (each line is a sample) and does everything else from it.

    python -m tovira.monitor --run-log-fd FD [--html OUT.html] [--metrics-fd FD]

The soak talks to it over the monitor's standard input and output, one line
each way at a time:

* in: ``end`` - the run is over: no page after the one being made, which is
  finished first; ``quit`` - stop now, quietly; ``calling NAME SINCE`` - the
  engine's ``NAME()``, called at ``SINCE`` (Unix seconds), has not returned yet;
  ``returned`` - it has. An end of input before ``quit``
  means the soak is gone (a ``kill -9``, a crash): the monitor writes the page
  of a run that stopped unexpectedly, says so in its metrics for ``--linger``
  seconds, then exits.
* out: ``ready`` once it serves the run, ``problem TEXT`` once if a page could
  not be written, ``ended PAGES`` in answer to ``end``.

The monitor also dies with the soak when its input is held open by some other
process: it asks the kernel for a signal when its parent dies, and checks its
parent besides.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from datetime import datetime, timezone
from pathlib import Path
from typing import IO, Any, Iterator

POLL_S = 0.2
"""How often the run log is read for new lines and the soak is looked for."""
LINGER_S = 60.0
"""How long the metrics of a soak that died are still served, so a scrape can see it."""
READY_TIMEOUT_S = 30.0
END_TIMEOUT_S = 120.0
QUIT_TIMEOUT_S = 10.0
_PR_SET_PDEATHSIG = 1


# -- the monitor process ------------------------------------------------------------------


class Follower:
    """The complete lines a growing file has gained since the last call.

    A line still being written (no newline yet) waits for the next call.
    """

    def __init__(self, file: IO[bytes]) -> None:
        self._file: IO[bytes] | None = file
        self._partial = b""

    def lines(self) -> list[bytes]:
        if self._file is None:
            return []
        data = self._partial + self._file.read()
        *complete, self._partial = data.split(b"\n")
        return complete

    def close(self) -> None:
        if self._file is not None:
            self._file.close()


class Monitor:
    """The run so far, followed from its run log, served as a page and as metrics."""

    def __init__(self, run_log: IO[bytes], html: Path | None, metrics: socket.socket | None,
                 engine: str, linger: float, say: IO[str]) -> None:
        self._follower = Follower(run_log)
        self._html = html
        self._metrics_socket = metrics
        self._engine = engine
        self._linger = linger
        self._say = say
        self.so_far: Any = None
        self._header: dict[str, Any] = {}
        self._page: Any = None
        self._problem_said = False
        self._server: Any = None
        self.collector = SoakCollector()
        self.ended = False
        """The run log has its last line: the soak ended the run."""
        self._told_end = False

    @property
    def finished(self) -> bool:
        """The soak ended the run the way it meant to."""
        return self.ended or self._told_end

    # The soak's run log, line by line.

    def follow(self) -> None:
        from tovira.runs.report import read_json

        so_far = self.so_far
        if so_far is not None and so_far.followed is not None:
            so_far.followed.follow()
        for line in self._follower.lines():
            try:
                value = read_json(line)
            except (ValueError, RecursionError):
                continue  # a damaged line, as a reader of the log leaves it out
            if isinstance(value, dict):
                self._take(value)
        self._say_problem()

    def _take(self, value: dict[str, Any]) -> None:
        if self.so_far is None:
            if value.get("format") == "tovira-run-log":
                self._begin(value)
            return
        if "end" in value:
            self.ended = True
            return
        gone = value.pop("station_gone", False) is True
        resources = value.pop("resources", None)
        self.so_far.add(value, None if gone or not isinstance(resources, dict) else resources)
        if self._page is not None:
            self._page.sampled()

    def _begin(self, header: dict[str, Any]) -> None:
        from tovira.runs.sofar import RunSoFar

        self._header = header
        settings = header.get("run") if isinstance(header.get("run"), dict) else {}
        root = header.get("data")
        self.so_far = RunSoFar(str(header.get("product_id")), settings,
                               Path(root) if isinstance(root, str) else None)
        self.so_far.followed = _followed(self.so_far)
        self.collector.watch(self.so_far, run=str(settings.get("started_at")),
                             engine=self._engine)
        if self._html is not None:
            self._start_page(self._html)
        self._send("ready")

    def _start_page(self, out: Path) -> None:
        from tovira.views.live_page import LivePage

        try:
            from tovira.views.html import write_live_html
        except ImportError:
            return
        self._page = LivePage(self.so_far, out, write_live_html).start()

    def serve(self) -> None:
        """Answer Prometheus on the socket the soak bound, if it bound one."""
        if self._metrics_socket is None:
            return
        from prometheus_client import CollectorRegistry

        registry = CollectorRegistry()
        registry.register(self.collector)
        self._server = serve_metrics(self._metrics_socket, registry)

    # How the run ended.

    def outstanding(self, name: str | None, since: float | None) -> None:
        """The engine call that has not returned yet, shown in the metrics and at once on
        the page; None once it has returned."""
        if self.so_far is None:
            return
        self.so_far.outstanding = None if name is None or since is None else (name, since)
        if self.so_far.outstanding is not None and self._page is not None:
            self._page.wake()

    def end(self) -> None:
        """The soak ended the run: the page being made is finished, and no other follows."""
        self._told_end = True
        self.follow()
        pages = self._close_page()
        self._send(f"ended {pages}")

    def died(self) -> None:
        """The soak is gone without ending its run: the page and the metrics say so."""
        moment = time.time()
        # Whatever happens below, the monitor does not outlive its soak by much more than
        # its linger: the alarm's default action ends the process.
        signal.alarm(int(self._linger) + 120)
        # The soak's output is let go first: whatever reads it to its end (a pipe, a CI
        # log) must not wait for this page, nor for the lingering metrics.
        _release_output()
        self.follow()
        self._close_page()
        self.collector.stopped_unexpectedly(moment)
        if self.so_far is not None and self._html is not None:
            try:
                write_died_page(self.so_far, self._header, moment, self._html)
            except Exception:  # noqa: BLE001  (nobody is left to tell)
                pass
        if self._server is not None and self.so_far is not None:
            time.sleep(self._linger)

    def close(self) -> None:
        self._close_page()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
        self._follower.close()

    def _close_page(self) -> int:
        if self._page is None:
            return 0
        self._page.close()
        self._say_problem()
        return self._page.pages

    def _say_problem(self) -> None:
        problem = None if self._page is None else self._page.problem
        if problem is not None and not self._problem_said:
            self._problem_said = True
            self._send("problem " + " ".join(problem.splitlines()))

    def _send(self, line: str) -> None:
        try:
            self._say.write(line + "\n")
            self._say.flush()
        except (OSError, ValueError):
            pass  # the soak is gone; its end of input says so


def _followed(so_far: Any) -> Any:
    """The run's journal followed from now on, for the latency of the run so far; None
    without a data root, or for a product that can have no journal."""
    from tovira.runs.latency import FollowedLatency

    if so_far.root is None:
        return None
    try:
        return FollowedLatency(so_far.root, so_far.product)
    except (ValueError, OSError):
        return None


def died_sentence(seconds: float, planned: Any, moment: float) -> str:
    """Why a run whose soak was killed stopped, and when."""
    from tovira.durations import spoken
    from tovira.runs.report import number

    planned_s = number(planned)
    of = "" if planned_s is None else f" of {spoken(planned_s)}"
    at = datetime.fromtimestamp(moment, timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
    return f"the soak stopped unexpectedly at {at}, after {spoken(seconds)}{of}"


def write_died_page(so_far: Any, header: dict[str, Any], moment: float, out: Path) -> None:
    """The page of a run whose soak died, judged as ``tovira report`` judges its run log."""
    from tovira.runs import judge_run
    from tovira.runs.runlog import RecordedRun, as_run
    from tovira.views.html import write_html

    recorded = RecordedRun(so_far.product, dict(so_far.settings), so_far.samples,
                           so_far.root, None, header.get("pid"))
    run = as_run(recorded)
    run.document["stopped_early"] = died_sentence(
        recorded.seconds, so_far.settings.get("planned_seconds"), moment)
    write_html(judge_run(run, root=so_far.root).run, out, so_far.root)


class SoakCollector:
    """The run's metrics, and whether its soak stopped unexpectedly."""

    def __init__(self) -> None:
        from tovira.views.metrics import RunCollector

        self._run = RunCollector()
        self._labels: dict[str, str] | None = None
        self._died_at: float | None = None

    def watch(self, so_far: Any, *, run: str, engine: str) -> None:
        self._run.watch(so_far, run=run, engine=engine)
        self._labels = {"product": so_far.product, "run": run, "engine": engine}

    def stopped_unexpectedly(self, moment: float) -> None:
        self._died_at = moment

    def collect(self) -> Iterator[Any]:
        from prometheus_client.core import GaugeMetricFamily

        from tovira.views.metrics import LABELS, PREFIX

        yield from self._run.collect()
        if self._labels is None:
            return
        values = [self._labels[name] for name in LABELS]
        died = GaugeMetricFamily(PREFIX + "stopped_unexpectedly",
                                 "1 once the soak has stopped without ending its run (killed, "
                                 "crashed): its figures will not change again", labels=LABELS)
        died.add_metric(values, float(self._died_at is not None))
        yield died
        if self._died_at is not None:
            when = GaugeMetricFamily(PREFIX + "stopped_unexpectedly_time_seconds",
                                     "when the soak was found stopped, in Unix seconds",
                                     labels=LABELS)
            when.add_metric(values, self._died_at)
            yield when


def serve_metrics(sock: socket.socket, registry: Any) -> Any:
    """Serve ``registry`` on the listening ``sock`` in a thread; the server is returned."""
    from socketserver import ThreadingMixIn
    from wsgiref.simple_server import WSGIRequestHandler, WSGIServer

    from prometheus_client import make_wsgi_app

    class Quiet(WSGIRequestHandler):
        def log_message(self, format: str, *args: Any) -> None:
            pass

    class Server(ThreadingMixIn, WSGIServer):
        daemon_threads = True

    server = Server(sock.getsockname()[:2], Quiet, bind_and_activate=False)
    server.socket.close()
    server.socket = sock
    server.server_address = sock.getsockname()
    host, port = server.server_address[:2]
    server.server_name, server.server_port = str(host), int(port)
    server.setup_environ()
    server.set_app(make_wsgi_app(registry))
    threading.Thread(target=server.serve_forever, name="metrics", daemon=True).start()
    return server


def _call_told(word: str) -> tuple[str | None, float | None]:
    """The call and its start of a ``calling NAME SINCE`` line; (None, None) if garbled."""
    parts = word.split()
    try:
        since = float(parts[2])
    except (IndexError, ValueError):
        return None, None
    return (parts[1], since) if len(parts) == 3 and since == since else (None, None)


def _release_output() -> None:
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    quiet = os.open(os.devnull, os.O_WRONLY)
    for fd in (1, 2):
        os.dup2(quiet, fd)
    os.close(quiet)


def _die_with_parent(terminated: list[bool]) -> None:
    """Be sent SIGTERM when the parent dies; the main loop tells that from a SIGTERM sent
    while the soak lives (which ends the monitor quietly) by the soak's end of input."""
    def on_term(signum: int, frame: Any) -> None:
        # A flag only: an Event's set() takes a lock the interrupted main thread may hold.
        terminated[0] = True

    signal.signal(signal.SIGTERM, on_term)
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass  # not Linux: the parent is checked at every poll


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m tovira.monitor",
                                     description="the live page and metrics of a soak, "
                                     "followed from its run log")
    parser.add_argument("--run-log-fd", type=int, required=True,
                        help="the run log, open for reading")
    parser.add_argument("--html", type=Path)
    parser.add_argument("--metrics-fd", type=int, help="a listening socket to serve on")
    parser.add_argument("--engine", default="python", help="the engine's kind, for the labels")
    parser.add_argument("--parent", type=int, default=os.getppid(),
                        help="the soak's process id (default: the parent)")
    parser.add_argument("--linger", type=float, default=LINGER_S)
    args = parser.parse_args(argv)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the soak's Ctrl-C is the soak's to handle
    woken, eof = threading.Event(), threading.Event()
    terminated = [False]
    _die_with_parent(terminated)
    metrics = None if args.metrics_fd is None else socket.socket(fileno=args.metrics_fd)
    monitor = Monitor(os.fdopen(args.run_log_fd, "rb"), args.html, metrics, args.engine, args.linger, sys.stdout)
    told: list[str] = []

    def listen() -> None:
        for line in sys.stdin:
            told.append(line.strip())
            woken.set()
        told.append("")   # the end of input
        eof.set()
        woken.set()

    threading.Thread(target=listen, name="soak", daemon=True).start()
    monitor.serve()
    try:
        while True:
            monitor.follow()
            while told:
                word = told.pop(0)
                if word == "end":
                    monitor.end()
                elif word == "quit":
                    return 0
                elif word.startswith("calling "):
                    monitor.outstanding(*_call_told(word))
                elif word == "returned":
                    monitor.outstanding(None, None)
                elif word == "" and not monitor.finished:
                    monitor.died()
                    return 0
                elif word == "":
                    return 0
            if terminated[0] and not told:
                # The parent's death is soon followed by the end of its pipe; a SIGTERM
                # from anyone else ends the monitor, and the soak goes on without it.
                if not eof.wait(5.0):
                    return 0
                continue
            if os.getppid() != args.parent:
                if not monitor.finished:
                    monitor.died()
                return 0
            woken.wait(POLL_S)
            woken.clear()
    finally:
        monitor.close()


# -- the soak's side ----------------------------------------------------------------------


class MonitorProcess:
    """A monitor started for this process's soak: :meth:`end` once the run is over,
    :meth:`close` when the soak is done with its outputs."""

    def __init__(self, run_log: Path, *, html: Path | None = None,
                 metrics: socket.socket | None = None, engine: str = "python") -> None:
        # The log just made, handed over open: its name is not looked up again.
        log = os.open(run_log, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
        command = [sys.executable, "-m", "tovira.monitor", "--run-log-fd", str(log),
                   "--engine", engine, "--parent", str(os.getpid())]
        fds = [log]
        if html is not None:
            command += ["--html", os.fspath(html)]
        if metrics is not None:
            command += ["--metrics-fd", str(metrics.fileno())]
            fds.append(metrics.fileno())
        try:
            # A group of its own: a Ctrl-C at the terminal is the soak's to handle.
            self._process = subprocess.Popen(command, stdin=subprocess.PIPE,
                                             stdout=subprocess.PIPE, pass_fds=fds,
                                             process_group=0, bufsize=0)
        finally:
            os.close(log)
        assert self._process.stdout is not None and self._process.stdin is not None
        self._out = self._process.stdout.fileno()
        os.set_blocking(self._out, False)
        self._buffer = b""
        self.problem: str | None = None
        """Why a page could not be written, once the monitor has said it."""
        self.pages = 0
        self.ready = False

    def wait_ready(self, timeout: float = READY_TIMEOUT_S) -> bool:
        """Wait until the monitor serves the run (it has read the run log's first line)."""
        if self.ready:
            return True
        return self._wait_for("ready", timeout) is not None

    def outstanding(self, name: str | None, since: float | None) -> None:
        """Tell the monitor of the engine call that has not returned yet (None: it has)."""
        self._tell("returned" if name is None or since is None
                   else f"calling {name} {since!r}")

    def poll(self) -> None:
        """Take what the monitor said, without waiting."""
        self._read()

    def end(self, timeout: float = END_TIMEOUT_S) -> None:
        """The run is over: the monitor's page being made is finished, and no other comes."""
        if self._tell("end"):
            said = self._wait_for("ended", timeout)
            if said is not None and said.isdigit():
                self.pages = int(said)

    def close(self) -> None:
        """Stop the monitor (its metrics with it) and wait for it."""
        self._tell("quit")
        try:
            self._process.wait(QUIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        for pipe in (self._process.stdin, self._process.stdout):
            if pipe is not None:
                pipe.close()

    def _tell(self, word: str) -> bool:
        try:
            assert self._process.stdin is not None
            self._process.stdin.write(word.encode() + b"\n")
            return True
        except (OSError, ValueError):
            return False

    def _wait_for(self, word: str, timeout: float) -> str | None:
        import select

        deadline = time.monotonic() + timeout
        while True:
            found = self._read(word)
            if found is not None:
                return found
            left = deadline - time.monotonic()
            if left <= 0 or self._process.poll() is not None:
                return self._read(word)
            select.select([self._out], [], [], min(left, 1.0))

    def _read(self, wanted: str | None = None) -> str | None:
        try:
            while chunk := os.read(self._out, 65536):
                self._buffer += chunk
        except (BlockingIOError, OSError):
            pass
        found = None
        *lines, self._buffer = self._buffer.split(b"\n")
        for raw in lines:
            word, _, rest = raw.decode("utf-8", "replace").partition(" ")
            if word == "ready":
                self.ready = True
            elif word == "problem" and self.problem is None:
                self.problem = rest
            if word == wanted:
                found = rest
        return found


if __name__ == "__main__":
    sys.exit(main())
