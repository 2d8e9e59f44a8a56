"""Hostile input never crashes the journal, nor reaches outside its data root.

Every test keeps a sibling directory next to the data root and a product
that is not under attack, and checks that neither changed.
"""

from __future__ import annotations

import dataclasses
import json
import os
from pathlib import Path

import numpy as np
import pytest
from hypothesis import example, given, settings, strategies as st

from tovira.management.inspection_journal import InspectionJournal
from tovira.schemas.common import InspectionResult, Verdict

from plain_journal import tail_of_bytes
from tree_snapshot import snapshot

BASE = InspectionResult(
    inspected_at=1_700_000_000.5, frame_id=1, verdict=Verdict.OK, score=0.9,
    threshold=0.5, module="hostile", elapsed_ms=3.0, details={"k": "v"},
)
FRAME = np.full((10, 12, 3), 128, dtype=np.uint8)

BAD_PRODUCT_IDS = ["..", "../x", "../../outside", "a/b", "a\\b", "\0", "p\0", "", ".", None, 5, b"p", ["p"]]


@pytest.fixture
def world(tmp_path):
    """A data root with one product "p", a file in the product's own folder
    next to its logs, and a sibling directory outside the root."""
    root = tmp_path / "root"
    outside = tmp_path / "outside"
    (outside / "logs").mkdir(parents=True)
    (outside / "logs" / "results.jsonl").write_text('{"ts": 1}\n')
    (outside / "logs" / "keep.jpg").write_bytes(b"jpeg")
    (outside / "secret.jpg").write_bytes(b"secret")
    journal = InspectionJournal(root)
    journal.append("p", BASE)
    (root / "products" / "p" / "model.jpg").write_bytes(b"model")
    return journal, root, tmp_path


@pytest.mark.parametrize("product_id", BAD_PRODUCT_IDS, ids=repr)
def test_product_ids_that_leave_the_root_touch_nothing(world, product_id):
    journal, root, top = world
    before = snapshot(top)
    for call in (
        lambda: journal.append(product_id, dataclasses.replace(BASE, verdict=Verdict.NG), FRAME),
        lambda: journal.tail(product_id),
        lambda: journal.tail(product_id, 1, 0, 2e9),
        lambda: journal.image_path(product_id, "x.jpg"),
        lambda: journal.clear_logs(product_id),
    ):
        with pytest.raises(ValueError):
            call()
    assert journal.delete(product_id) is False
    assert snapshot(top) == before


@pytest.mark.parametrize("name", [
    "../model.jpg", "../../p/model.jpg", Path("../model.jpg"), "../../../../outside/secret.jpg",
    str(Path("/") / "etc" / "passwd"), "..", "a/..", ".", "/", "", "x\0.jpg", "a\\..\\model.jpg",
], ids=repr)
def test_image_names_cannot_reach_past_the_logs_directory(world, name):
    journal, root, top = world
    before = snapshot(top)
    assert journal.image_path("p", name) is None
    assert snapshot(top) == before


def test_image_name_with_directories_finds_the_file_by_its_last_component(world):
    journal, root, _ = world
    logs = root / "products" / "p" / "logs"
    (logs / "x.jpg").write_bytes(b"x")
    assert journal.image_path("p", "../../../outside/x.jpg") == logs / "x.jpg"
    assert journal.image_path("p", Path("a/b/x.jpg")) == logs / "x.jpg"


@pytest.mark.parametrize("frame_id", [
    "../../../../outside/evil", "/../../outside/evil", "a/b", "..", "x\0y", "\0/../../evil", "a\\b",
], ids=repr)
@pytest.mark.parametrize("verdict", [Verdict.NG, Verdict.ERROR])
def test_frame_ids_with_separators_write_nothing_outside_the_logs(world, frame_id, verdict):
    journal, root, top = world
    logs = root / "products" / "p" / "logs"
    before = snapshot(top)
    result = dataclasses.replace(BASE, frame_id=frame_id, verdict=verdict, roi={"x": 1, "w": 4})
    journal.append("p", result, FRAME)
    after = snapshot(top)
    changed = {k for k in after if after[k] != before.get(k)} | (before.keys() - after.keys())
    logs_rel = str(logs.relative_to(top))
    assert all(Path(k).parent == Path(logs_rel) for k in changed), changed
    assert journal.tail("p", 1)[0]["frame_id"] == frame_id


