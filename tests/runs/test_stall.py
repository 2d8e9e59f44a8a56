"""The longest stall of a run and the stall limit, on small tables of samples."""

from __future__ import annotations

import math

import pytest

from tovira import runs

R, S = "running", "stopped"


def samples(*rows) -> list[dict]:
    """Samples as the report holds them, from (t, total, state) rows."""
    return [{"t": t, "total": total, "state": state, "rss_mb": 100.0, "throughput": 0.0}
            for t, total, state in rows]


@pytest.mark.parametrize("rows, longest_s, from_t", [
    # growing all along: the total never stood still
    ([(0.0, 0, R), (1.0, 10, R), (2.0, 20, R)], 0.0, None),
    # last grew at 2.0, still running with 20 parts at 5.0
    ([(0.0, 0, R), (1.0, 10, R), (2.0, 20, R), (3.0, 20, R), (5.0, 20, R)], 3.0, 2.0),
    # the longer of two stalls counts, and a stall that ends in growth is still measured
    ([(0.0, 5, R), (1.0, 5, R), (2.0, 9, R), (3.0, 9, R), (4.0, 9, R), (5.0, 9, R),
      (6.0, 12, R)], 3.0, 2.0),
    # an engine that never inspected anything stalled from its first sample
    ([(0.0, 0, R), (0.5, 0, R), (1.0, 0, R)], 1.0, 0.0),
    # standing still while not running is no stall: the engine said it was not working
    ([(0.0, 10, R), (1.0, 20, S), (2.0, 20, S), (3.0, 20, "camera lost")], 0.0, None),
    # a stop in between splits a stretch: 0-1 and 3-4, not 0-4
    ([(0.0, 10, R), (1.0, 10, R), (2.0, 10, S), (3.0, 10, R), (4.0, 10, R)], 1.0, 0.0),
    # the state is read in any case, as engines spell it
    ([(0.0, 10, "RUNNING"), (2.5, 10, " Running ")], 2.5, 0.0),
    # a total that fell (a counter that restarted) did not grow
    ([(0.0, 10, R), (1.0, 0, R), (2.0, 0, R)], 2.0, 0.0),
])
def test_longest_stall(rows, longest_s, from_t):
    assert runs.longest_stall(samples(*rows)) == {"longest_s": longest_s, "from_t": from_t}


@pytest.mark.parametrize("bad", [
    {"t": "3.0"}, {"t": None}, {"t": math.nan}, {"t": True}, {"t": 10**400},
    {"total": "20"}, {"total": math.inf}, {"total": [20]}, {"state": None}, {"state": 7},
])
def test_a_sample_that_is_not_numbers_ends_a_stretch_and_crashes_nothing(bad):
    rows = samples((0.0, 20, R), (1.0, 20, R), (2.0, 20, R), (3.0, 20, R), (4.0, 20, R))
    rows[2].update(bad)
    assert runs.longest_stall(rows) == {"longest_s": 1.0, "from_t": 0.0}


NO_STALL = {"longest_s": 0.0, "from_t": None}


@pytest.mark.parametrize("hostile, stall", [
    ([], None),
    ([{"t": 0.0, "total": 1, "state": R}], None),
    (["text", None], NO_STALL),
    ([None, 3, {"t": {}}, {"t": 1.0, "total": 1, "state": R}], NO_STALL),
])
def test_hostile_or_too_few_samples(hostile, stall):
    assert runs.longest_stall(hostile) == stall


def test_a_clock_that_went_back_starts_a_new_stretch():
    rows = samples((10.0, 5, R), (11.0, 5, R), (2.0, 5, R), (4.0, 5, R))
    assert runs.longest_stall(rows) == {"longest_s": 2.0, "from_t": 2.0}


# -- the stall limit --------------------------------------------------------------------

SENTENCE = "no part inspected for {:.0f} s while the engine reported running - it has stalled"


@pytest.mark.parametrize("stall, limit, failed", [
    ({"longest_s": 95.0, "from_t": 120.0}, 60.0, True),
    ({"longest_s": 60.0, "from_t": 0.0}, 60.0, True),    # stood still for the whole limit
    ({"longest_s": 59.9, "from_t": 0.0}, 60.0, False),
    ({"longest_s": 0.0, "from_t": None}, 60.0, False),
    ({"longest_s": 95.0, "from_t": 120.0}, 0, False),   # 0 turns the check off
    (None, 60.0, False),                                # fewer than two samples
    ({"longest_s": "95"}, 60.0, False),                 # a report edited by hand
    ([95.0], 60.0, False),
])
def test_stall_limit(stall, limit, failed):
    run = {"limits": {"max-stall": limit}, "stall": stall}
    expected = [SENTENCE.format(stall["longest_s"])] if failed else []
    assert runs.figure_failures(run) == expected


def test_the_stall_goes_into_the_run_member_and_fails_it_there(tmp_path):
    stalled = samples((0.0, 0, R), (30.0, 40, R), (60.0, 80, R), (125.4, 80, R), (150.0, 80, R))
    figures = runs.measure(stalled, 150.0, root=tmp_path, product="p1", started_at=math.nan)
    assert figures.stall == {"longest_s": 90.0, "from_t": 60.0}
    member = runs.run_member(
        started_at=0.0, planned_seconds=150.0, every=30.0,
        limits={"max_growth_mb": 10.0, "max_stall": runs.default_max_stall(30.0)},
        engine={}, faults={}, memory=figures.memory, latency=None, exit_code=None,
        stall=figures.stall)
    assert member["stall"] == {"longest_s": 90.0, "from_t": 60.0}
    assert member["limits"]["max-stall"] == 90.0
    assert runs.figure_failures(member) == [SENTENCE.format(90.0)]
    assert runs.Run({"run": member}).limits["max-stall"] == 90.0


@pytest.mark.parametrize("every, limit", [(0.2, 60.0), (20.0, 60.0), (30.0, 90.0)])
def test_default_stall_limit(every, limit):
    assert runs.default_max_stall(every) == limit
