"""A long run's charts are drawn from a bounded number of points that keep what the whole
drawing shows: a spike, a single 0.0, a step, a gap of missing samples, a missing reading;
a short run's from every sample."""

from __future__ import annotations

import json
import math

import numpy as np
import pytest

pytest.importorskip("matplotlib")

import matplotlib  # noqa: E402

matplotlib.use("Agg")
from matplotlib import pyplot as plt  # noqa: E402

from tovira.runs import LatencySeries, Run, read_recorded  # noqa: E402
from tovira.views import plot  # noqa: E402
from tovira.views.charts import DRAWN_POINTS, Axis, draw_latency, draw_memory, thinned  # noqa: E402
from tovira.views.resource_views import draw_counts, draw_cpu_and_load, draw_disk  # noqa: E402

N = 20_000          # samples, one a second, four times the bound
SPIKE, ZERO, STEP = 7_001, 12_345, 15_000
GAP = range(17_000, 18_000)         # samples never taken: the times jump over them
DROPPING = range(2_000, 10_000)     # a frame dropped at each of these samples
NO_HEAP = 4_321                     # a reading without the heap's figure


def long_report(n: int = N) -> dict:
    rng = np.random.default_rng(5)
    noise = rng.normal(0.0, 0.3, n)
    samples, readings, dropped = [], [], 0
    for i in range(n):
        if i in GAP:
            continue
        dropped += i in DROPPING
        rss = 100.0 + noise[i] + (40.0 if i >= STEP else 0.0) + (800.0 if i == SPIKE else 0.0)
        samples.append({"t": float(i), "rss_mb": round(rss, 2), "total": 20 * i, "ok": 20 * i,
                        "ng": 0, "error": 0, "dropped": dropped, "state": "running",
                        "throughput": 0.0 if i == ZERO else round(1200.0 + 10 * noise[i], 2)})
        readings.append({"t": float(i), "fds": 30.0 + (70.0 if i == SPIKE else 0.0),
                         "threads": 8.0, "cpu_percent": 50.0 + noise[i],
                         "load_1m": 0.0 if i == ZERO else 1.0 + noise[i] / 10,
                         "written_mb": i / 100, "free_disk_mb": 9000.0 - i / 100,
                         "heap_mb": None if i == NO_HEAP else (0.0 if i == ZERO else 60.0),
                         "held_mb": 50.0 + noise[i]})
    return {"product_id": "p1", "seconds": float(n - 1), "n_samples": len(samples),
            "memory_growth_mb": 40.0, "throughput_drop": 0.0, "stopped_early": None,
            "totals": samples[-1], "samples": samples, "failures": [], "passed": True,
            "run": {"limits": {}, "engine": {"kind": "module"}, "every": 1.0,
                    "memory": {"leak_mb_per_hour": 0.0},
                    "resources": {"samples": readings}}}


@pytest.fixture(scope="module", params=["held in memory", "read back from its file"])
def long_run(request, tmp_path_factory) -> Run:
    payload = long_report()
    if request.param == "held in memory":
        return Run(payload)
    path = tmp_path_factory.mktemp("long") / "long.json"
    path.write_text(json.dumps(payload, indent=2), encoding="utf-8")
    return read_recorded(path)   # the samples and readings as columns


def drawn_lines(draw, run: Run, *args) -> dict[str, tuple[np.ndarray, np.ndarray]]:
    """(x, y) of every line and marker set ``draw`` puts on the axes (and a second axis)."""
    fig, ax = plt.subplots()
    try:
        draw(ax, run, *args)
        out = {}
        for axes in fig.axes:
            for line in axes.get_lines():
                out[line.get_label()] = (np.asarray(line.get_xdata(), dtype=float),
                                         np.asarray(line.get_ydata(), dtype=float))
            for markers in axes.collections:
                offsets = np.asarray(markers.get_offsets(), dtype=float).reshape(-1, 2)
                out[markers.get_label()] = (offsets[:, 0], offsets[:, 1])
        return out
    finally:
        plt.close(fig)


def full(key: str, readings: bool = False) -> tuple[np.ndarray, np.ndarray]:
    """What the whole drawing of one figure holds, in hours as the long run's axis is."""
    payload = long_report()
    rows = payload["run"]["resources"]["samples"] if readings else payload["samples"]
    return (np.array([r["t"] / 3600 for r in rows]),
            np.array([math.nan if r[key] is None else r[key] for r in rows]))


