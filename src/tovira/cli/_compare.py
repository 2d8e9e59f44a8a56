"""``tovira compare``: did this build regress against the last good one?

The two runs' figures side by side, and exit code 1 when NEW is worse than
BASE by more than a limit given on the command line. A figure that one of the
reports lacks (null, or a report older than the figure) is shown as missing
and not compared: a regression is never claimed, nor ruled out, on a guess.
"""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, TextIO

from tovira.cli import _payload, _plot
from tovira.cli._args import number

MISSING = "-"


@dataclass(frozen=True)
class Figure:
    label: str
    read: Callable[[dict[str, Any]], float | None]
    format_spec: str
    unit: str = ""
    scale: float = 1.0   # shown multiplied by this (fractions as percent)


FIGURES = (
    Figure("memory growth", lambda p: _payload.number(p.get("memory_growth_mb")), "+.1f", " MB"),
    Figure("memory trend", _payload.leak_mb_per_hour, "+.1f", " MB/h"),
    Figure("peak memory", _payload.peak_mb, ".1f", " MB"),
    Figure("throughput drop", lambda p: _payload.number(p.get("throughput_drop")), ".1f", "%",
           100.0),
    Figure("late p95 latency", lambda p: _payload.latency(p, "late", "p95"), ".1f", " ms"),
    Figure("dropped frames", _payload.dropped, ".0f"),
)


@dataclass
class Check:
    """A comparison asked for on the command line, and what it found."""

    figure: str
    limit_text: str
    worse: Callable[[float, float], bool]   # (base, new) -> NEW regressed beyond the limit
    result: str = ""
    failed: bool = False


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("base", type=Path, metavar="BASE.json", help="the last good run's report")
    parser.add_argument("new", type=Path, metavar="NEW.json", help="the run to judge")
    parser.add_argument("--max-growth-increase-mb", type=number(minimum=0), metavar="M",
                        help="fail when NEW's memory growth exceeds BASE's by more than M MB")
    parser.add_argument("--max-leak-increase-mb-per-hour", type=number(minimum=0), metavar="R",
                        help="fail when NEW's memory trend exceeds BASE's by more than R MB/h")
    parser.add_argument("--max-latency-increase", type=number(minimum=0), metavar="F",
                        help="fail when NEW's late p95 latency exceeds BASE's by more than "
                             "the fraction F of BASE's (0.2 = 20%%)")


def command(args: argparse.Namespace, out: TextIO | None = None) -> int:
    base = _plot.read_report(args.base)
    new = _plot.read_report(args.new)
    checks = checks_asked(args)
    rows = compare(base, new, checks)
    out = out or sys.stdout
    title = _payload.printable(f"BASE {_product(base)} ({args.base.name})  vs  "
                               f"NEW {_product(new)} ({args.new.name})")
    verdict = _verdict(checks)
    if _product(base) != _product(new):
        verdict.insert(0, "Note: BASE and NEW are runs of different products.")
    if not _print_rich(title, rows, verdict, out):
        out.write(plain_table(title, rows) + "\n\n" + "\n".join(verdict) + "\n")
    return 1 if any(c.failed for c in checks.values()) else 0


def checks_asked(args: argparse.Namespace) -> dict[str, Check]:
    """The checks given on the command line, by figure label."""
    checks = {}
    growth = args.max_growth_increase_mb
    if growth is not None:
        checks["memory growth"] = Check("memory growth", f"+{growth:g} MB",
                                        lambda b, n: n - b > growth)
    leak = args.max_leak_increase_mb_per_hour
    if leak is not None:
        checks["memory trend"] = Check("memory trend", f"+{leak:g} MB/h",
                                       lambda b, n: n - b > leak)
    fraction = args.max_latency_increase
    if fraction is not None:
        checks["late p95 latency"] = Check("late p95 latency", f"+{fraction * 100:g}%",
                                           lambda b, n: n > b * (1 + fraction))
    return checks


def compare(base: dict[str, Any], new: dict[str, Any],
            checks: dict[str, Check]) -> list[tuple[str, ...]]:
    """Rows of (figure, BASE, NEW, change, limit, result); fills in each check's result."""
    rows = []
    for figure in FIGURES:
        b, n = figure.read(base), figure.read(new)
        change = MISSING if b is None or n is None else _shown(figure, n - b, signed=True)
        check = checks.get(figure.label)
        limit = check.limit_text if check else ""
        if check is None:
            result = ""
        elif b is None or n is None:
            result = check.result = f"not compared: missing in {'BASE' if b is None else 'NEW'}"
        else:
            check.failed = check.worse(b, n)
            result = check.result = "REGRESSED" if check.failed else "ok"
        rows.append((figure.label, _shown(figure, b), _shown(figure, n), change, limit, result))
    return rows


def _shown(figure: Figure, value: float | None, signed: bool = False) -> str:
    if value is None:
        return MISSING
    format_spec = figure.format_spec
    if signed and not format_spec.startswith("+"):
        format_spec = "+" + format_spec
    value *= figure.scale
    if abs(value) >= 1e15:   # fixed point would spell out hundreds of digits
        format_spec = ("+" if format_spec.startswith("+") else "") + ".3g"
    return format(value, format_spec) + figure.unit


def _product(payload: dict[str, Any]) -> str:
    product = payload.get("product_id")
    return product if isinstance(product, str) else "?"


def _verdict(checks: dict[str, Check]) -> list[str]:
    if not checks:
        return ["No limit given (--max-growth-increase-mb, --max-leak-increase-mb-per-hour, "
                "--max-latency-increase): nothing judged."]
    failed = [c for c in checks.values() if c.failed]
    skipped = [c for c in checks.values() if c.result.startswith("not compared")]
    lines = [f"REGRESSED: {c.figure} beyond {c.limit_text}" for c in failed]
    lines += [f"{c.figure} {c.result}" for c in skipped]
    if not failed:
        lines.append("NEW is no worse than BASE within the limits given.")
    return lines


COLUMNS = ("figure", "BASE", "NEW", "change", "limit", "result")


def plain_table(title: str, rows: list[tuple[str, ...]]) -> str:
    """The rows as aligned text under the title, for logs and pipes."""
    table = [COLUMNS, *rows]
    widths = [max(len(row[i]) for row in table) for i in range(len(COLUMNS))]
    lines = [title, ""]
    for i, row in enumerate(table):
        lines.append("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip())
        if i == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def _print_rich(title: str, rows: list[tuple[str, ...]], verdict: list[str],
                out: TextIO) -> bool:
    """Print a rich table when ``out`` is a terminal and rich is installed."""
    if not out.isatty():
        return False
    try:
        from rich.console import Console
        from rich.table import Table
        from rich.text import Text
    except ImportError:
        return False
    console = Console(file=out)
    # Texts go in as Text, never as markup: a product id may hold "[".
    table = Table(title=Text(title), title_justify="left")
    for name in COLUMNS:
        table.add_column(name, justify="left" if name in ("figure", "result") else "right")
    for row in rows:
        style = "bold red" if row[-1] == "REGRESSED" else ("green" if row[-1] == "ok" else "")
        table.add_row(*(Text(cell) for cell in row), style=style)
    console.print(table)
    for line in verdict:
        console.print(Text(line, style="bold red" if line.startswith("REGRESSED") else ""))
    return True
