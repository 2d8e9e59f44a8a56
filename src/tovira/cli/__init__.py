"""The ``tovira`` command: soak runs of an inspection line and its history.

Run ``tovira --help`` (or ``python -m tovira --help``) for the commands.
Exit codes: 0 success or a passing soak, 1 a failing soak, 2 bad input,
3 a report that could not be written, 4 a soak whose verdict is inconclusive,
130 stopped by the operator (Ctrl-C, SIGTERM, or SIGHUP when the terminal closed).
"""

from __future__ import annotations

import os
import signal
import sys

# Nothing else is imported here: Ctrl-C while the libraries load must be an
# interrupt like any other, handled inside main.
TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from typing import Sequence

EPILOG = """\
examples:
  tovira demo                                    a 25 s demo soak end to end
  tovira demo-images parts/
  tovira soak --images parts/ --product p1 --seconds 3600 --every 30 \\
              --max-growth-mb 50 --max-slowdown 0.1 --plot soak.png
  tovira soak --engine station:make_engine --product p1 --seconds 3600 \\
              --max-growth-mb 50 --max-slowdown 0.1
  tovira soak --cmd "station --line 3" --data /srv/tovira --product p1 \\
              --seconds 8h --max-growth-mb 50 --max-slowdown 0.1
  tovira soak --config examples/night.toml        the options in a TOML file
  tovira history p1 --since 2026-01-31T14:00 --limit 50
  tovira history p1 --run soak.json --verdict NG,ERROR
  tovira report soak.json -o soak.html --data /srv/tovira
  tovira judge soak.run.jsonl --max-leak-mb-per-hour 5   a run that died, judged
  tovira compare last-good.json soak.json --max-leak-increase-mb-per-hour 5
  tovira prune p1 --older-than 30d --dry-run

exit codes: 0 passed, 1 failed, 2 bad input, 3 report not written,
4 inconclusive (the run could not decide; see --inconclusive), 130 stopped by the operator (Ctrl-C, SIGTERM, or the terminal closed)
"""


