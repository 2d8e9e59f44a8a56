"""``tovira report``: one self-contained HTML page per soak run, checked in a real browser."""

from __future__ import annotations

import json
import os
import resource
import signal
import subprocess
import sys
import time
from pathlib import Path

import cv2
import numpy as np
import pytest

from chromium_page import find_chromium, render
from report_fixtures import START, fill_journal, report, write
from tovira.cli import main

CHROMIUM = find_chromium()
needs_chromium = pytest.mark.skipif(CHROMIUM is None, reason="no Chromium on this machine")

# What the test reads from the rendered page.
READ_PAGE = """JSON.stringify({
  banner: document.querySelector('#verdict').innerText,
  verdict: document.querySelector('#verdict').className,
  product: document.querySelector('#product').textContent,
  failures: [...document.querySelectorAll('#failures li')].map(e => e.textContent),
  rows: [...document.querySelectorAll('#summary tr')].map(r => r.innerText),
  charts: [...document.querySelectorAll('#charts img')].map(i => i.naturalWidth),
  thumbs: [...document.querySelectorAll('#images figcaption')].map(e => e.textContent),
  thumbsDrawn: [...document.querySelectorAll('#images img')].every(i => i.naturalWidth > 0),
  note: document.querySelector('#images .note').textContent,
  scripts: document.scripts.length,
  elements: document.querySelectorAll('*').length,
})"""

HOSTILE_PRODUCT = '<img src=x onerror="document.title=1"><script>alert(1)</script>&amp;'


def open_page(page: Path) -> tuple[dict, object]:
    rendered = render(CHROMIUM, page, READ_PAGE)
    return json.loads(rendered.value), rendered


def assert_offline(rendered, page: Path) -> None:
    """The page asked for nothing but itself and its own data URLs."""
    own = page.resolve().as_uri()
    outside = [u for u in rendered.requests if u != own and not u.startswith("data:")]
    assert outside == [], outside
    assert not rendered.failed, rendered.failed


def screenshot_pixels(rendered) -> np.ndarray:
    image = cv2.imdecode(np.frombuffer(rendered.screenshot, np.uint8), cv2.IMREAD_COLOR)
    assert image is not None, "the screenshot is no PNG"
    return image


def banner_colour(image: np.ndarray) -> tuple[int, int, int]:
    b, g, r = (int(v) for v in image[30, 200])
    return r, g, b


@pytest.fixture
def journal_root(tmp_path) -> tuple[Path, dict]:
    root = tmp_path / "root"
    return root, fill_journal(root)


def run_report(*args: object) -> int:
    try:
        return main(["report", *map(str, args)])
    except SystemExit as exc:
        return exc.code


# -- the page a person opens ---------------------------------------------------------------

@needs_chromium
def test_failing_run_renders_offline_with_banner_charts_and_only_its_own_images(
        tmp_path, journal_root):
    root, where = journal_root
    src = write(tmp_path / "soak.json", report(
        leak_mb_per_sample=8.0, drops_at=(7,),
        failures=("memory grew 80 MB (limit 50 MB) - something is not being released",
                  "3 frame(s) were dropped - the queue could not keep up")))
    page = tmp_path / "out" / "soak.html"
    assert run_report(src, "-o", page, "--data", root) == 0

    seen, rendered = open_page(page)
    assert_offline(rendered, page)
    assert seen["banner"].startswith("FAILED") and "banner failed" == seen["verdict"]
    assert seen["failures"][0].startswith("memory grew 80 MB")
    assert any(r.startswith("memory trend") and "over" in r for r in seen["rows"])
    assert any(r.startswith("dropped frames") and "3" in r for r in seen["rows"])
    assert len(seen["charts"]) == 3 and all(w > 0 for w in seen["charts"])
    # Only the run's NG records, newest first; those before and after it stay out.
    frames = [int(c.split("frame ")[1].split(",")[0]) for c in seen["thumbs"]]
    assert frames == sorted(where["inside"], reverse=True) and seen["thumbsDrawn"]
    assert f"{len(frames)} newest" in seen["note"]

    pixels = screenshot_pixels(rendered)
    assert pixels.shape[0] > 1500 and pixels.std() > 20
    r, g, b = banner_colour(pixels)
    assert r > 150 and g < 80 and b < 80, (r, g, b)


