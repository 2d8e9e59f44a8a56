"""run: one soak run against a stand-in engine and a substituted clock."""

import time as real_time
from types import SimpleNamespace

import pytest

import tovira.soak as soak
from tovira.soak import Sample, SoakReport, run

from soak_fakes import FakeClock, FakeEngine


def test_full_time_run(clock, fixed_memory, engine):
    seen = []
    report = run(engine, "p1", 10, every=30.0, on_sample=seen.append)
    assert isinstance(report, SoakReport) and report.product_id == "p1"
    assert [s.t for s in report.samples] == [0.0, 10.0]
    assert seen == report.samples and seen[0] is report.samples[0]
    assert clock.sleeps == [10]
    assert report.stopped_early is None and report.seconds == 10.0
    assert engine.calls == [("start", "p1"), "status", "is_running", "status", "is_running", "stop"]
    assert report.samples[0] == Sample(0.0, 100.0, 10, 8, 1, 1, 0, "RUNNING", 120.0)


def test_sleeps_are_cut_to_the_remaining_time_but_not_below_a_tenth(clock, fixed_memory, engine):
    report = run(engine, "p", 60.05, every=30.0)
    assert clock.sleeps == [30.0, 30.0, 0.1]
    assert [s.t for s in report.samples] == [0.0, 30.0, 60.0, 60.1]


def test_time_spent_in_turns_is_measured(monkeypatch, fixed_memory, engine):
    soak_clock = FakeClock(start=50.0, tick=0.25)
    monkeypatch.setattr(soak, "time", soak_clock)
    report = run(engine, "p", 1.0, every=0.6)
    # readings: started 50.0, turns at 50.25 and 51.1, end at 51.35
    assert [s.t for s in report.samples] == [0.2, 1.1]
    assert soak_clock.sleeps == [0.6]
    assert report.seconds == 51.35 - 50.0


@pytest.mark.parametrize("seconds", [0, -5])
def test_no_time_gives_one_sample_and_no_sleep(clock, fixed_memory, engine, seconds):
    report = run(engine, "p", seconds)
    assert len(report.samples) == 1 and clock.sleeps == [] and report.stopped_early is None
    assert engine.count("stop") == 1 and engine.count(("start", "p")) == 1


def test_every_zero_samples_back_to_back(clock, fixed_memory):
    engine = FakeEngine(running=lambda e: e.count("status") < 4)
    report = run(engine, "p", 100, every=0)
    assert clock.sleeps == [0, 0, 0] and len(report.samples) == 4


@pytest.mark.parametrize("status, state", [
    (SimpleNamespace(state=SimpleNamespace(value="FAULT")), "FAULT"),
    (SimpleNamespace(), "?"),
])
def test_engine_stopping_by_itself_ends_the_run(clock, fixed_memory, status, state):
    engine = FakeEngine(status=status, running=False)
    report = run(engine, "p", 0)   # engine test comes before the time test
    assert report.stopped_early == "engine state is " + state
    assert len(report.samples) == 1 and engine.count("stop") == 1


def keyboard_interrupt(*args):
    raise KeyboardInterrupt


def boom(*args):
    raise RuntimeError("boom")


def break_at(where, raiser, monkeypatch, clock, engine):
    """Make the named step of the second turn (or the first sleep) raise."""
    if where == "sleep":
        monkeypatch.setattr(clock, "sleep", raiser)
    elif where == "rss_bytes":
        monkeypatch.setattr(soak, "rss_bytes",
                            lambda: 0 if engine.count("status") < 2 else raiser())
    elif where in ("status", "is_running"):
        original = getattr(engine, where)

        def step():
            if engine.count("status") >= 2:
                raiser()
            return original()
        monkeypatch.setattr(engine, where, step)
    return (lambda s: raiser()) if where == "on_sample" else None


STEPS = ["sleep", "status", "rss_bytes", "on_sample", "is_running"]


@pytest.mark.parametrize("where", STEPS)
def test_keyboard_interrupt_anywhere_ends_the_run_normally(monkeypatch, clock, fixed_memory,
                                                          engine, where):
    on_sample = break_at(where, keyboard_interrupt, monkeypatch, clock, engine)
    report = run(engine, "p", 100, every=10, on_sample=on_sample)
    assert report.stopped_early == "stopped by the operator"
    assert engine.count("stop") == 1
    assert report.seconds == clock.now - 1_000.0
    assert len(report.samples) >= 1


@pytest.mark.parametrize("where", STEPS)
def test_other_errors_propagate_after_the_engine_is_stopped(monkeypatch, clock, fixed_memory,
                                                            engine, where):
    on_sample = break_at(where, boom, monkeypatch, clock, engine)
    seen = []

    def record_then(sample):
        seen.append(sample)
        on_sample(sample)

    with pytest.raises(RuntimeError, match="boom"):
        run(engine, "p", 100, every=10, on_sample=record_then if on_sample else seen.append)
    assert engine.calls[-1] == "stop" and engine.count("stop") == 1
    if where == "on_sample":
        assert len(seen) == 1


