"""Texts from outside the soak (an engine's state and errors, a report or a run log read
back) made safe once, where they come in.

A lone surrogate ("\\ud800": JSON may spell one, and an engine may hand one over)
is no character any UTF-8 output can carry: written as it is, it ends a JSON
report, a page or a scrape in an encoding error. It is kept as its escape
instead, so every output shows the same text and none fails on it.
"""

from __future__ import annotations

import os
from typing import Any


def without_surrogates(text: str) -> str:
    """``text`` with each lone surrogate written as its escape (``\\ud800``)."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")
    return text


def strings_without_surrogates(value: Any) -> Any:
    """``value`` (as JSON reads it) with every text in it, keys too, made
    :func:`without_surrogates`; the same object when none needed it."""
    if isinstance(value, str):
        return without_surrogates(value)
    if isinstance(value, list):
        items = [strings_without_surrogates(item) for item in value]
        return value if all(a is b for a, b in zip(items, value)) else items
    if isinstance(value, dict):
        pairs = [(strings_without_surrogates(k), strings_without_surrogates(v))
                 for k, v in value.items()]
        if all(k is k0 and v is v0 for (k, v), (k0, v0) in zip(pairs, value.items())):
            return value
        return dict(pairs)
    return value


def escaped(text: str) -> str:
    """``text`` for a terminal: line breaks, control characters (the escape that starts
    a colour or a cursor move among them) and whatever else does not print written as
    their escapes ("\\n", "\\x1b"), so the text stays on its line and changes nothing
    on the screen."""
    if text.isprintable():
        return text
    return "".join(ch if ch.isprintable() else repr(ch)[1:-1] for ch in text)


def why(exc: BaseException) -> str:
    """What went wrong, for the end of a sentence: an OS error's reason and the file it
    names ("No space left on device (run.log)"), else the exception's text, else the
    name of its type."""
    if isinstance(exc, OSError) and exc.strerror:
        name = exc.filename
        if isinstance(name, (str, bytes, os.PathLike)):
            name = os.fsdecode(name)  # a name that is no UTF-8 comes as bytes or surrogates
        where = f" ({without_surrogates(str(name))})" if name else ""
        return f"{exc.strerror}{where}"
    return str(exc) or type(exc).__name__