def test_a_ten_megabyte_line_comes_back_whole(world):
    journal, root, _ = world
    big = "ß" * (5 * 1024 * 1024)
    journal.append("p", dataclasses.replace(BASE, frame_id=2, details={"big": big}))
    history = root / "products" / "p" / "logs" / "results.jsonl"
    with open(history, "ab") as f:
        f.write(b"x" * (10 * 1024 * 1024) + b"\n")  # a 10 MB line that is no JSON
    journal.append("p", dataclasses.replace(BASE, frame_id=3))
    got = journal.tail("p")
    assert [r["frame_id"] for r in got] == [3, 2, 1]
    assert got[1]["details"]["big"] == big


FRAGMENTS = st.sampled_from([
    b'{"ts": 1, "a": "ok"}', b'{"ts": 2, "bad": "\xff\xfe"}', b'{"s": "\xe2\x82"}', b'{"nul": "a\x00b"}',
    b"\x00\x00", b"\x00{}", b'{"t', b'"}', b"\r", b"\n", b"\r\n", b" ", b"\t\v\f", b"\xc3", b"\xa9",
    b'{"x": NaN, "y": -Infinity}', b'{"u": "\\ud800"}', b"{}{}", b"\xef\xbb\xbf{}",
    b"[1]", b"7", b'"s"', b"null", b'{"ts": 17000000000000000.25}', b'{"ts": 1e400}',
])


@settings(max_examples=150, deadline=None)
@given(st.lists(FRAGMENTS, max_size=30))
def test_damaged_history_bytes_give_the_host_result(tmp_path_factory, parts):
    root = tmp_path_factory.mktemp("root")
    journal = InspectionJournal(root)
    logs = root / "products" / "p" / "logs"
    logs.mkdir(parents=True)
    data = b"".join(parts)
    (logs / "results.jsonl").write_bytes(data)
    # Compared as JSON text: a NaN is never equal to itself.
    assert json.dumps(journal.tail("p", limit=10**6)) == json.dumps(tail_of_bytes(data))
    journal.append("p", BASE)  # and the next record comes back whole, as the newest
    assert journal.tail("p", limit=1) == [json.loads(json.dumps(host_record(BASE)))]


TS_TOKENS = st.sampled_from([
    "1", "-1", "0", "-0", "-0.0", "2.5", "1e2", "-1E-2", "true", "false", "null", '"5"', "[1]",
    "17000000000000000.25", "-17000000000000000.25", "0.1000000000000000055511151231257827",
    "-0.1000000000000000055511151231257827", "123456789012345678901234567890", "1e400", "-1e400",
    "NaN", "-Infinity", "9223372036854775808", "-9223372036854775809", "18446744073709551616.0",
])
BOUNDS = st.one_of(st.none(), st.sampled_from([-1.0, 0.0, 0.5, 1.0, 2.0, -1e17, 1e17, 100]))


@settings(max_examples=200, deadline=None)
@given(st.lists(TS_TOKENS, max_size=12), BOUNDS, BOUNDS, st.integers(1, 15))
# Decimals of more than 19 significant digits, read wrongly, end up outside the window.
@example(["-17000000000000000.25"], None, -1.0, 5)
@example(["2", "-1234567890123456789012.5", "1"], None, 0.0, 5)
def test_time_window_over_odd_numbers_gives_the_host_result(tmp_path_factory, tokens, since, until, limit):
    root = tmp_path_factory.mktemp("root")
    logs = root / "products" / "p" / "logs"
    logs.mkdir(parents=True)
    data = "".join(f'{{"n": {i}, "ts": {tok}}}\n' for i, tok in enumerate(tokens)).encode()
    (logs / "results.jsonl").write_bytes(data)
    got = InspectionJournal(root).tail("p", limit, since, until)
    assert json.dumps(got) == json.dumps(tail_of_bytes(data, limit, since, until))


def host_record(r: InspectionResult) -> dict:
    return {"ts": r.inspected_at, "frame_id": r.frame_id, "verdict": r.verdict.value, "score": r.score,
            "threshold": r.threshold, "module": r.module, "elapsed_ms": round(r.elapsed_ms, 2),
            "details": dict(r.details)}


