"""``tovira compare BASE NEW``: two runs side by side; exit 1 when NEW regressed beyond a limit."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from report_fixtures import report, write
from tovira.cli import main

LATENCY = {"early": {"p50": 4.0, "p95": 6.0, "max": 9.0, "n": 600},
           "late": {"p50": 4.0, "p95": 10.0, "max": 20.0, "n": 600}}


def with_late_p95(p95: float | None) -> dict:
    return {"early": LATENCY["early"], "late": {**LATENCY["late"], "p95": p95}}


BASE = report(leak_mb_per_sample=0.5, latency=with_late_p95(10.0))


def run_compare(tmp_path: Path, base: dict, new: dict, *options: object) -> int:
    write(tmp_path / "base.json", base)
    write(tmp_path / "new.json", new)
    try:
        code = main(["compare", str(tmp_path / "base.json"), str(tmp_path / "new.json"),
                     *map(str, options)])
    except SystemExit as exc:
        code = exc.code
    return code


def result_of(out: str, figure: str) -> str:
    """A figure's line in the plain table."""
    return next(l for l in out.splitlines() if l.startswith(figure)).rstrip()


# (new report, options, exit code, figure whose row says REGRESSED or None)
CASES = {
    "same run, every limit": (BASE, ["--max-growth-increase-mb", 1,
                                     "--max-leak-increase-mb-per-hour", 1,
                                     "--max-latency-increase", 0], 0, None),
    "more growth than allowed": (report(leak_mb_per_sample=3.0, latency=with_late_p95(10.0)),
                                 ["--max-growth-increase-mb", 10], 1, "memory growth"),
    "more growth, within the limit": (report(leak_mb_per_sample=1.0,
                                             latency=with_late_p95(10.0)),
                                      ["--max-growth-increase-mb", 10], 0, None),
    "growth increase exactly at the limit": (report(leak_mb_per_sample=1.5,
                                                    latency=with_late_p95(10.0)),
                                             ["--max-growth-increase-mb", 10], 0, None),
    "each limit judges its own figure": (report(leak_mb_per_sample=1.0,
                                                latency=with_late_p95(10.0)),
                                         ["--max-growth-increase-mb", 1,
                                          "--max-leak-increase-mb-per-hour", 500], 1,
                                         "memory growth"),
    "steeper trend": (report(leak_mb_per_sample=1.0, latency=with_late_p95(10.0)),
                      ["--max-leak-increase-mb-per-hour", 100], 1, "memory trend"),
    "slower late p95": (report(leak_mb_per_sample=0.5, latency=with_late_p95(12.5)),
                        ["--max-latency-increase", 0.2], 1, "late p95 latency"),
    "late p95 exactly 20% slower": (report(leak_mb_per_sample=0.5, latency=with_late_p95(12.0)),
                                    ["--max-latency-increase", 0.2], 0, None),
    "better in every way": (report(latency=with_late_p95(5.0)),
                            ["--max-growth-increase-mb", 0, "--max-leak-increase-mb-per-hour", 0,
                             "--max-latency-increase", 0], 0, None),
    "worse but no limit given": (report(leak_mb_per_sample=9.0, latency=with_late_p95(99.0)),
                                 [], 0, None),
}


@pytest.mark.parametrize("new, options, code, regressed", CASES.values(), ids=CASES.keys())
def test_exit_code_says_whether_new_regressed(tmp_path, capsys, new, options, code, regressed):
    assert run_compare(tmp_path, BASE, new, *options) == code
    out = capsys.readouterr().out
    flagged = [l for l in out.splitlines() if l.rstrip().endswith("REGRESSED")]
    if regressed is None:
        assert not flagged, out
    else:
        assert len(flagged) == 1 and flagged[0].startswith(regressed), out
        assert f"REGRESSED: {regressed} beyond" in out


def test_figures_side_by_side_with_the_change(tmp_path, capsys):
    new = report(leak_mb_per_sample=1.0, drops_at=(4,), latency=with_late_p95(15.0))
    run_compare(tmp_path, BASE, new)
    rows = {l.split("  ")[0]: l.split() for l in capsys.readouterr().out.splitlines()[4:11]}
    assert rows["verdict"] == ["verdict", "PASSED", "PASSED", "ok"]
    # figure, BASE, NEW, change (label words split too, hence the tail)
    assert rows["memory growth"][-6:] == ["+5.0", "MB", "+10.0", "MB", "+5.0", "MB"]
    assert rows["memory trend"][-6:] == ["+180.0", "MB/h", "+360.0", "MB/h", "+180.0", "MB/h"]
    assert rows["late p95 latency"][-6:] == ["10.0", "ms", "15.0", "ms", "+5.0", "ms"]
    assert rows["dropped frames"][-3:] == ["0", "3", "+3"]
    assert rows["throughput drop"][-3:] == ["0.0%", "0.0%", "+0.0%"]