@needs_chromium
def test_report_without_run_member_still_renders(tmp_path):
    src = write(tmp_path / "old.json", report(run=False))
    page = tmp_path / "old.html"
    (tmp_path / "empty-root").mkdir()
    assert run_report(src, "-o", page, "--data", tmp_path / "empty-root") == 0
    seen, rendered = open_page(page)
    assert_offline(rendered, page)
    assert seen["banner"].startswith("PASSED")
    assert any(r.startswith("memory trend") and "not estimated" in r for r in seen["rows"])
    assert any(r.startswith("latency") and "not in this report" in r for r in seen["rows"])
    assert len(seen["charts"]) == 2          # memory and throughput; no latency to draw
    assert "does not say when the run started" in seen["note"]
    r, g, b = banner_colour(screenshot_pixels(rendered))
    assert g > 100 and r < 80, (r, g, b)


@needs_chromium
def test_html_in_the_report_is_shown_as_text_never_run(tmp_path):
    payload = report(product=HOSTILE_PRODUCT, failures=('</li></ul><script>alert(2)</script>',))
    payload["run"]["engine"]["images"] = '"><img src=//192.0.2.1/x>'
    page = tmp_path / "evil.html"
    assert run_report(write(tmp_path / "evil.json", payload), "-o", page) == 0
    seen, rendered = open_page(page)
    assert_offline(rendered, page)
    assert seen["scripts"] == 0
    assert seen["product"] == HOSTILE_PRODUCT
    assert seen["failures"] == ['</li></ul><script>alert(2)</script>']


@needs_chromium
def test_the_browser_check_itself_sees_a_request_the_page_makes(tmp_path):
    # Without this, an empty request list could only mean the recorder is blind.
    page = tmp_path / "calls-out.html"
    page.write_text('<html><body><div id="verdict">x</div><img src="http://192.0.2.1/x.png">'
                    '</body></html>', encoding="utf-8")
    rendered = render(CHROMIUM, page, "1")
    assert "http://192.0.2.1/x.png" in rendered.requests and rendered.failed


