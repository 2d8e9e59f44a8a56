"""Steps in a run's memory: a level that jumps between two samples and stays there.

The C library's allocator keeps the arenas a large temporary leaves behind, so
a healthy process's memory rises in bounded steps; one step inside the trend's
window would read as a steep slope. Steps are found here and told apart, so
the slope between them is the steady trend.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

# A step is a jump this many times the sample-to-sample noise...
STEP_NOISE_FACTOR = 3.0
LEVEL_NOISE_FACTOR = 2.0
# ...and at least this large: the garbage collector's sawtooth, sampled slower than it
# runs, jumps by a few MB at a steady pace, and that is trend, not the allocator.
MIN_STEP_MB = 8.0
# The level on each side of a jump is the lower quartile of this many samples, so that
# temporaries seen in up to three of them, up and back down, make no step.
LEVEL_SAMPLES = 5
LEVEL_QUANTILE = 25
RESOLUTION_MB = 0.1
# The normal spread of a sample-to-sample difference from its median absolute deviation.
MAD_TO_SIGMA = 1.4826


@dataclass(frozen=True)
class Step:
    """A rise of ``mb`` in the level of memory between sample ``index - 1`` and ``index``."""

    index: int
    t: float
    mb: float


def sample_noise(y: np.ndarray) -> float:
    """The spread of one sample-to-sample difference, robust to jumps and spikes."""
    if y.size < 3:
        return RESOLUTION_MB
    d = np.diff(y)
    spread = MAD_TO_SIGMA * float(np.median(np.abs(d - np.median(d))))
    return max(spread, RESOLUTION_MB)


def find_steps(t: np.ndarray, y: np.ndarray, *, start: int = 0, slope: float = 0.0
               ) -> list[Step]:
    """The upward steps of memory ``y`` at times ``t`` from sample ``start`` on.

    A step is a difference between two samples beyond ``STEP_NOISE_FACTOR``
    times the noise (and ``MIN_STEP_MB``) after which the level stays up: the
    lower quartile of the next samples exceeds that of the samples before by
    as much (a temporary only ever adds to a sample). ``slope`` (per second)
    is the trend the samples rise by anyway, which is no step.
    Falls are no steps: a garbage collector's drop followed by its slow refill
    would otherwise leave the refill as a trend.
    """
    n = y.size
    if n - start < 2 * LEVEL_SAMPLES:
        return []
    d = np.diff(y)
    usual = slope * float(np.median(np.diff(t[start:])))
    noise = sample_noise(y[start:])
    threshold = max(STEP_NOISE_FACTOR * noise, MIN_STEP_MB)
    # A level is steadier than one sample: its rise is weighed against less noise.
    rise_threshold = max(LEVEL_NOISE_FACTOR * noise, MIN_STEP_MB)
    found: list[Step] = []
    for i in np.flatnonzero(d > usual + threshold) + 1:
        if i - start < 2 or n - i < 2:
            continue  # a level must be seen on both sides
        before = y[max(start, i - LEVEL_SAMPLES):i]
        after = y[i:i + LEVEL_SAMPLES]
        gaps = (before.size + after.size) / 2
        rise = level(after) - level(before) - usual * gaps
        if rise < rise_threshold:
            continue
        if found and i - found[-1].index < LEVEL_SAMPLES:
            if rise > found[-1].mb:  # one jump taken over two samples: the larger counts
                found[-1] = Step(int(i), float(t[i]), rise)
            continue
        found.append(Step(int(i), float(t[i]), rise))
    return found


def level(y: np.ndarray) -> float:
    """The level of a few consecutive samples: their lower quartile."""
    return float(np.percentile(y, LEVEL_QUANTILE))


def without_steps(y: np.ndarray, steps: list[Step]) -> np.ndarray:
    """``y`` with every step taken back out from its sample on: the level between steps."""
    level = y.astype(float, copy=True)
    for step in steps:
        level[step.index:] -= step.mb
    return level
