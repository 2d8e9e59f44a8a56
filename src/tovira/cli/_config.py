"""Options from a TOML file and from the environment, beneath the command line.

``tovira soak --config night.toml`` reads any option of ``soak`` or
``judge`` by its long name (``max-leak-mb-per-hour = 20``,
``seconds = "8h"``); a ``TOVIRA_<OPTION>`` environment variable
(``TOVIRA_MAX_LEAK_MB_PER_HOUR``) comes before the file, and the command line
before both. A file's key that is an option of the other command only is
left to that command, so one file can serve a night's soak and its judging.

The command line is parsed twice: once to learn what it gives (argparse
itself reads abbreviations, ``--option=value`` and the like), then for real,
with the file's and the environment's values standing in as defaults for
the options it does not give.
"""

from __future__ import annotations

import argparse
import difflib
import json
import os
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Mapping

from tovira import durations
from tovira.cli._text import emit

DEFAULT, CONFIG_FILE, ENVIRONMENT, COMMAND_LINE = ("default", "config file", "environment",
                                                   "command line")
ENV_PREFIX = "TOVIRA_"
SOURCES = "_option_sources"
# Options about the reading of options, not options of a run.
_NOT_LAYERED = ("help", "config", "print_config")
_TRUE, _FALSE = ("1", "true", "yes", "on"), ("0", "false", "no", "off")
LARGEST_CONFIG = 1024 * 1024


@dataclass
class Source:
    """Where one option's value came from."""

    option: str
    """The long name without its dashes: ``max-growth-mb``."""
    source: str
    """``default``, ``config file``, ``environment`` or ``command line``."""
    where: str = ""
    """The file or the variable, for those two."""
    duration: bool = False
    """A length of time, shown as one."""
    required: bool = False
    """Required on the command line when nothing else gives it."""


def add_config_options(parser: argparse.ArgumentParser, *, command: str) -> None:
    """``--config FILE`` and ``--print-config``; call once every other option is added."""
    parser.add_argument("--config", type=Path, metavar="FILE.toml",
                        help=f"read options from this TOML file by their long names "
                             f"(max-growth-mb = 50, seconds = \"8h\"); {ENV_PREFIX}<OPTION> "
                             f"environment variables ({ENV_PREFIX}MAX_GROWTH_MB) come before "
                             f"it and the command line before both")
    parser.add_argument("--print-config", action="store_true",
                        help=f"show the options of {command} as resolved, and where each "
                             "came from, and exit")
    parser._layers = Layers(command)  # type: ignore[attr-defined]


def share_keys(commands: argparse._SubParsersAction) -> None:
    """Let each command's file hold the options of every command that reads one."""
    known = layered_names(commands)
    for sub in commands.choices.values():
        if getattr(sub, "_layers", None):
            sub._layers.known = known  # type: ignore[attr-defined]


def layered_names(commands: argparse._SubParsersAction) -> set[str]:
    """The long option names of every command (of those with options yet) that reads a
    config file."""
    return {name for sub in commands.choices.values() if getattr(sub, "_layers", None)
            for name in _long_names(sub)}


def _long_names(parser: argparse.ArgumentParser) -> list[str]:
    return [option_of(action) for action in layered_actions(parser)]


def layered_actions(parser: argparse.ArgumentParser) -> list[argparse.Action]:
    """The options a file or the environment may give, in the order of ``--help``."""
    return [action for action in parser._actions
            if action.dest not in _NOT_LAYERED and any(o.startswith("--")
                                                       for o in action.option_strings)]


def option_of(action: argparse.Action) -> str:
    return next(o for o in action.option_strings if o.startswith("--"))[2:]


def env_name(option: str) -> str:
    """``max-growth-mb`` -> ``TOVIRA_MAX_GROWTH_MB``."""
    return ENV_PREFIX + option.upper().replace("-", "_")


