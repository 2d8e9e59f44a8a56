"""An engine's operations called on one thread of their own, each waited for a bounded time.

An engine that deadlocks inside ``status()`` takes with it the thread that
called it; nothing can interrupt a call stuck in a lock or a driver, only
leave it behind.  The calls are therefore made on one thread kept for the
run, in order and one at a time (an engine that keeps per-thread state sees
one thread throughout), while the run waits for each at most ``limit``
seconds: past that, the call is left where it hangs and the run ends with
:class:`EngineDeadlocked`, its samples still judged and reported.
"""

from __future__ import annotations

import queue
import threading
import time
from typing import Any, Callable

from tovira.stations.errors import EngineDeadlocked

_left_hanging: list[str] = []  # the operations of this process's engines left hanging
# A call still running after this long is told to ``BoundedCalls.watch``: an engine's call
# takes milliseconds, and one that takes seconds is worth an alert before its limit.
WATCH_AFTER_S = 1.0
# The longest a wait for a call sleeps before it looks at the call's flag again.
LOOK_AGAIN_S = 1.0


def left_hanging() -> bool:
    """Whether an engine call of this process was left hanging: the process may then be
    held open at its exit by the engine's threads, whatever the soak has written."""
    return bool(_left_hanging)


def _returned(*args: Any) -> None:
    raise RuntimeError("this call was made already")


class Done:
    """Set once, by the thread that made a call; waited for by the run's thread.

    Not a ``threading.Event``: Ctrl-C lands in the run's thread as a
    KeyboardInterrupt raised wherever it is, and raised inside an event's wait
    it can leave the event's lock held, so that the call's thread then hangs
    in ``set()`` and the next wait with it (or the lock released twice, which
    raises). This waits on a bare lock's ``acquire()``, which a signal cuts
    short cleanly, and keeps what it knows in a flag set before the lock is
    let go: a wait cut short just after it took the lock leaves it taken, and
    every later wait is answered by the flag.
    """

    __slots__ = ("_set", "_free")

    def __init__(self) -> None:
        self._set = False
        self._free = threading.Lock()
        self._free.acquire()

    def set(self) -> None:
        if not self._set:
            self._set = True
            self._free.release()

    def is_set(self) -> bool:
        return self._set

    def wait(self, timeout: float | None = None) -> bool:
        """Whether it was set within ``timeout`` seconds (None: for as long as it takes)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self._set:
            left = LOOK_AGAIN_S if deadline is None else deadline - time.monotonic()
            if left <= 0:
                break
            if self._free.acquire(timeout=min(left, LOOK_AGAIN_S)):
                self._free.release()
        return self._set


class Call:
    """One call to make: ``done`` is set once it has returned or raised."""

    __slots__ = ("function", "args", "done", "result", "error", "submitted")

    def __init__(self, function: Callable[..., Any], args: tuple[Any, ...]) -> None:
        self.function = function
        self.args = args
        self.done = Done()
        self.result: Any = None
        self.error: BaseException | None = None
        self.submitted = time.monotonic()

    def run(self) -> None:
        try:
            self.result = self.function(*self.args)
        except BaseException as exc:  # given to the waiting run, which raises it there
            self.error = exc
        finally:
            # The thread outlives the run, waiting for a next call, and keeps its last: what
            # the call was made on (the engine, its native counters) must not live on with it
            # into the interpreter's exit.
            self.function, self.args = _returned, ()
            self.done.set()

    def on_own_thread(self, name: str = "engine call") -> "Call":
        """Run it now on a thread of its own, a daemon: left hanging, it must not hold the
        process open once the report is written."""
        threading.Thread(target=self.run, name=name, daemon=True).start()
        return self

    def outcome(self) -> Any:
        if self.error is not None:
            error, self.error = self.error, None  # no cycle through the traceback's frames
            raise error
        return self.result


class BoundedCalls:
    """Runs calls on a thread of their own; :meth:`call` waits for each ``limit`` seconds.

    ``hung`` names the operation left behind once one did not return in time;
    from then on the thread is taken, and :meth:`submit` runs what follows on a
    thread of its own.

    ``watch``, when set, is told ``(name, since)`` of a call waited for that has
    not returned after ``WATCH_AFTER_S`` (``since`` when it was made, in Unix
    seconds), and ``(None, None)`` once it has returned or raised.
    """

    def __init__(self, limit: float) -> None:
        self.limit = min(limit, threading.TIMEOUT_MAX)
        self.hung: str | None = None
        self._taken = False  # the thread is held by a call that did not return in time
        self._work: queue.SimpleQueue[Call] = queue.SimpleQueue()
        self._last: Call | None = None
        self._thread: threading.Thread | None = None
        self.watch: Callable[[str | None, float | None], None] | None = None

    def call(self, name: str, function: Callable[..., Any], *args: Any) -> Any:
        """``function(*args)``'s result, or its exception, raised here; EngineDeadlocked
        when it has not returned within the limit."""
        return self.wait(name, self.submit(function, *args))

    def wait(self, name: str, job: Call) -> Any:
        """The outcome of ``job`` (from :meth:`submit`), waited for until its limit."""
        # Interruptible: Ctrl-C while the engine is busy lands here, in the caller's thread.
        if not self._waited(name, job):
            self.hung, self._taken = name, True
            _left_hanging.append(name)
            raise EngineDeadlocked(f"the engine's {name}() has not returned for "
                                   f"{self.limit:g} s - it is deadlocked")
        return job.outcome()

    def _waited(self, name: str, job: Call) -> bool:
        """Whether ``job`` returned within its limit; a long wait is told to ``watch``."""
        watch = self.watch
        if watch is None or job.done.wait(min(WATCH_AFTER_S, self.left(job))):
            return job.done.is_set() or job.done.wait(self.left(job))
        watch(name, time.time() - (time.monotonic() - job.submitted))
        returned = job.done.wait(self.left(job))
        if returned:
            watch(None, None)
        return returned

    def left(self, job: Call) -> float:
        """Seconds ``job`` may still take before it counts as hung."""
        return max(0.0, job.submitted + self.limit - time.monotonic())

    def submit(self, function: Callable[..., Any], *args: Any) -> Call:
        """Start ``function(*args)`` after the calls before it, or at once on a thread of
        its own when one of them hung; its ``done`` is set when it has returned."""
        job = Call(function, args)
        if self._taken:
            return job.on_own_thread()
        if self._thread is None:
            # The thread holds its queue only, not these calls: what they hold (the watch,
            # and through it the soak's recorder and its engine) must not live on with the
            # thread into the interpreter's exit.
            self._thread = threading.Thread(target=_serve, args=(self._work,),
                                            name="engine calls", daemon=True)
            self._thread.start()
        self._last = job
        self._work.put(job)
        return job

    def settled(self, within: float) -> bool:
        """Whether the calls made so far have returned, waiting up to ``within`` seconds,
        but no longer than the limit of the latest from when it was made."""
        job = self._last
        if self._taken:
            return False
        if job is None:
            return True
        self._taken = not job.done.wait(min(within, self.left(job)))
        if self._taken:
            _left_hanging.append("the call cut short")
        return not self._taken


def _serve(work: queue.SimpleQueue[Call]) -> None:
    # The thread is a daemon, so that a call left hanging does not hold the process
    # open; but the threads the engine starts from here are its own, and are not
    # daemons, as they would not be from the caller's thread (a Thread takes its
    # default from the thread that makes it): the interpreter waits for them at exit.
    if hasattr(threading.current_thread(), "_daemonic"):
        setattr(threading.current_thread(), "_daemonic", False)
    while True:
        work.get().run()
