"""A judged run in Markdown, for a CI job's summary page: the verdict, the checks as a
table, the failures, and the text summary folded away beneath them."""

from __future__ import annotations

import re

from tovira.runs.report import Run
from tovira.views.verdict import figure, outcome, ran, readable, result

_CONTROL = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")
_SPECIAL = re.compile(r"([\\`*_\[\]|~])")


def markdown(run: Run, summary: str, command: str = "soak") -> str:
    """The Markdown text of ``run``, judged by ``tovira COMMAND``, with its text ``summary``."""
    lines = [f"### tovira {command} of {_inline(run.product or '?')}: {outcome(run)}", "",
             _inline(ran(run)) + _exit_code(run), ""]
    checks = run.checks
    if checks:
        lines += ["| check | value | limit | result |", "| --- | ---: | ---: | --- |"]
        lines += [f"| {_inline(c['name'])} | {_inline(figure(c['value'], c['unit']))} | "
                  f"{_inline(figure(c['limit'], c['unit']))} | {_result(c)} |" for c in checks]
        lines.append("")
    failures = [c["sentence"] or c["name"] for c in checks if c["passed"] is False] \
        if checks else run.failures
    undecided = [c["sentence"] for c in checks if c["passed"] is None and c["sentence"]]
    for title, sentences in (("Failures", failures), ("Inconclusive", undecided)):
        if sentences:
            lines += [f"**{title}**", ""] + [f"- {_inline(s)}" for s in sentences] + [""]
    fence = "`" * max(3, _longest_backticks(summary) + 1)
    lines += ["<details><summary>Summary</summary>", "", f"{fence}text", readable(summary),
              fence, "", "</details>", ""]
    return "\n".join(lines)


def _result(check: dict) -> str:
    text = result(check)
    return f"**{text}**" if check["passed"] is not True else text


def _exit_code(run: Run) -> str:
    code = run.settings.get("exit_code")
    return f", exit code {code}." if isinstance(code, int) else "."


def _inline(text: str) -> str:
    """``text`` as plain words in a table cell or a line: no markup, no HTML, one line."""
    text = " ".join(_CONTROL.sub("\ufffd", readable(text)).split())
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return _SPECIAL.sub(r"\\\1", text)


def _longest_backticks(text: str) -> int:
    return max((len(run) for run in re.findall(r"`+", text)), default=0)