class Layers:
    """The file and environment beneath one command's command line."""

    def __init__(self, command: str) -> None:
        self.command = command
        self.known: set[str] = set()
        self.known_from: Callable[[], set[str]] | None = None
        """Gives ``known`` when a file is read, where the commands are added on demand."""

    def namespace(self, parser: argparse.ArgumentParser, args: list[str],
                  environ: Mapping[str, str] | None = None) -> argparse.Namespace:
        """A namespace holding what the file and the environment give for the options
        ``args`` leaves out, and where every option's value comes from; the options
        they give are no longer required on the command line."""
        if _asks_for_help(args):
            return argparse.Namespace()  # --help shows what the command line requires
        given = _given_options(parser, args)
        environ = os.environ if environ is None else environ
        actions = layered_actions(parser)
        config = given.get("config")
        table = self._read(parser, config) if config is not None else {}
        found: dict[str, tuple[Any, Source]] = {}
        # Every value is read, also where the command line overrides it: a file or a
        # variable that says nothing sensible is wrong whatever the other layers say.
        for action in actions:
            option = option_of(action)
            variable = env_name(option)
            if option in table:
                where = str(config)
                found[action.dest] = (_from_toml(parser, action, table[option],
                                                 f"{option} = {_short(_toml(table[option]))} "
                                                 f"in {where}"),
                                      Source(option, CONFIG_FILE, where))
            if environ.get(variable, "") != "":
                found[action.dest] = (_from_text(parser, action, environ[variable],
                                                 f"{variable}={_short(repr(environ[variable]))}"),
                                      Source(option, ENVIRONMENT, variable))
        for dest in given:
            found.pop(dest, None)
        _one_of_each_group(parser, given, found)
        namespace = argparse.Namespace()
        sources: dict[str, Source] = {}
        printing = bool(given.get("print_config"))
        # One of a required group is wanted only while none of them is given.
        required = {action.dest for action in actions if action.required} | {
            action.dest for group in parser._mutually_exclusive_groups if group.required
            and not any(a.dest in given or a.dest in found for a in group._group_actions)
            for action in group._group_actions}
        for action in actions:
            if action.dest in found:
                value, source = found[action.dest]
                setattr(namespace, action.dest, value)
                action.required = False
            else:
                source = Source(option_of(action),
                                COMMAND_LINE if action.dest in given else DEFAULT)
                if printing:
                    action.required = False  # shown as not set
            source.duration = getattr(action.type, "__name__", "") == "duration"
            source.required = action.dest in required
            sources[action.dest] = source
        for group in parser._mutually_exclusive_groups:
            if printing or any(action.dest in found for action in group._group_actions):
                group.required = False
        setattr(namespace, SOURCES, sources)
        return namespace

    def _read(self, parser: argparse.ArgumentParser, path: Path) -> dict[str, Any]:
        import tomllib

        try:
            data = _read_at_most(path, LARGEST_CONFIG + 1)
        except OSError as exc:
            parser.error(f"cannot read the config file {path}: {exc.strerror or exc}")
        if len(data) > LARGEST_CONFIG:
            parser.error(f"the config file {path} is larger than {LARGEST_CONFIG // 1024} KB; "
                         "options fit in far less")
        try:
            table = tomllib.loads(data.decode("utf-8"))
        except UnicodeDecodeError:
            parser.error(f"the config file {path} is not TOML: it is not UTF-8 text")
        except ValueError as exc:  # TOMLDecodeError, or a number too long to read
            parser.error(f"the config file {path} is not TOML: {exc}")
        own = set(_long_names(parser))
        known = (self.known_from() if self.known_from is not None else self.known) | own
        for key in table:
            if key not in known:
                near = difflib.get_close_matches(key.lstrip("-").replace("_", "-"),
                                                 sorted(known), n=1)
                hint = f" (did you mean {near[0]}?)" if near else ""
                parser.error(f"the config file {path} holds {key!r}, which is no option of "
                             f"tovira {self.command}{hint}")
        return {key: value for key, value in table.items() if key in own}


def _read_at_most(path: Path, size: int) -> bytes:
    """The file's first ``size`` bytes: a device that never ends (``/dev/zero``) is not
    read to its end, and a FIFO nobody writes to reads as empty instead of waiting,
    while Ctrl-C is held, for a writer that never comes (``<(...)`` still reads)."""
    import fcntl

    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
        chunks, left = [], size
        while left > 0:
            chunk = os.read(fd, min(left, 65536))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)


def _asks_for_help(args: list[str]) -> bool:
    for word in args:
        if word == "--":
            return False
        if word == "-h" or (len(word) > 3 and "--help".startswith(word)):
            return True
    return False


def _given_options(parser: argparse.ArgumentParser, args: list[str]) -> dict[str, Any]:
    """What the command line itself gives, by destination: parsed with nothing
    required and no defaults, so that only what it names is there."""
    saved = [(action, action.default, action.required) for action in parser._actions]
    groups = [(group, group.required) for group in parser._mutually_exclusive_groups]
    try:
        for action in parser._actions:
            if action.dest != "help":
                action.default, action.required = argparse.SUPPRESS, False
        for group, _ in groups:
            group.required = False
        parsed, _ = argparse.ArgumentParser.parse_known_args(parser, list(args), None)
    finally:
        for action, default, required in saved:
            action.default, action.required = default, required
        for group, required in groups:
            group.required = required
    return vars(parsed)


