"""A Ctrl-C that lands in a finaliser is not lost."""

from __future__ import annotations

import sys
import time
import weakref

import pytest

from tovira import cli


class Plotted:
    pass


def test_a_ctrl_c_raised_in_a_weakref_callback_reaches_the_command():
    def pressed_here(ref):
        raise KeyboardInterrupt

    seen = []
    saved = sys.unraisablehook
    sys.unraisablehook = cli._redeliver_interrupts(seen.append)
    try:
        with pytest.raises(KeyboardInterrupt):
            thing = Plotted()
            ref = weakref.ref(thing, pressed_here)  # noqa: F841  (kept so the callback runs)
            del thing
            time.sleep(60)  # a wait in the host is broken off too
    finally:
        sys.unraisablehook = saved
    assert seen == []  # not printed as "Exception ignored"


def test_other_unraisable_errors_still_reach_the_previous_hook():
    seen = []
    saved = sys.unraisablehook
    sys.unraisablehook = cli._redeliver_interrupts(seen.append)
    try:
        thing = Plotted()
        ref = weakref.ref(thing, lambda ref: 1 / 0)  # noqa: F841
        del thing
    finally:
        sys.unraisablehook = saved
    assert [type(u.exc_value) for u in seen] == [ZeroDivisionError]
