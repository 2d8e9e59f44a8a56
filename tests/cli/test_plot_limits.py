"""``tovira plot``: the report's own limits, a latency panel and the dropped frames."""

from __future__ import annotations

import subprocess
import sys

import pytest

from report_fixtures import fill_journal, report, write
from tovira.cli import main
from tovira.runs import Run
from tovira.views import plot

PNG = b"\x89PNG\r\n\x1a\n"


def legends(fig) -> list[list[str]]:
    """The legend entries of each panel, top to bottom."""
    return [[t.get_text() for t in ax.get_legend().get_texts()] if ax.get_legend() else []
            for ax in fig.axes]


def drawn(payload, **options):
    run = Run(payload)
    fig = plot.figure(run, {**run.limits, **options})
    try:
        return legends(fig)
    finally:
        from matplotlib import pyplot as plt
        plt.close(fig)


def test_limits_come_from_the_report_and_dropped_frames_are_marked():
    memory, throughput, latency = drawn(report(leak_mb_per_sample=2.0, drops_at=(5, 9)))
    assert "limit: +50 MB" in memory and "limit: 30 MB/h" in memory
    assert any(label.startswith("trend +720.0 MB/h") for label in memory)
    assert "limit: -20%" in throughput and "frames dropped (6)" in throughput
    assert "limit: late p95 +50%" in latency
    assert "early p95 6.0 ms" in latency and "late p95 6.5 ms" in latency


def test_an_option_replaces_the_reports_limit():
    memory, throughput, _ = drawn(report(), **{"max-growth-mb": 10.0, "max-slowdown": 0.05})
    assert "limit: +10 MB" in memory and "limit: +50 MB" not in memory
    assert "limit: -5%" in throughput


def test_report_without_run_draws_two_panels_and_no_limits():
    panels = drawn(report(run=False, drops_at=(3,)))
    assert len(panels) == 2
    assert not [label for panel in panels for label in panel if label.startswith("limit")]
    assert "frames dropped (3)" in panels[1]


@pytest.mark.parametrize("kind, scaled_by_first", [
    ("command", False),  # read before the started program had loaded
    ("pid", True),
    ("replay", True),
])
def test_only_a_started_stations_first_sample_is_left_out_of_the_memory_scale(
        kind, scaled_by_first):
    payload = report()   # 100 MB throughout
    payload["samples"][0]["rss_mb"] = 0.0
    payload["run"]["engine"]["kind"] = kind
    run = Run(payload)
    fig = plot.figure(run, run.limits)
    try:
        bottom, _ = fig.axes[0].get_ylim()
    finally:
        from matplotlib import pyplot as plt
        plt.close(fig)
    assert bool(bottom < 50) is scaled_by_first, bottom


def test_latency_per_period_from_the_journal(tmp_path):
    root = tmp_path / "root"
    fill_journal(root)
    series = plot.journal_latency(Run(report()), root)
    assert series is not None and series.n == 55
    # The fixture's records slow down by 0.1 ms per second of the run.
    assert series.p95 == sorted(series.p95) and series.p95[-1] > series.p95[0] + 4
    assert series.t[0] == 10.0 and series.t[-1] == 110.0


HOSTILE = {
    "Infinity and NaN samples": lambda p: p["samples"][2].update(rss_mb=float("inf"),
                                                                 throughput=float("nan")),
    "formula signs in texts": lambda p: p.update(product_id="a$b_{", failures=["$x$ $"]),
    "passed is a list": lambda p: p.update(passed=[]),
    "lone surrogates in texts": lambda p: p.update(product_id="p\ud800", failures=["\udcff"]),
    "run is a number": lambda p: p.update(run=3),
    "dropped goes down": lambda p: p["samples"][7].update(dropped=-5),
    "latency figures are text": lambda p: p["run"].update(latency={"early": {"p95": "6"}}),
}


@pytest.mark.parametrize("change", HOSTILE.values(), ids=HOSTILE.keys())
def test_odd_reports_still_plot(tmp_path, change):
    payload = report(drops_at=(4,))
    change(payload)
    out = tmp_path / "p.png"
    assert main(["plot", str(write(tmp_path / "r.json", payload)), "-o", str(out)]) == 0
    assert out.read_bytes().startswith(PNG)


def test_unwritable_plot_is_refused_in_one_sentence(tmp_path):
    write(tmp_path / "r.json", report())
    done = subprocess.run([sys.executable, "-m", "tovira", "plot", "r.json", "-o",
                           "/proc/no-such-dir/p.png"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and "cannot write the plot" in done.stderr


def huge(payload: dict) -> dict:
    """Legal JSON numbers no axis can hold."""
    payload["samples"][3].update(rss_mb=1.7e308, throughput=1.7e308)
    payload["samples"][-1]["t"] = 1.7e308
    payload["run"]["memory"]["leak_mb_per_hour"] = 1.7e308
    return payload


def test_figures_past_any_axis_are_refused_in_one_line(tmp_path):
    write(tmp_path / "r.json", huge(report()))
    done = subprocess.run([sys.executable, "-m", "tovira", "plot", "r.json", "-o", "p.png"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and "cannot draw the report's figures" in done.stderr
    assert not (tmp_path / "p.png").exists()


def test_the_html_page_shows_the_figures_it_cannot_chart(tmp_path):
    write(tmp_path / "r.json", huge(report()))
    done = subprocess.run([sys.executable, "-m", "tovira", "report", "r.json", "-o", "r.html"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stderr == ""
    html = (tmp_path / "r.html").read_text(encoding="utf-8")
    assert html.count("cannot be drawn from this report") >= 2
    assert "+1.7e+308 MB/h" in html


def test_latency_from_odd_records_keeps_only_real_times_and_durations(tmp_path):
    """Lines the journal's query returns but that carry no usable time or duration."""
    from report_fixtures import START
    from tovira import paths

    logs = paths.product_logs_dir("p1", tmp_path)
    logs.mkdir(parents=True)
    lines = ['{"ts": %r, "elapsed_ms": 5.0}' % (START + 1),
             '{"ts": "soon", "elapsed_ms": 900.0}',
             '{"ts": NaN, "elapsed_ms": 900.0}',
             '{"elapsed_ms": 900.0}',
             '{"ts": %r, "elapsed_ms": "slow"}' % (START + 2),
             '{"ts": %r, "elapsed_ms": NaN}' % (START + 3),
             '{"ts": %r, "elapsed_ms": Infinity}' % (START + 4),
             '{"ts": %r}' % (START + 5),
             '{"ts": %r, "elapsed_ms": 7}' % (START + 6),
             '{"ts": %r, "elapsed_ms": 6.0}' % (START + 200)]     # after the run
    (logs / "results.jsonl").write_text("\n".join(lines) + "\n", encoding="utf-8")
    series = plot.journal_latency(Run(report()), tmp_path)
    assert series is not None and series.n == 2
    assert series.max == [7.0] and series.t == [10.0]
