"""judge, explain and write_json."""

import json
import os
import stat
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

import tovira.soak as soak
from tovira.soak import Sample, SoakReport, explain, judge, write_json


def fixed(growth=0.0, drop=0.0, last=None, stopped_early=None, seconds=3600.0, n=1):
    """A report whose derived figures are given outright."""
    samples = [last] * n if last is not None else []
    return SimpleNamespace(stopped_early=stopped_early, memory_growth_mb=growth,
                           throughput_drop=drop, last=last, seconds=seconds, samples=samples)


def last_sample(total=10, ok=9, ng=1, error=0, dropped=0, throughput=60.0, rss_mb=250.0):
    return Sample(100.0, rss_mb, total, ok, ng, error, dropped, "RUNNING", throughput)


@pytest.mark.parametrize("report, reasons", [
    (fixed(), []),
    (fixed(last=last_sample()), []),
    (fixed(stopped_early=""), []),
    (fixed(stopped_early="stopped by the operator", last=last_sample()),
     ["the run stopped early: stopped by the operator"]),
    (fixed(growth=100.0, drop=0.1), []),        # limits are not exceeded when equal
    (fixed(growth=145.2), ["memory grew 145 MB (limit 100 MB) - something is not being released"]),
    (fixed(growth=100.5), ["memory grew 100 MB (limit 100 MB) - something is not being released"]),
    (fixed(drop=0.125), ["throughput fell 12% (limit 10%) - it slows down as it runs"]),
    (fixed(drop=0.135), ["throughput fell 14% (limit 10%) - it slows down as it runs"]),
    (fixed(last=last_sample(total=0, ok=0, ng=0)), ["nothing was inspected at all"]),
    (fixed(stopped_early="engine state is ERROR", growth=300.0, drop=0.5,
           last=last_sample(total=0, dropped=3, error=2)),
     ["the run stopped early: engine state is ERROR",
      "memory grew 300 MB (limit 100 MB) - something is not being released",
      "throughput fell 50% (limit 10%) - it slows down as it runs",
      "3 frame(s) were dropped - the queue could not keep up",
      "2 part(s) ended as ERROR",
      "nothing was inspected at all"]),
])
def test_judge(report, reasons):
    assert judge(report, 100, 0.1) == reasons


def test_judge_reads_a_real_report():
    report = SoakReport("p", 10.0, [last_sample(dropped=1)], "stopped by the operator")
    assert judge(report, max_growth_mb=1, max_slowdown=0.0) == [
        "the run stopped early: stopped by the operator",
        "1 frame(s) were dropped - the queue could not keep up"]


@pytest.mark.parametrize("value, format_spec, text", [
    (12.5, ".0f", "12"), (13.5, ".0f", "14"), (100, ".0f", "100"),
    (0.0, "+.0f", "+0"), (-0.4, "+.0f", "-0"), (-3.6, "+.0f", "-4"), (145.2, "+.0f", "+145"),
    (2.25, ".1f", "2.2"), (2.35, ".1f", "2.4"), (8.0, ".2f", "8.00"), (0.125, ".2f", "0.12"),
])
def test_number_formats_of_explain(value, format_spec, text):
    """Each placeholder shows the host's own rendering of the value."""
    assert format(value, format_spec) == text
    last = last_sample(throughput=value, rss_mb=value)
    lines = explain(fixed(growth=value, last=last, seconds=value * 3600), []).split("\n")
    shown = {".2f": lines[0].split()[1], ".1f": lines[2].split()[1].split("/")[0],
             ".0f": lines[3].split()[1], "+.0f": lines[3].split()[4]}
    assert shown[format_spec] == text


def test_explain_full_report():
    report = fixed(growth=145.2, drop=0.125, seconds=8 * 3600.0, n=961,
                   last=last_sample(total=1200, ok=1100, ng=90, error=10, dropped=3,
                                    throughput=57.25, rss_mb=812.5))
    fails = judge(report, 100, 0.1)
    assert explain(report, fails) == "\n".join([
        "Ran 8.00 h, 961 sample(s).",
        "  inspected     1200 (OK 1100 / NG 90 / ERROR 10)",
        "  throughput    57.2/min at the end",
        "  memory        812 MB now, +145 MB since the start",
        "  dropped       3",
        "  slowdown      12%",
        "",
        "FAILED",
        "  - memory grew 145 MB (limit 100 MB) - something is not being released",
        "  - throughput fell 12% (limit 10%) - it slows down as it runs",
        "  - 3 frame(s) were dropped - the queue could not keep up",
        "  - 10 part(s) ended as ERROR",
    ])


def test_explain_empty_report_and_trusted_fails():
    report = SoakReport("p", 90.0)
    assert explain(report, []) == "Ran 0.03 h, 0 sample(s).\n\nPASSED - no growth, no slowdown, nothing dropped."
    # fails is trusted, not judged again; any iterable of values is shown as text
    assert explain(report, ("stopped by the operator", 7)).endswith(
        "\n\nFAILED\n  - stopped by the operator\n  - 7")
    # a slowdown line needs no last sample
    assert explain(fixed(drop=0.05), []).split("\n")[1] == "  slowdown      5%"


def test_explain_and_judge_propagate_host_errors():
    with pytest.raises(AttributeError):
        judge(SimpleNamespace(stopped_early=None), 1, 1)
    with pytest.raises(TypeError):
        judge(fixed(growth="x"), 1, 1)
    with pytest.raises(ValueError):
        explain(fixed(last=last_sample(throughput="fast")), [])


