"""Soak runs inside pytest: the ``soak`` fixture and marker.

Installed with ``pip install 'tovira[pytest]'``; pytest loads it by itself::

    import pytest

    @pytest.mark.soak(max_growth_mb=50, max_slowdown=0.1, max_leak_mb_per_hour=5)
    def test_station_does_not_leak(soak):
        soak(Station(), seconds=300, every=5)

    def test_station_program(soak):
        soak(cmd=["station", "--data", str(soak.data)], seconds=300, every=5,
             max_growth_mb=50, max_slowdown=0.1)

``soak(engine)`` soaks an engine object in the test's process (as ``tovira
soak --engine`` does), a factory of one, or one named ``MODULE:FACTORY``;
``soak(cmd=...)`` starts a station program as ``--cmd`` does (a list of
arguments, or one text split as a shell would, never run through one). Every other
keyword is one of ``tovira soak``'s options by its name (``max_growth_mb=50``
is ``--max-growth-mb 50``, ``junit="soak.xml"`` writes the JUnit report,
``html=...``, ``plot=...``, ``markdown=...``, ``run_log=...``); the marker's
keywords stand for any not given to the call. The run is carried out and
judged exactly as by the command, and its JSON report is always written (by
default in the test's temporary folder). A run that fails fails the test
with the soak's own failure sentences; one whose verdict is inconclusive is
skipped, or fails with ``--soak-inconclusive=fail`` (or ``inconclusive=
"fail"`` in the call or the marker). A passing run returns a
:class:`Soaked`, whose ``run`` is the report as :class:`tovira.runs.Run`.
"""

from __future__ import annotations

import contextlib
import io
import shlex
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterable, Mapping

import pytest

TYPE_CHECKING = False
if TYPE_CHECKING:
    from tovira.runs import Run

INCONCLUSIVE_CHOICES = ("skip", "fail")
# The command's exit codes the test is told apart by.
BAD_INPUT, NOT_WRITTEN, INTERRUPTED = 2, 3, 130
ENGINE_OPERATIONS = ("start", "status", "is_running", "stop")


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("tovira", "tovira soak runs")
    group.addoption("--soak-inconclusive", choices=INCONCLUSIVE_CHOICES, default=None,
                    help="what a soak whose verdict is inconclusive does to its test: skip "
                         "it (default) or fail it")
    parser.addini("soak_inconclusive", "what an inconclusive soak does to its test: skip or "
                                       "fail", default="skip")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "soak(**options): the tovira soak options (limits, length, reports) of "
                   "the test's soak fixture, by their names: max_growth_mb=50, seconds=300")


@dataclass(frozen=True)
class Soaked:
    """A soak run that passed."""

    run: Run
    """Its JSON report, read back."""
    report: Path
    """Where the JSON report is."""
    exit_code: int
    """What ``tovira soak`` would have exited with."""

    @property
    def verdict(self) -> str:
        return self.run.verdict


class Soak:
    """The ``soak`` fixture: call it to soak an engine or a station and judge the run."""

    def __init__(self, folder: Path, name: str, defaults: Mapping[str, Any],
                 inconclusive: str) -> None:
        self._folder = folder
        self._name = name
        self._defaults = dict(defaults)
        self._inconclusive = inconclusive
        self._runs = 0

    @property
    def data(self) -> Path:
        """The data root a soak uses unless given ``data=``: the folder a station started
        with ``cmd=`` is to write its journal under."""
        return self._folder / "data"

    def __call__(self, engine: Any = None, *, cmd: str | Iterable[str] | None = None,
                 product: str | None = None, inconclusive: str | None = None,
                 **options: Any) -> Soaked:
        """Soak ``engine`` (an object, a factory or ``"MODULE:FACTORY"``) or the station
        program ``cmd``, with ``tovira soak``'s options by name; fail the test as the run
        fails."""
        options = {**self._defaults, **options}
        inconclusive = options.pop("inconclusive", None) if inconclusive is None else inconclusive
        inconclusive = inconclusive or self._inconclusive
        if inconclusive not in INCONCLUSIVE_CHOICES:
            raise ValueError(f"inconclusive is skip or fail, not {inconclusive!r}")
        if (engine is None) == (cmd is None):
            raise TypeError("soak() takes an engine or cmd=, one of the two")
        if options.get("json") == "-":
            raise ValueError("the fixture reads the JSON report back: give it a file")
        self._runs += 1
        options.setdefault("data", self.data)
        options.setdefault("json", self._folder / f"soak-{self._runs}.json")
        argv = ["soak", "--product", product or self._name]
        factory = None
        if cmd is not None:
            argv += ["--cmd", cmd if isinstance(cmd, str) else shlex.join(cmd)]
        elif isinstance(engine, str):
            argv += ["--engine", engine]
        else:
            name, factory = engine_factory(engine)
            argv += ["--engine", name]
        # The command's own --inconclusive is never given: the test's choice is made here,
        # from the report.
        argv += command_line(options)
        began = time.time()
        code = run_command(argv, factory)
        if code == INTERRUPTED:
            raise KeyboardInterrupt
        report = Path(options["json"])
        run = read_back(report, began, code)
        where = f"soak of {run.product}"
        if run.verdict == "FAILED":
            pytest.fail(f"{where} failed:\n" + "\n".join(f"- {s}" for s in run.failures),
                        pytrace=False)
        if code == NOT_WRITTEN:
            pytest.fail(f"{where}: a report asked for could not be written (exit code "
                        f"{code}; see the captured standard error)", pytrace=False)
        if run.verdict == "INCONCLUSIVE":
            undecided = [check["sentence"] or check["name"] for check in run.checks
                         if check["passed"] is None]
            # Each sentence says it is inconclusive, and why.
            said = f"{where}: " + "; ".join(undecided)
            if inconclusive == "fail":
                pytest.fail(said, pytrace=False)
            skip(said)
        return Soaked(run, report, code)