# Each command: its name, its help, and the module and functions that add its options and
# run it. A module is imported only when its command is chosen (or its options are read
# from a config file): a soak does not load the code of history, prune or plot.
COMMANDS = (
    ("demo", "run a short demo soak end to end", "_demo", "add_demo_arguments", "demo_command"),
    ("demo-images", "write a small synthetic product to a folder",
     "_demo", "add_images_arguments", "images_command"),
    ("soak", "soak-test an engine (replayed images, an engine object or a station process) "
             "and judge the run", "_soak", "add_arguments", "command"),
    ("judge", "judge a recorded run (a JSON report, or the run log of a run that died)",
     "_judge", "add_arguments", "command"),
    ("plot", "draw memory, throughput and latency over time from a soak JSON report "
             "or run log", "_plot", "add_arguments", "command"),
    ("report", "write a soak JSON report or run log as one self-contained HTML page",
     "_report", "add_arguments", "command"),
    ("compare", "compare two soak runs and fail when the new one regressed",
     "_compare", "add_arguments", "command"),
    ("history", "list a product's recent inspections, newest first",
     "_history", "add_history_arguments", "history_command"),
    ("clear", "delete a product's inspection history and images",
     "_clear", "add_product_arguments", "clear_command"),
    ("delete", "delete a product's whole logs folder",
     "_clear", "add_product_arguments", "delete_command"),
    ("prune", "remove a product's records older than a span of time, and their images",
     "_prune", "add_arguments", "command"),
    ("products", "list the products that have a history, with their figures",
     "_products", "add_arguments", "command"),
)


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of every command; a command's options are added once it is
    chosen."""
    import argparse
    import importlib

    from tovira.cli._args import Parser, share_data_of, share_data_option

    class _Formatter(argparse.RawDescriptionHelpFormatter):
        pass

    class _VersionAction(argparse.Action):
        # The journal module is loaded only when asked: every other command starts without it.
        def __call__(self, parser, namespace, values, option_string=None):
            sys.stdout.write(_version_text() + "\n")
            parser.exit()

    loaded: set[str] = set()

    def load(name: str) -> None:
        """Give the command ``name`` its options and handler, importing its module."""
        if name in loaded or name not in commands.choices:
            return
        loaded.add(name)
        _, _, module, arguments, handler = next(entry for entry in COMMANDS if entry[0] == name)
        found = importlib.import_module(f"tovira.cli.{module}")
        sub = commands.choices[name]
        getattr(found, arguments)(sub)
        sub.set_defaults(handler=getattr(found, handler))
        share_data_of(parser, name, sub)
        layers = getattr(sub, "_layers", None)
        if layers is not None:
            layers.known_from = every_layered_option

    def every_layered_option() -> set[str]:
        # A command's config file may hold the options of every command that reads one.
        from tovira.cli._config import layered_names

        for name in commands.choices:
            load(name)
        return layered_names(commands)

    class _Commands(argparse._SubParsersAction):
        def __call__(self, parser, namespace, values, option_string=None):
            load(values[0])
            super().__call__(parser, namespace, values, option_string)

    parser = Parser(prog="tovira", description="Soak runs of an inspection line and its history.",
                    epilog=EPILOG, formatter_class=_Formatter)
    parser.add_argument("--version", action=_VersionAction, nargs=0,
                        help="show the version and whether the native JSON reader is built in, "
                             "and exit")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=Parser, action=_Commands)
    for name, help, *_ in COMMANDS:
        commands.add_parser(name, help=help, description=help[0].upper() + help[1:] + ".",
                            formatter_class=_Formatter)
    share_data_option(parser, commands)
    return parser


def _tolerant_output() -> None:
    # A file or product name that is not UTF-8 is printed with escapes, never a traceback.
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            try:
                reconfigure(errors="backslashreplace")
            except (ValueError, OSError):
                pass


def _version_text() -> str:
    return f"tovira {_version()}\nnative JSON reader: {_native_json_reader()}"


def _native_json_reader() -> str:
    """Whether the journal's history query reads lines with simdjson, as built."""
    try:
        from tovira.management import inspection_journal
    except ImportError as exc:
        return f"unknown (the journal module cannot be loaded: {exc})"
    if getattr(inspection_journal, "_FAST_JSON", False):
        return "simdjson"
    return "not built in (the host's json is used)"


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("tovira")
    except PackageNotFoundError:
        return "(not installed)"


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line ``argv`` (default: the process's) and return its exit code."""
    unraisable = sys.unraisablehook
    sys.unraisablehook = _redeliver_interrupts(unraisable)
    try:
        code = _run(argv)
    except KeyboardInterrupt:
        sys.stderr.write("interrupted\n")
        return 130
    else:
        if argv is None:
            _end_if_left_hanging(code)
        return code
    finally:
        if argv is None:
            _ignore_interrupts()
        sys.unraisablehook = unraisable


def _end_if_left_hanging(code: int) -> None:
    """End the process now with ``code`` when a soak left an engine's call hanging: the
    engine's own threads, deadlocked with it, would hold the process open for ever after
    everything was written."""
    calls = sys.modules.get("tovira.stations.calls")  # not loaded: no engine was called
    if calls is not None and calls.left_hanging():
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(code)


def _ignore_interrupts() -> None:
    """The command is ending: a late Ctrl-C must not turn its exit code into a signal,
    nor into a traceback when it lands as the handler is being set."""
    while True:
        try:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            return
        except KeyboardInterrupt:
            continue


def _redeliver_interrupts(hook):
    """An unraisable-exception hook that gives a lost Ctrl-C back to the command.

    A press that lands in a finaliser or a weak-reference callback (the
    plotting library has many) cannot be raised there: the interpreter would
    print it as ignored and go on as if nothing was pressed. It is delivered
    again instead, at the command's next step.
    """
    def redeliver(unraisable):
        if isinstance(unraisable.exc_value, KeyboardInterrupt):
            import threading

            # Pressed again from another thread, a moment later: raised here, it would be
            # lost again.
            main = threading.main_thread().ident
            threading.Timer(0.01, signal.pthread_kill, (main, signal.SIGINT)).start()
            return
        hook(unraisable)
    return redeliver


def _run(argv: Sequence[str] | None) -> int:
    from tovira.held_signals import held_signals

    with held_signals((signal.SIGINT,)):
        from tovira.cli._args import UsageError

        _tolerant_output()
        args = build_parser().parse_args(argv)
    try:
        return args.handler(args)
    except UsageError as exc:
        from tovira.texts import escaped

        # One line, whatever an engine's error or a file's name put in it.
        sys.stderr.write(f"tovira {args.command}: error: {escaped(str(exc))}\n")
        return 2
    except BrokenPipeError:
        # The reader went away (`tovira history ID | head`): stop quietly.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
