"""The memory trend of a soak run: how fast memory rises once the run has settled.

A plain function of the samples as the JSON report holds them, so the soak
command, the HTML report and the comparison of two runs share one figure.
"""

from __future__ import annotations

import math
from typing import Any, Mapping, Sequence, TypedDict

import numpy as np

from tovira.runs.numbers import finite_pairs, real

# Theil-Sen ignores one outlier only when fewer than half of the pairwise slopes
# touch it: a point is in n - 1 of the n (n - 1) / 2 pairs, so n must be 5 or more.
MIN_TREND_SAMPLES = 5
# Beyond this many samples the slope is taken over medians of consecutive groups
# of samples; an 8-hour run sampled every 0.1 s would otherwise have 4e10 pairs.
MAX_TREND_POINTS = 1000


class MemoryFigures(TypedDict):
    """The memory figures of a run, as the report's "run" member holds them."""

    peak_mb: float | None
    leak_mb_per_hour: float | None
    per_24h_mb: float | None


def memory_trend(samples: Sequence[Mapping[str, Any]], seconds: float) -> MemoryFigures:
    """The memory figures of a run: ``peak_mb``, ``leak_mb_per_hour`` and ``per_24h_mb``.

    ``samples`` are the report's samples ("t", "rss_mb"), ``seconds`` the run's
    measured length. The slope is the Theil-Sen estimate (the median of the
    slopes between every two samples) over the samples from the first quarter
    of the run on, so the warm-up does not count and a single spike moves it
    not at all. ``per_24h_mb`` is what that slope adds in 24 hours. A figure
    that cannot be computed is None: the peak without samples, the slope with
    fewer than ``MIN_TREND_SAMPLES`` samples after the warm-up.
    """
    numbers = (int, float)
    table = finite_pairs([(t, mb) for s in samples if isinstance(s, dict)
                           and type(t := s.get("t")) in numbers
                           and type(mb := s.get("rss_mb")) in numbers])
    t, mb = table[:, 0], table[:, 1]
    peak = float(mb.max()) if mb.size else None
    slope = None
    if real(seconds) and seconds > 0:
        kept = (t >= seconds / 4) & (t > 0)
        if np.count_nonzero(kept) >= MIN_TREND_SAMPLES:
            slope = _theil_sen(t[kept], mb[kept])
    per_hour = None if slope is None else slope * 3600.0
    return {
        "peak_mb": peak,
        "leak_mb_per_hour": None if per_hour is None else round(per_hour, 3),
        "per_24h_mb": None if per_hour is None else round(per_hour * 24.0, 1),
    }


def _theil_sen(t: np.ndarray, y: np.ndarray) -> float | None:
    if t.size > MAX_TREND_POINTS:
        order = np.argsort(t, kind="stable")
        t, y = _group_medians(t[order]), _group_medians(y[order])
    first, second = np.triu_indices(t.size, k=1)
    dt = t[second] - t[first]
    apart = dt > 0  # samples taken within one rounding step of each other give no slope
    if not apart.any():
        return None
    slope = float(np.median((y[second] - y[first])[apart] / dt[apart]))
    return slope if math.isfinite(slope) else None


def _group_medians(values: np.ndarray) -> np.ndarray:
    """Medians of consecutive groups of equal size, at most ``MAX_TREND_POINTS`` of them."""
    size = -(-values.size // MAX_TREND_POINTS)
    whole = values.size // size * size
    medians = np.median(values[:whole].reshape(-1, size), axis=1)
    if whole < values.size:
        medians = np.append(medians, np.median(values[whole:]))
    return medians
