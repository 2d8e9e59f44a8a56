"""The run so far as Prometheus text: what a sample carries, odd figures left out, any
product name carried whole in its label."""

from __future__ import annotations

import math

import pytest

parser = pytest.importorskip("prometheus_client.parser")

from prometheus_client import CollectorRegistry, generate_latest  # noqa: E402

from tovira.runs.sofar import RunSoFar  # noqa: E402
from tovira.views.metrics import RunCollector, sample_figures  # noqa: E402

SETTINGS = {"started_at": "2026-01-31T14:00:00.000+00:00", "planned_seconds": 100.0,
            "every": 1.0, "limits": {"max-growth-mb": 10.0, "max-slowdown": 0.5}}


def sample(t: float, **fields) -> dict:
    return {"t": t, "rss_mb": 100.0, "total": 20, "ok": 18, "ng": 2, "error": 0, "dropped": 0,
            "state": "running", "throughput": 1200.0, **fields}


def scrape_all(product: str, samples: list[dict], **labels: str) -> list:
    so_far = RunSoFar(product, SETTINGS)
    for taken in samples:
        so_far.add(taken)
    collector = RunCollector()
    collector.watch(so_far, run=labels.get("run", "2026-01-31T14:00:00.000+00:00"),
                    engine=labels.get("engine", "replay"))
    registry = CollectorRegistry()
    registry.register(collector)
    text = generate_latest(registry).decode("utf-8")
    return [s for family in parser.text_string_to_metric_families(text) for s in family.samples]


def scrape(product: str, samples: list[dict], **labels: str) -> dict:
    return {s.name: s for s in scrape_all(product, samples, **labels)}


def test_a_sample_is_served_in_base_units_with_counters_and_progress():
    seen = scrape("p1", [sample(0.0), sample(50.0, rss_mb=2.0)])
    assert seen["tovira_soak_memory_bytes"].value == 2 * 2**20
    assert seen["tovira_soak_inspected_total"].value == 20
    assert seen["tovira_soak_ng_total"].value == 2
    assert seen["tovira_soak_progress_ratio"].value == 0.5
    assert seen["tovira_soak_samples_total"].value == 2
    assert seen["tovira_soak_start_time_seconds"].value == 1769868000.0
    assert seen["tovira_soak_engine_state"].labels["state"] == "running"


def test_what_a_station_can_run_out_of_is_served_where_it_was_read():
    reading = {"fds": 40, "threads": 7, "cpu_percent": 55.5, "written_mb": 3.0,
               "free_disk_mb": 1024.0, "load_1m": 1.5, "available_mb": 512.0, "nofile": None,
               "heap_mb": 64.0, "held_mb": None}
    seen = scrape("p1", [sample(0.0, resources=reading)])
    assert seen["tovira_soak_heap_in_use_bytes"].value == 64 * 2**20
    assert "tovira_soak_held_bytes" not in seen
    assert seen["tovira_soak_open_descriptors"].value == 40
    assert seen["tovira_soak_threads"].value == 7
    assert seen["tovira_soak_cpu_percent"].value == 55.5
    assert seen["tovira_soak_written_bytes"].value == 3 * 2**20
    assert seen["tovira_soak_free_disk_bytes"].value == 2**30
    assert seen["tovira_soak_load1"].value == 1.5
    assert "tovira_soak_descriptor_limit" not in seen  # not read: left out, never 0


def test_nothing_is_served_before_the_run_is_watched():
    registry = CollectorRegistry()
    registry.register(RunCollector())
    assert generate_latest(registry) == b""


@pytest.mark.parametrize("odd", [math.nan, math.inf, -math.inf, True, None, "12", 10**400])
def test_a_figure_that_is_no_finite_number_is_left_out(odd):
    names = {f.name for f in sample_figures(sample(1.0, rss_mb=odd, throughput=odd))}
    assert "memory_bytes" not in names and "throughput_per_minute" not in names
    assert "inspected" in names


@pytest.mark.parametrize("product", ['say "hi"', "back\\slash", "new\nline", "größe 測定",
                                     "x" * 200])
def test_any_product_name_is_carried_whole_in_its_label(product):
    seen = scrape(product, [sample(0.0), sample(1.0)],
                  engine="command", run='2026"}\nfake_metric 1')
    memory = seen["tovira_soak_memory_bytes"]
    assert memory.labels == {"product": product, "engine": "command",
                             "run": '2026"}\nfake_metric 1'}
    assert "fake_metric" not in seen


def test_each_check_so_far_is_a_gauge_of_its_own():
    leaking = [sample(float(t), rss_mb=100.0 + t) for t in range(20)]
    seen = scrape_all("p1", leaking)
    checks = {s.labels["check"]: s.value for s in seen
              if s.name == "tovira_soak_check_failing"}
    assert checks["max-growth-mb"] == 1 and checks["max-slowdown"] == 0
    assert checks["completed"] == 0 and "max-leak-mb-per-hour" not in checks
    failing = [s for s in seen if s.name == "tovira_soak_failing"]
    assert [s.value for s in failing] == [1]
