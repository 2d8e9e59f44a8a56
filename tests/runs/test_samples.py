"""The samples of a running soak, kept once and compactly: what is read back is what was
added, whatever was added, and a sample costs a small fixed number of bytes."""

from __future__ import annotations

import gc
import json
import threading
import tracemalloc
from dataclasses import asdict

import pytest
from hypothesis import given, settings, strategies as st

from tovira import soak as harness
from tovira.runs.resources import clean
from tovira.runs.samples import SampleStore
from tovira.runs.sofar import RunSoFar

SETTINGS = {"started_at": "2026-01-31T14:00:00.000+00:00", "planned_seconds": 3600.0,
            "every": 1.0, "limits": {"max-growth-mb": 50.0, "max-slowdown": 0.1}}


def sample(i: int, **changed) -> harness.Sample:
    fields = dict(t=i * 0.5, rss_mb=50.0 + i / 10, total=i * 3, ok=i * 2, ng=i, error=0,
                  dropped=0, state="running" if i % 5 else "idle", throughput=120.0 + i)
    return harness.Sample(**{**fields, **changed})


def reading(i: int) -> dict:
    return {"fds": 40 + i, "threads": 12, "cpu_percent": None if i == 0 else 3.5,
            "written_mb": i * 0.004, "nofile": 1024, "heap_mb": 20.25, "held_mb": None}


def test_samples_read_back_as_added_as_dictionaries_readings_and_harness_samples():
    store = SampleStore()
    given = [sample(i) for i in range(12)]
    for i, one in enumerate(given):
        # A station that is gone has no reading.
        store.add(one, None if i == 7 else reading(i))
    expected = [{**asdict(one), **({} if i == 7 else {"resources": reading(i)})}
                for i, one in enumerate(given)]
    assert store.dicts() == expected
    assert [list(d) for d in store.dicts()] == [list(d) for d in expected]
    assert store.last() == expected[-1]
    assert store.readings() == [{"t": one.t, **reading(i)} for i, one in enumerate(given)
                                if i != 7]
    assert store.harness_samples() == given
    # Whole numbers stay whole and fractions stay fractions, as JSON will write them.
    first = store.dicts()[0]["resources"]
    assert type(first["fds"]) is int and type(first["written_mb"]) is float
    assert first["cpu_percent"] is None


@pytest.mark.parametrize("odd", [
    sample(3, total=2 ** 70),                                    # beyond 64 bits
    sample(3, error=-(2 ** 63) - 1),
    {**asdict(sample(3)), "t": 3},                               # an int where a float goes
    {**asdict(sample(3)), "gone": True},                         # a field more
    {key: value for key, value in asdict(sample(3)).items() if key != "state"},  # one less
    {**asdict(sample(3)), "state": None},
    {**asdict(sample(3)), "total": True},
    {"rss_mb": 1.0, **asdict(sample(3))},                        # another order
    {**asdict(sample(3)), "resources": "not a mapping"},
])
def test_a_sample_that_does_not_fit_the_arrays_is_kept_as_given(odd):
    store = SampleStore()
    store.add(sample(1), reading(1))
    store.add(odd)
    store.add(sample(2), reading(2))
    shown = asdict(odd) if not isinstance(odd, dict) else odd
    assert store.dicts() == [{**asdict(sample(1)), "resources": reading(1)}, shown,
                             {**asdict(sample(2)), "resources": reading(2)}]
    assert list(store.dicts()[1]) == list(shown)


@pytest.mark.parametrize("odd", [
    {"fds": True},                       # a bool is not a count
    {"fds": 2 ** 60},                    # beyond what a float holds exactly
    {"state": "ok"},
    {"nested": {"a": 1}},
    {1: 2.0},
])
def test_a_reading_that_does_not_fit_is_kept_as_given(odd):
    store = SampleStore()
    store.add(sample(0), reading(0))
    store.add(sample(1), odd)
    assert store.dicts()[1]["resources"] == odd
    assert store.readings()[1] == {"t": 0.5, **odd}


def test_a_figure_first_read_mid_run_and_one_that_goes_away():
    store = SampleStore()
    store.add(sample(0), {"fds": 3})
    store.add(sample(1), {"fds": 4, "heap_mb": 2.5})
    store.add(sample(2), {"heap_mb": 2.75, "fds": 5})
    store.add(sample(3), {})
    assert [d["resources"] for d in store.dicts()] == [
        {"fds": 3}, {"fds": 4, "heap_mb": 2.5}, {"heap_mb": 2.75, "fds": 5}, {}]
    assert list(store.dicts()[2]["resources"]) == ["heap_mb", "fds"]


