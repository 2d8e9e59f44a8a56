"""An engine whose first status is checked before a run relies on it."""

from __future__ import annotations

import math
import numbers
import time
from typing import Any, Callable

from tovira import texts
from tovira.engine import STATUS_ATTRIBUTES, Engine, fits_status
from tovira.stations.calls import BoundedCalls, Call
from tovira.stations.errors import EngineDeadlocked, UnfitStatus, UnusableStatus, reason

COUNTS = ("total", "ok", "ng", "error", "dropped")
# The harness keeps counts as the report's 64-bit integers; a larger one would be judged
# and written as a figure no reader could use.
MAX_COUNT = 2**63 - 1
# How long an engine call that Ctrl-C cut short is let finish before the engine is stopped
# beside it: the operator is waiting, and a call that takes longer is a hung one.
SETTLE_S = 2.0
# The harness's words for an engine that stopped by itself, before the state's text.
STOPPED_BY_ITSELF = "engine state is "


class CheckedEngine:
    """Passes an engine's operations through and checks its statuses.

    A status with none of the attributes a run reads would give samples of
    zeros: that run stops at once (the harness then stops the engine) rather
    than judging nothing for hours.  A count or throughput the harness cannot
    use (a negative rate, a count too large for the report) ends the run with
    :class:`UnusableStatus`, whatever sample it comes in: the samples before it
    are still judged and reported.

    With ``stop_timeout``, the engine's ``stop()`` is waited for that long, or
    until ``given_up()`` (an operator pressing Ctrl-C again) turns true; past
    that, or when it raises anything at all, ``unstopped`` says why in one
    sentence and the run goes on to its report.  Without it the stop is the
    engine's own to bound, as a station process's is.

    With ``call_limit``, the engine's operations run on a thread of their own
    (see :class:`tovira.stations.calls.BoundedCalls`) and a ``start()``,
    ``status()`` or ``is_running()`` that has not returned within that many
    seconds ends the run with :class:`EngineDeadlocked`; the stop is then made
    on a thread of its own, as the engine's thread is taken. ``watch_calls`` is
    told of a call that is slow to return (see ``BoundedCalls.watch``).

    An engine that stops between a sample's ``status()`` and the ``is_running()``
    after it would be reported by the state that sample read, "running": its
    status is read once more then, and :meth:`restated` gives the report the
    state it stopped in.
    """

    def __init__(self, engine: Engine, on_stop: Callable[[], None] | None = None, *,
                 stop_timeout: float | None = None,
                 given_up: Callable[[], bool] | None = None,
                 call_limit: float | None = None,
                 watch_calls: Callable[[str | None, float | None], None] | None = None
                 ) -> None:
        self.engine = engine
        self._calls = BoundedCalls(call_limit) if call_limit else None
        if self._calls is not None:
            self._calls.watch = watch_calls
        self.started = False
        self.stopped = False
        self.stop_called = False
        self.unstopped: str | None = None
        """Why the engine may still be running once the run is over, or None."""
        self.stop_timeout = stop_timeout
        self._given_up = given_up or (lambda: False)
        self._on_stop = on_stop
        self._checked = False
        self.resets: list[dict[str, Any]] = []
        """Each time a count went down: when (seconds into the run), which count, from
        what to what, as the engine gave it."""
        self._began: float | None = None
        self._last: dict[str, int] = {}
        self._carried = dict.fromkeys(COUNTS, 0)
        self._state_read: str | None = None
        self._stopped_as: str | None = None  # where it is not the state the last sample read

    @property
    def hung(self) -> str | None:
        """The operation that did not return within the call limit, if one did not."""
        return None if self._calls is None else self._calls.hung

    def start(self, product_id: str) -> Any:
        if self._calls is None:
            result = self.engine.start(product_id)
            self.started = True
            return result
        job = self._calls.submit(self.engine.start, product_id)
        try:
            result = self._calls.wait("start", job)
        except EngineDeadlocked:
            # It may hold the camera by now: it is stopped like any engine that started.
            self.started = True
            raise
        except KeyboardInterrupt:
            # The start goes on in its thread; one that gets the engine going (or hangs)
            # has started it, and the engine is then stopped like any interrupted run's.
            self.started = not job.done.wait(SETTLE_S) or job.error is None
            raise
        self.started = True
        self._began = time.monotonic()
        return result

    def status(self) -> Any:
        status = self._call("status")
        if not self._checked:
            self._checked = True
            if not fits_status(status):
                raise UnfitStatus(
                    f"the engine's status() gave {_describe(status)}, which has none of the "
                    f"attributes a soak run reads: {', '.join(STATUS_ATTRIBUTES)}")
        check_values(status)
        status = safe_state(status)
        self._state_read = state_text(status)
        return self._carry(status)

    def _call(self, name: str) -> Any:
        """The engine's ``name()``, made directly or on the calls' thread within its limit."""
        operation = getattr(self.engine, name)
        return operation() if self._calls is None else self._calls.call(name, operation)

    def _carry(self, status: Any) -> Any:
        """``status`` with what was counted before each reset of the engine's counts added.

        An engine that restarted (or had its counters reset) counts from 0 again; taken as
        it is, the run would report half its parts, or none at all.
        """
        counts = {name: int(getattr(status, name, None) or 0) for name in COUNTS}
        fell = [name for name in COUNTS if counts[name] < self._last.get(name, 0)]
        if fell:
            named = "total" if "total" in fell else fell[0]
            at = time.monotonic() - self._began if self._began is not None else 0.0
            self.resets.append({"t": round(at, 1), "count": named,
                                "from": self._last[named], "to": counts[named]})
            # A total that fell is every count starting again; otherwise only those that fell.
            for name in COUNTS if "total" in fell else fell:
                self._carried[name] += self._last.get(name, 0)
        self._last = counts
        if not any(self._carried.values()):
            return status
        return _CarriedStatus(status, {name: min(MAX_COUNT, counts[name] + self._carried[name])
                                       for name in COUNTS})

    def is_running(self) -> Any:
        running = self._call("is_running")
        if not running:
            self._read_stopped_state()
        return running

    def _read_stopped_state(self) -> None:
        try:
            status = self._call("status")
            text = state_text(safe_state(status))
        except EngineDeadlocked:
            raise
        except Exception:
            return  # a stopped engine may refuse its status: the sample's state stands
        if text != self._state_read:
            self._stopped_as = text

    def restated(self, report: Any) -> Any:
        """``report`` with the state the engine stopped in, where it stopped by itself
        after its last sample was read."""
        if (self._stopped_as is not None and self._state_read is not None
                and report.stopped_early == STOPPED_BY_ITSELF + self._state_read):
            report.stopped_early = STOPPED_BY_ITSELF + self._stopped_as
        return report

    def stop(self) -> Any:
        if self._on_stop is not None:
            self._on_stop()
        self.stop_called = True
        calls = self._calls
        if calls is not None:
            # One at a time: a call that Ctrl-C cut short may finish first, for a moment.
            calls.settled(SETTLE_S)
            job = calls.submit(self.engine.stop)
            if self.stop_timeout is None:
                job.done.wait()
                result = job.outcome()
                self.stopped = True
                return result
            return self._stop_waiting(self.stop_timeout, job)
        if self.stop_timeout is None:
            result = self.engine.stop()
            self.stopped = True
            return result
        # In a thread of its own: a stop() stuck in a driver call cannot be interrupted
        # from here, only left behind.
        return self._stop_waiting(self.stop_timeout,
                                  Call(self.engine.stop, ()).on_own_thread("engine stop()"))

    def _stop_waiting(self, timeout: float, job: Call) -> Any:
        # SystemExit and KeyboardInterrupt from the stop too: the run reports.
        deadline = time.monotonic() + timeout
        while True:
            if job.done.wait(max(0.0, min(deadline - time.monotonic(), 0.05))):
                break
            if self._given_up():
                self.unstopped = ("the engine could not be stopped: its stop() had not "
                                  "returned when the run was interrupted again")
                return None
            if time.monotonic() >= deadline:
                self.unstopped = (f"the engine could not be stopped: its stop() did not "
                                  f"return within {timeout:g} s")
                return None
        if job.error is not None:
            self.unstopped = (f"the engine could not be stopped: its stop() raised "
                              f"{reason(job.error)}")
            return None
        self.stopped = True
        return job.result


