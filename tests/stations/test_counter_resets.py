"""An engine whose counts go down: found, said once, and what it counted before kept."""

from __future__ import annotations

from types import SimpleNamespace

import pytest

from tovira.runs.checks import figure_checks
from tovira.stations import CheckedEngine


class Engine:
    def __init__(self, statuses: list[dict]) -> None:
        self.statuses = iter(statuses)

    def start(self, product_id: str) -> None:
        pass

    def status(self) -> SimpleNamespace:
        return SimpleNamespace(state=SimpleNamespace(value="running"), throughput_per_min=1.0,
                               **next(self.statuses))

    def is_running(self) -> bool:
        return True

    def stop(self) -> None:
        pass


def counts(total: int, ok: int = 0, ng: int = 0, error: int = 0, dropped: int = 0) -> dict:
    return dict(total=total, ok=ok, ng=ng, error=error, dropped=dropped)


def shown(statuses: list[dict]) -> tuple[list[tuple], list[dict]]:
    checked = CheckedEngine(Engine(statuses))
    checked.start("p1")
    seen = []
    for _ in statuses:
        status = checked.status()
        seen.append(tuple(getattr(status, name) for name in ("total", "ok", "ng", "dropped")))
    return seen, checked.resets


def test_a_restart_carries_every_count_and_a_count_that_fell_alone_only_itself():
    seen, resets = shown([counts(10, 8, 2), counts(20, 15, 5), counts(3, 3, 0),
                          counts(5, 4, 1, dropped=7), counts(9, 7, 2, dropped=1)])
    assert seen == [(10, 8, 2, 0), (20, 15, 5, 0), (23, 18, 5, 0), (25, 19, 6, 7),
                    (29, 22, 7, 8)]
    assert [(r["count"], r["from"], r["to"]) for r in resets] == [("total", 20, 3),
                                                                   ("dropped", 7, 1)]


def test_counts_that_only_rise_are_the_engines_own_status():
    statuses = [counts(1), counts(1), counts(4)]
    checked = CheckedEngine(Engine(statuses))
    checked.start("p1")
    assert [type(checked.status()).__name__ for _ in statuses] == ["SimpleNamespace"] * 3
    assert checked.resets == []


@pytest.mark.parametrize("resets, sentence", [
    ([{"t": 4.2, "count": "total", "from": 160, "to": 3}],
     "the engine's total fell from 160 to 3 at 0:04 - it restarted or its counters were "
     "reset"),
    ([{"t": 3725, "count": "total", "from": 10**30, "to": 0.0}] * 3,
     "the engine's total fell from 1000000000000000000000000000000 to 0 at 1:02:05 and 2 "
     "more times - it restarted or its counters were reset"),
    ([{"t": "soon", "count": ["total"]}, "junk"],
     "the engine's counts fell during the run and 1 more time - it restarted or its "
     "counters were reset"),
    (["junk"], "the engine's counts fell during the run - it restarted or its counters "
               "were reset"),
], ids=["one", "several", "edited", "not a mapping"])
def test_a_reset_fails_its_check_in_one_sentence(resets, sentence):
    [check] = [c for c in figure_checks({"counter_resets": resets, "limits": {}})
               if c.name == "counter-reset"]
    assert check.failed and check.sentence == sentence and check.value == len(resets)


@pytest.mark.parametrize("resets", [None, [], {"t": 1}, "x"])
def test_no_reset_is_no_check(resets):
    assert not [c for c in figure_checks({"counter_resets": resets, "limits": {}})
                if c.name == "counter-reset"]
