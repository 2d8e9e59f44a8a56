"""Sample and SoakReport: host data classes with derived figures."""

import dataclasses

import pytest
from hypothesis import given, strategies as st

from tovira.soak import Sample, SoakReport, explain, judge

FIELDS = ["t", "rss_mb", "total", "ok", "ng", "error", "dropped", "state", "throughput"]


def sample(rss_mb=100.0, throughput=60.0, t=0.0, **counts):
    values = dict(total=10, ok=9, ng=1, error=0, dropped=0)
    values.update(counts)
    return Sample(t, rss_mb, values["total"], values["ok"], values["ng"], values["error"],
                  values["dropped"], "RUNNING", throughput)


def report_with(throughputs=(), rss=()):
    samples = [sample(throughput=tp) for tp in throughputs] or [sample(rss_mb=r) for r in rss]
    return SoakReport("p1", 1.0, samples)


def test_classes_are_host_data_classes():
    assert [f.name for f in dataclasses.fields(Sample)] == FIELDS
    assert [f.name for f in dataclasses.fields(SoakReport)] == [
        "product_id", "seconds", "samples", "stopped_early"]
    for cls in (Sample, SoakReport):
        assert dataclasses.is_dataclass(cls)
        assert cls.__module__ == "tovira.soak"
        assert cls.__hash__ is None
        assert cls.__doc__


def test_sample_equality_repr_and_asdict():
    s = Sample(1.5, 2.0, 3, 4, 5, 6, 7, "RUNNING", 9.5)
    same = Sample(t=1.5, rss_mb=2.0, total=3, ok=4, ng=5, error=6, dropped=7,
                  state="RUNNING", throughput=9.5)
    assert s == same and s != dataclasses.replace(s, ok=0)
    assert repr(s) == ("Sample(t=1.5, rss_mb=2.0, total=3, ok=4, ng=5, error=6, dropped=7, "
                       "state='RUNNING', throughput=9.5)")
    assert dataclasses.asdict(s) == dict(zip(FIELDS, [1.5, 2.0, 3, 4, 5, 6, 7, "RUNNING", 9.5]))
    with pytest.raises(TypeError):
        {s}
    with pytest.raises(TypeError):
        Sample(1.0, 2.0)
    s.ok = 99
    assert s.ok == 99


def test_report_defaults_and_separate_lists():
    a, b = SoakReport("a"), SoakReport("b")
    assert (a.seconds, a.samples, a.stopped_early) == (0.0, [], None)
    a.samples.append(sample())
    assert b.samples == []
    given_list = []
    assert SoakReport("c", samples=given_list).samples is given_list
    assert repr(b) == "SoakReport(product_id='b', seconds=0.0, samples=[], stopped_early=None)"
    assert SoakReport("a") == SoakReport("a") != SoakReport("a", 1.0)
    with pytest.raises(TypeError):
        hash(a)


def test_report_asdict_leaves_out_derived_members():
    r = SoakReport("p", 2.0, [sample()], "why")
    assert list(dataclasses.asdict(r)) == ["product_id", "seconds", "samples", "stopped_early"]
    assert dataclasses.asdict(r)["samples"] == [dataclasses.asdict(sample())]


@pytest.mark.parametrize("name", ["memory_growth_mb", "throughput_drop", "last"])
def test_derived_members_are_read_only(name):
    with pytest.raises(AttributeError):
        setattr(SoakReport("p"), name, 1.0)


@pytest.mark.parametrize("rss, growth", [
    ((), 0.0),
    ((100.0,), 0.0),
    ((100.0, 150.0), 0.0),
    ((999.0, 100.0, 130.5), 30.5),
    ((0.0, 200.0, 150.0, 120.0), -80.0),
])
def test_memory_growth_counts_from_the_second_sample(rss, growth):
    assert report_with(rss=rss).memory_growth_mb == growth


@pytest.mark.parametrize("throughputs, drop", [
    ([100.0] * 7, 0.0),
    ([500, 100, 100, 90, 90, 90, 80, 80], 0.2),
    ([1, 100, 0, 5, 5, 5, 80, 80], 0.2),             # zero left out of the early mean
    ([1, 0, 0, 5, 5, 5, 80, 80], 0.0),               # no positive early value
    ([1, 0, 0, 5, 5, 5, 0, 0], 0.0),                 # no positive value early or late
    ([1, 50, 50, 5, 5, 5, 0, 0], 1.0),               # nothing late: inspection stopped
    ([1, 50, 50, 5, 5, 5, 0, -3], 1.0),              # a negative rate is no inspection either
    ([1, 50, 50, 5, 5, 5, 0, 20], 0.6),              # one late value kept, the zero left out
    ([1, 50, 50, 5, 5, 5, 80, 90], 0.0),             # rose
    ([1, 100, 100, 7, 7, 7, 7, 7, 7, 50, 50], 0.5),  # 11 samples: quarter still 2
    ([1, 100, 100, 100, 7, 7, 7, 7, 7, 50, 50, 50], 0.5),  # 12 samples: quarter 3
    ([1, 100, 100, 40, 7, 7, 7, 7, 7, 50, 50, 50], 0.375),  # third early value counts
])
def test_throughput_drop(throughputs, drop):
    assert report_with(throughputs=throughputs).throughput_drop == pytest.approx(drop, abs=1e-12)