def _one_of_each_group(parser: argparse.ArgumentParser, given: Mapping[str, Any],
                       found: dict[str, tuple[Any, Source]]) -> None:
    """Of options that exclude each other, the one on the nearest layer: a choice on the
    command line sets the file's and the environment's aside, the environment's the
    file's."""
    for group in parser._mutually_exclusive_groups:
        members = [action.dest for action in group._group_actions]
        if any(dest in given for dest in members):
            for dest in members:
                found.pop(dest, None)
            continue
        offered = [dest for dest in members if dest in found]
        for layer in (ENVIRONMENT, CONFIG_FILE):
            here = [dest for dest in offered if found[dest][1].source == layer]
            if len(here) > 1:
                names = " and ".join(found[dest][1].where if layer == ENVIRONMENT
                                     else found[dest][1].option for dest in here)
                where = "are both set" if layer == ENVIRONMENT else \
                    f"are both in {found[here[0]][1].where}"
                parser.error(f"{names} {where}; they exclude each other, keep one")
            if here:
                for dest in offered:
                    if dest != here[0]:
                        found.pop(dest)
                break


def _convert(parser: argparse.ArgumentParser, action: argparse.Action, text: str,
             said: str) -> Any:
    convert = action.type if callable(action.type) else str
    try:
        value = convert(text)
    except (argparse.ArgumentTypeError, TypeError, ValueError) as exc:
        parser.error(f"{said}: {exc}")
    if action.choices is not None and value not in action.choices:
        parser.error(f"{said}: choose from {', '.join(map(str, action.choices))}")
    return value


def _from_text(parser: argparse.ArgumentParser, action: argparse.Action, text: str,
               said: str) -> Any:
    """An option's value from an environment variable's text."""
    if action.nargs == 0:
        word = text.strip().lower()
        if word not in _TRUE + _FALSE:
            parser.error(f"{said}: give {' or '.join(_TRUE[1:2] + _FALSE[1:2])} "
                         f"(or 1/0, yes/no, on/off)")
        return action.const if word in _TRUE else action.default
    value = _convert(parser, action, text, said)
    return [value] if isinstance(action, argparse._AppendAction) else value


def _from_toml(parser: argparse.ArgumentParser, action: argparse.Action, value: Any,
               said: str) -> Any:
    """An option's value from the file: a switch is true or false, a repeatable option
    one value or a list, any other one value, each read as the command line reads it."""
    if action.nargs == 0:
        if not isinstance(value, bool):
            parser.error(f"{said}: a switch is true or false")
        return action.const if value else action.default
    repeated = isinstance(action, argparse._AppendAction)
    items = value if repeated and isinstance(value, list) else [value]
    converted = []
    for item in items:
        if isinstance(item, bool) or not isinstance(item, (str, int, float)):
            kind = "a list" if isinstance(item, list) else "a table" if isinstance(
                item, dict) else "true or false" if isinstance(item, bool) else "a date"
            parser.error(f"{said}: give a text or a number, not {kind}")
        converted.append(_convert(parser, action, str(item), said))
    return converted if repeated else converted[0]


def _short(text: str) -> str:
    return text if len(text) <= 60 else text[:57] + "..."


def _toml(value: Any) -> str:
    """A value as TOML writes it (near enough for a message)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if isinstance(value, list):
        return "[" + ", ".join(_toml(item) for item in value) + "]"
    return str(value)


# -- --print-config ---------------------------------------------------------------------


def print_config(parser_args: argparse.Namespace, command: str) -> int:
    """Each option as resolved and where it came from, as TOML a --config file takes."""
    sources: dict[str, Source] = getattr(parser_args, SOURCES, {})
    import textwrap

    lines = [f"# tovira {command}: each option as resolved, and where it came from"]
    unset: dict[bool, list[str]] = {True: [], False: []}
    for dest, source in sources.items():
        value = getattr(parser_args, dest, None)
        if value is None or value == []:
            unset[source.required].append(source.option)
            continue
        where = source.source + (f" {source.where}" if source.where else "")
        lines.append(f"{source.option} = {shown(value, source.duration)}".ljust(40)
                     + f"  # {where}")
    for required, said in ((True, "required, not given: "), (False, "not set: ")):
        if unset[required]:
            lines += textwrap.wrap(said + ", ".join(unset[required]), 78,
                                   initial_indent="# ", subsequent_indent="#   ",
                                   break_on_hyphens=False)
    emit("\n".join(lines))
    sys.stdout.flush()
    return 0


def shown(value: Any, duration: bool = False) -> str:
    """A resolved value as a --config file writes it; a length of time as it is written
    on the command line (``"8h"``)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(shown(item) for item in value) + "]"
    if isinstance(value, float) and duration:
        return _toml(durations.written(value))
    if isinstance(value, (int, float)):
        return repr(value)
    return _toml(str(value))
