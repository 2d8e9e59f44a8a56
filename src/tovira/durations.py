"""Lengths of time: read as people write them, said as people read them.

One reader, :func:`parse`, for every time the command line takes
(``90``, ``90s``, ``30m``, ``8h``, ``1h30m``, ``7d``, ``500ms``), and one
writer for each way a length is shown:

=====================  ==========================  ==========================================
function               reads                       where
=====================  ==========================  ==========================================
:func:`spoken`         ``7 h 12 min``, ``2.5 s``   how long a run went or is planned to go
:func:`about`          ``about 40 min``            an estimate: the run that would decide
:func:`rounded`        ``45 s``, ``12 min``        when a station died
:func:`in_one_unit`    ``1.5 d``, ``3.0 h``        a span of history
:func:`clock`          ``0:00:30``, ``8:00:00``    the live line's elapsed and planned time
:func:`time_into_run`  ``0:21``, ``1:55:00``       a moment into the run (warm-up, steps)
:func:`time_left`      ``5.2 hours``               how long until a station runs out
:func:`written`        ``1h30m``, ``90s``          a length as :func:`parse` reads it back
=====================  ==========================  ==========================================
"""

from __future__ import annotations

import math
import re

__all__ = ["LONGEST", "UNITS", "DurationError", "DurationTooLong", "about", "clock", "in_one_unit", "parse",
           "rounded", "spoken", "time_into_run", "time_left", "written"]

UNITS = {"d": 86400.0, "h": 3600.0, "m": 60.0, "s": 1.0, "ms": 0.001}
"""The units :func:`parse` reads, largest first, in seconds."""
LONGEST = 10_000 * 365.25 * 86400
"""The longest length :func:`parse` takes: no soak or history spans 10,000 years."""

# "ms" before "m": the longer unit is tried first.
_PART = re.compile(r"([0-9]+(?:\.[0-9]+)?)(ms|[smhd])", re.ASCII | re.IGNORECASE)
_ORDER = list(UNITS)


class DurationError(ValueError):
    """Text that is no length of time; its message is one sentence for people."""


class DurationTooLong(DurationError):
    """A length of time written well but longer than :data:`LONGEST`."""


def parse(text: str, *, unit_required: bool = False) -> float:
    """The seconds ``text`` says: a number of seconds (``90``, ``0.5``) or numbers each
    with a unit, largest first (``90s``, ``30m``, ``8h``, ``1h30m``, ``7d``, ``500ms``).

    ``unit_required``: a bare number is refused, where reading it as seconds
    could do harm (``prune --older-than 30`` meant as 30 days).
    Raises :class:`DurationError` for anything else, a negative or non-finite
    number of seconds included, and for more than :data:`LONGEST`.
    """
    stripped = text.strip()
    try:
        seconds = float(stripped)
    except ValueError:
        seconds = _with_units(text, stripped)
    else:
        if unit_required:
            raise DurationError(f"{text!r} needs a unit: {stripped}s, {stripped}m, "
                                f"{stripped}h or {stripped}d")
        if not math.isfinite(seconds):
            raise DurationError(f"{text!r} is not a finite number of seconds")
        if seconds < 0:
            raise DurationError(f"{text} is below 0")
    if seconds > LONGEST:
        raise DurationTooLong(f"{text!r} is longer than 10,000 years")
    return seconds


def _with_units(text: str, stripped: str) -> float:
    parts = [(match, match.group(2).lower()) for match in _PART.finditer(stripped)]
    if not parts or "".join(match.group(0) for match, _ in parts) != stripped:
        raise DurationError(
            f"{text!r} is not a duration; give seconds (90) or numbers with units "
            "(90s, 30m, 8h, 1h30m, 7d)")
    ranks = [_ORDER.index(unit) for _, unit in parts]
    if any(later <= earlier for earlier, later in zip(ranks, ranks[1:])):
        raise DurationError(f"{text!r} is not a duration; give each unit once, the largest "
                            "first, as in 1h30m or 2d12h")
    return math.fsum(float(match.group(1)) * UNITS[unit] for match, unit in parts)


