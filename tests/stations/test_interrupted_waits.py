"""Ctrl-C lands in the run's thread wherever it is, often inside a wait for an engine call:
a wait cut short at any point must leave the call's thread free to say it returned, and
every later wait able to see it."""

from __future__ import annotations

import sys
import threading
from typing import Callable

import pytest

from tovira.stations.calls import Call

HANG_S = 5.0


def interrupted_at(step: int, wait: Callable[[], object]) -> bool:
    """Run ``wait`` with a KeyboardInterrupt raised before its bytecode step ``step``,
    where the interpreter would run a signal's handler; False: it ended before that."""
    seen = 0

    def trace(frame, event, arg):
        nonlocal seen
        if event == "call":
            frame.f_trace_opcodes = True
        elif event == "opcode":
            seen += 1
            if seen == step:
                raise KeyboardInterrupt
        return trace

    sys.settrace(trace)
    try:
        wait()
    except KeyboardInterrupt:
        return True
    finally:
        sys.settrace(None)
    return False


def finishes(action: Callable[[], object]) -> bool:
    """Whether ``action`` ends, run on a thread of its own (a hung one is left behind)."""
    thread = threading.Thread(target=action, daemon=True)
    thread.start()
    thread.join(HANG_S)
    return not thread.is_alive()


@pytest.mark.parametrize("returned_first", [True, False],
                         ids=["call returned before the wait", "call returns after it"])
def test_a_wait_for_a_call_cut_short_anywhere_leaves_the_call_able_to_finish(returned_first):
    step = 0
    while True:
        step += 1
        job = Call(lambda: "done", ())
        if returned_first:
            job.run()
        if not interrupted_at(step, lambda: job.done.wait(0.01)):
            break
        if not returned_first:
            assert finishes(job.run), f"the call could not finish after step {step}"
        answered: list[bool] = []
        assert finishes(lambda: answered.append(job.done.wait(1.0))), \
            f"a wait after one cut short at step {step} hangs"
        assert answered == [True] and job.outcome() == "done"
    assert step > 3  # the wait was cut at each of its steps