def test_a_dictionarys_own_reading_stands_unless_one_is_given():
    store = SampleStore()
    store.add({**asdict(sample(0)), "resources": {"fds": 1}})
    store.add({**asdict(sample(1)), "resources": {"fds": 1}}, {"fds": 2})
    assert [d["resources"] for d in store.dicts()] == [{"fds": 1}, {"fds": 2}]


def test_what_is_read_back_cannot_change_the_store():
    store = SampleStore()
    store.add(sample(0), reading(0))
    store.dicts()[0]["resources"]["fds"] = -1
    store.dicts()[0]["total"] = -1
    assert store.dicts()[0] == {**asdict(sample(0)), "resources": reading(0)}


def test_readers_in_other_threads_see_whole_samples_while_they_are_added():
    store = SampleStore()
    seen: list[int] = []
    broken: list[object] = []
    done = threading.Event()

    def read() -> None:
        while not done.is_set():
            samples = store.dicts()
            seen.append(len(samples))
            for i, one in enumerate(samples):
                # A figure first read mid-run must never show half a sample.
                wanted = {**asdict(sample(i)), "resources": {"fds": i, **(
                    {"heap_mb": float(i)} if i >= 500 else {})}}
                if one != wanted:
                    broken.append(one)
                    return

    readers = [threading.Thread(target=read) for _ in range(3)]
    for reader in readers:
        reader.start()
    for i in range(3000):
        store.add(sample(i), {"fds": i, **({"heap_mb": float(i)} if i >= 500 else {})})
    done.set()
    for reader in readers:
        reader.join()
    assert not broken
    assert len(store) == 3000


def test_a_run_so_far_holds_a_sample_in_a_few_hundred_bytes():
    """Kept as dictionaries, a sample and its reading took over 700 bytes in the
    measured process, on top of the harness's own report."""
    given = [sample(i) for i in range(20_000)]
    readings = [reading(i) for i in range(20_000)]
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        so_far = RunSoFar("p1", SETTINGS)
        for one, figures in zip(given, readings):
            so_far.add(one, figures)
        gc.collect()
        held = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert len(so_far) == 20_000
    assert held / 20_000 < 250


# Figures as a station gives them, the awkward ones included: not read (None), not finite,
# negative zero, whole numbers up to where a float still holds them exactly.
FIGURE = st.one_of(st.none(), st.floats(allow_nan=True, allow_infinity=True),
                   st.integers(-2 ** 53, 2 ** 53), st.sampled_from([-0.0, 0.0]))
READING = st.one_of(st.none(), st.dictionaries(
    st.sampled_from(["t", "fds", "threads", "cpu_percent", "heap_mb", "held_mb", "nofile"]),
    FIGURE, max_size=5))


@settings(max_examples=200, deadline=None)
@given(st.lists(READING, max_size=12), st.booleans())
def test_readings_as_columns_are_the_readings_made_clean(readings, shared):
    """The columns a run is judged on say what the readings say, figure for figure: a
    time of the reading's own before its sample's, not finite or missing as null."""
    store = SampleStore()
    for i, one in enumerate(readings):
        store.add(sample(i, t=float("nan") if i == 3 else i * 0.5), one)
    table = store.reading_table(shared=shared)
    assert json.dumps(list(table)) == json.dumps([clean(r) for r in store.readings()])


def test_a_count_beyond_32_bits_widens_its_column_and_reads_back_exactly():
    store = SampleStore()
    counts = [0, 2 ** 31 - 1, 2 ** 31, -(2 ** 31) - 1, 2 ** 63 - 1, 7]
    for i, total in enumerate(counts):
        store.add(sample(i, total=total, ok=i), reading(i))
    assert [d["total"] for d in store.dicts()] == counts
    assert store.sample_table().column("total").tolist() == counts


def test_the_store_shares_its_columns_with_the_table_the_run_is_judged_on():
    store = SampleStore()
    for i in range(50):
        store.add(sample(i), reading(i))
    table = store.sample_table()
    assert [table.sample_fields(i) for i in range(50)] == [asdict(sample(i)) for i in range(50)]
    # While the run is judged on them, a sample added late is refused, not half-kept.
    with pytest.raises(BufferError):
        store.add(sample(50), reading(50))
    del table
    gc.collect()
    readings = store.reading_table(shared=True)   # only the readings' columns lent
    with pytest.raises(BufferError):
        store.add(sample(50), reading(50))
    del readings
    gc.collect()
    store.add(sample(50), reading(50))
    assert store.dicts() == [{**asdict(sample(i)), "resources": reading(i)} for i in range(51)]
    assert len(store.sample_table(40)) == 40
    assert store.sample_table(52) is None   # more than it holds
