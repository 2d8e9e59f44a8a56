"""Steps in a run's memory: a level that jumps between two samples and stays there.

The C library's allocator keeps the arenas a large temporary leaves behind, so
a healthy process's memory rises in bounded steps; one step inside the trend's
window would read as a steep slope. Steps are found here and told apart, so
the slope between them is the steady trend.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

# A step is a rise of the level this many times its usual change...
STEP_NOISE_FACTOR = 4.0
# ...and at least this large: the garbage collector's sawtooth, sampled slower than it
# runs, jumps by a few MB at a steady pace, and that is trend, not the allocator.
MIN_STEP_MB = 8.0
# The level on each side of a jump is the lower quartile of this many samples, so that
# temporaries seen in up to three of them, up and back down, make no step.
LEVEL_SAMPLES = 5
LEVEL_QUANTILE = 25
RESOLUTION_MB = 0.1
# The normal spread of a sample-to-sample difference from its median absolute deviation,
# and from the distance between its median and lower quartile.
MAD_TO_SIGMA = 1.4826
QUARTILE_TO_SIGMA = 0.6745


@dataclass(frozen=True)
class Step:
    """A rise of ``mb`` in the level of memory between sample ``index - 1`` and ``index``
    (a fall where ``mb`` is negative)."""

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


@dataclass(frozen=True)
class StepReading:
    """The steps of a stretch of memory and how finely they were told: ``size_error`` is
    the spread of a step's size as read, ``least_mb`` the least rise taken for a step (a
    jump of the level below it stays in the trend)."""

    steps: list[Step]
    size_error: float
    least_mb: float


def find_steps(t: np.ndarray, y: np.ndarray, *, start: int = 0) -> list[Step]:
    """The steps of memory ``y`` at times ``t`` from sample ``start`` on (see
    ``read_steps``)."""
    return read_steps(t, y, start=start).steps


def read_steps(t: np.ndarray, y: np.ndarray, *, start: int = 0) -> StepReading:
    """The upward steps of memory ``y`` at times ``t`` from sample ``start`` on.

    The level before and after each pair of samples is the lower quartile of
    ``LEVEL_SAMPLES`` samples on either side (a temporary only ever adds to a
    sample, so a few of them make no step). A step is a rise of the level
    beyond its usual rise (the median, which is the trend's share) by
    ``STEP_NOISE_FACTOR`` times the spread of the rises below it, and by at
    least ``MIN_STEP_MB``: steps only ever add, so the spread is read from the
    lower half. A fall is a step only where it undoes steps that rose before
    it: a garbage collector's drop followed by its slow refill would otherwise
    leave the refill as a trend.
    """
    w = LEVEL_SAMPLES
    if y.size - start < 2 * w + 1:
        return StepReading([], RESOLUTION_MB, _threshold(RESOLUTION_MB))
    levels = _levels(y, start)
    rises = levels[w:] - levels[:-w]   # rises[k]: a step at sample start + k + w
    usual, lower = np.percentile(rises, [50, 25])
    spread = max(float(usual - lower) / QUARTILE_TO_SIGMA, RESOLUTION_MB)
    threshold = _threshold(spread)
    # The median rise finds the steps; their size is what they rise beyond the mean rise
    # of the rest, which is the trend's share: a sawtooth rises most of the time, and
    # the median would count its slow climb into every step.
    calm = np.abs(rises - usual) <= threshold
    trend = float(rises[calm].mean()) if calm.any() else float(usual)
    excess = rises - trend
    up = rises - usual > threshold
    down = usual - rises > threshold
    excess[up] = np.maximum(excess[up], threshold + RESOLUTION_MB)
    excess[down] = np.minimum(excess[down], -threshold - RESOLUTION_MB)
    # Neighbouring pairs see the same step (a level of a few samples moves only once most
    # of them are past it): each run of them is one step, or two (see _cluster_steps).
    found: list[Step] = []
    for moved, sign in ((up, 1.0), (down, -1.0)):
        at = np.flatnonzero(moved)
        for cluster in np.split(at, np.flatnonzero(np.diff(at) > 1) + 1):
            if cluster.size:
                found += _cluster_steps(t, y, levels, start + w, cluster, excess, trend,
                                        threshold, sign)
    return StepReading(_falls_that_undo_rises(sorted(found, key=lambda s: s.index)),
                       spread, threshold)


def _levels(y: np.ndarray, start: int) -> np.ndarray:
    # levels[i]: the level of samples start + i to start + i + LEVEL_SAMPLES - 1.
    return np.percentile(np.lib.stride_tricks.sliding_window_view(y[start:], LEVEL_SAMPLES),
                         LEVEL_QUANTILE, axis=1)


def _cluster_steps(t: np.ndarray, y: np.ndarray, levels: np.ndarray, offset: int,
                   cluster: np.ndarray, excess: np.ndarray, trend: float, threshold: float,
                   sign: float) -> list[Step]:
    # A cluster's largest single jump of the level is one step, at the largest jump between
    # two of its samples. Two steps a few samples apart make one cluster whose single
    # jumps each see one of them: the level before the cluster to the level after it,
    # less the trend's share over that span, holds both. Where it exceeds the largest
    # jump by a step's size and a second jump in the cluster is a step's size and most
    # of that rest, the rest is a second step there. A lone step reads as it always did, and
    # so does a steep ramp, whose level climbs by a little every sample.
    w = LEVEL_SAMPLES
    first, last = offset + int(cluster[0]), offset + int(cluster[-1])
    at = first + int(np.argmax(sign * (y[first:last + 1] - y[first - 1:last])))
    largest = sign * float((sign * excess[cluster]).max())
    found = [Step(at, float(t[at]), largest)]
    span = int(cluster[-1] - cluster[0]) + w
    rest = float(levels[int(cluster[-1]) + w] - levels[int(cluster[0])]) - trend * span / w \
        - largest
    if cluster.size > 2 * w or sign * rest <= threshold:
        return found
    # The jump at each sample from the lesser of the two before it to the lesser of the
    # two from it on: a temporary only ever adds to a sample, so one alone makes none.
    before = np.minimum(y[first - 2:last - 1], y[first - 1:last])
    after = np.minimum(y[first:last + 1], y[first + 1:last + 2])
    abrupt = sign * (after - before)
    abrupt[max(at - 2 - first, 0):at + 3 - first] = -np.inf   # the first step's own
    second = first + int(np.argmax(abrupt))
    if abrupt[second - first] >= max(0.75 * sign * rest, threshold):
        found.append(Step(second, float(t[second]), rest))
    return found


def _threshold(spread: float) -> float:
    return max(STEP_NOISE_FACTOR * max(spread, RESOLUTION_MB), MIN_STEP_MB)


def _falls_that_undo_rises(steps: list[Step]) -> list[Step]:
    # Memory that rises in steps under load falls back in steps when the load goes: such a
    # fall is a step as its rise was, or the trend between them would read as a fall. A
    # fall with no rise before it to undo (a garbage collector's drop, whose refill is
    # the trend) stays in the trend.
    kept: list[Step] = []
    above = 0.0
    for step in steps:
        if step.mb > 0:
            kept.append(step)
            above += step.mb
        elif above > 0:
            undone = max(step.mb, -above)
            kept.append(Step(step.index, step.t, undone))
            above += undone
    return kept


def level(y: np.ndarray) -> float:
    """The level of a few consecutive samples: their lower quartile."""
    return float(np.percentile(y, LEVEL_QUANTILE))


def without_steps(y: np.ndarray, steps: list[Step]) -> np.ndarray:
    """``y`` with every step taken back out from its sample on: the level between steps."""
    level = y.astype(float, copy=True)
    for step in steps:
        level[step.index:] -= step.mb
    return level
