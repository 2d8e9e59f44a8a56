"""Moving-block bootstrap: how sure a figure of a series is when its samples are not
independent.

Memory samples a few seconds apart share their garbage collector's phase, and
inspection times share a busy second on the machine; resampling them one by
one would pretend each is news. Resampling blocks of consecutive values keeps
that dependence inside each block. The generator is seeded, so the same
samples always give the same interval.
"""

from __future__ import annotations

import math

import numpy as np

REPLICATES = 999
CONFIDENCE = 0.95
SEED = 20_240_601


def rng() -> np.random.Generator:
    """The generator every interval is drawn with: seeded, so a verdict is reproducible."""
    return np.random.default_rng(SEED)


def block_length(values: np.ndarray) -> int:
    """A block length for ``values``: longer the more each value follows the one before.

    The rule for a first-order autoregressive series (block ~ (2 rho / (1 - rho^2))^(2/3)
    n^(1/3)), never shorter than n^(1/3) and never more than a third of the series.
    """
    n = values.size
    if n < 4:
        return 1
    return int(min(max(math.ceil(_ar_rule(values)), math.ceil(n ** (1 / 3))), max(1, n // 3)))


def slow_block_length(values: np.ndarray) -> int:
    """A block length for ``values`` that also keeps a slow wave under a fast one together.

    A sawtooth sampled nearly a whole number of times a period repeats a fast pattern
    whose phase drifts slowly: the correlation of neighbours sees the fast part alone.
    The rule is read on the means of 2, 4, 8 ... neighbours too, and the longest wins.
    """
    n = values.size
    block, size = block_length(values), 2
    while n // size >= 12:
        means = values[: n // size * size].reshape(-1, size).mean(axis=1)
        block = max(block, math.ceil(_ar_rule(means) * size))
        size *= 2
    return int(min(block, max(1, n // 3)))


def _ar_rule(values: np.ndarray) -> float:
    centred = values - values.mean()
    scale = float(np.dot(centred, centred))
    rho = 0.0 if scale == 0 else float(np.dot(centred[1:], centred[:-1]) / scale)
    rho = min(max(rho, 0.0), 0.95)
    return (2 * rho / (1 - rho * rho)) ** (2 / 3) * values.size ** (1 / 3)


def block_indices(n: int, block: int, replicates: int, generator: np.random.Generator
                  ) -> np.ndarray:
    """``replicates`` rows of n indices, each made of blocks of ``block`` consecutive ones."""
    block = max(1, min(block, n))
    blocks = -(-n // block)
    starts = generator.integers(0, n - block + 1, size=(replicates, blocks))
    rows = (starts[:, :, None] + np.arange(block)[None, None, :]).reshape(replicates, -1)
    return rows[:, :n]


def percentile_interval(estimates: np.ndarray) -> tuple[float, float] | None:
    """The central ``CONFIDENCE`` share of the bootstrap estimates; None without any."""
    finite = estimates[np.isfinite(estimates)]
    if finite.size == 0:
        return None
    tail = (1 - CONFIDENCE) / 2 * 100
    low, high = np.percentile(finite, [tail, 100 - tail])
    return float(low), float(high)
