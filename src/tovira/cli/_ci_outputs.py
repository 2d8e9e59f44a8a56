"""The verdict where CI systems look: ``--junit`` and ``--markdown`` of soak and judge."""

from __future__ import annotations

from pathlib import Path
from typing import Iterable, TextIO

from tovira.cli._args import output_file
from tovira.runs import Run

NOT_WRITTEN = 3


def checked(junit: Path | None, markdown: Path | None,
            roots: Iterable[Path | None] = ()) -> None:
    """Both paths checked before any work is done: a run is not wasted on a bad path, nor
    a history under one of the data roots ``roots`` replaced."""
    if junit is not None:
        output_file(junit, "JUnit report", roots)
    if markdown is not None:
        output_file(markdown, "Markdown summary", roots)


def write(run: Run, summary: str, junit: Path | None, markdown: Path | None, *,
          command: str, out: TextIO, err: TextIO) -> int:
    """Write what was asked for; 0, or the exit code for an output that could not be written."""
    from tovira.files import write_output
    from tovira.views.junit import junit_xml
    from tovira.views.markdown import markdown as markdown_text

    made = [("JUnit report", "junit", junit, lambda: junit_xml(run, command)),
            ("Markdown summary", "markdown", markdown,
             lambda: markdown_text(run, summary, command).encode("utf-8"))]
    for what, label, path, render in made:
        if path is None:
            continue
        try:
            write_output(path, render())
        except OSError as exc:
            err.write(f"the {what} could not be written: {exc.strerror or exc}\n")
            return NOT_WRITTEN
        out.write(f"{label + ':':<7} {path}\n")
    return 0
