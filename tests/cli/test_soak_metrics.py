"""``tovira soak --metrics-port``: a real Prometheus server scrapes a soak while it runs."""

from __future__ import annotations

import json
import re
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request
from contextlib import closing, contextmanager
from pathlib import Path
from typing import Iterator

import pytest

from doc_blocks import block

PROMETHEUS = shutil.which("prometheus")
IN_CI = os.environ.get("CI") == "true"
LIMITS = ("--max-growth-mb", "500", "--max-slowdown", "0.9")


@pytest.fixture
def prometheus_binary() -> str:
    if PROMETHEUS is None:
        if IN_CI:
            pytest.fail("no prometheus binary: scripts/install-system-deps.sh installs it")
        pytest.skip("no prometheus binary on this machine")
    return PROMETHEUS


def free_port() -> int:
    with closing(socket.socket(socket.AF_INET, socket.SOCK_STREAM)) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_soak(images: Path, work: Path, *args: object) -> subprocess.Popen[str]:
    return subprocess.Popen(
        [sys.executable, "-m", "tovira", "soak", "--images", str(images), "--product", "p1",
         "--data", "root", *LIMITS, *map(str, args)],
        cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def get(url: str, timeout: float = 5) -> bytes:
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return answer.read()


@contextmanager
def prometheus(binary: str, work: Path, target_port: int) -> Iterator[str]:
    """A Prometheus server of the test's own scraping ``target_port`` every second."""
    port = free_port()
    config = work / "prometheus.yml"
    config.write_text(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: tovira\n    static_configs:\n"
        f"      - targets: ['127.0.0.1:{target_port}']\n")
    server = subprocess.Popen(
        [binary, f"--config.file={config}", f"--storage.tsdb.path={work / 'tsdb'}",
         f"--web.listen-address=127.0.0.1:{port}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    url = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                get(url + "/-/ready")
                break
            except OSError:
                assert server.poll() is None, server.stderr.read().decode()[-2000:]
                assert time.monotonic() < deadline, "Prometheus did not become ready"
                time.sleep(0.2)
        yield url
    finally:
        os.killpg(server.pid, signal.SIGTERM)
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(server.pid, signal.SIGKILL)
            server.wait()
        server.stderr.close()


def query(url: str, promql: str) -> list[dict]:
    answer = json.loads(get(f"{url}/api/v1/query?" + urllib.parse.urlencode({"query": promql})))
    assert answer["status"] == "success", answer
    return answer["data"]["result"]


def wait_for(url: str, promql: str, timeout: float = 60) -> list[dict]:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = query(url, promql)
        if found:
            return found
        time.sleep(0.5)
    raise AssertionError(f"Prometheus never answered {promql}")


def test_prometheus_scrapes_a_running_soak_and_answers_queries(images, tmp_path,
                                                               prometheus_binary):
    port = free_port()
    soak = start_soak(images, tmp_path, "--seconds", 40, "--every", 0.5, "--json", "r.json",
                      "--metrics-port", port)
    try:
        with prometheus(prometheus_binary, tmp_path, port) as url:
            memory = wait_for(url, 'tovira_soak_memory_bytes{product="p1", engine="replay"}')
            assert soak.poll() is None, "the soak ended before Prometheus saw it"
            labels = memory[0]["metric"]
            assert labels["run"].startswith(time.strftime("%Y-", time.gmtime()))
            assert float(memory[0]["value"][1]) > 10 * 2**20
            # Counts grow between scrapes, and the verdict so far is there per limit.
            wait_for(url, "increase(tovira_soak_inspected_total[10s]) > 0")
            growth = wait_for(url, 'tovira_soak_check_failing{check="max-growth-mb"}')
            assert growth[0]["value"][1] == "0"
            progress = wait_for(url, "tovira_soak_progress_ratio > 0")
            assert float(progress[0]["value"][1]) < 1
            up = query(url, 'up{job="tovira"}')
            assert up[0]["value"][1] == "1"
            # The docs' leak rate across a fleet, both ways, answered for this station.
            for promql in readme_block("promql", "sort_desc(").strip().splitlines():
                leak = wait_for(url, promql)
                assert leak[0]["metric"]["product"] == "p1"
    finally:
        soak.send_signal(signal.SIGINT)
        out, err = soak.communicate(timeout=120)
    assert soak.returncode == 130, out + err
    assert f"metrics: http://127.0.0.1:{port}/metrics" in err
    # The server stopped with the soak.
    with pytest.raises(OSError):
        get(f"http://127.0.0.1:{port}/metrics", timeout=2)


def test_metrics_are_prometheus_text_every_sample_labelled_by_its_run(images, tmp_path):
    parser = pytest.importorskip("prometheus_client.parser")
    port = free_port()
    soak = start_soak(images, tmp_path, "--seconds", 30, "--every", 0.5,
                      "--metrics-port", port, "--metrics-host", "127.0.0.1")
    try:
        deadline = time.monotonic() + 60
        families: dict = {}
        while "tovira_soak_memory_bytes" not in families and time.monotonic() < deadline:
            try:
                text = get(f"http://127.0.0.1:{port}/metrics").decode()
            except OSError:
                time.sleep(0.2)
                continue
            families = {f.name: f for f in parser.text_string_to_metric_families(text)}
    finally:
        soak.send_signal(signal.SIGINT)
        soak.communicate(timeout=120)
    assert families["tovira_soak_inspected"].type == "counter"
    assert families["tovira_soak_memory_bytes"].type == "gauge"
    for family in families.values():
        for sample in family.samples:
            assert {"product", "run", "engine"} <= set(sample.labels), sample


def readme_block(language: str, containing: str) -> str:
    """The block of the CI and fleet page in ``language`` that holds ``containing``."""
    return block("docs/ci-and-fleet.md", language, containing)


def test_the_docs_scrape_configuration_and_alert_rule_are_valid(tmp_path, prometheus_binary):
    promtool = shutil.which("promtool", path=os.path.dirname(prometheus_binary))
    if promtool is None:
        pytest.skip("no promtool beside prometheus")
    (tmp_path / "prometheus.yml").write_text(readme_block("yaml", "scrape_configs"))
    (tmp_path / "tovira-alerts.yml").write_text(readme_block("yaml", "alert: SoakFailing"))
    done = subprocess.run([promtool, "check", "config", "prometheus.yml"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "1 rules found" in done.stdout + done.stderr


def hold_port() -> tuple[socket.socket, int]:
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    return holder, holder.getsockname()[1]


@pytest.mark.parametrize("case", ["port in use", "no such host", "host without port",
                                  "port out of range"])
def test_metrics_that_cannot_be_served_stop_the_soak_before_it_starts(images, tmp_path, tovira,
                                                                      case):
    holder, port = hold_port()
    with closing(holder):
        args = {"port in use": ["--metrics-port", port],
                "no such host": ["--metrics-port", free_port(), "--metrics-host", "192.0.2.1"],
                "host without port": ["--metrics-host", "127.0.0.1"],
                "port out of range": ["--metrics-port", 70000]}[case]
        done = tovira("soak", "--images", images, "--product", "p1", "--data", "root", *LIMITS,
                      "--seconds", 2, "--every", 0.5, "--json", "r.json", *args, cwd=tmp_path)
    assert done.returncode == 2, done.stdout + done.stderr
    said = done.stderr.strip().splitlines()
    assert len(said) == 1 and "Traceback" not in done.stderr, done.stderr
    if case == "port in use":
        assert said[0] == (f"tovira soak: error: port {port} on 127.0.0.1 is in use by another "
                           f"program; choose another --metrics-port")
    # Nothing started: no report, no run log, no journal.
    assert not (tmp_path / "r.json").exists() and not (tmp_path / "r.run.jsonl").exists()
    assert not (tmp_path / "root").exists()


def test_metrics_without_the_client_library_is_a_usage_error(images, tmp_path, tovira):
    # A client library that cannot be imported, found first on the path.
    shadow = tmp_path / "shadow" / "prometheus_client"
    shadow.mkdir(parents=True)
    (shadow / "__init__.py").write_text("raise ImportError('not installed')\n")
    done = tovira("soak", "--images", images, "--product", "p1", "--data", "root", *LIMITS,
                  "--seconds", 2, "--every", 0.5, "--metrics-port", free_port(), cwd=tmp_path,
                  env={"PYTHONPATH": str(shadow.parent)})
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stderr == ("tovira soak: error: --metrics-port needs the Prometheus client "
                           "library: pip install 'tovira[cli]'\n")


REPO = Path(__file__).resolve().parents[2]
DASHBOARD = REPO / "docs" / "grafana" / "tovira-soak-dashboard.json"
ALERTS = REPO / "docs" / "prometheus" / "tovira-alerts.yml"
# What Grafana puts for its own interval variables; a scrape every second needs no more.
GRAFANA_INTERVALS = {"$__rate_interval": "1m", "$__interval": "15s", "$__range": "1h"}


def dashboard_queries(dashboard: dict) -> list[tuple[str, str]]:
    """Every panel's query (panel title, PromQL), with the dashboard's variables set to
    "All" as Grafana sets them."""
    values = {f"${v['name']}": v["allValue"] for v in dashboard["templating"]["list"]
              if v["type"] == "query"}
    queries = []
    for panel in dashboard["panels"]:
        for target in panel.get("targets", []):
            expr = target["expr"]
            for name, value in sorted({**values, **GRAFANA_INTERVALS}.items(),
                                      key=lambda item: -len(item[0])):
                expr = expr.replace(name, value)
            assert "$" not in expr, (panel["title"], expr)
            queries.append((panel["title"], expr))
    return queries


def test_the_dashboard_is_one_grafana_dashboard_on_a_chosen_prometheus():
    dashboard = json.loads(DASHBOARD.read_text(encoding="utf-8"))
    panels = dashboard["panels"]
    assert len({panel["id"] for panel in panels}) == len(panels)
    # Laid out on Grafana's grid of 24 columns, no panel over another.
    cells = [(panel["title"], x, y) for panel in panels
             for pos in [panel["gridPos"]] if pos["x"] + pos["w"] <= 24
             for x in range(pos["x"], pos["x"] + pos["w"])
             for y in range(pos["y"], pos["y"] + pos["h"])]
    assert len({cell[1:] for cell in cells}) == len(cells) == sum(
        panel["gridPos"]["w"] * panel["gridPos"]["h"] for panel in panels)
    for panel in panels:
        if panel["type"] == "row":
            continue
        assert panel["targets"], panel["title"]
        for target in [panel, *panel["targets"]]:
            assert target["datasource"] == {"type": "prometheus", "uid": "${datasource}"}
    assert {metric for _, expr in dashboard_queries(dashboard)
            for metric in re.findall(r"tovira_soak_\w+", expr)} >= {
        "tovira_soak_failing", "tovira_soak_check_failing", "tovira_soak_memory_bytes",
        "tovira_soak_memory_trend_bytes_per_hour", "tovira_soak_throughput_per_minute"}
    # The provisioning file is Grafana's file provider of a folder.
    provider = (DASHBOARD.parent / "dashboards.yaml").read_text(encoding="utf-8")
    assert "apiVersion: 1" in provider and "type: file" in provider
    assert re.search(r"^\s+path: /\S+$", provider, flags=re.M)


def test_every_dashboard_panel_answers_from_prometheus_scraping_a_soak(images, tmp_path,
                                                                      prometheus_binary):
    dashboard = json.loads(DASHBOARD.read_text(encoding="utf-8"))
    port = free_port()
    # Planned long, so that it still runs when the last panel is asked (it is interrupted),
    # with a short warm-up, after which the memory trend is there.
    soak = start_soak(images, tmp_path, "--seconds", 600, "--every", 0.5, "--json", "r.json",
                      "--warmup", 2, "--max-leak-mb-per-hour", 1000, "--metrics-port", port)
    try:
        with prometheus(prometheus_binary, tmp_path, port) as url:
            for title, promql in dashboard_queries(dashboard):
                series = wait_for(url, promql, timeout=90)
                assert {found["metric"].get("product") for found in series} == {"p1"}, title
            # The dashboard's variables list the station soaking.
            for variable in dashboard["templating"]["list"][1:]:
                label, match = re.fullmatch(r"label_values\((.*), (\w+)\)",
                                            variable["query"]["query"]).group(2, 1)
                match = match.replace("$product", ".+")
                values = json.loads(get(f"{url}/api/v1/label/{label}/values?"
                                        + urllib.parse.urlencode({"match[]": match})))
                assert values["data"] == {"product": ["p1"],
                                          "instance": [f"127.0.0.1:{port}"]}[label]
            assert soak.poll() is None, "the soak ended before every panel was seen"
    finally:
        soak.send_signal(signal.SIGINT)
        out, err = soak.communicate(timeout=120)
    assert soak.returncode == 130, out + err


def test_the_alert_rules_file_is_the_readmes_and_fires_after_15_minutes(tmp_path,
                                                                        prometheus_binary):
    promtool = shutil.which("promtool", path=os.path.dirname(prometheus_binary))
    if promtool is None:
        pytest.skip("no promtool beside prometheus")
    def rules(text: str) -> list[str]:
        return [line for line in text.splitlines() if not line.lstrip().startswith("#")]
    assert rules(ALERTS.read_text(encoding="utf-8")) == rules(
        readme_block("yaml", "alert: SoakFailing"))
    done = subprocess.run([promtool, "check", "rules", str(ALERTS)], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0 and "1 rules found" in done.stdout, done.stdout + done.stderr
    station = ('check="max-leak-mb-per-hour", engine="command", instance="station-01:9464", '
               'job="tovira-soak", product="p1", run="2026-12-15T21:12:45.892+00:00"')
    (tmp_path / "alerts-test.yml").write_text(
        f"rule_files: [{ALERTS}]\nevaluation_interval: 1m\ntests:\n"
        f"  - interval: 1m\n    input_series:\n"
        f"      - series: 'tovira_soak_check_failing{{{station}}}'\n"
        f"        values: '0 0 1x30'\n"
        f"      - series: 'tovira_soak_check_failing{{{station.replace('leak-mb-per-hour', 'growth-mb')}}}'\n"
        f"        values: '0x32'\n"
        f"    alert_rule_test:\n"
        f"      - {{eval_time: 16m, alertname: SoakFailing, exp_alerts: []}}\n"
        f"      - eval_time: 18m\n        alertname: SoakFailing\n        exp_alerts:\n"
        f"          - exp_labels: {{{station.replace('=', ': ')}, severity: warning}}\n"
        f"            exp_annotations:\n"
        f"              summary: soak of p1 on station-01:9464 fails max-leak-mb-per-hour\n")
    done = subprocess.run([promtool, "test", "rules", "alerts-test.yml"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
