"""``tovira soak --html``: the page is there, and says RUNNING, while the run runs; the final
page replaces it."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from chromium_page import find_chromium, render

CHROMIUM = find_chromium()
LIMITS = ("--max-growth-mb", "500", "--max-slowdown", "0.9")

READ_PAGE = """JSON.stringify({
  banner: document.querySelector('#verdict').innerText,
  verdict: document.querySelector('#verdict').className,
  refresh: (document.querySelector('meta[http-equiv=refresh]') || {}).content || null,
  rows: [...document.querySelectorAll('#summary tr')].map(r => r.innerText),
  charts: [...document.querySelectorAll('#charts img')].map(i => i.naturalWidth),
})"""


def start_soak(images: Path, work: Path, *args: object) -> subprocess.Popen[str]:
    return subprocess.Popen(
        [sys.executable, "-m", "tovira", "soak", "--images", str(images), "--product", "p1",
         "--data", "root", *LIMITS, *map(str, args)],
        cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_for_page(page: Path, soak: subprocess.Popen[str], timeout: float = 90) -> str:
    deadline = time.monotonic() + timeout
    while not page.exists():
        assert soak.poll() is None, soak.communicate()
        assert time.monotonic() < deadline, "no page of the run so far"
        time.sleep(0.1)
    return page.read_text(encoding="utf-8")


def banner(html: str) -> str:
    return re.search(r"<h1>(.*?)</h1>", html).group(1)


@pytest.mark.skipif(CHROMIUM is None, reason="no Chromium on this machine")
def test_page_shows_running_in_a_browser_before_the_run_ends(images, tmp_path):
    import json

    page = tmp_path / "live.html"
    soak = start_soak(images, tmp_path, "--seconds", 120, "--every", 0.5, "--json", "r.json",
                      "--html", page.name)
    try:
        wait_for_page(page, soak)
        seen = json.loads(render(CHROMIUM, page, READ_PAGE).value)
        assert soak.poll() is None, "the run ended before the page was looked at"
    finally:
        soak.send_signal(signal.SIGINT)
        out, err = soak.communicate(timeout=120)
    assert seen["banner"].startswith("RUNNING") and seen["verdict"] == "banner running"
    assert "running for" in seen["banner"] and "of 2 min planned" in seen["banner"]
    assert seen["refresh"] == "30"
    assert any(r.startswith("samples") for r in seen["rows"])
    assert seen["charts"] and all(width > 0 for width in seen["charts"])

    # Stopped by the operator: the final page says so, and no longer reloads itself.
    assert soak.returncode == 130, out + err
    final = page.read_text(encoding="utf-8")
    assert banner(final) == "INTERRUPTED" and 'http-equiv="refresh"' not in final
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".partial")]


def test_page_of_a_run_that_ends_by_itself_is_replaced_by_the_final_one(images, tmp_path):
    page = tmp_path / "out" / "live.html"
    soak = start_soak(images, tmp_path, "--seconds", 8, "--every", 0.5, "--json", "r.json",
                      "--html", page)
    try:
        live = wait_for_page(page, soak)
    finally:
        out, err = soak.communicate(timeout=120)
    assert banner(live) == "RUNNING" and '<meta http-equiv="refresh" content="30">' in live
    assert soak.returncode == 0, out + err
    final = page.read_text(encoding="utf-8")
    assert banner(final) == "PASSED" and 'http-equiv="refresh"' not in final
    assert not list(page.parent.glob(".*.partial"))


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX FIFOs")
def test_a_fifo_gets_only_the_final_page(images, tmp_path):
    fifo = tmp_path / "page.fifo"
    os.mkfifo(fifo)
    got: list[bytes] = []
    # The first page written into the FIFO is the one its reader gets.
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()), daemon=True)
    reader.start()
    soak = start_soak(images, tmp_path, "--seconds", 3, "--every", 0.5, "--json", "r.json",
                      "--html", fifo.name)
    out, err = soak.communicate(timeout=120)
    reader.join(timeout=60)
    assert soak.returncode == 0, out + err
    html = b"".join(got).decode("utf-8")
    assert html.count("<!DOCTYPE html>") == 1 and banner(html) == "PASSED"
    assert "RUNNING" not in html
