"""``tovira judge``: judge a recorded run (a JSON report or a run log) after the fact.

A run log whose run never ended (the soak was killed, the machine went
down) is judged as a run that stopped early, on the samples it recorded; one
whose soak still runs (it holds the product's lock) as the run so far.
Exit codes as ``tovira soak``: 0 passed, 1 failed, 2 unreadable or bad
input, 3 an output that could not be written, 4 inconclusive.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from tovira.cli._args import UsageError, existing_data_root, load_drawing, output_file
from tovira.cli import _ci_outputs as ci_outputs
from tovira.cli._config import add_config_options, print_config
from tovira.cli._soak_options import add_ci_outputs, add_limit_options, resource_limits
from tovira.cli._text import fit_lines

PASSED, FAILED, NOT_WRITTEN = 0, 1, 3


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("recorded", type=Path, metavar="FILE",
                        help="a JSON report or a run log (NAME.run.jsonl) written by "
                             "`tovira soak`")
    add_limit_options(parser, recorded=True)
    parser.add_argument("--data", type=Path, metavar="ROOT",
                        help="data root of the run's journal: latency is read afresh from it "
                             "(default: a run log's own, when it is there)")
    outputs = parser.add_argument_group("outputs")
    outputs.add_argument("--json", type=Path, metavar="OUT", help="write the judged run as a "
                                                                 "JSON report")
    outputs.add_argument("--html", type=Path, metavar="OUT.html",
                         help="also write a self-contained HTML report")
    add_ci_outputs(outputs)
    add_config_options(parser, command="judge")


def command(args: argparse.Namespace) -> int:
    from tovira.runs import RunError, judge_run, option_name, read_recorded

    if args.print_config:
        return print_config(args, "judge")
    try:
        run = read_recorded(args.recorded)
    except RunError as exc:
        raise UsageError(str(exc)) from None
    root = existing_data_root(args.data) if args.data is not None else _own_root(run.data_root)
    roots = (args.data, run.data_root)
    json_out = output_file(args.json, "JSON report", roots) if args.json is not None else None
    if args.html is not None:
        output_file(args.html, "HTML report", roots)
        _require_html()
        load_drawing()
    ci_outputs.checked(args.junit, args.markdown, roots)
    given = {"max-growth-mb": args.max_growth_mb, "max-slowdown": args.max_slowdown,
             "max-leak-mb-per-hour": args.max_leak_mb_per_hour,
             "max-latency-growth": args.max_latency_growth, "max-stall": args.max_stall,
             "max-growth-after-warmup-mb": args.max_growth_after_warmup_mb,
             **{option_name(name): value for name, value in resource_limits(args).items()}}
    try:
        judged = judge_run(run, {k: v for k, v in given.items() if v is not None}, root=root,
                           warmup=args.warmup)
    except RunError as exc:
        raise UsageError(str(exc)) from None
    except OSError as exc:
        raise UsageError(f"cannot read the run's journal under {root}: "
                         f"{exc.strerror or exc}") from None
    if run.soaking is not None:
        from tovira.runs.sofar import judged_so_far

        judged = judged_so_far(judged, judged.report.seconds)
    code = judged.verdict.exit_code(args.inconclusive)
    judged.member["exit_code"] = code
    text = _summary(judged, run.planned_seconds, run.soaking)
    print(fit_lines(text, sys.stdout))
    return (_outputs(judged, json_out, args.html, root)
            or ci_outputs.write(judged.run, text, args.junit, args.markdown, command="judge",
                                out=sys.stdout, err=sys.stderr)
            or code)


def _own_root(root: Path | None) -> Path | None:
    """A run log's data root, when it is still a folder here."""
    return root if root is not None and root.is_dir() else None


def _require_html() -> None:
    from tovira.views import html

    if not html.available():
        raise UsageError(html.MISSING)


def _summary(judged, planned: float | None, soaking: int | None = None) -> str:
    from tovira.durations import spoken
    from tovira.views.summary import summary

    text = summary(judged.report, judged.verdict, judged.member, judged.latency_note,
                   ran=judged.report.seconds)
    if soaking is not None:
        of = "" if planned is None else f" of {spoken(planned)}"
        text += (f"\n\nThis run is still going: process {soaking} has soaked it for "
                 f"{spoken(judged.report.seconds)}{of};\nit is judged on what it has "
                 "recorded so far.")
    elif judged.interrupted:
        of = "" if planned is None else f" of the {spoken(planned)} planned"
        # Two lines, so that each fits a terminal of 80 columns.
        text += (f"\n\nThe operator stopped this run after {spoken(judged.report.seconds)}"
                 f"{of};\nit is judged on what it recorded until then.")
    return text


def _outputs(judged, json_out: Path | None, html_out: Path | None, root: Path | None) -> int:
    from tovira.runs.streamed import write_report

    if json_out is not None:
        try:
            # Written from the samples' columns as it goes: a week's report is never whole
            # in memory.
            write_report(judged.report, judged.failures, judged.member, json_out)
        except (OSError, ValueError) as exc:
            sys.stderr.write(f"tovira judge: the report could not be written: {exc}\n")
            return NOT_WRITTEN
        print(f"\nreport: {json_out}")
    if html_out is not None:
        from tovira.views.html import write_html

        try:
            write_html(judged.run, html_out, root)
        except OSError as exc:
            sys.stderr.write(f"tovira judge: the HTML report could not be written: {exc}\n")
            return NOT_WRITTEN
        print(f"html:   {html_out}")
    return 0
