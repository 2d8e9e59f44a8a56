"""Reading the figures of a soak JSON report, old or new, without trusting its shape.

Reports written before the "run" member existed, and reports edited by hand,
must still be readable: every accessor here gives None for a figure that is
missing, of the wrong type or not finite, instead of raising.
"""

from __future__ import annotations

import math
from datetime import datetime, timezone
from typing import Any

# The limits a run can carry, by the option name that set them, and how people read them.
LIMIT_NAMES = ("max-growth-mb", "max-slowdown", "max-leak-mb-per-hour", "max-latency-growth")


def number(value: Any) -> float | None:
    """``value`` when it is a finite number (not a bool), else None."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    return float(value) if math.isfinite(value) else None


def printable(text: str) -> str:
    """``text`` with what no UTF-8 output can carry (lone surrogates) replaced by "?".

    JSON may spell such characters ("\\ud800"), and file names that are not
    UTF-8 arrive holding them; written as they are, they end the command in
    an encoding error.
    """
    return text.encode("utf-8", "replace").decode("utf-8")


def member(value: Any, *keys: str) -> Any:
    """The value under ``keys`` in nested dictionaries, or None when any step is missing."""
    for key in keys:
        if not isinstance(value, dict):
            return None
        value = value.get(key)
    return value


def run(payload: dict[str, Any]) -> dict[str, Any]:
    """The report's "run" member, or an empty one for older reports (or one that is no object)."""
    value = payload.get("run")
    return value if isinstance(value, dict) else {}


def limits(payload: dict[str, Any]) -> dict[str, float]:
    """The limits the run was judged with, by option name; only finite numbers are kept."""
    given = run(payload).get("limits")
    if not isinstance(given, dict):
        return {}
    kept = {}
    for name in LIMIT_NAMES:
        value = number(given.get(name))
        if value is not None:
            kept[name] = value
    return kept


def started_at(payload: dict[str, Any]) -> float | None:
    """The run's start in Unix seconds, from its ISO 8601 text (UTC unless it says)."""
    text = run(payload).get("started_at")
    if not isinstance(text, str):
        return None
    try:
        when = datetime.fromisoformat(text)
    except ValueError:
        return None
    if when.tzinfo is None:
        when = when.replace(tzinfo=timezone.utc)
    return when.timestamp()


def samples(payload: dict[str, Any]) -> list[dict[str, Any]]:
    """The report's samples (checked by the reader before anything is drawn)."""
    value = payload.get("samples")
    return value if isinstance(value, list) else []


def peak_mb(payload: dict[str, Any]) -> float | None:
    """The run's peak memory: the run member's figure, else the largest sampled memory."""
    peak = number(member(run(payload), "memory", "peak_mb"))
    if peak is not None:
        return peak
    sampled = [number(s.get("rss_mb")) for s in samples(payload) if isinstance(s, dict)]
    sampled = [v for v in sampled if v is not None]
    return max(sampled) if sampled else None


def leak_mb_per_hour(payload: dict[str, Any]) -> float | None:
    return number(member(run(payload), "memory", "leak_mb_per_hour"))


def per_24h_mb(payload: dict[str, Any]) -> float | None:
    return number(member(run(payload), "memory", "per_24h_mb"))


def latency(payload: dict[str, Any], quarter: str, figure: str) -> float | None:
    """A latency figure ("p50", "p95", "max" or "n") of the "early" or "late" quarter."""
    return number(member(run(payload), "latency", quarter, figure))


def dropped(payload: dict[str, Any]) -> float | None:
    """Frames dropped over the run: the last sample's count."""
    return number(member(payload, "totals", "dropped"))


def totals(payload: dict[str, Any]) -> dict[str, float | None]:
    return {key: number(member(payload, "totals", key))
            for key in ("total", "ok", "ng", "error", "dropped")}


def verdict(payload: dict[str, Any]) -> str:
    """"PASSED", "FAILED", "INTERRUPTED" (stopped by the operator) or "UNKNOWN"."""
    if run(payload).get("exit_code") == 130:
        return "INTERRUPTED"
    passed = payload.get("passed")
    if passed is True:
        return "PASSED"
    if passed is False:
        return "FAILED"
    return "UNKNOWN"


def failures(payload: dict[str, Any]) -> list[str]:
    """The failure sentences as text, whatever the report holds there."""
    value = payload.get("failures")
    if isinstance(value, list):
        return [str(v) for v in value]
    return [] if value is None else [str(value)]
