"""A long run's samples held as columns of numbers, not as a dictionary per sample.

A week sampled every second is 604,801 samples; as dictionaries (with the
resource readings beside each) they take over a gigabyte and every figure
walks them one by one. Here each field is one array: 8 bytes a value, and the
figures are taken from whole arrays. The tables are still sequences of
dictionaries for every reader that walks them: an item is made when asked for.

Only regular samples go into columns: the harness's fields with their own
types, and resource readings that are numbers or null. :meth:`SampleColumns.add`
refuses any other, and the reader then keeps the dictionaries as they are.
"""

from __future__ import annotations

import copy
import math
import sys
from array import array
from typing import Any, Iterator, Mapping, Sequence

import numpy as np

FLOAT_FIELDS = ("t", "rss_mb", "throughput")
INT_FIELDS = ("total", "ok", "ng", "error", "dropped")
SAMPLE_FIELDS = ("t", "rss_mb", "total", "ok", "ng", "error", "dropped", "state", "throughput")
READING_FIGURES = ("fds", "threads", "cpu_percent", "written_mb", "free_disk_mb", "load_1m",
                   "available_mb", "nofile", "heap_mb", "held_mb")
# Counts beyond what an int64 column holds stay dictionaries.
_INT_LIMIT = 2 ** 63 - 1


_NAN_ROW = (math.nan,) * len(READING_FIGURES)


def regular_row(sample: Mapping[str, Any]) -> tuple[Any, ...] | None:
    """A sample's figures as columns hold them (floats, counts, state, readings, whether it
    has readings); None for a sample that is not regular."""
    get = sample.get
    t, rss, throughput = get("t"), get("rss_mb"), get("throughput")
    total, ok, ng, error, dropped = (get("total"), get("ok"), get("ng"), get("error"),
                                     get("dropped"))
    state = get("state")
    if not (type(t) is float and type(rss) is float and type(throughput) is float
            and type(total) is int and type(ok) is int and type(ng) is int
            and type(error) is int and type(dropped) is int and type(state) is str):
        return None
    counts = (total, ok, ng, error, dropped)
    if not -_INT_LIMIT <= min(counts) <= max(counts) <= _INT_LIMIT:
        return None
    floats = (t, rss, throughput)
    resources = get("resources")
    if resources is None:
        return floats, counts, state, _NAN_ROW, False
    if type(resources) is not dict:
        return None
    figures = []
    for name in READING_FIGURES:
        value = resources.get(name)
        kind = type(value)
        if kind is float:
            figures.append(value)
        elif value is None:
            figures.append(math.nan)
        elif kind is int:
            figures.append(float(value) if -_FLOAT_INT <= value <= _FLOAT_INT else math.nan)
        else:
            return None
    return floats, counts, state, figures, True


# An integer beyond this is beyond any float: no finite number, as it reads anywhere.
_FLOAT_INT = int(sys.float_info.max)


class SampleColumns:
    """Samples added one at a time into growing columns; :meth:`table` freezes them."""

    def __init__(self) -> None:
        # One row of floats (the harness's, then the readings') and one of counts a sample.
        self._floats = array("d")
        self._ints = array("q")
        self._state = array("H")
        self._states: dict[str, int] = {}
        self._has = array("b")

    def __len__(self) -> int:
        return len(self._state)

    def add(self, sample: Mapping[str, Any]) -> bool:
        """Add one sample as the run log holds it; False (and nothing added) for one that
        is not regular."""
        row = regular_row(sample)
        if row is None:
            return False
        floats, counts, state, figures, has = row
        code = self._states.get(state)
        if code is None:
            if len(self._states) >= 65535:
                return False
            code = self._states[state] = len(self._states)
        self._floats.extend(floats)
        self._floats.extend(figures)
        self._ints.extend(counts)
        self._state.append(code)
        self._has.append(has)
        return True

    def table(self) -> SampleTable:
        n = len(self._state)
        floats = np.frombuffer(self._floats, dtype=np.float64).reshape(n, 3 + len(READING_FIGURES))
        ints = np.frombuffer(self._ints, dtype=np.int64).reshape(n, len(INT_FIELDS))
        columns: dict[str, np.ndarray] = {
            **{name: floats[:, i].copy() for i, name in enumerate(FLOAT_FIELDS)},
            **{name: ints[:, i].copy() for i, name in enumerate(INT_FIELDS)}}
        figures = {name: floats[:, 3 + i] for i, name in enumerate(READING_FIGURES)}
        # A figure no sample read (the whole run log's, when it has no readings) takes
        # no memory.
        figures = {name: nan_column(n) if np.isnan(column).all() else column.copy()
                   for name, column in figures.items()}
        has = np.frombuffer(self._has, dtype=np.int8).astype(bool)
        states = [""] * len(self._states)
        for text, code in self._states.items():
            states[code] = text
        return SampleTable(columns, np.frombuffer(self._state, dtype=np.uint16).copy(), states,
                           figures, has)


