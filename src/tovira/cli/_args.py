"""Argument types and checks shared by the commands."""

from __future__ import annotations

import argparse
import functools
import math
import os
import stat
import signal
import sys
import tempfile
import time
from datetime import datetime
from pathlib import Path
from typing import TYPE_CHECKING, Callable, ContextManager, Iterable, NoReturn

from tovira import durations, paths
from tovira.cli._text import emit
from tovira.files import written_in_place
from tovira.held_signals import held_signals

if TYPE_CHECKING:
    from tovira.runs import Run

DEFAULT_ROOT = Path("demo-data")
# The exit code of a verdict that could not decide, as the help words it (the Verdict's
# own, kept here so that building the parser loads no judging).
INCONCLUSIVE = 4
NAME_MAX = 255  # bytes in one file name on the usual file systems


class UsageError(Exception):
    """Bad input from the user: reported as one line on standard error, exit code 2."""


class Failure(Exception):
    """An operation that did not do what it was asked: one line on standard error, exit code 1."""


def reporting(command: Callable[[argparse.Namespace], int]) -> Callable[[argparse.Namespace], int]:
    """A command handler that reports a Failure in one line and returns exit code 1."""
    @functools.wraps(command)
    def run(args: argparse.Namespace) -> int:
        try:
            return command(args)
        except Failure as exc:
            sys.stdout.flush()
            emit(f"tovira {args.command}: error: {exc}", sys.stderr)
            return 1
    return run


def add_data_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--data", type=Path, default=DEFAULT_ROOT, metavar="ROOT",
                        help="data root of the inspection journal (default: ./demo-data)")


class Parser(argparse.ArgumentParser):
    """An argument parser that reports a bad command line in one line.

    A mistyped option is named as such, with the nearest real one, also where
    argparse would otherwise report the option it stood for as missing.
    """

    _given: list[str] = []

    def error(self, message: str) -> NoReturn:
        missing = message.startswith(("the following arguments are required",
                                       "one of the arguments"))
        unknown = self._unknown_options(self._given) if missing else []
        if unknown:
            message = "unrecognized arguments: " + " ".join(unknown) + self._hint(unknown, self)
        sys.stderr.write(f"{self.prog}: error: {message} (see --help)\n")
        raise SystemExit(2)

    def parse_args(self, args=None, namespace=None):  # type: ignore[override]
        parsed, extras = self.parse_known_args(args, namespace)
        if extras:
            command = self._command_parser(getattr(parsed, "command", None))
            self.error("unrecognized arguments: " + " ".join(extras)
                       + self._hint(extras, self, command))
        return parsed

    def parse_known_args(self, args=None, namespace=None):  # type: ignore[override]
        self._given = list(sys.argv[1:] if args is None else args)
        layers = getattr(self, "_layers", None)
        if layers is not None and namespace is None:
            # Options from a config file and the environment stand beneath the command line.
            namespace = layers.namespace(self, self._given)
        parsed, extras = super().parse_known_args(args, namespace)
        shared = getattr(self, "_data_options", None)
        if shared is not None:
            _settle_data_root(self, parsed, shared)
        return parsed, extras

    def _command_parser(self, name: object) -> argparse.ArgumentParser | None:
        for action in self._actions:
            if isinstance(action, argparse._SubParsersAction) and name in action.choices:
                return action.choices[name]
        return None

    def _unknown_options(self, given: list[str]) -> list[str]:
        """The option-like words of ``given`` that no option of this parser takes."""
        known = self._option_string_actions
        unknown = []
        for word in given:
            if word == "--":
                break
            if word[:1] not in self.prefix_chars or self._negative_number_matcher.match(word):
                continue
            name = word.split("=", 1)[0]
            if name in known or (name.startswith("--") and self.allow_abbrev
                                 and any(option.startswith(name) for option in known)):
                continue
            if not name.startswith("--") and name[:2] in known:
                continue  # a short option with its value attached, "-n5"
            unknown.append(name)
        return unknown

    @staticmethod
    def _hint(words: list[str], *parsers: argparse.ArgumentParser | None) -> str:
        """" (did you mean --images?)" for the first word that is near a real option."""
        import difflib

        options = sorted({option for parser in parsers if parser is not None
                          for option in parser._option_string_actions if option.startswith("--")})
        for word in words:
            if word.startswith("--"):
                near = difflib.get_close_matches(word.split("=", 1)[0], options, n=1)
                if near:
                    return f" (did you mean {near[0]}?)"
        return ""