# -- each run's own verdict -------------------------------------------------------------------


def cut_short(reason: str, exit_code: int) -> dict:
    """A run that ended after 40 of its 110 planned seconds, as the soak reports it."""
    made = report(n=5, failures=(f"the run stopped early: {reason}",))
    made["stopped_early"] = reason
    made["run"].update(planned_seconds=110.0, exit_code=exit_code)
    return made


def compare_piped(tmp_path: Path, base: dict, new: dict, *options: str) -> tuple[int, str]:
    write(tmp_path / "base.json", base)
    write(tmp_path / "new.json", new)
    done = subprocess.run([sys.executable, "-m", "tovira", "compare", "base.json", "new.json",
                           "--max-growth-increase-mb", "10", *options], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert done.stderr == ""
    return done.returncode, done.stdout


# A short run's figures look better than a whole night's: each NEW here is "no worse".
OWN_FAILURES = {
    "NEW failed its own soak": (
        report(failures=("memory trend +40.0 MB/h is above the 30 MB/h limit",
                         "late p95 latency grew by 80%")),
        "FAILED",
        "NEW failed its own soak: memory trend +40.0 MB/h is above the 30 MB/h limit "
        "(and 1 more)"),
    "NEW interrupted": (cut_short("stopped by the operator", 130), "INTERRUPTED",
                        "NEW was interrupted by the operator (after 40 s of 110 s planned)"),
    "NEW's station died": (cut_short("engine state is stopped", 1), "FAILED",
                           "NEW stopped early: engine state is stopped "
                           "(after 40 s of 110 s planned)"),
    "NEW stopped early yet passed": ({**report(), "stopped_early": "engine state is idle"},
                                     "stopped early", "NEW stopped early: engine state is idle"),
}


@pytest.mark.parametrize("new, shown, sentence", OWN_FAILURES.values(), ids=OWN_FAILURES.keys())
def test_new_that_did_not_pass_its_own_soak_fails_the_comparison(tmp_path, new, shown,
                                                                 sentence):
    code, out = compare_piped(tmp_path, BASE, new)
    assert code == 1, out
    assert result_of(out, "verdict").split() == ["verdict", "PASSED", *shown.split(), "FAILED"]
    lines = out.splitlines()
    assert sentence in lines
    assert "NEW's figures are no worse than BASE's within the limits given." in lines
    assert "NEW is no worse than BASE within the limits given." not in lines


@pytest.mark.parametrize("new", [case[0] for case in OWN_FAILURES.values()],
                         ids=OWN_FAILURES.keys())
def test_figures_only_judges_the_figures_alone(tmp_path, new):
    code, out = compare_piped(tmp_path, BASE, new, "--figures-only")
    assert code == 0, out
    assert not any(l.startswith("verdict") for l in out.splitlines()), out
    # The verdict is that one line: nothing about NEW's own soak.
    assert out.endswith("\n\nNEW is no worse than BASE within the limits given.\n")


def test_figures_only_still_fails_a_regression(tmp_path):
    code, out = compare_piped(tmp_path, BASE, report(leak_mb_per_sample=3.0), "--figures-only")
    assert code == 1
    assert "REGRESSED: memory growth beyond +10 MB" in out.splitlines()


# BASE's own verdict, or a NEW report that does not tell its own, is said but fails nothing.
NOTED = {
    "BASE failed": (report(failures=("dropped 12 frames",)), BASE, ("FAILED", "PASSED"),
                    "Note: BASE failed its own soak: dropped 12 frames"),
    "BASE interrupted": (cut_short("stopped by the operator", 130), BASE,
                         ("INTERRUPTED", "PASSED"),
                         "Note: BASE was interrupted by the operator "
                         "(after 40 s of 110 s planned)"),
    "NEW does not say": (BASE, {k: v for k, v in BASE.items() if k != "passed"},
                         ("PASSED", "UNKNOWN"),
                         "Note: NEW's report does not say whether it passed its own soak."),
}


@pytest.mark.parametrize("base, new, shown, note", NOTED.values(), ids=NOTED.keys())
def test_own_verdict_told_without_failing(tmp_path, base, new, shown, note):
    code, out = compare_piped(tmp_path, base, new)
    assert code == 0, out
    assert result_of(out, "verdict").split()[1:3] == list(shown)
    lines = out.splitlines()
    assert note in lines
    assert "NEW is no worse than BASE within the limits given." in lines


def test_failure_text_from_the_report_stays_one_printable_line(tmp_path):
    new = report(failures=("camera\nlink \ud800lost",))
    code, out = compare_piped(tmp_path, BASE, new)
    assert code == 1
    assert "NEW failed its own soak: camera link \\ud800lost" in out.splitlines()


MISSING = {
    "BASE older than the trend": (report(run=False), report(leak_mb_per_sample=9.0),
                                  "--max-leak-increase-mb-per-hour", "missing in BASE"),
    "NEW without latency records": (BASE, report(latency={}), "--max-latency-increase",
                                    "missing in NEW"),
    "late p95 is null": (BASE, report(latency=with_late_p95(None)), "--max-latency-increase",
                         "missing in NEW"),
    "trend is Infinity": (BASE, report(memory={"peak_mb": 1, "leak_mb_per_hour": float("inf")}),
                          "--max-leak-increase-mb-per-hour", "missing in NEW"),
    "run member is text": (BASE, {**report(), "run": "n/a"}, "--max-latency-increase",
                           "missing in NEW"),
}


@pytest.mark.parametrize("base, new, option, said", MISSING.values(), ids=MISSING.keys())
def test_missing_figure_is_shown_and_not_compared(tmp_path, capsys, base, new, option, said):
    code = run_compare(tmp_path, base, new, option, 0)
    out = capsys.readouterr().out
    assert code == 0
    assert f"not compared: {said}" in out
    assert "NEW is no worse than BASE within the limits given." in out


def test_huge_figures_stay_readable_and_compared(tmp_path, capsys):
    new = report(memory={"peak_mb": 1.7e308, "leak_mb_per_hour": 1.7e308})
    assert run_compare(tmp_path, BASE, new, "--max-leak-increase-mb-per-hour", 1) == 1
    assert result_of(capsys.readouterr().out, "memory trend").split()[2:6] == [
        "+180.0", "MB/h", "+1.7e+308", "MB/h"]


def test_older_reports_still_compare_what_they_have(tmp_path, capsys):
    old, new = report(run=False, leak_mb_per_sample=0.1), report(run=False,
                                                                 leak_mb_per_sample=2.0)
    assert run_compare(tmp_path, old, new, "--max-growth-increase-mb", 5) == 1
    out = capsys.readouterr().out
    assert result_of(out, "memory trend").split()[2:4] == ["-", "-"]
    assert result_of(out, "peak memory").split()[2:] == ["101.1", "MB", "122.0", "MB", "+20.9",
                                                          "MB"]


UNREADABLE = {
    "missing file": None,
    "not JSON": b"{",
    "not a soak report": b'{"a": 1}',
    "a JSON string": b'"report"',
    "binary": b"\x00\xff\xfe",
}


@pytest.mark.parametrize("content", UNREADABLE.values(), ids=UNREADABLE.keys())
@pytest.mark.parametrize("which", ["base", "new"])
def test_unreadable_input_exits_2_in_one_sentence(tmp_path, capsys, content, which):
    write(tmp_path / "base.json", BASE)
    write(tmp_path / "new.json", BASE)
    target = tmp_path / f"{which}.json"
    if content is None:
        target.unlink()
    else:
        target.write_bytes(content)
    assert main(["compare", str(tmp_path / "base.json"), str(tmp_path / "new.json")]) == 2
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err.count("\n") == 1
    assert captured.err.startswith("tovira compare: error:") and f"{which}.json" in captured.err


def test_negative_limit_is_a_usage_error(tmp_path):
    write(tmp_path / "b.json", BASE)
    with pytest.raises(SystemExit) as stop:
        main(["compare", str(tmp_path / "b.json"), str(tmp_path / "b.json"),
              "--max-latency-increase", "-0.1"])
    assert stop.value.code == 2


def test_piped_output_is_plain_text(tmp_path):
    write(tmp_path / "b.json", BASE)
    write(tmp_path / "n.json", report(leak_mb_per_sample=5.0))
    done = subprocess.run([sys.executable, "-m", "tovira", "compare", "b.json", "n.json",
                           "--max-growth-increase-mb", "1"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 1 and done.stderr == ""
    assert "\x1b[" not in done.stdout
    lines = done.stdout.splitlines()
    assert lines[2].split() == ["figure", "BASE", "NEW", "change", "limit", "result"]
    assert set(lines[3]) == {"-", " "}


def test_product_ids_that_cannot_be_printed_are_escaped(tmp_path):
    write(tmp_path / "b.json", report(product="p\ud800"))
    write(tmp_path / "n.json", report())
    done = subprocess.run([sys.executable, "-m", "tovira", "compare", "b.json", "n.json"],
                          cwd=tmp_path, capture_output=True, timeout=60,
                          env={**os.environ, "PYTHONIOENCODING": "utf-8:strict"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode("utf-8").startswith("BASE p\\ud800 (b.json)")
    assert "different products" in done.stdout.decode("utf-8")


# -- on a real terminal ----------------------------------------------------------------------

needs_tmux = pytest.mark.skipif(shutil.which("tmux") is None, reason="no tmux on this machine")


@needs_tmux
@pytest.mark.parametrize("width", [80, 132])
def test_terminal_table_fits_the_window_and_shows_markup_as_text(tmp_path, width):
    product = "[bold red]p1[/bold red]"
    write(tmp_path / "b.json", report(product=product))
    write(tmp_path / "n.json", report(product=product, leak_mb_per_sample=5.0,
                                      latency=with_late_p95(30.0)))
    session = f"tovira-compare-{width}-{time.monotonic_ns()}"
    command = (f"{sys.executable} -m tovira compare b.json n.json --max-latency-increase 0.1 "
               f"--max-growth-increase-mb 1; echo EXIT=$?; sleep 30")
    subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", str(width), "-y", "40",
                    "-c", str(tmp_path), command], check=True)
    try:
        screen = ""
        deadline = time.monotonic() + 30
        while "EXIT=" not in screen and time.monotonic() < deadline:
            time.sleep(0.2)
            screen = subprocess.run(["tmux", "capture-pane", "-p", "-t", session],
                                    capture_output=True, text=True).stdout
    finally:
        subprocess.run(["tmux", "kill-session", "-t", session], capture_output=True)
    assert "EXIT=1" in screen, screen
    lines = screen.splitlines()
    assert all(len(line) <= width for line in lines)
    assert any("━" in line or "─" in line for line in lines), screen     # a drawn table
    assert product in screen                                             # not eaten as markup
    regressed = [l for l in lines if "REGRESSED" in l]
    assert any("late p95" in l for l in regressed) and any("memory growth" in l for l in regressed)


@needs_tmux
def test_terminal_table_at_80_columns_keeps_each_row_on_one_line_and_every_word_whole(
        tmp_path):
    # Wide figures beside each other: an inconclusive BASE, a NEW interrupted, the
    # trend's interval and its steady trend.
    memory = {"peak_mb": 111.0, "leak_mb_per_hour": 9.8, "interval_mb_per_hour": [-3.0, 31.0],
              "steps": [{"t": 20.0, "mb": 12.0}], "steady_mb_per_hour": 1.2}
    base = report(memory=memory, latency=with_late_p95(10.0))
    base["run"]["checks"] = [{"name": "max-leak-mb-per-hour", "value": 9.8, "limit": 5.0,
                              "unit": "MB/h", "passed": None, "sentence": "inconclusive"}]
    new = report(leak_mb_per_sample=0.5, latency=with_late_p95(11.0), memory=memory)
    new["run"]["exit_code"] = 130
    write(tmp_path / "last-good.json", base)
    write(tmp_path / "soak.json", new)
    options = ("--max-growth-increase-mb 10 --max-leak-increase-mb-per-hour 5 "
               "--max-latency-increase 0.2")
    plain = subprocess.run([sys.executable, "-m", "tovira", "compare", "last-good.json",
                            "soak.json", *options.split()], cwd=tmp_path, capture_output=True,
                           text=True, timeout=60).stdout
    rows = [line.split("  ")[0] for line in plain.splitlines()[4:] if line[:1].isalpha()
            and "  " in line]
    session = f"tovira-compare-80-{time.monotonic_ns()}"
    subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "80", "-y", "50",
                    "-c", str(tmp_path), f"{sys.executable} -m tovira compare last-good.json "
                    f"soak.json {options}; echo EXIT=$?; sleep 30"], check=True)
    try:
        screen = ""
        deadline = time.monotonic() + 30
        while "EXIT=" not in screen and time.monotonic() < deadline:
            time.sleep(0.2)
            screen = subprocess.run(["tmux", "capture-pane", "-p", "-t", session],
                                    capture_output=True, text=True).stdout
    finally:
        subprocess.run(["tmux", "kill-session", "-t", session], capture_output=True)
    lines = screen.splitlines()
    assert "…" not in screen and "INCONCLUSIVE" in screen and "INTERRUPTED" in screen, screen
    assert len(rows) >= 12, plain
    for figure in rows:
        [row] = [line for line in lines if line.startswith(figure + " ")]
        # A row that wrapped would leave a line of its cells' ends under it.
        following = lines[lines.index(row) + 1]
        assert following.startswith(tuple(rows)) or following.startswith(("  ", "REGRESSED",
                                                                          "NEW ", "Note")), \
            screen
