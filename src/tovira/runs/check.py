"""One limit judged: what was measured, against what, and how it came out.

The data every verdict is made of: the report's "checks", the failure list
and the exit code follow from a run's list of checks.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable, Iterable


@dataclass(frozen=True)
class Check:
    """One limit (or one condition of the harness's) judged."""

    name: str
    """The option's name (``max-growth-mb``), or the condition's (``completed``)."""
    value: float | None
    """The judged figure; None when it could not be measured."""
    limit: float | None
    unit: str
    passed: bool | None
    """None: inconclusive, neither passed nor failed."""
    sentence: str | None = None
    """Why it failed or is inconclusive; None when it passed."""

    @property
    def failed(self) -> bool:
        return self.passed is False

    def as_dict(self) -> dict[str, Any]:
        return {"name": self.name, "value": _finite(self.value), "limit": _finite(self.limit),
                "unit": self.unit, "passed": self.passed, "sentence": self.sentence}


def _finite(value: float | None) -> float | None:
    return value if value is None or math.isfinite(value) else None


def failures(checks: Iterable[Check]) -> list[str]:
    """The failure sentences of ``checks``, in their order, each once: checks that failed
    for one cause carry its one sentence."""
    return list(dict.fromkeys(check.sentence or check.name for check in checks
                              if check.failed))


def inconclusive(checks: Iterable[Check]) -> list[Check]:
    """The checks that could not decide."""
    return [check for check in checks if check.passed is None]


def bounded(name: str, value: float | None, limit: float, unit: str, *, unjudged: str,
            beyond: Callable[[float], str], floor: bool = False) -> list[Check]:
    """``value`` judged against ``limit``, its most (or with ``floor``, its least): failed
    with the sentence ``beyond(value)`` past it, and with ``unjudged`` when there is no
    value, as a limit asked for and not checked is no pass."""
    if value is None:
        return [Check(name, None, limit, unit, False, unjudged)]
    if (value >= limit) if floor else (value <= limit):
        return [Check(name, value, limit, unit, True)]
    return [Check(name, value, limit, unit, False, beyond(value))]


def failed_check(name: str, sentence: str) -> Check:
    """A condition that failed with no figure to weigh (a station's death, a stop that hung)."""
    return Check(name, None, None, "", False, sentence)
