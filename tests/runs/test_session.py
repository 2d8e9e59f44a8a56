"""A soak session carried out in this process: the samples it reports are the ones its
recorder kept, also when the engine fails mid-run and the harness's report is lost."""

from __future__ import annotations

import io
import json
from pathlib import Path

import pytest

from tovira.runs import Limits
from tovira.session import FAILED, PASSED, Outputs, Plan, Session


class State:
    value = "RUNNING"


class Status:
    def __init__(self, total: int) -> None:
        self.total, self.ok, self.ng, self.error, self.dropped = total, total, 0, 0, 0
        self.state = State()
        self.throughput_per_min = 600.0


class Engine:
    """Counts ten parts a status; with ``fail_after``, its status() raises from then on."""

    def __init__(self, fail_after: int | None = None,
                 failure: type[BaseException] = RuntimeError) -> None:
        self.calls = 0
        self.fail_after = fail_after
        self.failure = failure

    def start(self, product_id: str) -> None:
        pass

    def status(self) -> Status:
        self.calls += 1
        if self.fail_after is not None and self.calls > self.fail_after:
            raise self.failure("the camera went away")
        return Status(self.calls * 10)

    def is_running(self) -> bool:
        return True

    def stop(self) -> None:
        pass


def plan(tmp_path: Path, engine: Engine) -> Plan:
    return Plan(engine=engine, product="p1", seconds=2.0, every=0.2,
                limits=Limits(500.0, 0.99), root=tmp_path / "data",
                outputs=Outputs(tmp_path / "soak.json", run_log=tmp_path / "soak.run.jsonl"),
                engine_settings={"kind": "module"}, heap=False, live_line="quiet")


@pytest.mark.parametrize("fail_after, failure, code, stopped", [
    (None, RuntimeError, PASSED, None),
    (4, RuntimeError, FAILED, "the engine failed: RuntimeError: the camera went away"),
    # Ctrl-C as the harness reads the engine: the harness's report is lost with it.
    (5, KeyboardInterrupt, 130, "stopped by the operator"),
])
def test_the_report_holds_the_samples_the_recorder_kept(tmp_path, fail_after, failure, code,
                                                        stopped):
    out, err = io.StringIO(), io.StringIO()
    session = Session(plan(tmp_path, Engine(fail_after, failure)), out=out, err=err)
    assert session.run() == code, out.getvalue() + err.getvalue()
    report = json.loads((tmp_path / "soak.json").read_text())
    recorded = session.recorder.samples.dicts()
    assert report["samples"] == [{key: value for key, value in sample.items()
                                  if key != "resources"} for sample in recorded]
    assert report["stopped_early"] == stopped
    if fail_after is not None:
        assert len(recorded) == fail_after
    logged = [json.loads(line) for line in (tmp_path / "soak.run.jsonl").read_text()
              .splitlines()]
    assert sum(1 for line in logged if "rss_mb" in line) == len(recorded)


def test_ctrl_c_while_the_plot_is_drawn_leaves_the_final_page_not_one_of_a_running_soak(
        tmp_path, monkeypatch):
    from dataclasses import replace

    from tovira.views import plot as plotting

    def pressed(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(plotting, "draw", pressed)
    soaked = plan(tmp_path, Engine())
    soaked = replace(soaked, seconds=3.0, outputs=replace(
        soaked.outputs, plot=tmp_path / "soak.png", html=tmp_path / "soak.html"))
    out, err = io.StringIO(), io.StringIO()
    session = Session(soaked, out=out, err=err)
    assert session.run() == 130, out.getvalue() + err.getvalue()
    assert session.recorder.live_pages > 0
    page = (tmp_path / "soak.html").read_text(encoding="utf-8")
    assert "PASSED" in page and "RUNNING" not in page
    assert "the plot is not" in err.getvalue()
    assert json.loads((tmp_path / "soak.json").read_text())["n_samples"] > 0


class _PressedAtStart(Engine):
    def start(self, product_id: str) -> None:
        raise KeyboardInterrupt


def test_a_run_interrupted_before_it_began_says_so_in_its_run_log(tmp_path):
    out, err = io.StringIO(), io.StringIO()
    assert Session(plan(tmp_path, _PressedAtStart()), out=out, err=err).run() == 130
    assert "interrupted before the run began" in err.getvalue()
    # Not a log a later judge reads as a soak that died without a word.
    last = json.loads((tmp_path / "soak.run.jsonl").read_text().splitlines()[-1])
    assert last == {"end": {"seconds": 0.0, "stopped_early": "stopped by the operator",
                            "exit_code": 130}}
