"""Run logs no soak wrote, read by every command that reads one: a header naming a product
outside any data root or holding settings of the wrong shape, samples put out of time
order, an end line with samples after it.

A run log is data, not trusted: each of them is refused in one sentence with exit
code 2, never judged (a leaking run must not pass once its log is shuffled) and never
a traceback. The log as the soak wrote it is judged as ever.
"""

from __future__ import annotations

import json
import random
from pathlib import Path
from typing import Any

import pytest

from tovira.runs import RunLog

COMMANDS = {
    "judge": ["judge", "r.run.jsonl"],
    "report": ["report", "r.run.jsonl", "-o", "r.html"],
    "plot": ["plot", "r.run.jsonl", "-o", "r.png"],
    "compare as NEW": ["compare", "base.run.jsonl", "r.run.jsonl"],
    "compare as BASE": ["compare", "r.run.jsonl", "base.run.jsonl"],
}
SETTINGS = {"started_at": "2027-01-01T00:00:00+00:00", "planned_seconds": 60.0, "every": 2.0,
            "limits": {"max-growth-mb": 5.0, "max-slowdown": 0.5}}
SAMPLES = 31


def sample(i: int) -> dict[str, Any]:
    """The ``i``-th sample of a run that leaks 1 MB per sample."""
    return {"t": 2.0 * i, "rss_mb": 100.0 + i, "total": 100 * i, "ok": 100 * i, "ng": 0,
            "error": 0, "dropped": 0, "state": "running",
            "throughput": 0.0 if i == 0 else 3000.0}


def leaking_log(path: Path, product: str = "p1") -> list[str]:
    """A leaking run's log as the soak writes it; its lines."""
    with RunLog(path, product, SETTINGS) as log:
        for i in range(SAMPLES):
            log.append(sample(i))
        log.end(60.0, None, 1)
    return path.read_text(encoding="utf-8").splitlines()


def with_header(lines: list[str], **changes: Any) -> list[str]:
    head = json.loads(lines[0])
    for key, value in changes.items():
        if key == "limits":
            head["run"]["limits"] = value
        else:
            head[key] = value
    return [json.dumps(head), *lines[1:]]


def shuffled(lines: list[str]) -> list[str]:
    samples = lines[2:-1]
    random.Random(29).shuffle(samples)
    return [lines[0], lines[1], *samples, lines[-1]]


def ended_early(lines: list[str]) -> list[str]:
    end = json.dumps({"end": {"seconds": 4.0, "stopped_early": None, "exit_code": 0}})
    return [*lines[:4], end, *lines[4:-1]]


HOSTILE = {
    **{f"product id {pid!r}": lambda lines, pid=pid: with_header(lines, product_id=pid)
       for pid in [".", "..", "a/../../escape", "", "a\0b", 7, None]},
    "no product id": lambda lines: [json.dumps({k: v for k, v in json.loads(lines[0]).items()
                                                if k != "product_id"}), *lines[1:]],
    "limits as a list": lambda lines: with_header(lines, limits=[1, 2]),
    "limits as an empty list": lambda lines: with_header(lines, limits=[]),
    "settings as a list": lambda lines: with_header(lines, run=[1, 2]),
    "samples shuffled, the first kept": shuffled,
    "samples after an end line": ended_early,
    "two end lines": lambda lines: [*lines, lines[-1]],
}


@pytest.fixture
def site(tmp_path: Path) -> tuple[Path, list[str]]:
    lines = leaking_log(tmp_path / "r.run.jsonl")
    leaking_log(tmp_path / "base.run.jsonl")
    return tmp_path, lines


def run(tovira, site, command: str):
    work, _ = site
    done = tovira(*COMMANDS[command], cwd=work)
    assert "Traceback" not in done.stderr, done.stderr[-2000:]
    return done


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("damage", HOSTILE.values(), ids=HOSTILE.keys())
def test_a_run_log_no_soak_wrote_is_refused_in_one_sentence(tovira, site, command, damage):
    work, lines = site
    (work / "r.run.jsonl").write_text("\n".join(damage(lines)) + "\n", encoding="utf-8")
    done = run(tovira, site, command)
    assert done.returncode == 2, done.stdout + done.stderr
    assert len(done.stderr.splitlines()) == 1 and "r.run.jsonl" in done.stderr, done.stderr
    assert not (work / "r.html").exists() and not (work / "r.png").exists()
    assert not (work / "a").exists() and not (work.parent / "escape").exists()


@pytest.mark.parametrize("command", COMMANDS)
def test_the_log_as_the_soak_wrote_it_is_read(tovira, site, command):
    done = run(tovira, site, command)
    if command in ("report", "plot"):
        assert done.returncode == 0, done.stdout + done.stderr
    else:  # the run leaked, and each run of compare's is the same
        assert done.returncode == 1, done.stdout + done.stderr
        assert "memory grew 29 MB (limit 5 MB)" in done.stdout


def test_a_run_log_cut_short_mid_line_is_still_judged(tovira, site):
    work, lines = site
    text = "\n".join(lines[:-1]) + "\n" + lines[-2][:25]  # killed as it wrote a sample
    (work / "r.run.jsonl").write_text(text, encoding="utf-8")
    done = run(tovira, site, "judge")
    assert done.returncode == 1 and "the soak stopped unexpectedly" in done.stdout, done.stdout
