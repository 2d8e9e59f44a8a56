"""The memory chart draws what the program holds and the heap in use beside the resident
set, where they were read."""

from __future__ import annotations

import math

import pytest

pytest.importorskip("matplotlib")

import matplotlib  # noqa: E402

matplotlib.use("Agg")
from matplotlib import pyplot as plt  # noqa: E402

from tovira.runs import Run  # noqa: E402
from tovira.views.charts import Axis, draw_memory  # noqa: E402

HELD, HEAP = "held by the program", "heap in use (malloc)"


def run(kind: str, readings: list[dict] | None) -> Run:
    samples = [{"t": float(t), "rss_mb": 100.0 + t, "total": t, "ok": t, "ng": 0, "error": 0,
                "dropped": 0, "state": "running", "throughput": 60.0} for t in range(6)]
    settings = {"engine": {"kind": kind}, "limits": {}}
    if readings is not None:
        settings["resources"] = {"samples": readings}
    return Run({"product_id": "p1", "seconds": 5.0, "samples": samples, "run": settings})


def lines(drawn: Run) -> dict[str, list[float]]:
    fig, ax = plt.subplots()
    try:
        draw_memory(ax, drawn, Axis.of(drawn), {})
        return {line.get_label(): list(line.get_ydata()) for line in ax.get_lines()}
    finally:
        plt.close(fig)


def reading(t: int, heap: float | None, held: float | None) -> dict:
    return {"t": float(t), "fds": 3, "heap_mb": heap, "held_mb": held}


def test_heap_and_held_are_drawn_where_they_were_read():
    drawn = lines(run("module", [reading(t, 10.0 + t, 80.0) for t in range(6)]))
    assert drawn[HEAP] == [10.0 + t for t in range(6)]
    assert drawn[HELD] == [80.0] * 6


@pytest.mark.parametrize("readings", [None, [], [reading(t, None, None) for t in range(6)]])
def test_a_run_without_them_draws_the_resident_set_alone(readings):
    drawn = lines(run("module", readings))
    assert HEAP not in drawn and HELD not in drawn
    assert "process memory" in drawn


def test_a_stations_first_reading_of_a_program_still_loading_is_left_out():
    drawn = lines(run("command", [reading(t, 10.0, 80.0) for t in range(6)]))
    assert math.isnan(drawn[HEAP][0]) and drawn[HEAP][1:] == [10.0] * 5