_GLOBAL_DATA = "_data_before_command"


def share_data_option(parser: Parser, commands: argparse._SubParsersAction) -> None:
    """Let ``--data ROOT`` also stand before the command's name.

    Call once the commands are added; :func:`share_data_of` then shares each
    command's own ``--data`` option (its type and default) once its options are
    added. The value given before the name is handed to it, and the one given
    after the name wins.
    """
    parser.add_argument("--data", dest=_GLOBAL_DATA, metavar="ROOT",
                        help="data root, for the commands that read or write data "
                             "(default: ./demo-data); also accepted after the command's name")
    parser._data_options = {}  # type: ignore[attr-defined]
    for name, sub in commands.choices.items():
        share_data_of(parser, name, sub)


def share_data_of(parser: Parser, name: str, sub: argparse.ArgumentParser) -> None:
    """Share the ``--data`` option of the command ``name`` (parsed by ``sub``), if it has
    one, with the one before the command's name."""
    shared = getattr(parser, "_data_options", None)
    if shared is None or name in shared:
        return
    for action in sub._actions:
        if "--data" in action.option_strings:
            shared[name] = (sub, action, action.default)
            # Absent unless given after the name, so that the two places can be told apart.
            action.default = argparse.SUPPRESS


def _settle_data_root(parser: Parser, parsed: argparse.Namespace,
                      shared: dict[str, tuple[argparse.ArgumentParser, argparse.Action, object]]
                      ) -> None:
    before = vars(parsed).pop(_GLOBAL_DATA, None)
    command = getattr(parsed, "command", None)
    if command not in shared:
        if before is not None:
            parser.error(f"argument --data: {command} reads and writes no data")
        return
    sub, action, default = shared[command]
    sources = getattr(parsed, "_option_sources", {})
    layered = action.dest in sources and sources[action.dest].source != "command line"
    if hasattr(parsed, action.dest) and not (layered and before is not None):
        return
    if before is not None and layered:
        sources[action.dest].source, sources[action.dest].where = "command line", ""
    if before is None:
        if not isinstance(default, str):
            setattr(parsed, action.dest, default)
            return
        before = default
    try:
        value = action.type(before) if callable(action.type) else before
    except (argparse.ArgumentTypeError, TypeError, ValueError) as exc:
        sub.error(f"argument --data: {exc}")
    setattr(parsed, action.dest, value)


def number(*, minimum: float | None = None, above: float | None = None,
           below: float | None = None) -> Callable[[str], float]:
    """An argparse type for a finite number within the given bounds."""
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        if not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"{text!r} is not a finite number")
        if minimum is not None and value < minimum:
            raise argparse.ArgumentTypeError(f"{text} is below {minimum:g}")
        if above is not None and value <= above:
            raise argparse.ArgumentTypeError(f"{text} must be greater than {above:g}")
        if below is not None and value >= below:
            raise argparse.ArgumentTypeError(f"{text} must be less than {below:g}")
        return value
    parse.__name__ = "number"
    return parse


