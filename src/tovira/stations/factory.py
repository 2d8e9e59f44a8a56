"""An engine object made in this process by a factory named ``MODULE:FACTORY``."""

from __future__ import annotations

import importlib
import os
import sys
from typing import Any, Callable

from tovira.engine import Engine
from tovira.stations.errors import StationError, reason as _reason


def load_factory(factory_name: str) -> Callable[..., Any]:
    """The callable named by ``MODULE:ATTRIBUTE`` (the attribute may be dotted).

    The current folder comes first on the import path, as under ``python -m``.
    """
    module_name, sep, attribute = factory_name.partition(":")
    if not sep or not module_name or not attribute:
        raise StationError(f"--engine takes MODULE:FACTORY, not {factory_name!r}")
    here = os.getcwd()
    if here not in sys.path:
        sys.path.insert(0, here)
    try:
        target: Any = importlib.import_module(module_name)
    except Exception as exc:
        raise StationError(f"cannot import {module_name}: {_reason(exc)}") from None
    for name in attribute.split("."):
        try:
            target = getattr(target, name)
        except AttributeError:
            raise StationError(f"{module_name} has no {attribute!r}") from None
    if not callable(target):
        raise StationError(f"{factory_name} is not callable")
    return target


def make_engine(factory_name: str, factory: Callable[..., Any],
                arguments: dict[str, str]) -> Engine:
    """Call ``factory`` (named ``factory_name``) with ``arguments`` and check what it returns."""
    try:
        engine = factory(**arguments)
    except Exception as exc:
        raise StationError(f"{factory_name}() failed: {_reason(exc)}") from None
    missing = [name for name in ("start", "status", "is_running", "stop")
               if not callable(getattr(engine, name, None))]
    if missing:
        raise StationError(f"{factory_name}() gave a {type(engine).__name__} without "
                         f"{', '.join(missing)}(): an engine needs start(product_id), status(), "
                         f"is_running() and stop()")
    return engine


def parse_engine_args(pairs: list[str]) -> dict[str, str]:
    """``KEY=VALUE`` texts as keyword arguments; a key must be a Python name."""
    arguments: dict[str, str] = {}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep or not key.isidentifier():
            raise StationError(f"--engine-arg takes KEY=VALUE with KEY a name, not {pair!r}")
        arguments[key] = value
    return arguments