class SampleTable(Sequence[dict]):
    """The samples of a run as columns; each item is the sample's dictionary as the
    report holds it (with "resources" where it was read)."""

    def __init__(self, columns: Mapping[str, np.ndarray], state: np.ndarray,
                 states: Sequence[str], figures: Mapping[str, np.ndarray],
                 has_readings: np.ndarray) -> None:
        self.columns = dict(columns)
        self.state_codes = state
        self.states = list(states)
        self.figures = dict(figures)
        self.has_readings = has_readings

    def __len__(self) -> int:
        return int(self.state_codes.size)

    def __getitem__(self, index: Any) -> Any:
        if isinstance(index, slice):
            return [self._row(i) for i in range(*index.indices(len(self)))]
        i = range(len(self))[index]  # an IndexError as a list's
        return self._row(i)

    def __iter__(self) -> Iterator[dict]:
        for i in range(len(self)):
            yield self._row(i)

    def _row(self, i: int) -> dict[str, Any]:
        row = self.sample_fields(i)
        if self.has_readings[i]:
            row["resources"] = {name: _none_for_nan(float(self.figures[name][i]))
                                for name in READING_FIGURES}
        return row

    def sample_fields(self, i: int) -> dict[str, Any]:
        """The harness's fields of sample ``i``, in its order."""
        columns = self.columns
        return {"t": float(columns["t"][i]), "rss_mb": float(columns["rss_mb"][i]),
                **{name: int(columns[name][i]) for name in INT_FIELDS},
                "state": self.states[int(self.state_codes[i])],
                "throughput": float(columns["throughput"][i])}

    def without_readings(self) -> SampleTable:
        """The same samples with the harness's fields alone, as its report holds them."""
        bare = copy.copy(self)
        bare.has_readings = np.zeros(len(self), dtype=bool)
        return bare

    def column(self, name: str) -> np.ndarray:
        """One field of every sample, as numbers (float or int)."""
        return self.columns[name]

    def state_matches(self, wanted: str) -> np.ndarray:
        """Which samples' state is ``wanted`` once trimmed and lower-cased."""
        hits = np.array([text.strip().lower() == wanted for text in self.states], dtype=bool)
        return hits[self.state_codes] if hits.size else np.zeros(len(self), dtype=bool)

    def readings(self) -> ReadingTable:
        """The resource readings of the samples that hold them, each with its sample's time."""
        kept = np.flatnonzero(self.has_readings)
        return ReadingTable(self.columns["t"][kept],
                            {name: values[kept] for name, values in self.figures.items()})

    def plain(self) -> list[dict[str, Any]]:
        return list(self)


class SummaryTable(SampleTable):
    """The bounded summary of a long run's samples (its rows are points, not samples),
    with the figures of every sample that a summary cannot give: how many there were,
    the harness's throughput drop and the longest stall."""

    def __init__(self, table: SampleTable, count: int, throughput_drop: float,
                 stall: Any) -> None:
        super().__init__(table.columns, table.state_codes, table.states, table.figures,
                         table.has_readings)
        self.sample_count = count
        self.throughput_drop = throughput_drop
        self.stall = stall

    @property
    def summarized(self) -> bool:
        """Whether a row stands for more than one sample."""
        return self.sample_count > len(self)


def _none_for_nan(value: float) -> float | None:
    return None if math.isnan(value) else value


def nan_column(count: int) -> np.ndarray:
    """``count`` NaNs for a figure no sample has, read-only and taking no memory a row."""
    return np.broadcast_to(np.float64(math.nan), (count,))


class ReadingTable(Sequence[dict]):
    """Resource readings as columns: "t" and each figure, NaN where it was not read.

    An item is the reading's dictionary with every figure a number or None, as
    ``resources.clean`` makes it.
    """

    def __init__(self, t: np.ndarray, figures: Mapping[str, np.ndarray]) -> None:
        self.t = t
        self.figures = dict(figures)

    def __len__(self) -> int:
        return int(self.t.size)

    def __getitem__(self, index: Any) -> Any:
        if isinstance(index, slice):
            return [self._row(i) for i in range(*index.indices(len(self)))]
        return self._row(range(len(self))[index])

    def __iter__(self) -> Iterator[dict]:
        for i in range(len(self)):
            yield self._row(i)

    def _row(self, i: int) -> dict[str, Any]:
        return {"t": _finite_or_none(float(self.t[i])),
                **{name: _finite_or_none(float(values[i]))
                   for name, values in self.figures.items()}}

    def finite_times(self) -> ReadingTable:
        """The readings whose time is a finite number, with each figure that is not one
        missing (as ``resources.clean`` keeps them)."""
        kept = np.isfinite(self.t)
        if kept.all() and not any(np.isinf(v).any() for v in self.figures.values()):
            return self  # as they are: a week's readings are not copied
        return ReadingTable(self.t[kept], {name: np.where(np.isfinite(v[kept]), v[kept], np.nan)
                                           for name, v in self.figures.items()})

    def series(self, key: str) -> tuple[np.ndarray, np.ndarray]:
        """Time and value of the readings whose time and ``key`` are finite numbers."""
        values = self.figures.get(key)
        if values is None:
            return np.empty(0), np.empty(0)
        kept = np.isfinite(self.t) & np.isfinite(values)
        return self.t[kept], values[kept]

    def plain(self) -> list[dict[str, Any]]:
        return list(self)


