"""``tovira clear``, ``delete`` and ``prune`` on a logs folder that is a symbolic link."""

from __future__ import annotations

import pytest


@pytest.fixture
def linked(tmp_path):
    """A data root whose product p has its logs folder linked to a folder outside."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "results.jsonl").write_text('{"ts": 1}\n')
    (outside / "keep.jpg").write_bytes(b"jpeg")
    logs = tmp_path / "root" / "products" / "p" / "logs"
    logs.parent.mkdir(parents=True)
    logs.symlink_to(outside)
    return tmp_path, logs, outside


@pytest.mark.parametrize("command, options", [
    ("clear", ()), ("delete", ()), ("prune", ("--older-than", "1s", "--yes")),
])
def test_linked_logs_folder_is_reported_and_left_alone(linked, tovira, command, options):
    work, logs, outside = linked
    done = tovira(command, "p", "--data", "root", *options, cwd=work)
    assert done.returncode == 2 and done.stdout == ""
    [line] = done.stderr.splitlines()
    assert line.startswith(f"tovira {command}: error: the logs folder of 'p' is a symbolic link")
    assert str(logs) in line or "root/products/p/logs" in line
    assert logs.is_symlink()
    assert sorted(p.name for p in outside.iterdir()) == ["keep.jpg", "results.jsonl"]
