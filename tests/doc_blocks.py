"""The code blocks of the front page (README.md) and of the pages under docs/, found by
what they hold, for the tests that run them as written."""

from __future__ import annotations

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
FENCE = re.compile(r"^```([\w-]*)\n(.*?)^```$", flags=re.S | re.M)


def pages() -> list[str]:
    """The front page and every docs page, as paths from the repository's root."""
    return ["README.md", *(f"docs/{p.name}" for p in sorted((ROOT / "docs").glob("*.md")))]


def page_text(page: str) -> str:
    return (ROOT / page).read_text(encoding="utf-8")


def blocks(page: str) -> list[tuple[str, str]]:
    """Each fenced block of ``page`` as (its language, "" for none; its text)."""
    return FENCE.findall(page_text(page))


def block(page: str, language: str, containing: str) -> str:
    """The block of ``page`` in ``language`` that holds ``containing``."""
    for lang, text in blocks(page):
        if lang == language and containing in text:
            return text
    raise AssertionError(f"no {language} block with {containing!r} in {page}")
