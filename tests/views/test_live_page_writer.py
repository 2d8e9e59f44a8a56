"""The page of a running soak is written in the background: not before the first sample,
again and again while it runs, never after it is closed, and a page that cannot be
written costs the run nothing."""

from __future__ import annotations

import threading
import time

import pytest

from tovira.runs.sofar import RunSoFar
from tovira.views import live_page
from tovira.views.live_page import LivePage

SETTINGS = {"started_at": "2026-01-31T14:00:00.000+00:00", "planned_seconds": 60.0,
            "every": 1.0, "limits": {"max-growth-mb": 10.0, "max-slowdown": 0.5}}


@pytest.fixture
def so_far() -> RunSoFar:
    run = RunSoFar("p1", SETTINGS)
    run.add({"t": 0.0, "rss_mb": 100.0, "total": 0, "ok": 0, "ng": 0, "error": 0, "dropped": 0,
             "state": "running", "throughput": 0.0})
    return run


@pytest.fixture
def often(monkeypatch):
    monkeypatch.setattr(live_page, "INTERVAL_S", 0.02)


def wait_until(condition, timeout: float = 30) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.01)


def test_no_page_before_the_first_sample_and_none_after_close(so_far, tmp_path, often):
    written = []
    page = LivePage(so_far, tmp_path / "p.html", lambda run, out, root: written.append(run))
    with page:
        time.sleep(0.2)
        assert written == []
        page.sampled()
        wait_until(lambda: len(written) >= 3)
    count = len(written)
    time.sleep(0.2)
    assert len(written) == count == page.pages
    assert written[0].product == "p1" and len(written[0].samples) == 1


def test_close_waits_for_a_page_being_made(so_far, tmp_path):
    started, finished = threading.Event(), threading.Event()

    def slow(run, out, root):
        started.set()
        time.sleep(0.3)
        finished.set()

    page = LivePage(so_far, tmp_path / "p.html", slow).start()
    page.sampled()
    assert started.wait(30)
    page.close()
    assert finished.is_set()


def test_a_page_that_cannot_be_written_keeps_its_first_reason_and_is_tried_again(
        so_far, tmp_path, often):
    tries = []

    def full_disk(run, out, root):
        tries.append(out)
        raise OSError(28, "No space left on device" if len(tries) == 1 else "other", str(out))

    with LivePage(so_far, tmp_path / "p.html", full_disk) as page:
        page.sampled()
        wait_until(lambda: len(tries) >= 3)
    assert page.problem == f"No space left on device ({tmp_path / 'p.html'})"
    assert page.pages == 0


def test_a_slow_page_is_made_less_often_than_once_an_interval(so_far, tmp_path, monkeypatch,
                                                              often):
    monkeypatch.setattr(live_page, "SHARE", 0.5)
    began = []

    def slow(run, out, root):
        began.append(time.monotonic())
        time.sleep(0.1)

    with LivePage(so_far, tmp_path / "p.html", slow) as page:
        page.sampled()
        wait_until(lambda: len(began) >= 3)
    gaps = [b - a for a, b in zip(began, began[1:])]
    # Each page takes 0.1 s and may take half the time: 0.2 s of rest after each.
    assert min(gaps) >= 0.29, gaps
