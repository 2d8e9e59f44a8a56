"""A verdict that cannot decide: exit code 4, what --inconclusive makes of it, and --warmup,
as a person runs soak and judge."""

from __future__ import annotations

import json

import pytest

from chromium_page import find_chromium, render
from engine_sources import ENGINE_MODULE
from report_fixtures import report, write

# The page as a reader sees it: the banner, why it is inconclusive, the summary's rows.
READ_ROWS = """JSON.stringify({
  banner: document.querySelector('#verdict').innerText,
  why: [...document.querySelectorAll('#undecided li')].map(e => e.textContent),
  rows: [...document.querySelectorAll('#summary tr')].map(r => r.innerText),
})"""


def short_leak() -> dict:
    """Three minutes sampled every 10 s, rising 60 MB an hour: too short to tell from
    20 MB/h; nothing else wrong with it."""
    made = report(19, leak_mb_per_sample=60 / 360, memory={}, latency={})
    for sample in made["samples"]:
        sample["error"] = 0
    made["totals"] = made["samples"][-1]
    del made["run"]["limits"]["max-latency-growth"]
    del made["run"]["limits"]["max-leak-mb-per-hour"]
    return made


SHORT_LEAK = short_leak()


@pytest.mark.parametrize("extra, code, verdict", [
    ((), 4, "INCONCLUSIVE"),
    (("--inconclusive", "fail"), 1, "INCONCLUSIVE"),
    (("--inconclusive", "pass"), 0, "INCONCLUSIVE"),
    (("--inconclusive", "pass", "--max-growth-mb", "0"), 1, "FAILED"),   # a failure wins
    (("--max-leak-mb-per-hour", "100000"), 0, "PASSED"),
])
def test_judge_exits_4_for_a_run_too_short_to_decide(tmp_path, tovira, extra, code, verdict):
    write(tmp_path / "r.json", SHORT_LEAK)
    done = tovira("judge", "r.json", "--max-leak-mb-per-hour", "20", *extra, "--json",
                  "judged.json", cwd=tmp_path)
    assert done.returncode == code, done.stdout + done.stderr
    assert f"\n{verdict}" in done.stdout
    judged = json.loads((tmp_path / "judged.json").read_text(encoding="utf-8"))["run"]
    (leak,) = [c for c in judged["checks"] if c["name"] == "max-leak-mb-per-hour"]
    if verdict == "INCONCLUSIVE":
        assert "  - the trend +60 MB/h (95%: " in done.stdout
        assert "straddles the limit of 20 MB/h; a run of about" in done.stdout
        assert leak["passed"] is None and leak["sentence"].startswith("inconclusive: ")
    assert judged["exit_code"] == code


def test_judge_takes_the_warmup_given_and_keeps_it(tmp_path, tovira):
    write(tmp_path / "r.json", SHORT_LEAK)
    done = tovira("judge", "r.json", "--warmup", "100", "--json", "a.json", cwd=tmp_path)
    assert done.returncode in (0, 4), done.stderr
    memory = json.loads((tmp_path / "a.json").read_text(encoding="utf-8"))["run"]["memory"]
    assert (memory["warmup_s"], memory["warmup_source"]) == (100.0, "given")
    assert "after the warm-up (1:40)" in done.stdout
    again = tovira("judge", "a.json", "--json", "b.json", cwd=tmp_path)
    memory = json.loads((tmp_path / "b.json").read_text(encoding="utf-8"))["run"]["memory"]
    assert memory["warmup_s"] == 100.0, again.stdout + again.stderr


@pytest.mark.parametrize("given, message", [
    (("--inconclusive", "maybe"), "invalid choice: 'maybe'"),
    (("--warmup", "-5"), "-5 is below 0"),
    (("--max-growth-after-warmup-mb", "lots"), "'lots' is not a number"),
])
def test_bad_verdict_options_are_refused_before_anything_runs(tmp_path, tovira, given, message):
    done = tovira("soak", "--engine", "leaky:Station", "--product", "p1", "--seconds", "2",
                  "--every", "0.2", "--max-growth-mb", "100", "--max-slowdown", "0.5", *given,
                  cwd=tmp_path)
    assert done.returncode == 2 and message in done.stderr
    assert not (tmp_path / "demo-data").exists()


