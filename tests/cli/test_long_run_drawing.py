"""``tovira report`` and ``tovira plot`` of a long run, as a person runs them: each chart's
line drawn from a bounded number of points, a short run's from every sample, and the page
drawn in a real browser."""

from __future__ import annotations

import base64
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from chromium_page import find_chromium, render
from report_fixtures import report, write

pytest.importorskip("matplotlib")

from tovira.views.charts import DRAWN_POINTS  # noqa: E402

CHROMIUM = find_chromium()
SVG = re.compile(r'src="data:image/svg\+xml;base64,([A-Za-z0-9+/=]+)"')
PATH = re.compile(r'<path d="([^"]*)"')


def with_spike(n: int) -> dict:
    payload = report(n)
    payload["samples"][n // 3]["rss_mb"] = 900.0
    payload["samples"][n // 2]["throughput"] = 0.0
    return payload


def tovira(tmp_path: Path, *args: str) -> subprocess.CompletedProcess:
    # Without matplotlib's own simplification every point handed to it is a vertex of its
    # path in the SVG, so the page shows how many points each line was drawn from.
    rc = tmp_path / "matplotlibrc"
    rc.write_text("path.simplify: False\n", encoding="utf-8")
    env = {**os.environ, "MATPLOTLIBRC": str(rc)}
    return subprocess.run([sys.executable, "-m", "tovira", *args], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)


def vertices(page: Path) -> list[int]:
    """For each chart of the page, the vertices of its longest path."""
    out = []
    for data in SVG.findall(page.read_text(encoding="utf-8")):
        svg = base64.b64decode(data).decode("utf-8")
        out.append(max(len(re.findall(r"[ML]", d)) for d in PATH.findall(svg)))
    return out


@pytest.mark.parametrize("n, bounded", [(4 * DRAWN_POINTS, True), (DRAWN_POINTS // 2, False)])
def test_each_chart_of_the_page_is_drawn_from_a_bounded_number_of_points(tmp_path, n, bounded):
    write(tmp_path / "r.json", with_spike(n))
    done = tovira(tmp_path, "report", "r.json", "-o", "r.html")
    assert done.returncode == 0, done.stderr
    memory, throughput, *_ = vertices(tmp_path / "r.html")
    if bounded:
        assert memory <= DRAWN_POINTS + 10 and throughput <= DRAWN_POINTS + 10
    else:
        assert memory >= n and throughput >= n   # every sample, as it always was
    done = tovira(tmp_path, "plot", "r.json", "-o", "r.png")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "r.png").read_bytes().startswith(b"\x89PNG")


@pytest.mark.skipif(CHROMIUM is None, reason="no Chromium on this machine")
def test_the_long_runs_page_opens_with_every_chart_drawn(tmp_path):
    write(tmp_path / "r.json", with_spike(4 * DRAWN_POINTS))
    done = tovira(tmp_path, "report", "r.json", "-o", "r.html")
    assert done.returncode == 0, done.stderr
    shown = json.loads(render(CHROMIUM, tmp_path / "r.html", """JSON.stringify(
        [...document.querySelectorAll('#charts img')].map(i => i.naturalWidth))""").value)
    assert len(shown) >= 3 and all(width > 0 for width in shown), shown
