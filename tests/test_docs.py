"""The front page is a front door, and every page's examples fit a terminal of 80 columns
and lead somewhere that is there."""

from __future__ import annotations

import re

import pytest

from doc_blocks import ROOT, blocks, page_text, pages

# Shown as they are written, not as a terminal draws them: one JSON line of the journal,
# a YAML rule, a metrics scrape, the source tree.
AS_STORED = ("json", "yaml", "text")
LINK = re.compile(r"\]\(([^)\s]+)\)")


def test_the_front_page_is_a_few_kilobytes_at_80_columns_and_names_every_page():
    text = page_text("README.md")
    assert len(text.encode("utf-8")) < 9_000
    assert [line for line in text.splitlines() if len(line) > 80] == []
    for page in pages()[1:]:
        assert f"]({page})" in text, page


@pytest.mark.parametrize("page", pages())
def test_every_command_and_its_output_fits_80_columns(page):
    wide = [(language, line) for language, text in blocks(page) if language not in AS_STORED
            for line in text.splitlines() if len(line) > 80]
    assert wide == []


def anchors(page: str) -> set[str]:
    """The anchors of a page's headings, as the forge makes them."""
    text = re.sub(r"^```.*?^```$", "", page_text(page), flags=re.S | re.M)
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
            for heading in re.findall(r"^#+ (.*)$", text, flags=re.M)}


@pytest.mark.parametrize("page", pages())
def test_every_link_to_a_file_or_heading_of_the_repository_leads_to_one(page):
    folder = (ROOT / page).parent
    for target in LINK.findall(page_text(page)):
        if re.match(r"\w+://", target):
            continue
        path, _, anchor = target.partition("#")
        linked = (folder / path).resolve() if path else ROOT / page
        assert linked.is_file(), f"{page}: {target}"
        if anchor:
            assert anchor in anchors(str(linked.relative_to(ROOT))), f"{page}: {target}"