def sample_report():
    samples = [Sample(float(i), 100.0 + i, i, i, 0, 0, 0, "RUNNING · ok", 60.0) for i in range(3)]
    return SoakReport("produkt-ä", 59.96, samples, None)


def expected_text(report, fails):
    payload = report.as_dict()
    payload["failures"] = fails
    payload["passed"] = not fails
    return json.dumps(payload, indent=2, ensure_ascii=False)


@pytest.mark.parametrize("fails", [[], ["nothing was inspected at all"]])
def test_write_json_bytes(tmp_path, fails):
    report = sample_report()
    out = tmp_path / "a" / "b" / "soak.json"
    assert write_json(report, fails, out) is None
    data = out.read_bytes()
    assert data == expected_text(report, fails).encode("utf-8")
    loaded = json.loads(data)
    assert list(loaded)[-2:] == ["failures", "passed"]
    assert loaded["passed"] is (not fails) and loaded["failures"] == fails
    assert "produkt-ä".encode() in data and b"\r" not in data
    assert report.seconds == 59.96


def test_write_json_matches_a_plain_write(tmp_path):
    plain = tmp_path / "plain.json"
    plain.write_text("{}", encoding="utf-8")
    out = tmp_path / "soak.json"
    write_json(SoakReport("p"), [], out)
    assert stat.S_IMODE(out.stat().st_mode) == stat.S_IMODE(plain.stat().st_mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["plain.json", "soak.json"]


def test_write_json_replaces_an_existing_file(tmp_path):
    out = tmp_path / "soak.json"
    out.write_text("x" * 100_000)
    write_json(SoakReport("p"), ["r"], out)
    assert out.read_bytes() == expected_text(SoakReport("p"), ["r"]).encode()
    assert [p.name for p in tmp_path.iterdir()] == ["soak.json"]


@pytest.mark.parametrize("report, error", [
    (SoakReport("p", samples=[Sample(0, 1, 2, 3, 4, 5, 6, object(), 7.0)]), TypeError),
    (SoakReport("lone \udc80 surrogate"), UnicodeEncodeError),
])
def test_failed_encoding_keeps_the_earlier_report(tmp_path, report, error):
    out = tmp_path / "reports" / "soak.json"
    out.parent.mkdir()
    out.write_text("earlier")
    with pytest.raises(error):
        write_json(report, [], out)
    assert out.read_text() == "earlier"
    assert [p.name for p in out.parent.iterdir()] == ["soak.json"]


def test_encoder_error_leaves_the_directory_but_no_file(tmp_path):
    out = tmp_path / "new" / "soak.json"
    with pytest.raises(TypeError):
        write_json(SoakReport("p"), [object()], out)
    assert out.parent.is_dir() and list(out.parent.iterdir()) == []


def test_text_out_fails_before_anything_is_created(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(AttributeError):
        write_json(SoakReport("p"), [], "sub/soak.json")
    assert list(tmp_path.iterdir()) == []


def test_write_errors_are_os_errors_with_the_filename(tmp_path):
    out = tmp_path / "is_a_dir"
    out.mkdir()
    with pytest.raises(IsADirectoryError) as raised:
        write_json(SoakReport("p"), [], out)
    assert raised.value.filename == out
    assert [p.name for p in tmp_path.iterdir()] == ["is_a_dir"] and not any(out.iterdir())
    blocker = tmp_path / "file"
    blocker.write_text("")
    with pytest.raises(FileExistsError):
        write_json(SoakReport("p"), [], blocker / "soak.json")


@pytest.mark.skipif(os.geteuid() == 0, reason="root ignores directory permissions")
def test_unwritable_directory(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    try:
        with pytest.raises(PermissionError) as raised:
            write_json(SoakReport("p"), [], locked / "soak.json")
        assert raised.value.filename == locked / "soak.json"
    finally:
        locked.chmod(0o700)


def test_windows_text_mode_line_ends(tmp_path, monkeypatch):
    monkeypatch.setattr(soak, "os", SimpleNamespace(linesep="\r\n", fspath=os.fspath))
    out = tmp_path / "soak.json"
    write_json(SoakReport("p"), [], out)
    expected = expected_text(SoakReport("p"), []).replace("\n", "\r\n")
    assert out.read_bytes() == expected.encode()


@pytest.mark.skipif(sys.platform == "win32", reason="needs a POSIX file size limit")
def test_failed_write_keeps_the_earlier_report(tmp_path):
    """A write cut short by the file size limit leaves the old file and no temporary file."""
    out = tmp_path / "soak.json"
    out.write_text("earlier")
    script = (
        "import errno, resource, signal, sys\n"
        "from pathlib import Path\n"
        "from tovira.soak import Sample, SoakReport, write_json\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))\n"
        "report = SoakReport('p', 1.0, [Sample(0.0, 1.0, 1, 1, 0, 0, 0, 'x', 1.0)] * 100)\n"
        "try:\n"
        "    write_json(report, [], Path(sys.argv[1]))\n"
        "except OSError as e:\n"
        "    sys.exit(0 if e.errno == errno.EFBIG and e.filename == Path(sys.argv[1]) else 2)\n"
        "sys.exit(1)\n")
    done = subprocess.run([sys.executable, "-c", script, str(out)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert out.read_text() == "earlier"
    assert [p.name for p in tmp_path.iterdir()] == ["soak.json"]