def written(seconds: float) -> str:
    """``seconds`` as :func:`parse` reads it back: ``8h``, ``1h30m``, ``90s``, ``0.5s``.

    Whole units where they are exact, the rest in seconds.
    """
    if not math.isfinite(seconds) or seconds < 0 or seconds > LONGEST:
        return repr(float(seconds))
    whole = int(seconds)
    if whole != seconds or whole == 0:
        shown = repr(float(seconds))
        # An exponent is read only without a unit: "1e-07", not "1e-07s".
        return shown if "e" in shown else shown.removesuffix(".0") + "s"
    text = ""
    for unit in ("d", "h", "m", "s"):
        size = int(UNITS[unit])
        if whole >= size:
            amount, whole = divmod(whole, size)
            text += f"{amount}{unit}"
    return text


def spoken(seconds: float) -> str:
    """A length of time for people: ``7 h 12 min``, ``2 min 30 s``, ``6 s``, ``4.5 s``."""
    if not math.isfinite(seconds) or seconds >= 1e9:   # no run lasts 30 years
        return f"{seconds / 3600:.3g} h"
    if seconds >= 59.95:
        whole = round(seconds)
        if whole >= 3600:
            hours, minutes = whole // 3600, round(whole % 3600 / 60)
            if minutes == 60:
                hours, minutes = hours + 1, 0
            return f"{hours} h" + (f" {minutes} min" if minutes else "")
        minutes, rest = divmod(whole, 60)
        return f"{minutes} min" + (f" {rest} s" if rest else "")
    return f"{seconds:.1f} s".replace(".0 s", " s")


def about(seconds: float) -> str:
    """A length to plan a run by, rounded up: ``about 40 min``, ``about 3 h``."""
    if seconds < 90 * 60:
        return f"about {max(5, math.ceil(seconds / 60 / 5) * 5):.0f} min"
    hours = seconds / 3600
    if hours < 10:
        return f"about {math.ceil(hours * 2) / 2:g} h"
    return f"about {math.ceil(hours):.0f} h"


def rounded(seconds: float) -> str:
    """A length in one rounded unit: ``45 s`` below 10 min, ``12 min`` below 3 h, then
    ``3.5 h``."""
    if seconds < 600:
        return f"{seconds:.0f} s"
    if seconds < 3 * 3600:
        return f"{seconds / 60:.0f} min"
    return f"{seconds / 3600:.1f} h"


def in_one_unit(seconds: float) -> str:
    """A length in its largest unit with one decimal: ``1.5 d``, ``3.0 h``, ``2.5 min``,
    ``40 s``."""
    for unit, size in (("d", 86400), ("h", 3600), ("min", 60)):
        if seconds >= size:
            return f"{seconds / size:.1f} {unit}"
    return f"{seconds:.0f} s"


def clock(seconds: float) -> str:
    """Whole seconds as h:mm:ss: ``0:00:30``, ``8:00:00``; 0 for a negative or
    non-finite length."""
    whole = int(seconds) if math.isfinite(seconds) and seconds > 0 else 0
    return f"{whole // 3600}:{whole // 60 % 60:02d}:{whole % 60:02d}"


def time_left(seconds: float) -> str:
    """How long until something runs out: ``45 minutes``, ``5.2 hours``, ``9.4 days``, and
    ``not within a year`` beyond 365 days."""
    hours = seconds / 3600
    if hours > 24 * 365:
        return "not within a year"
    if hours < 1:
        return f"{hours * 60:.0f} minutes"
    if hours < 48:
        return f"{hours:.1f} hours"
    return f"{hours / 24:.1f} days"


def time_into_run(seconds: float) -> str:
    """A moment into a run, to the nearest second: ``0:21`` (minutes and seconds),
    ``1:55:00`` past an hour."""
    whole = int(round(seconds))
    hours, rest = divmod(whole, 3600)
    minutes, secs = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{secs:02d}" if hours else f"{minutes}:{secs:02d}"