def test_a_short_soak_of_a_leak_is_inconclusive_and_exits_4(tmp_path, tovira):
    # Judged on the resident set alone: the memory the program holds, flat but for the
    # leak, decides even two seconds.
    (tmp_path / "leaky.py").write_text(ENGINE_MODULE, encoding="utf-8")
    done = tovira("soak", "--engine", "leaky:Station", "--engine-arg", "leak_kb=50",
                  "--heap", "off", "--product", "p1", "--seconds", "2", "--every", "0.1",
                  "--max-growth-mb", "100", "--max-slowdown", "0.5",
                  "--max-leak-mb-per-hour", "20", "--max-growth-after-warmup-mb", "50",
                  "--json", "r.json", cwd=tmp_path)
    assert done.returncode == 4, done.stdout + done.stderr
    assert "\nINCONCLUSIVE\n  - the trend +" in done.stdout
    assert "since the second sample, +" in done.stdout and "MB after the warm-up" in done.stdout
    run = json.loads((tmp_path / "r.json").read_text(encoding="utf-8"))["run"]
    assert run["exit_code"] == 4 and run["limits"]["max-growth-after-warmup-mb"] == 50
    memory = run["memory"]
    assert memory["resolution_mb"] == 0.1 and memory["warmup_source"] in ("first quarter",
                                                                          "settling")
    low, high = memory["interval_mb_per_hour"]
    assert low < 20 < high
    page = tovira("report", "r.json", "-o", "r.html", cwd=tmp_path)
    assert page.returncode == 0, page.stderr
    html = (tmp_path / "r.html").read_text(encoding="utf-8")
    assert '<header class="banner inconclusive"' in html and "Why it is inconclusive" in html
    compared = tovira("compare", "r.json", "r.json", cwd=tmp_path)
    assert "INCONCLUSIVE" in compared.stdout and "  95% interval" in compared.stdout


def stepped_hour() -> dict:
    """An hour sampled every 10 s whose memory is flat but for steps of 12, 25 and 18 MB
    at 21:00, 40:00 and 55:00, with a p95 that rose 40% on a busy machine."""
    made = report(361, memory={}, latency={
        "early": {"p50": 4.0, "p95": 6.0, "max": 9.0, "n": 600},
        "late": {"p50": 4.1, "p95": 8.4, "max": 30.0, "n": 600},
        "p95_rise": {"value": 0.4, "low": 0.05, "high": 0.9}})
    for sample in made["samples"]:
        t = sample["t"]
        sample["error"] = 0
        sample["rss_mb"] = round(300.0 + 0.5 * (t % 37.0) / 37.0
                                 + sum(mb for at, mb in ((1260, 12), (2400, 25), (3300, 18))
                                       if t >= at), 1)
    made["totals"] = made["samples"][-1]
    return made


@pytest.mark.skipif(find_chromium() is None, reason="no Chromium on this machine")
def test_the_page_shows_the_interval_the_steps_and_the_growth_after_the_warmup(tmp_path,
                                                                                tovira):
    write(tmp_path / "r.json", stepped_hour())
    done = tovira("judge", "r.json", "--max-growth-mb", "100", "--max-leak-mb-per-hour", "20",
                  "--max-latency-growth", "0.3", "--json", "judged.json", cwd=tmp_path)
    assert done.returncode == 4, done.stdout + done.stderr
    page = tovira("report", "judged.json", "-o", "r.html", cwd=tmp_path)
    assert page.returncode == 0, page.stderr
    seen = json.loads(render(find_chromium(), tmp_path / "r.html", READ_ROWS).value)
    rows = dict(row.split("\t", 1) for row in seen["rows"] if "\t" in row)
    assert seen["banner"].startswith("INCONCLUSIVE")
    assert rows["memory trend"].startswith("+") and "(95%: +" in rows["memory trend"]
    assert rows["memory steps"].startswith("3 steps of 12-25 MB at 21:00, 40:00, 55:00; "
                                           "steady ")
    assert rows["growth after the warm-up"].startswith("+54.9 MB")
    assert rows["latency, late quarter"].startswith("p50 4.1 / p95 8.4 / max 30.0 ms")
    assert rows["latency, p95 rise"].startswith("p95 +40% (95%: +5% to +90%)")
    assert any("the steps of the window's second half add +" in why for why in seen["why"])
    assert any("but not surely" in why for why in seen["why"])