@needs_chromium
def test_a_real_soak_run_reports_as_html(images, tmp_path, tovira):
    done = tovira("soak", "--images", images, "--product", "p1", "--seconds", "3", "--every",
                  "0.5", "--max-growth-mb", "500", "--max-slowdown", "0.9", "--json", "r.json",
                  "--html", "soak.html", "--data", "root", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "html:   soak.html" in done.stdout
    made = tovira("report", "r.json", "-o", "r.html", "--data", "root", cwd=tmp_path)
    assert made.returncode == 0, made.stderr
    assert made.stdout.strip() == "html: r.html"
    assert (tmp_path / "r.html").stat().st_size > 10_000
    seen, rendered = open_page(tmp_path / "soak.html")
    assert_offline(rendered, tmp_path / "soak.html")
    assert seen["banner"].startswith("PASSED") and seen["product"] == "p1"
    assert seen["thumbs"], "the run stored NG images, the page shows none"


# -- the file itself -----------------------------------------------------------------------

def test_page_is_self_contained(tmp_path, journal_root):
    root, _ = journal_root
    page = tmp_path / "r.html"
    assert run_report(write(tmp_path / "r.json", report()), "-o", page, "--data", root) == 0
    html = page.read_text(encoding="utf-8")
    assert "Content-Security-Policy" in html and "default-src 'none'" in html
    for attribute in ("src=", "href="):
        for part in html.split(attribute)[1:]:
            assert part.startswith('"data:'), part[:60]
    assert "<script" not in html and "<link" not in html and "@import" not in html


def test_hostile_images_in_the_logs_folder_are_left_out(tmp_path, journal_root):
    """A FIFO must not hang the report; a link to a non-image, a broken JPEG or a removed
    image is skipped."""
    root, where = journal_root
    logs = root / "products" / "p1" / "logs"
    names = [json.loads(line).get("image") for line in
             (logs / "results.jsonl").read_text(encoding="utf-8").splitlines()]
    inside = sorted(n for n in names if n and int(n.split("_")[1]) in where["inside"])
    fifo, link, broken, gone = inside[:4]
    (logs / fifo).unlink()
    os.mkfifo(logs / fifo)
    (logs / link).unlink()
    (logs / link).symlink_to("/etc/hostname")
    (logs / broken).write_bytes(b"\xff\xd8\xff\xe0 not really a jpeg")
    (logs / gone).unlink()
    page = tmp_path / "r.html"
    assert run_report(write(tmp_path / "r.json", report()), "-o", page, "--data", root) == 0
    html = page.read_text(encoding="utf-8")
    assert html.count('<figure class="NG">') == len(where["inside"]) - 4


def test_huge_but_legal_report_stays_a_reasonable_page(tmp_path):
    payload = report(n=30_000, leak_mb_per_sample=0.001, drops_at=tuple(range(0, 30_000, 7)))
    page = tmp_path / "big.html"
    assert run_report(write(tmp_path / "big.json", payload), "-o", page) == 0
    assert page.stat().st_size < 8 * 1024 * 1024


# -- hostile and broken input --------------------------------------------------------------

def mutate(change):
    payload = report(leak_mb_per_sample=1.0)
    change(payload)
    return payload


RENDERS = {
    "Infinity and NaN in figures": mutate(lambda p: p.update(
        memory_growth_mb=float("inf"), throughput_drop=float("nan"))),
    "NaN in samples": mutate(lambda p: p["samples"][3].update(rss_mb=float("nan"),
                                                               throughput=float("-inf"))),
    "run is a list": mutate(lambda p: p.update(run=[1, 2])),
    "run is text": mutate(lambda p: p.update(run="yesterday")),
    "limits are text": mutate(lambda p: p["run"].update(limits="strict")),
    "limit is a string": mutate(lambda p: p["run"]["limits"].update({"max-growth-mb": "50"})),
    "latency is null": mutate(lambda p: p["run"].update(latency=None)),
    "latency quarters are numbers": mutate(lambda p: p["run"].update(latency={"early": 1})),
    "start is not a time": mutate(lambda p: p["run"].update(started_at="soon")),
    "start is a number": mutate(lambda p: p["run"].update(started_at=12)),
    "no verdict keys": mutate(lambda p: [p.pop(k) for k in ("passed", "failures", "totals")]),
    "failures is not a list": mutate(lambda p: p.update(failures={"a": 1})),
    "product id is a number": mutate(lambda p: p.update(product_id=7)),
    "no samples at all": mutate(lambda p: p.update(samples=[], n_samples=0, totals=None)),
    "one sample": mutate(lambda p: p.update(samples=p["samples"][:1])),
}


@pytest.mark.parametrize("payload", RENDERS.values(), ids=RENDERS.keys())
def test_odd_but_readable_reports_render(tmp_path, payload, journal_root):
    root, _ = journal_root
    page = tmp_path / "r.html"
    assert run_report(write(tmp_path / "r.json", payload), "-o", page, "--data", root) == 0
    assert page.read_text(encoding="utf-8").startswith("<!DOCTYPE html>")


REFUSED = {
    "not JSON": b"{\"product_id\": ",
    "not UTF-8": b"\xff\xfe{}",
    "a list": b"[]",
    "samples missing": json.dumps({"product_id": "p1"}).encode(),
    "samples without memory": json.dumps({"samples": [{"t": 1}]}).encode(),
}


@pytest.mark.parametrize("content", REFUSED.values(), ids=REFUSED.keys())
def test_unreadable_reports_exit_2_in_one_line(tmp_path, capsys, content):
    (tmp_path / "r.json").write_bytes(content)
    assert run_report(tmp_path / "r.json", "-o", tmp_path / "r.html") == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("tovira report: error:")
    assert not (tmp_path / "r.html").exists()


def test_missing_report_and_output_over_a_folder_exit_2(tmp_path, capsys):
    assert run_report(tmp_path / "none.json", "-o", tmp_path / "r.html") == 2
    assert "no such report" in capsys.readouterr().err
    src = write(tmp_path / "r.json", report())
    assert run_report(src, "-o", tmp_path) == 2
    assert "is a folder" in capsys.readouterr().err


def _cli(*args: object, cwd: Path, preexec=None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "tovira", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=120, preexec_fn=preexec)


def test_output_where_nothing_can_be_written_is_refused_without_traceback(tmp_path):
    # Checked before any work, as soak checks its outputs: bad input, exit 2.
    src = write(tmp_path / "r.json", report())
    done = _cli("report", src, "-o", "/proc/no-such-dir/r.html", cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert done.stderr.count("\n") == 1 and "cannot write the HTML report" in done.stderr


def test_full_disk_keeps_the_old_page_and_leaves_no_partial_file(tmp_path):
    src = write(tmp_path / "r.json", report())
    page = tmp_path / "r.html"
    page.write_text("the previous page", encoding="utf-8")

    def small_files() -> None:
        # Writes past 20 kB fail as on a full disk (EFBIG) instead of killing the process.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (20_000, 20_000))

    done = _cli("report", src, "-o", page, cwd=tmp_path, preexec=small_files)
    assert done.returncode == 3, done.stderr
    assert "Traceback" not in done.stderr and done.stderr.count("\n") == 1
    assert page.read_text(encoding="utf-8") == "the previous page"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.html", "r.json"]


def test_window_ties_are_read_once_across_pages(tmp_path):
    """Records sharing a time across a page boundary come back exactly once."""
    from tovira.runs import Window, run_pages
    from tovira.management.inspection_journal import InspectionJournal
    from tovira.schemas.common import InspectionResult, Verdict

    journal = InspectionJournal(tmp_path)
    stamps = [START + i // 4 for i in range(40)] + [START + 20] * 15
    for frame_id, ts in enumerate(stamps):
        journal.append("p1", InspectionResult(ts, frame_id, Verdict.OK, 1.0, 2.0, "t", 1.0))
    pages = list(run_pages(journal, Window("p1", START, START + 100), page=6))
    seen = [r["frame_id"] for _, records in pages for r in records]
    assert all(times == [r["ts"] for r in records] for times, records in pages)
    assert sorted(seen) == list(range(len(stamps)))
    assert [stamps[i] for i in seen] == sorted((stamps[i] for i in seen), reverse=True)


def test_names_that_cannot_be_encoded_do_not_end_in_a_traceback(tmp_path):
    """Lone surrogates in the report's texts, and an output name that is not UTF-8."""
    payload = report(product="p\ud800", failures=("bad \udcff part",))
    write(tmp_path / "r.json", payload)
    out = os.fsdecode(b"\xff-report.html")
    done = subprocess.run([sys.executable, "-m", "tovira", "report", "r.json", "-o", out],
                          cwd=tmp_path, capture_output=True, timeout=120,
                          env={**os.environ, "PYTHONIOENCODING": "utf-8:strict"})
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    html = (tmp_path / out).read_text(encoding="utf-8")
    assert "p\\ud800" in html and "bad \\udcff part" in html


@pytest.mark.parametrize("delay", [0.8, 1.6, 2.4])
def test_ctrl_c_at_any_moment_leaves_a_whole_page_or_none(tmp_path, delay):
    write(tmp_path / "r.json", report(n=20_000, drops_at=tuple(range(0, 20_000, 50))))
    child = subprocess.Popen([sys.executable, "-m", "tovira", "report", "r.json", "-o", "r.html"],
                             cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    time.sleep(delay)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=120)
    assert child.returncode in (0, 130), err
    assert "Traceback" not in err
    assert not list(tmp_path.glob(".*partial"))
    page = tmp_path / "r.html"
    if child.returncode == 130:
        assert err == "interrupted\n" and not page.exists()
    else:
        assert page.read_text(encoding="utf-8").rstrip().endswith("</html>")


VERDICTS = {
    "passed": ({"passed": True}, "PASSED"),
    "failed": ({"passed": False, "failures": ["nothing was inspected at all"]}, "FAILED"),
    "stopped by the operator": ({"passed": False, "stopped_early": "stopped by the operator",
                                 "failures": ["the run stopped early: stopped by the operator"],
                                 "run_exit_code": 130}, "INTERRUPTED"),
    "no verdict in the report": ({"passed": "yes"}, "UNKNOWN"),
}


@pytest.mark.parametrize("change, banner", VERDICTS.values(), ids=VERDICTS.keys())
def test_banner_says_the_verdict_and_never_turns_an_interrupted_run_into_a_judgement(
        tmp_path, change, banner):
    payload = report()
    change = dict(change)
    exit_code = change.pop("run_exit_code", None)
    payload.update(change)
    if exit_code is not None:
        payload["run"]["exit_code"] = exit_code
    page = tmp_path / "r.html"
    assert run_report(write(tmp_path / "r.json", payload), "-o", page) == 0
    html = page.read_text(encoding="utf-8")
    assert f'<header class="banner {banner.lower()}" id="verdict">\n  <h1>{banner}</h1>' in html


def test_reports_racing_for_one_output_all_succeed_and_leave_a_whole_page(tmp_path):
    sources = []
    for i in range(6):
        sources.append(write(tmp_path / f"r{i}.json", report(product=f"racer-{i}")))
    racers = [subprocess.Popen([sys.executable, "-m", "tovira", "report", src.name, "-o",
                                "same.html"], cwd=tmp_path, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True) for src in sources]
    results = [(p.wait(timeout=120), p.stderr.read()) for p in racers]
    for p in racers:
        p.stdout.close()
        p.stderr.close()
    assert all(code == 0 for code, _ in results), results
    html = (tmp_path / "same.html").read_text(encoding="utf-8")
    assert html.count("<!DOCTYPE html>") == 1 and html.rstrip().endswith("</html>")
    assert sum(f"racer-{i}<" in html for i in range(6)) == 1
    assert not list(tmp_path.glob(".*partial"))
    assert oct((tmp_path / "same.html").stat().st_mode & 0o777) == oct(0o666 & ~os.umask(0o022))


def test_a_writer_that_starts_while_another_is_halfway_does_not_break_it(tmp_path):
    """The interleaving that racing processes only hit by chance, made to happen."""
    from tovira.views.files import replace_atomically

    out = tmp_path / "r.html"

    def slow_writer(partial: Path) -> None:
        with open(partial, "w", encoding="utf-8") as f:
            f.write("first, ")
            f.flush()
            replace_atomically(out, lambda p: p.write_text("second", encoding="utf-8"))
            f.write("whole")

    replace_atomically(out, slow_writer)
    assert out.read_text(encoding="utf-8") == "first, whole"
    assert [p.name for p in tmp_path.iterdir()] == ["r.html"]


def test_an_output_that_is_a_link_is_replaced_not_written_through(tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me", encoding="utf-8")
    (tmp_path / "r.html").symlink_to(victim)
    assert run_report(write(tmp_path / "r.json", report()), "-o", tmp_path / "r.html") == 0
    assert victim.read_text(encoding="utf-8") == "keep me"
    assert not (tmp_path / "r.html").is_symlink()