def check_values(status: object) -> None:
    """Raise UnusableStatus for the first count or throughput the harness cannot use.

    Absent and None read as 0, as the engine protocol allows.
    """
    for name in COUNTS:
        value = getattr(status, name, None)
        if value is None:
            continue
        if (not isinstance(value, numbers.Integral) or isinstance(value, bool)
                or not 0 <= int(value) <= MAX_COUNT):
            raise _unusable(name, value, f"a count is a whole number from 0 to {MAX_COUNT}")
    rate = getattr(status, "throughput_per_min", None)
    if rate is None:
        return
    if not isinstance(rate, numbers.Real) or isinstance(rate, bool) or not _finite_rate(rate):
        raise _unusable("throughput_per_min", rate, "a throughput is a finite number of 0 or more")


def safe_state(status: Any) -> Any:
    """``status``, or a view of it whose state text has its lone surrogates escaped.

    The text goes into every sample, the run log, the report, the pages and the
    metrics; one none of them can write would end the run as if the engine had
    failed. The text is taken as the harness takes it: the state's ``value``,
    then the host's text conversion.
    """
    state = getattr(status, "state", None)
    value = getattr(state, "value", None) if state is not None else None
    if value is None:
        return status
    text = value if type(value) is str else str(value)
    safe = texts.without_surrogates(text)
    if safe is value:
        return status
    return _SafeStatus(status, safe)