def test_history_file_replaced_by_a_directory(world):
    journal, root, top = world
    history = root / "products" / "p" / "logs" / "results.jsonl"
    history.unlink()
    (history / "inner.jpg").mkdir(parents=True)
    (history / "inner.jpg" / "f").write_bytes(b"f")
    with pytest.raises(IsADirectoryError):
        journal.tail("p")
    with pytest.raises(IsADirectoryError):
        journal.append("p", BASE)
    assert journal.clear_logs("p") == 0
    assert (history / "inner.jpg" / "f").read_bytes() == b"f"
    assert journal.image_path("p", "results.jsonl") == history
    before = snapshot(top / "outside")
    assert journal.delete("p") is True
    assert not history.exists() and (root / "products" / "p" / "model.jpg").exists()
    assert snapshot(top / "outside") == before


@pytest.mark.skipif(hasattr(os, "geteuid") and os.geteuid() == 0, reason="root reads files whatever their mode")
def test_unreadable_history_file_raises_permission_error(world):
    journal, root, _ = world
    history = root / "products" / "p" / "logs" / "results.jsonl"
    history.chmod(0)
    try:
        with pytest.raises(PermissionError):
            journal.tail("p")
    finally:
        history.chmod(0o644)


def test_links_in_the_logs_directory_are_removed_not_followed(world):
    journal, root, top = world
    logs = root / "products" / "p" / "logs"
    (logs / "away.jpg").symlink_to(top / "outside" / "secret.jpg")
    (logs / "awaydir.jpg").symlink_to(top / "outside", target_is_directory=True)
    (logs / "sub").symlink_to(top / "outside" / "logs", target_is_directory=True)
    before = snapshot(top / "outside")
    assert journal.clear_logs("p") == 2
    assert snapshot(top / "outside") == before
    (logs / "sub2").symlink_to(top / "outside", target_is_directory=True)
    assert journal.delete("p") is True
    assert not logs.exists()
    assert snapshot(top / "outside") == before


# Lines laid out as append writes them ("ts" first), with what could make a
# quick read of that first number wrong: a later "ts" key, spelled plainly or
# with escapes, numbers at the edge of what fits, and damage after the number.
LEADING_TS_LINES = [
    b'{"ts": 5, "a": 1}',
    b'{"ts": 5, "ts": 1}',
    b'{"ts": 5, "d": {"ts": 9}, "ts": 2}',
    b'{"ts": 5, "t\\u0073": 1}',
    b'{"ts": 5, "\\u0074s": 1.5}',
    b'{"ts": 5, "note": "say \\"ts\\""}',
    b'{"ts": 5.0e0, "a": [1, 2]}',
    b'{"ts": -0, "a": 1}',
    b'{"ts": 123456789012345678, "a": 1}',
    b'{"ts": 1234567890123456789, "a": 1}',
    b'{"ts": -1234567890123456789, "a": 1}',
    b'{"ts": 17000000000000000.25, "a": 1}',
    b'{"ts": 0.1000000000000000055511151231257827, "a": 1}',
    b'{"ts": 1e400, "a": 1}',
    b'{"ts": 1e-400, "a": 1}',
    b'{"ts": 4.9e-324, "a": 1}',
    b'{"ts": 05, "a": 1}',
    b'{"ts": 5., "a": 1}',
    b'{"ts": 5, "a": }',
    b'{"ts": 5}',
    b'{"ts": 5 , "a": 1}',
    b'{"ts": 5, "a": "\xff"}',
]


@pytest.mark.parametrize("since, until", [
    (None, 3), (None, 5), (None, 5.5), (None, 1e30), (None, -1e30), (None, 0.0), (None, 0.1),
    (4, 6), (5, 5), (-1, 2), (None, 1.2345678901234568e18),
])
def test_window_over_records_with_ts_first_gives_the_host_result(tmp_path, since, until):
    journal = InspectionJournal(tmp_path)
    logs = tmp_path / "products" / "p" / "logs"
    logs.mkdir(parents=True)
    data = b"\n".join(LEADING_TS_LINES) + b"\n"
    (logs / "results.jsonl").write_bytes(data)
    got = journal.tail("p", limit=10**6, since=since, until=until)
    assert json.dumps(got) == json.dumps(tail_of_bytes(data, 10**6, since, until))