def _finite_or_none(value: float) -> float | None:
    return value if math.isfinite(value) else None


class PairTable(Sequence[dict]):
    """Two columns of numbers as the samples of a trend ("t" and one figure)."""

    def __init__(self, t: np.ndarray, values: np.ndarray, key: str = "rss_mb") -> None:
        self.t = t
        self.values = values
        self.key = key

    def __len__(self) -> int:
        return int(self.t.size)

    def __getitem__(self, index: Any) -> Any:
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        i = range(len(self))[index]
        return {"t": float(self.t[i]), self.key: float(self.values[i])}


def pairs(rows: Any, key: str) -> tuple[np.ndarray, np.ndarray] | None:
    """Time and ``key`` of a table's rows as columns (NaN where missing); None for rows
    held as dictionaries."""
    if isinstance(rows, SampleTable):
        if key in rows.columns:
            return rows.columns["t"].astype(float), rows.columns[key].astype(float)
        return None
    if isinstance(rows, ReadingTable):
        values = rows.figures.get(key)
        return rows.t, (np.full(rows.t.size, np.nan) if values is None else values)
    if isinstance(rows, PairTable):
        return (rows.t, rows.values) if key == rows.key else (rows.t, np.full(rows.t.size,
                                                                                   np.nan))
    return None


ROWS = (list, SampleTable, ReadingTable, PairTable)
"""What a report's list of samples or readings may be held as."""


def plain(value: Any) -> Any:
    """``value`` with every table in it made the list of dictionaries it stands for, as
    JSON is written from."""
    if isinstance(value, (SampleTable, ReadingTable, PairTable)):
        return list(value)
    if isinstance(value, dict):
        return {key: plain(item) for key, item in value.items()}
    return value  # a table is only ever an object's member, never in a list


class TableReport:
    """The harness's report of a run whose samples are a :class:`SampleTable`.

    Its figures are the harness's own, taken the way the harness takes them
    (growth from the second sample to the last, the mean positive throughput of
    the first and last quarter summed in order), so ``judge`` and ``explain``
    read it as they read a ``SoakReport``; ``as_dict`` holds the table as its
    samples (see :func:`plain`).
    """

    def __init__(self, product_id: str, seconds: float, samples: SampleTable,
                 stopped_early: str | None = None) -> None:
        self.product_id = product_id
        self.seconds = seconds
        self.samples = samples
        self.stopped_early = stopped_early

    @property
    def memory_growth_mb(self) -> float:
        rss = self.samples.columns["rss_mb"]
        if rss.size < 3:
            return 0.0
        return float(rss[-1]) - float(rss[1])

    @property
    def throughput_drop(self) -> float:
        if isinstance(self.samples, SummaryTable) and self.samples.summarized:
            return self.samples.throughput_drop
        values = self.samples.columns["throughput"]
        n = int(values.size)
        if n < 8:
            return 0.0
        quarter = n // 4
        early = _positive_mean(values[1:1 + quarter])
        late = _positive_mean(values[n - quarter:])
        if early is None:
            return 0.0
        if late is None:
            return 1.0
        ratio = (early - late) / early
        return ratio if ratio > 0.0 else 0.0

    @property
    def last(self) -> Any:
        from tovira import soak as harness

        if not len(self.samples):
            return None
        return harness.Sample(**self.samples.sample_fields(len(self.samples) - 1))

    def as_dict(self) -> dict[str, Any]:
        from dataclasses import asdict

        newest = self.last
        return {"product_id": self.product_id, "seconds": round(self.seconds, 1),
                "n_samples": getattr(self.samples, "sample_count", len(self.samples)),
                "memory_growth_mb": round(self.memory_growth_mb, 1),
                "throughput_drop": round(self.throughput_drop, 3),
                "stopped_early": self.stopped_early,
                "totals": None if newest is None else asdict(newest),
                "samples": self.samples.without_readings()}


def _positive_mean(values: np.ndarray) -> float | None:
    kept = values[values > 0]
    if not kept.size:
        return None
    # In order, one addition at a time, as the harness adds them.
    with np.errstate(over="ignore", invalid="ignore"):
        return float(np.cumsum(kept)[-1]) / kept.size