def count(*, minimum: int = 1) -> Callable[[str], int]:
    """An argparse type for a whole number of at least ``minimum``."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"{text} is below {minimum}")
        return value
    parse.__name__ = "count"
    return parse


def moment(text: str) -> float:
    """An argparse type for a time: ISO 8601 (local time unless it says), Unix seconds,
    or a duration back from now ("30m", "2h", "1h30m", "7d")."""
    try:
        value = float(text)
    except ValueError:
        pass
    else:
        if not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"{text!r} is not a finite time")
        return value
    try:
        return time.time() - durations.parse(text, unit_required=True)
    except durations.DurationTooLong as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    except durations.DurationError:
        pass  # perhaps a date
    try:
        when = datetime.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is neither an ISO 8601 time, Unix seconds nor a duration back from "
            "now (30m, 2h, 7d)") from None
    return when.timestamp()


moment.__name__ = "time"


def duration_back(text: str) -> float:
    """An argparse type for a span of time back from now, with its units: ``30d``,
    ``12h``, ``45m``, ``90s``, ``1d12h``; in seconds. A bare number is refused: what
    is older than it gets removed, and 30 seconds is seldom what was meant."""
    try:
        return durations.parse(text, unit_required=True)
    except durations.DurationError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


duration_back.__name__ = "duration"


def duration(*, minimum: float | None = None, above: float | None = None
             ) -> Callable[[str], float]:
    """An argparse type for a length of time in seconds within the given bounds: a
    number of seconds or numbers with units (``90``, ``90s``, ``30m``, ``1h30m``)."""
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            value = None
        if value is not None and value < 0 and minimum is not None:
            # Said as for any number given below its bound.
            raise argparse.ArgumentTypeError(f"{text} is below {minimum:g}")
        try:
            value = durations.parse(text)
        except durations.DurationError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None
        if minimum is not None and value < minimum:
            raise argparse.ArgumentTypeError(f"{text} is below {minimum:g}")
        if above is not None and value <= above:
            raise argparse.ArgumentTypeError(f"{text} must be longer than {above:g} s")
        return value
    parse.__name__ = "duration"
    return parse


VERDICTS = ("OK", "NG", "ERROR")


def verdicts(text: str) -> list[str]:
    """An argparse type for verdict words, one or a comma list, in any letter case."""
    words = [word.strip().upper() for word in text.split(",")]
    unknown = [word for word in words if word not in VERDICTS]
    if unknown or not words:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a verdict; use {', '.join(VERDICTS)} or a comma list of them")
    return words


def limit(text: str) -> int | None:
    """An argparse type for a positive whole number, or ``all`` (None: no limit)."""
    if text.strip().lower() == "all":
        return None
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is neither a positive whole number nor 'all'") from None
    if value < 1:
        raise argparse.ArgumentTypeError(
            f"{text} is not a positive number; use 'all' for no limit")
    return value


limit.__name__ = "limit"


def product_id(text: str) -> str:
    """Check a product identifier as the paths module would."""
    try:
        return paths.check_product_id(text)
    except ValueError as exc:
        raise UsageError(str(exc)) from None


def data_root(root: Path) -> Path:
    """A data root that is a folder or does not exist yet."""
    if root.exists() and not root.is_dir():
        raise UsageError(f"the data root is not a folder: {root}")
    return root


def output_file(path: Path, what: str, roots: Iterable[Path | None] = ()) -> Path:
    """A file we may create: not a product's history nor anything else in a product's
    logs folder (see ``refuse_logs_folder``), and a place that takes a new file (see
    ``writable_file``)."""
    refuse_logs_folder(path, what, roots)
    return writable_file(path, what)


def refuse_logs_folder(path: Path, what: str, roots: Iterable[Path | None] = ()) -> None:
    """A usage error when ``path`` is, or leads into, a product's logs folder: the
    history and the images there are the journal's, and an output written over them
    would cost its records.

    Found by the names on the way and by where the links lead: any folder
    ``products/ID/logs``, and under each data root of ``roots`` also a product's
    logs folder still to be made, one kept elsewhere through a link, and another
    name (a hard link) of a product's history.
    """
    found = _logs_folder_of(path, [Path(root) for root in roots if root is not None])
    if found is not None:
        product, root = found
        raise UsageError(f"the {what} {path} would be written into the logs folder of product "
                         f"{product!r} under the data root {root}, where its history is kept; "
                         f"choose another path")


def _logs_folder_of(path: Path, roots: list[Path]) -> tuple[str, Path] | None:
    """The product and data root whose logs folder ``path`` leads into, if any."""
    resolved = Path(os.path.realpath(path))
    # As named, unless ".." may lead back out of a linked folder on the way.
    named = [] if ".." in path.parts else [path.absolute()]
    for candidate in (resolved, *named):
        for folder in (candidate, *candidate.parents):
            if (folder.name == "logs" and folder.parent.parent.name == "products"
                    and folder.is_dir()):
                return folder.parent.name, folder.parent.parent.parent
    try:
        st: os.stat_result | None = os.stat(path)
    except OSError:
        st = None
    for root in roots:
        try:
            products = Path(os.path.realpath(root / "products"))
        except ValueError:
            continue  # a root no folder can have (a NUL in a run log's header)
        if products == resolved or products in resolved.parents:
            inside = resolved.relative_to(products).parts
            if len(inside) >= 2 and inside[1] == "logs":
                return inside[0], root
        try:
            entries = list(os.scandir(products))
        except OSError:
            continue
        for entry in entries:
            logs = Path(os.path.realpath(Path(entry.path) / "logs"))
            if logs == resolved or logs in resolved.parents:
                return entry.name, root
            if st is not None and stat.S_ISREG(st.st_mode) and _same_file(
                    st, logs / "results.jsonl"):
                return entry.name, root
    return None


def _same_file(st: os.stat_result, other: Path) -> bool:
    try:
        there = os.stat(other)
    except OSError:
        return False
    return (st.st_dev, st.st_ino) == (there.st_dev, there.st_ino)


def writable_file(path: Path, what: str) -> Path:
    """A file we may create: not a folder, not inside something that is not one, and in a
    place that really takes a new file.

    Checked by making and removing an empty file in the nearest existing folder, since
    permission bits say nothing for root or a read-only mount; nothing else is created.
    """
    if any(len(os.fsencode(part)) > NAME_MAX for part in path.parts):
        raise UsageError(f"cannot write the {what}: a name in {path} is longer than "
                         f"{NAME_MAX} bytes")
    try:
        mode = os.stat(path).st_mode
    except (FileNotFoundError, NotADirectoryError):
        mode = None  # a missing parent is reported below with the offending one
    except OSError as exc:
        raise UsageError(f"cannot write the {what} at {path}: {exc.strerror}") from None
    if path.is_dir():
        raise UsageError(f"the {what} path is a folder: {path}")
    if mode is not None and written_in_place(path):
        # A FIFO or a device (/dev/null, /dev/stdout) is written in place, not replaced.
        if not os.access(path, os.W_OK):
            raise UsageError(f"cannot write the {what} at {path}: permission denied")
        return path
    # A link is replaced, not written through: its own folder takes the new file.
    for parent in path.absolute().parents:
        if parent.exists():
            if not parent.is_dir():
                raise UsageError(f"cannot write the {what} under {parent}: not a folder")
            _try_writing_in(parent, path, what)
            break
    return path


def existing_data_root(root: Path) -> Path:
    """A data root that is a folder, for commands that only read or remove data."""
    if not root.exists():
        raise UsageError(f"no data at {root}")
    return data_root(root)


def _try_writing_in(folder: Path, path: Path, what: str) -> None:
    try:
        handle, probe = tempfile.mkstemp(prefix=".tovira-", dir=folder)
    except OSError as exc:
        raise UsageError(f"cannot write the {what} {path}: {exc.strerror} in {folder}") from None
    os.close(handle)
    os.unlink(probe)


def existing_logs(root: Path, product: str) -> Path:
    """The logs folder of a product that has one, else a usage error."""
    logs = paths.product_logs_dir(product_id(product), existing_data_root(root))
    if not logs.is_dir():
        raise UsageError(f"unknown product {product!r}: no history under {root}")
    return logs


def load_drawing() -> None:
    """Load the libraries the plot and the HTML page draw with, where Ctrl-C is held.

    Loaded on first use inside a command, they would take an interrupt in
    their extension modules' start-up (see ``held_interrupts``).
    """
    from tovira import views

    with held_interrupts():
        views.load_drawing()


def held_interrupts() -> ContextManager[None]:
    """Hold Ctrl-C until the block ends, then raise it there.

    For loading libraries and checking input: an interrupt raised inside an
    extension module's start-up can leave the interpreter believing it went
    unhandled (it then ends by the signal, whatever the exit code), and these
    steps are short.
    """
    return held_signals((signal.SIGINT,))


def load_run(path: Path) -> Run:
    """The run of a JSON report, any JSON object, or of a run log; else a usage error."""
    from tovira.runs import RunError, load, read_recorded

    try:
        return load(path)
    except RunError as exc:
        try:
            run = read_recorded(path)
        except RunError:
            run = None
        if run is None or not run.logged:
            raise UsageError(str(exc)) from None
        return run


def report_of(path: Path, root: Path | None = None) -> Run:
    """The run of a soak report or run log, with samples to draw and judge; else a usage
    error. A run log's run is judged with its own limits, where it holds them, and its
    latency read from the journal under ``root`` (default: the log's own data root)."""
    from tovira.runs import RunError, judge_run, read_recorded

    try:
        run = read_recorded(path)
    except RunError as exc:
        raise UsageError(str(exc)) from None
    if run.logged:
        journal = root if root is not None else run.data_root
        try:
            return judge_run(run, root=journal if journal and journal.is_dir() else None).run
        except RunError:
            pass  # no limits to judge it by: shown as it was recorded
        except OSError as exc:
            raise UsageError(f"cannot read the run's journal under {journal}: "
                             f"{exc.strerror or exc}") from None
    return run
