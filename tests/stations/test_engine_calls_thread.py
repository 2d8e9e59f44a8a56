"""The thread the engine's calls are made on outlives the run: it must not keep the engine
(and the native counters it holds) alive into the interpreter's exit, where they are
reported as leaked."""

from __future__ import annotations

import gc
import weakref

from tovira.stations.calls import BoundedCalls


class Engine:
    def status(self) -> str:
        return "RUNNING"


def test_the_calls_thread_lets_go_of_the_engine_once_its_call_returned():
    calls = BoundedCalls(5.0)
    engine = Engine()
    assert calls.call("status", engine.status) == "RUNNING"
    gone = weakref.ref(engine)
    del engine
    gc.collect()
    assert gone() is None


def test_the_calls_thread_lets_go_of_what_the_calls_watch_holds():
    # The soak's watch is its recorder, which holds the engine: the thread, still waiting
    # for a next call at the interpreter's exit, must hold neither.
    calls = BoundedCalls(5.0)
    engine = Engine()
    calls.watch = lambda name, since, held=engine: None
    assert calls.call("status", engine.status) == "RUNNING"
    gone = weakref.ref(engine)
    del engine, calls
    gc.collect()
    assert gone() is None