def reference_drop(values):
    n = len(values)
    if n < 8:
        return 0.0
    q = n // 4
    early = [v for v in values[1:1 + q] if v > 0]
    late = [v for v in values[n - q:] if v > 0]
    if not early:
        return 0.0
    if not late:
        return 1.0
    a, b = sum(early) / len(early), sum(late) / len(late)
    r = (a - b) / a
    return r if r > 0.0 else 0.0


@given(st.lists(st.one_of(st.just(0), st.floats(0, 1e6), st.integers(0, 10**6)), max_size=40))
def test_throughput_drop_is_exact_host_arithmetic(values):
    drop = report_with(throughputs=values).throughput_drop
    expected = reference_drop(values)
    assert drop == expected and type(drop) is type(expected)
    assert 0.0 <= drop <= 1.0  # a tiny late mean can round the ratio up to 1.0


def test_a_stalled_engine_is_judged_and_explained_as_a_full_drop():
    stalled = SoakReport("p", 8.0, [sample(throughput=600.0 if i < 6 else 0.0, t=float(i))
                                    for i in range(8)])
    fails = judge(stalled, 100, 0.25)
    assert fails == ["throughput fell 100% (limit 25%) - it slows down as it runs"]
    lines = explain(stalled, fails).split("\n")
    assert "  slowdown      100%" in lines
    assert lines[-2:] == ["FAILED", f"  - {fails[0]}"]


def test_computed_afresh_on_every_access():
    r = report_with(rss=(1.0, 2.0, 3.0))
    assert r.memory_growth_mb == 1.0 and r.last is r.samples[-1]
    r.samples.append(sample(rss_mb=10.0))
    assert r.memory_growth_mb == 8.0 and r.last is r.samples[-1]
    r.samples.clear()
    assert r.last is None and r.memory_growth_mb == 0.0


def test_as_dict_of_empty_report():
    assert SoakReport("p", 59.96).as_dict() == {
        "product_id": "p", "seconds": 60.0, "n_samples": 0, "memory_growth_mb": 0.0,
        "throughput_drop": 0.0, "stopped_early": None, "totals": None, "samples": []}


def test_as_dict_rounds_and_keeps_fields():
    values = [10.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0]
    r = SoakReport("p", 12.25, [sample(throughput=v, rss_mb=100.0 + i * 0.123, t=float(i))
                                for i, v in enumerate(values)], "engine state is ?")
    r.samples[-1].throughput = 0.87655   # late mean 0.938275 → drop 0.0617…
    d = r.as_dict()
    assert list(d) == ["product_id", "seconds", "n_samples", "memory_growth_mb",
                       "throughput_drop", "stopped_early", "totals", "samples"]
    assert d["seconds"] == round(12.25, 1) == 12.2
    assert d["memory_growth_mb"] == round(r.memory_growth_mb, 1)
    assert d["throughput_drop"] == round(r.throughput_drop, 3) == 0.062
    assert d["n_samples"] == 8 and d["stopped_early"] == "engine state is ?"
    assert d["samples"] == [dataclasses.asdict(s) for s in r.samples]
    assert d["totals"] == d["samples"][-1] and d["totals"] is not d["samples"][-1]
    assert r.seconds == 12.25


def test_as_dict_rounds_drop_to_three_decimals():
    r = SoakReport("p", 0.0, [])
    r.__class__ = type("Fixed", (SoakReport,), {"throughput_drop": 0.12345})
    assert r.as_dict()["throughput_drop"] == 0.123


def test_host_errors_propagate():
    r = report_with(rss=(1.0, 2.0, 3.0))
    del r.samples[2].rss_mb
    with pytest.raises(AttributeError):
        r.memory_growth_mb
    with pytest.raises(AttributeError):
        r.as_dict()
    r = report_with(rss=(1.0, 2.0, "3"))
    with pytest.raises(TypeError):
        r.memory_growth_mb
    r = report_with(throughputs=[1, 2, "x", 3, 3, 3, 3, 3])
    with pytest.raises(TypeError):
        r.throughput_drop
