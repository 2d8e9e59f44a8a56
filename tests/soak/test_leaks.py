"""Repeated calls must not keep memory or references behind."""

import gc
import sys

import pytest

import tovira.soak as soak
from tovira.soak import explain, judge, rss_bytes, run, write_json

from sanitizers import under_asan
from soak_fakes import FakeClock, FakeEngine

MiB = 1 << 20


def one_round(engine, product_id, callback, limits):
    engine.calls.clear()
    soak.time.sleeps.clear()
    report = run(engine, product_id, 100, 10.0, callback)
    report.as_dict()
    fails = judge(report, *limits)
    explain(report, fails)
    report.memory_growth_mb, report.throughput_drop, report.last
    return report, fails


def interrupted(engine, product_id):
    def stop_now(sample):
        raise KeyboardInterrupt
    return run(engine, product_id, 100, 10.0, stop_now)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs the current resident set")
def test_many_runs_keep_memory_and_references_flat(monkeypatch):
    monkeypatch.setattr(soak, "time", FakeClock())
    engine = FakeEngine(running=lambda e: e.count("status") < 9)
    product_id = "leak-check-product"
    seen = []
    callback = seen.append
    limits = (0.0, 0.0)

    for _ in range(500):
        one_round(engine, product_id, callback, limits)
        interrupted(engine, product_id)
    seen.clear()
    gc.collect()
    refs = [sys.getrefcount(o) for o in (engine, product_id, callback, *limits)]
    before = rss_bytes()

    for _ in range(15_000):
        one_round(engine, product_id, callback, limits)
        interrupted(engine, product_id)
        seen.clear()
    gc.collect()

    grown = rss_bytes() - before
    assert [sys.getrefcount(o) for o in (engine, product_id, callback, *limits)] == refs
    if under_asan():
        # The runs ran under the sanitizers; only the figure is void.
        pytest.skip("ASan holds freed memory in quarantine, so the resident set shows nothing")
    assert grown < 2 * MiB   # one leaked float per sample would add 3.6 MiB


def test_failed_calls_release_their_objects(tmp_path, monkeypatch):
    monkeypatch.setattr(soak, "time", FakeClock())
    engine = FakeEngine()
    product_id = "leak-check-failure"

    def boom(sample):
        raise RuntimeError("boom")

    def attempts():
        engine.calls.clear()
        with pytest.raises(RuntimeError):
            run(engine, product_id, 100, 10.0, boom)
        with pytest.raises(TypeError):
            write_json(soak.SoakReport(product_id), [object()], tmp_path / "x.json")
        write_json(soak.SoakReport(product_id), [], tmp_path / "ok.json")

    attempts()
    gc.collect()
    refs = sys.getrefcount(product_id), sys.getrefcount(engine)
    for _ in range(300):
        attempts()
    gc.collect()
    assert (sys.getrefcount(product_id), sys.getrefcount(engine)) == refs
