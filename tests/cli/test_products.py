"""``tovira products``: each product with a history and its figures."""

from __future__ import annotations

import json
import os
import shutil
from pathlib import Path

import pytest

from history_tools import T0, tovira, write_history

SIZE_UNITS = {"bytes": 1, "kB": 1e3, "MB": 1e6, "GB": 1e9, "TB": 1e12}


def on_disk(logs: Path) -> int:
    return sum(p.lstat().st_blocks * 512 for p in logs.rglob("*") if not p.is_dir())


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """p1 and p2 with histories, a cleared product, and a product without logs."""
    work = tmp_path_factory.mktemp("products")
    root = work / "root"
    write_history(root, "p1", "ONNEOO")
    write_history(root, "p2", "O" * 5, t0=T0 + 1000)
    (root / "products" / "cleared" / "logs").mkdir(parents=True)
    (root / "products" / "new").mkdir(parents=True)
    # A damaged line is no record, as in the history query.
    with open(root / "products/p2/logs/results.jsonl", "ab") as f:
        f.write(b'{"ts": 1, "verdict": "NG"\n')
    return work


def test_lists_products_with_their_figures(site):
    done = tovira("products", "--data", "root", "--json", cwd=site)
    assert done.returncode == 0, done.stderr
    rows = [json.loads(line) for line in done.stdout.splitlines()]
    logs = site / "root" / "products"
    # Spans of a few seconds give no write rate.
    assert rows == [
        {"product": "p1", "records": 6, "ng": 2, "error": 1, "first": T0, "newest": T0 + 5,
         "bytes": on_disk(logs / "p1" / "logs"), "bytes_per_day": None},
        {"product": "p2", "records": 5, "ng": 0, "error": 0, "first": T0 + 1000,
         "newest": T0 + 1004, "bytes": on_disk(logs / "p2" / "logs"), "bytes_per_day": None},
    ]


def test_table_aligns_the_figures(site):
    done = tovira("--data", "root", "products", cwd=site)
    assert done.returncode == 0, done.stderr
    header, rule, p1, p2 = done.stdout.splitlines()
    assert header.split() == ["product", "records", "NG", "ERROR", "newest", "span", "on",
                              "disk", "per", "day"]
    assert p1.split()[:4] == ["p1", "6", "2", "1"] and p2.split()[:4] == ["p2", "5", "0", "0"]
    # Counts are right-aligned under their headings.
    assert p1.index("6") + 1 == header.index("records") + len("records")


def test_write_rate_over_the_span_of_the_history(tmp_path):
    """Records and images on disk over the time from the first record to the newest."""
    root = tmp_path / "root"
    write_history(root, "line-3-bottles", "ONO", t0=T0)
    write_history(root, "line-3-bottles", "NO", t0=T0 + 2 * 86400 - 1)
    # A record without a time after the newest does not end the span.
    with open(root / "products/line-3-bottles/logs/results.jsonl", "ab") as f:
        f.write(b'{"ts": "later", "verdict": "OK"}\n')
    logs = root / "products" / "line-3-bottles" / "logs"

    done = tovira("products", "--data", "root", "--json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    (row,) = [json.loads(line) for line in done.stdout.splitlines()]
    assert row["newest"] == T0 + 2 * 86400
    assert row["bytes_per_day"] == pytest.approx(on_disk(logs) / 2)

    table = tovira("products", "--data", "root", cwd=tmp_path)
    header, rule, line = table.stdout.splitlines()
    size = on_disk(logs)
    span, day, *sizes = line.split()[-6:]
    assert (span, day) == ("2.0", "d")
    # Each size as shown, to its last digit: on the disk, and per day.
    for (amount, unit), wanted in zip(zip(sizes[::2], sizes[1::2]), (size, size / 2)):
        shown = float(amount) * SIZE_UNITS[unit]
        assert abs(shown - wanted) <= (0.5 if unit == "bytes" else 0.05 * SIZE_UNITS[unit])
    assert max(len(text) for text in (header, rule, line)) <= 80


def test_names_that_cannot_be_encoded_and_a_fifo_history(tmp_path):
    root = tmp_path / "root"
    write_history(root, "good", "NO")
    odd = os.fsencode(root / "products") + b"/bad\xff\x1b[2J"
    os.makedirs(odd + b"/logs")
    with open(odd + b"/logs/results.jsonl", "wb") as f:
        f.write(b'{"ts": 5, "verdict": "ERROR"}\n')
    os.mkdir(root / "products" / "piped")
    os.mkdir(root / "products" / "piped" / "logs")
    os.mkfifo(root / "products" / "piped" / "logs" / "results.jsonl")

    done = tovira("products", "--data", "root", cwd=tmp_path, timeout=20)
    # The unreadable product is named and fails the command; the others are listed.
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    assert [line.split()[0] for line in lines[2:]] == ["bad\ufffd\ufffd[2J", "good"]
    assert "\x1b" not in done.stdout
    assert "cannot read the history of piped: not a regular file" in done.stderr
    assert "Traceback" not in done.stderr


@pytest.mark.parametrize("setup, expected, code", [
    (lambda root: root.mkdir(), "no product has a history under root", 0),
    (lambda root: None, "tovira products: error: no data at root", 2),
    (lambda root: root.write_text("x"), "tovira products: error: the data root is not a "
                                        "folder: root", 2),
])
def test_empty_missing_or_wrong_data_root(tmp_path, setup, expected, code):
    setup(tmp_path / "root")
    done = tovira("products", "--data", "root", cwd=tmp_path)
    assert done.returncode == code
    assert (done.stdout if code == 0 else done.stderr) == expected + "\n"


def screen_of(tmux, work: Path, columns: int) -> list[str]:
    """What ``tovira products`` shows in a terminal ``columns`` wide."""
    import shlex
    import sys
    import time

    command = shlex.join([sys.executable, "-m", "tovira", "products", "--data", "root"])
    tmux("new-session", "-d", "-x", str(columns), "-y", "30", "-c", str(work),
         f"{command}; echo DONE; sleep 30")
    deadline = time.monotonic() + 30
    while "DONE" not in (screen := tmux("capture-pane", "-p")):
        assert time.monotonic() < deadline, screen
        time.sleep(0.1)
    return [line for line in screen.splitlines()[:screen.splitlines().index("DONE")]]


@pytest.mark.skipif(shutil.which("tmux") is None, reason="needs tmux")
@pytest.mark.parametrize("names, times_under", [
    (["p1", "caps"], False),
    (["p1", "line-3-housing-front-left"], True),
])
def test_each_product_reads_on_its_own_rows_at_80_columns(tmp_path, tmux, names, times_under):
    for i, name in enumerate(names):
        write_history(tmp_path / "root", name, "ONNEOO"[: 3 + i])
    lines = screen_of(tmux, tmp_path, 80)
    header, rule, *rows = lines
    figures = [row for row in rows if not row.startswith("  ")]
    assert [row.split()[0] for row in figures] == sorted(names), lines
    assert all(len(line) < 80 for line in lines), lines
    expected = {names[0]: ["3", "2", "0"], names[1]: ["4", "2", "1"]}   # ONN, ONNE
    assert {row.split()[0]: row.split()[1:4] for row in figures} == expected, lines
    if times_under:
        assert "newest" not in header and len(rows) == 2 * len(names), lines
        assert all(row.startswith("  newest ") and "  span " in row for row in rows[1::2])
    else:
        assert header.split()[4:6] == ["newest", "span"] and len(rows) == len(names)