def state_text(status: Any) -> str:
    """The state's text as the harness puts it in a sample."""
    return str(getattr(getattr(status, "state", None), "value", "?"))


class _SafeState:
    __slots__ = ("value",)

    def __init__(self, value: str) -> None:
        self.value = value


class _SafeStatus:
    """An engine's status with its state replaced; every other attribute is the status's."""

    def __init__(self, status: Any, state: str) -> None:
        self._status = status
        self.state = _SafeState(state)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._status, name)


class _CarriedStatus:
    """An engine's status with its counts since the run began; every other attribute is the
    status's."""

    def __init__(self, status: Any, counts: dict[str, int]) -> None:
        self._status = status
        for name, value in counts.items():
            setattr(self, name, value)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._status, name)


def _unusable(name: str, value: object, rule: str) -> UnusableStatus:
    return UnusableStatus(f"the engine's status gave {name} = {shown(value)}, which a soak "
                          f"cannot use: {rule}")


def _finite_rate(rate: numbers.Real) -> bool:
    try:
        number = float(rate)
    except (OverflowError, ValueError, TypeError):
        return False
    return math.isfinite(number) and number >= 0


def shown(value: object) -> str:
    """A status value as a person reads it in one sentence, however long it is."""
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        number = int(value)
        digits = _digits(abs(number))
        if digits <= 25:
            return str(number)
        sign = "-" if number < 0 else ""
        if digits > 10_000:  # its leading digits would take long to find, and say nothing
            return f"{sign}an integer of {digits} digits"
        return f"{sign}{abs(number) // 10 ** (digits - 20)}... ({digits} digits)"
    if isinstance(value, (bool, float, str)):
        text = repr(value)
        return text if len(text) <= 40 else text[:37] + "..."
    return _describe(value)


def _digits(number: int) -> int:
    """How many decimal digits a non-negative integer has, without printing it (Python
    refuses to print one of more than a few thousand digits)."""
    digits = max(1, int(number.bit_length() * 0.30102999566398120))
    while 10 ** digits <= number:
        digits += 1
    while digits > 1 and 10 ** (digits - 1) > number:
        digits -= 1
    return digits


def _describe(value: object) -> str:
    if value is None:
        return "None"
    name = type(value).__name__
    return f"an {name}" if name[:1].lower() in "aeiou" else f"a {name}"
