"""Numbers from outside input: reports, samples and journal records."""

from __future__ import annotations

import math
from typing import Any

import numpy as np


def real(value: Any) -> bool:
    """A finite number that is not a bool."""
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        return False
    try:
        return math.isfinite(value)
    except OverflowError:  # an integer beyond any float
        return False


def finite_pairs(pairs: list[tuple[Any, Any]]) -> np.ndarray:
    """The pairs as an n x 2 float array, leaving out any pair with a non-finite member."""
    try:
        table = np.array(pairs, dtype=float).reshape(-1, 2)
    except OverflowError:  # an integer beyond any float
        table = np.array([p for p in pairs if real(p[0]) and real(p[1])],
                         dtype=float).reshape(-1, 2)
    return table[np.isfinite(table).all(axis=1)]