def read_back(report: Path, began: float, code: int) -> Run:
    """The run's JSON report as written by this run; one left from an earlier run (the
    new one could not be written over it) fails the test."""
    from tovira.runs import RunError, read_report

    try:
        run = read_report(report)
    except RunError as exc:
        pytest.fail(f"the soak's report cannot be read (exit code {code}): {exc}",
                    pytrace=False)
    started = run.started_at
    if started is None or started < began - 1:
        pytest.fail(f"the soak's report {report} could not be written (exit code {code}; "
                    f"see the captured standard error)", pytrace=False)
    return run


def skip(reason: str) -> None:
    """Skip the test, told at the test's place rather than at the plugin's line."""
    try:
        raise pytest.skip.Exception(reason, _use_item_location=True)
    except TypeError:  # a pytest that does not take the place
        pytest.skip(reason)


def engine_factory(engine: Any) -> tuple[str, Callable[[], Any]]:
    """An engine object or factory as ``--engine`` takes it: a name for the report and
    the messages, and the factory."""
    if not isinstance(engine, type) and all(callable(getattr(engine, name, None))
                                            for name in ENGINE_OPERATIONS):
        kind = type(engine)
        return f"{kind.__module__}:{kind.__qualname__}", lambda: engine
    if callable(engine):
        module = getattr(engine, "__module__", None) or "?"
        return f"{module}:{getattr(engine, '__qualname__', type(engine).__qualname__)}", engine
    raise TypeError(f"soak() takes an engine (with {', '.join(ENGINE_OPERATIONS)}), a "
                    f"factory of one or its name MODULE:FACTORY, not {engine!r}")


def command_line(options: Mapping[str, Any]) -> list[str]:
    """``tovira soak``'s options from keywords: ``max_growth_mb=50`` is ``--max-growth-mb
    50``, True a flag, a list a repeated option, a dict ``KEY=VALUE`` pairs, None left out."""
    argv: list[str] = []
    for name, value in options.items():
        flag = "--" + name.replace("_", "-")
        if value is None or value is False:
            continue
        if value is True:
            argv.append(flag)
        elif isinstance(value, Mapping):
            for key, item in value.items():
                argv += [flag, f"{key}={item}"]
        elif isinstance(value, (list, tuple)):
            for item in value:
                argv += [flag, str(item)]
        else:
            argv += [flag, str(value)]
    return argv


def run_command(argv: list[str], factory: Callable[[], Any] | None) -> int:
    """Carry out ``tovira soak`` with ``argv`` as the command does; a bad option fails the
    test with the command's own sentence."""
    from tovira.cli import build_parser
    from tovira.cli._args import UsageError

    said = io.StringIO()
    try:
        with contextlib.redirect_stderr(said):
            args = build_parser().parse_args(argv)
    except SystemExit:
        pytest.fail(said.getvalue().strip() or f"tovira {shlex.join(argv)}: bad options",
                    pytrace=False)
    if factory is not None:
        args.engine_factory = factory
    try:
        return int(args.handler(args))
    except UsageError as exc:
        pytest.fail(f"tovira soak: error: {exc}", pytrace=False)


@pytest.fixture
def soak(request: pytest.FixtureRequest, tmp_path: Path) -> Soak:
    """Soak an engine or a station in the test and fail the test as the run fails:
    ``soak(engine, seconds=60, max_growth_mb=50, max_slowdown=0.1)``."""
    defaults: dict[str, Any] = {}
    for marker in reversed(list(request.node.iter_markers("soak"))):
        if marker.args:
            raise TypeError("@pytest.mark.soak takes keywords only: the options by name")
        defaults.update(marker.kwargs)
    config = request.config
    choice = config.getoption("soak_inconclusive") or config.getini("soak_inconclusive")
    if choice not in INCONCLUSIVE_CHOICES:
        raise pytest.UsageError(f"soak_inconclusive is skip or fail, not {choice!r}")
    return Soak(tmp_path / "soak", product_name(request.node.name), defaults, choice)


def product_name(test: str) -> str:
    """A product id made of the test's name, which names files and folders."""
    kept = "".join(c if c.isalnum() or c in "-_" else "-" for c in test).strip("-")
    return kept[:100] or "soak"
