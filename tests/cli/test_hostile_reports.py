"""Reports no soak wrote, read back by every command that reads one: a figure of hundreds
of digits, an integer Python will not print, nesting deeper than any reader recurses.

Each is rendered (the odd figure shown as "-" or left out) or refused in one sentence
with exit code 2; none ends in a traceback.
"""

from __future__ import annotations

import copy
import json
import subprocess
import sys
from pathlib import Path
from typing import Any, Iterator

import pytest

from report_fixtures import report

COMMANDS = {
    "report": ["report", "r.json", "-o", "r.html"],
    "compare": ["compare", "r.json", "r.json"],
    "plot": ["plot", "r.json", "-o", "r.png"],
    "judge": ["judge", "r.json", "--json", "judged.json"],
    "history": ["history", "p1", "--run", "r.json", "--data", "data"],
}
DEEP = "[" * 100_000 + "]" * 100_000


def figures(value: Any, at: tuple[Any, ...] = ()) -> Iterator[tuple[Any, ...]]:
    """Where a report holds a number: every figure, and every field of one sample."""
    if isinstance(value, dict):
        for key, inner in value.items():
            yield from figures(inner, (*at, key))
    elif isinstance(value, list):
        if at == ("samples",):
            yield from figures(value[5], (*at, 5))
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        yield at


def with_figure(at: tuple[Any, ...], text: str) -> str:
    """The report as JSON text, the figure at ``at`` spelled ``text``."""
    payload = copy.deepcopy(report())
    payload["totals"] = dict(payload["totals"])  # its own, not the last sample's
    place = payload
    for key in at[:-1]:
        place = place[key]
    place[at[-1]] = "@FIGURE@"
    return json.dumps(payload).replace('"@FIGURE@"', text)


FIGURES = list(figures(report()))
HOSTILE = {
    **{f"400 digits in {'/'.join(map(str, at))}": with_figure(at, "7" * 400) for at in FIGURES},
    # the last sample is the one memory growth is measured to
    "400 digits in the last sample's rss_mb": with_figure(("samples", -1, "rss_mb"), "7" * 400),
    "5000 digits": with_figure(("run", "memory", "peak_mb"), "7" * 5000),
    "nesting as the whole file": DEEP,
    "nesting in one field": with_figure(("run", "engine", "rate"), DEEP),
    "limits as a list": json.dumps({**report(), "run": {
        **report()["run"], "limits": [1, 2], "resources": {"disk": {"free_mb": 1000.0}}}}),
    "lone surrogates in every state": json.dumps(report()).replace('"running"',
                                                                   r'"\udcff \ud800"'),
}


def test_every_figure_of_a_report_is_covered():
    names = {at[-1] for at in FIGURES}
    assert {"t", "rss_mb", "total", "ok", "ng", "error", "dropped", "throughput", "p50",
            "p95", "max", "n", "peak_mb", "leak_mb_per_hour", "max-growth-mb",
            "memory_growth_mb", "throughput_drop", "exit_code"} <= names


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("text", HOSTILE.values(), ids=HOSTILE.keys())
def test_a_report_no_soak_wrote_is_rendered_or_refused_in_one_sentence(tmp_path: Path,
                                                                        command, text):
    (tmp_path / "r.json").write_text(text, encoding="utf-8")
    done = subprocess.run([sys.executable, "-m", "tovira", *COMMANDS[command]], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert "Traceback" not in done.stderr, done.stderr[-2000:]
    if done.returncode == 2:
        assert len(done.stderr.splitlines()) == 1, done.stderr
    elif command == "judge" and done.returncode == 1:
        assert "FAILED" in done.stdout and not done.stderr  # a verdict, not a crash
    else:
        assert done.returncode == 0, done.stdout + done.stderr
