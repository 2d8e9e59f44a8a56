"""``tovira history --csv`` opened in a spreadsheet: text from the history never runs."""

from __future__ import annotations

import csv
import io
import json
import re

import pytest

from tovira.management.inspection_journal import InspectionJournal
from tovira.schemas.common import InspectionResult, Verdict

from history_tools import T0, tovira

# Frame ids and reasons as some engine might send them, and the CSV cell each becomes.
HOSTILE = [
    ('=HYPERLINK("http://x","y")', '\'=HYPERLINK("http://x","y")'),
    ("+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"),
    ("@SUM(1)", "'@SUM(1)"),
    ("-2+3+cmd|' /C calc'!A0", "'-2+3+cmd|' /C calc'!A0"),
    ("-inf", "'-inf"),
    ("-1", "-1"),  # text that reads as a plain number opens as that number
    ("+2.5e3", "+2.5e3"),
    ("a=b", "a=b"),
    ("'=already", "'=already"),
]
FORMULA_START = tuple("=+-@\t\r")
PLAIN_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


def result(i: int, frame_id, reason: str, score: float = 0.5) -> InspectionResult:
    return InspectionResult(inspected_at=T0 + i, frame_id=frame_id, verdict=Verdict.ERROR,
                            score=score, threshold=0.5, module="m", elapsed_ms=1.0,
                            details={"reason": reason})


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """A working folder whose ./root holds one ERROR record per hostile text, used both
    as frame id and as reason, then one with a negative score and frame id; also the
    two texts that start with a tab or a carriage return."""
    work = tmp_path_factory.mktemp("site")
    journal = InspectionJournal(work / "root")
    texts = [text for text, _ in HOSTILE] + ["\t=1+1", "\r=1+1"]
    for i, text in enumerate(texts):
        journal.append("p1", result(i, text, text))
    journal.append("p1", result(len(texts), -7, "plain", score=-1.5))
    return work, texts


@pytest.fixture(scope="module")
def rows(site) -> list[list[str]]:
    """The CSV rows of the history, oldest first."""
    work, _ = site
    done = tovira("history", "p1", "--data", "root", "--limit", "all", "--csv", cwd=work)
    assert done.returncode == 0, done.stderr
    header, *rows = list(csv.reader(io.StringIO(done.stdout)))
    assert header[1] == "frame" and header[-1] == "reason"
    return rows[::-1]  # oldest first, as written


@pytest.mark.parametrize("i, text, cell", [(i, *pair) for i, pair in enumerate(HOSTILE)])
def test_csv_neutralises_text_that_a_spreadsheet_would_run(rows, i, text, cell):
    assert (rows[i][1], rows[i][-1]) == (cell, cell)


def test_csv_starts_no_cell_with_a_formula_character_but_numbers(rows):
    for row in rows:
        for cell in row:
            assert not cell.startswith(FORMULA_START) or PLAIN_NUMBER.fullmatch(cell), cell


def test_csv_leaves_negative_numbers_as_numbers(rows):
    last = rows[-1]
    assert (last[1], last[3], last[-1]) == ("-7", "-1.5", "plain")


def test_json_keeps_the_exact_text(site):
    work, texts = site
    done = tovira("history", "p1", "--data", "root", "--limit", "all", "--json", cwd=work)
    assert done.returncode == 0, done.stderr
    records = [json.loads(line) for line in done.stdout.splitlines()][::-1]
    assert [(r["frame_id"], r["details"]["reason"]) for r in records] == \
        [(t, t) for t in texts] + [(-7, "plain")]
    assert records[-1]["score"] == -1.5


def test_csv_leaves_what_a_record_lacks_empty(rows):
    # No image, no heat map: empty cells, not the table's "-" made text by the guard.
    last = rows[-1]
    assert (last[6], last[7]) == ("", "")
    assert not any(cell == "'-" for row in rows for cell in row)
