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
    assert any(label.startswith("trend +720 MB/h") for label in memory)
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


# -- what the picture shows of the fault ---------------------------------------------------

LONG_FAILURES = (
    "memory grew 11.7 MB (limit 5 MB) - something is not being released",
    "p95 inspection time rose from 6.00 ms to 9.00 ms (+50%, limit +20%) - inspections slow "
    "down as it runs",
    "memory rose 108.0 MB per hour after the first quarter of the run (limit 30.0 MB per "
    "hour) - something is not being released",
    "x" * 400)   # a sentence with no place to break it


def rendered(fig):
    fig.canvas.draw()
    return fig.canvas.get_renderer()


def test_failure_sentences_and_legends_stay_inside_the_picture_and_off_the_samples():
    from matplotlib import pyplot as plt

    run = Run(report(40, failures=LONG_FAILURES))
    fig = plot.figure(run, run.limits)
    try:
        renderer = rendered(fig)
        picture = fig.bbox
        title = fig._suptitle.get_window_extent(renderer)
        assert picture.x0 <= title.x0 and title.x1 <= picture.x1, (title, picture)
        for ax in fig.axes:
            legend = ax.get_legend().get_window_extent(renderer)
            assert legend.x0 >= ax.bbox.x1 and legend.x1 <= picture.x1
        assert fig.axes[0].bbox.y1 < title.y0   # the title is above the panels, not on them
    finally:
        plt.close(fig)


def slow_late_run_with_one_outlier(tmp_path):
    """A run whose p95 rises from about 5 to 9 ms, with one inspection of 82 ms early on."""
    from report_fixtures import START
    from tovira.management.inspection_journal import InspectionJournal
    from tovira.schemas.common import InspectionResult, Verdict

    journal = InspectionJournal(tmp_path)
    for i in range(40 * 10 * 2):        # 2 a second over the 40 samples 10 s apart
        t = i / 2
        elapsed = 82.0 if i == 120 else 5.0 + t / 100 + (i % 5) / 10
        journal.append("p1", InspectionResult(
            inspected_at=START + t, frame_id=i, verdict=Verdict.OK, score=1.0, threshold=2.0,
            module="t", elapsed_ms=elapsed), None)
    return Run(report(40, latency={"early": {"p50": 5.2, "p95": 5.9, "max": 82.0, "n": 200},
                                   "late": {"p50": 8.3, "p95": 9.0, "max": 9.4, "n": 200}}))


@pytest.mark.parametrize("from_journal", [True, False], ids=["per period", "quarters only"])
def test_one_outlier_leaves_the_p95_rise_in_the_upper_half_and_is_marked(tmp_path,
                                                                        from_journal):
    from matplotlib import pyplot as plt

    run = slow_late_run_with_one_outlier(tmp_path)
    series = plot.journal_latency(run, tmp_path) if from_journal else None
    assert series is None or max(series.max) == 82.0
    fig = plot.figure(run, run.limits, series)
    try:
        bottom, top = fig.axes[2].get_ylim()
        late_p95 = run.latency("late", "p95")
        assert bottom == 0 and top / 2 <= late_p95 < top
        assert "max beyond the axis (up to 82.0 ms)" in legends(fig)[2]
    finally:
        plt.close(fig)


def png_title(path) -> str:
    from PIL import Image

    with Image.open(path) as image:
        return image.text["Title"]


@pytest.mark.parametrize("options, verdict, said, unsaid", [
    ([], "FAILED", "memory grew 11.7 MB (limit 5 MB)", None),
    (["--max-growth-mb", "50", "--max-leak-mb-per-hour", "1000"], "PASSED", None, "limit 5 MB"),
    (["--max-growth-mb", "8"], "FAILED", "(limit 8 MB)", "limit 5 MB"),
    # 108 MB/h over six minutes: too short to tell from 1 MB/h, and from the run's own 200.
    (["--max-growth-mb", "50", "--max-leak-mb-per-hour", "1"], "INCONCLUSIVE", None,
     "limit 5 MB"),
    (["--max-growth-mb", "50"], "INCONCLUSIVE", None, "limit 5 MB"),
])
def test_plot_with_other_limits_titles_the_verdict_under_them(tmp_path, options, verdict,
                                                              said, unsaid):
    payload = report(40, leak_mb_per_sample=0.3,
                     failures=("memory grew 11.7 MB (limit 5 MB) - something is not being "
                               "released",))
    payload["run"]["limits"].update({"max-growth-mb": 5, "max-leak-mb-per-hour": 200})
    for sample in payload["samples"]:
        sample["error"] = 0     # no failure of its own besides the growth
    write(tmp_path / "r.json", payload)
    done = subprocess.run([sys.executable, "-m", "tovira", "plot", "r.json", "-o", "p.png",
                           *options], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    title = png_title(tmp_path / "p.png")
    assert title.splitlines()[0].endswith(f"- {verdict}"), title
    assert said is None or said in title
    assert unsaid is None or unsaid not in title