def test_negative_period_fails_in_the_host_sleep(fixed_memory, engine):
    # the real clock: time.sleep(-1) raises at once
    assert soak.time is real_time
    with pytest.raises(ValueError):
        run(engine, "p", 10, every=-1)
    assert engine.count("stop") == 1


def test_failing_start_is_not_stopped(clock, engine, monkeypatch):
    monkeypatch.setattr(engine, "start", boom)
    with pytest.raises(RuntimeError):
        run(engine, "p", 10)
    assert engine.calls == []


def test_failing_stop_replaces_the_pending_error(clock, fixed_memory, engine, monkeypatch):
    def stop():
        engine.calls.append("stop")
        raise OSError("camera")
    monkeypatch.setattr(engine, "stop", stop)
    with pytest.raises(OSError) as plain:
        run(engine, "p", 0)
    assert plain.value.__context__ is None

    monkeypatch.setattr(engine, "status", boom)
    with pytest.raises(OSError) as replaced:
        run(engine, "p", 0)
    assert isinstance(replaced.value.__context__, RuntimeError)
    assert engine.count("stop") == 2


def test_failing_clock_at_the_end_still_stops_the_engine(clock, fixed_memory, engine):
    readings = iter([0.0, 0.0])

    def time():
        try:
            return next(readings)
        except StopIteration:
            raise RuntimeError("clock") from None
    clock.time = time
    with pytest.raises(RuntimeError, match="clock"):
        run(engine, "p", 0)
    assert engine.count("stop") == 1


@pytest.mark.parametrize("attrs, expected", [
    ({}, dict(total=0, ok=0, ng=0, error=0, dropped=0, state="?", throughput=0.0)),
    (dict(total=None, ok="", ng=0, error=False, dropped=None, state=None,
          throughput_per_min=None),
     dict(total=0, ok=0, ng=0, error=0, dropped=0, state="?", throughput=0.0)),
    (dict(total=3.7, ok="4", ng=True, error=2, dropped=1.0, state=SimpleNamespace(value=""),
          throughput_per_min="12.5"),
     dict(total=3, ok=4, ng=1, error=2, dropped=1, state="", throughput=12.5)),
    (dict(state=SimpleNamespace(value=7), throughput_per_min=120),
     dict(state="7", throughput=120.0)),
    (dict(state="RUNNING"), dict(state="?")),   # a state without `value`
])
def test_status_conversions(clock, fixed_memory, attrs, expected):
    engine = FakeEngine(status=SimpleNamespace(**attrs))
    (s,) = run(engine, "p", 0).samples
    for name, value in expected.items():
        got = getattr(s, name)
        assert got == value and type(got) is type(value), name


def test_status_mapping_keys_are_not_read(clock, fixed_memory):
    (s,) = run(FakeEngine(status={"total": 5}), "p", 0).samples
    assert s.total == 0


@pytest.mark.parametrize("attrs, error", [
    (dict(total="many"), ValueError),
    (dict(throughput_per_min="fast"), ValueError),
    (dict(ok=object()), TypeError),
])
def test_unconvertible_status_values_propagate(clock, fixed_memory, attrs, error):
    engine = FakeEngine(status=SimpleNamespace(**attrs))
    with pytest.raises(error):
        run(engine, "p", 0)
    assert engine.count("stop") == 1


@pytest.mark.parametrize("bytes_, rss_mb", [(0, 0.0), (1048576 * 3 // 2, 1.5), (123456789, 117.7)])
def test_memory_is_rounded_mebibytes(clock, engine, monkeypatch, bytes_, rss_mb):
    monkeypatch.setattr(soak, "rss_bytes", lambda: bytes_)
    assert run(engine, "p", 0).samples[0].rss_mb == rss_mb


def test_module_names_are_looked_up_at_each_use(clock, fixed_memory, engine, monkeypatch):
    class MySample(Sample):
        pass

    class MyReport(SoakReport):
        pass
    monkeypatch.setattr(soak, "Sample", MySample)
    monkeypatch.setattr(soak, "SoakReport", MyReport)
    report = run(engine, "p", 0)
    assert type(report) is MyReport and type(report.samples[0]) is MySample


@pytest.mark.parametrize("on_sample", [None, 0, "", []])
def test_falsy_callback_is_never_called(clock, fixed_memory, engine, on_sample):
    assert len(run(engine, "p", 0, 30.0, on_sample).samples) == 1


def test_arguments_bind_by_keyword(clock, fixed_memory, engine):
    report = run(engine=engine, product_id="k", seconds=0, every=1.0, on_sample=None)
    assert report.product_id == "k"
    with pytest.raises(TypeError):
        run(engine, "p")