def assert_kept(line: tuple[np.ndarray, np.ndarray], whole: tuple[np.ndarray, np.ndarray]):
    """The line is at most DRAWN_POINTS of the whole drawing's points, in time order, and
    within a 500th of the width its highest and lowest points reach every point's."""
    x, y = line
    assert x.size <= DRAWN_POINTS < whole[0].size
    assert (np.diff(x) > 0).all()
    at = np.searchsorted(whole[0], x)
    assert np.array_equal(whole[0][at], x)
    assert np.array_equal(whole[1][at], y, equal_nan=True)
    span = whole[0][-1] - whole[0][0]
    for column in np.unique((whole[0] - whole[0][0]) / span * 500 // 1):
        near = np.abs((x - whole[0][0]) / span * 500 - (column + 0.5)) <= 1.5
        mine = np.abs((whole[0] - whole[0][0]) / span * 500 - (column + 0.5)) <= 0.5
        values = whole[1][mine]
        if np.isnan(values).all():
            continue
        assert np.nanmax(y[near]) >= np.nanmax(values)
        assert np.nanmin(y[near]) <= np.nanmin(values)


def point(t: int, value: float) -> tuple[float, float]:
    return t / 3600, value


def has(line: tuple[np.ndarray, np.ndarray], at: tuple[float, float]) -> bool:
    return bool(((line[0] == at[0]) & (line[1] == at[1])).any())


def consecutive(line, before: float, after: float) -> bool:
    """Whether the points at times ``before`` and ``after`` are drawn one after the other:
    the line crosses the gap between them as the whole drawing does."""
    i = np.flatnonzero(line[0] == before)
    return i.size == 1 and i[0] + 1 < line[0].size and line[0][i[0] + 1] == after


def test_memory_keeps_the_spike_the_step_and_the_gap(long_run):
    lines = drawn_lines(draw_memory, long_run, Axis.of(long_run), {})
    memory = lines["process memory"]
    assert_kept(memory, full("rss_mb"))
    assert memory[1].max() > 890 and has(memory, point(SPIKE, memory[1].max()))
    assert consecutive(memory, (GAP[0] - 1) / 3600, (GAP[-1] + 1) / 3600)
    # The step: every point drawn a bucket's width before it at the old level, after it
    # at the new.
    width = N / 3600 / (DRAWN_POINTS // 5)
    before = memory[1][memory[0] < STEP / 3600 - width]
    after = memory[1][memory[0] > STEP / 3600 + width]
    assert before[before < 500].max() < 105 and after[after < 500].min() > 135
    held, heap = lines["held by the program"], lines["heap in use (malloc)"]
    assert_kept(held, full("held_mb", readings=True))
    assert_kept(heap, full("heap_mb", readings=True))
    assert has(heap, point(ZERO, 0.0))
    assert np.isnan(heap[1][heap[0] == NO_HEAP / 3600]).all() and np.isnan(heap[1]).sum() == 1


def test_throughput_keeps_the_single_zero_and_bounds_the_dropped_frames(long_run):
    from tovira.views.charts import draw_throughput

    lines = drawn_lines(draw_throughput, long_run, Axis.of(long_run), {})
    throughput = lines["throughput"]
    assert_kept(throughput, full("throughput"))
    assert has(throughput, point(ZERO, 0.0))
    drops = lines[f"frames dropped ({len(DROPPING)})"]
    assert drops[0].size <= DRAWN_POINTS
    assert drops[0].min() == DROPPING[0] / 3600 and drops[0].max() == DROPPING[-1] / 3600


@pytest.mark.parametrize("draw, key, label", [
    (draw_counts, "fds", "open file descriptors"),
    (draw_cpu_and_load, "load_1m", "machine load (1 min)"),
    (draw_disk, "free_disk_mb", "free disk space (MB)"),
])
def test_resource_charts_are_bounded_and_keep_their_extremes(long_run, draw, key, label):
    line = drawn_lines(draw, long_run, 3600.0, {})[label]
    whole = full(key, readings=True)
    assert_kept(line, whole)
    assert line[1].max() == np.nanmax(whole[1]) and line[1].min() == np.nanmin(whole[1])


def test_latency_per_period_is_bounded_and_keeps_its_slowest(long_run):
    t = np.arange(1.0, N, dtype=float)
    p95 = np.full(t.size, 6.0)
    p95[ZERO] = 0.0
    top = np.full(t.size, 7.0)
    top[SPIKE] = 900.0                 # beyond the axis: marked at its edge
    top[SPIKE + 3000:SPIKE + 9000] = 50.0
    series = LatencySeries(t.tolist(), (p95 / 2).tolist(), p95.tolist(), top.tolist(), 10 * N)
    lines = drawn_lines(draw_latency, long_run, Axis.of(long_run), {}, series)
    whole = (t / 3600, p95)
    assert_kept(lines["p95 per sample period"], whole)
    assert has(lines["p95 per sample period"], point(ZERO + 1, 0.0))
    assert has(lines["max"], point(SPIKE + 1, 900.0))
    beyond = lines["max beyond the axis (up to 900.0 ms)"]
    assert 0 < beyond[0].size <= DRAWN_POINTS
    assert beyond[0].min() == (SPIKE + 1) / 3600 and beyond[0].max() == (SPIKE + 9000) / 3600


def test_the_stacked_plot_is_bounded(long_run):
    fig = plot.figure(long_run, long_run.limits)
    try:
        sizes = [len(line.get_xdata()) for ax in fig.axes for line in ax.get_lines()]
    finally:
        plt.close(fig)
    assert sizes and max(sizes) <= DRAWN_POINTS


def test_a_short_run_draws_every_sample():
    n = DRAWN_POINTS - 100
    payload = long_report(n)
    run = Run(payload)
    lines = drawn_lines(draw_memory, run, Axis.of(run), {})
    x, y = lines["process memory"]
    assert np.array_equal(x, [s["t"] / Axis.of(run).scale for s in payload["samples"]])
    assert np.array_equal(y, [s["rss_mb"] for s in payload["samples"]])
    assert lines["held by the program"][0].size == len(payload["samples"])


@pytest.mark.parametrize("x", [
    np.arange(50_000.0),
    np.r_[np.arange(25_000.0), np.arange(25_000.0)],          # the clock went back
    np.full(50_000, 7.0),                                      # all at one time
    np.where(np.arange(50_000) % 3 == 0, np.nan, np.arange(50_000.0)),
    np.full(50_000, np.nan),
    np.r_[np.arange(49_999.0), 1e308],                         # one time far beyond
    np.r_[-1e308, np.arange(49_998.0), 1e308],                 # a span beyond any float
], ids=["in order", "going back", "one time", "times missing", "no times", "far", "beyond"])
def test_thinning_is_bounded_whatever_the_times(x):
    y = np.sin(np.arange(x.size) / 100.0)
    y[12_346] = 40.0
    tx, ty = thinned(x, y)
    assert tx.size <= DRAWN_POINTS
    assert 40.0 in ty or not np.isfinite(x[12_346])
    if np.isnan(x).any():
        assert np.isnan(tx).any()   # a sample without a time still breaks the line


def test_up_to_the_bound_every_point_is_kept():
    x = np.arange(float(DRAWN_POINTS))
    y = np.cos(x)
    tx, ty = thinned(x, y)
    assert np.array_equal(tx, x) and np.array_equal(ty, y)


def test_latency_per_period_is_each_periods_own_percentiles(tmp_path):
    """All periods at once, each as numpy's percentile of its own records gives it: periods
    of one record, of many, of ties, and periods without any."""
    from report_fixtures import START, report
    from tovira.management.inspection_journal import InspectionJournal
    from tovira.schemas.common import InspectionResult, Verdict

    rng = np.random.default_rng(11)
    # Samples every 10 s up to 110 s: one record between 60 and 70 s, none from 50 to 60
    # nor from 70 to 80, some after the last sample.
    offsets = np.sort(np.r_[rng.uniform(0.0, 50.0, 1400), 65.0, rng.uniform(80.5, 125.0, 99)])
    elapsed = np.round(rng.exponential(4.0, offsets.size), 1)   # many ties
    journal = InspectionJournal(tmp_path)
    for frame_id, (offset, ms) in enumerate(zip(offsets.tolist(), elapsed.tolist())):
        journal.append("p1", InspectionResult(
            inspected_at=START + offset, frame_id=frame_id, verdict=Verdict.OK, score=50.0,
            threshold=20.0, module="test", elapsed_ms=ms), None)
    run = Run(report())
    series = plot.journal_latency(run, tmp_path)
    edges = np.array([s["t"] for s in run.samples])
    period = np.maximum(np.searchsorted(edges, offsets, side="left"), 1)
    expected = {float(edges[i]): elapsed[period == i] for i in range(1, edges.size)
                if (period == i).any()}
    assert series.t == list(expected) and 60.0 not in series.t and 80.0 not in series.t
    assert series.p50 == [float(np.percentile(v, 50)) for v in expected.values()]
    assert series.p95 == [float(np.percentile(v, 95)) for v in expected.values()]
    assert series.max == [float(v.max()) for v in expected.values()]
