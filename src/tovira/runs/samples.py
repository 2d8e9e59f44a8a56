"""The samples of a running soak, held once and compactly.

A week at one sample a second is 600,000 samples: kept as dictionaries (one
for the sample, one for what the station could run out of beside it) they cost
over a kilobyte each in the process that measures, which is itself memory the
soak charges to an engine that runs in it. Here each figure is one slot of a
typed array (a state one small index into the states seen), and a sample is
made into its dictionary, or the harness's ``Sample``, only when it is read.

A sample that does not fit the arrays (a count beyond 64 bits, a field of
another type, a field more or less) is kept whole, as it was given, so that
what is read back is always what was added.
"""

from __future__ import annotations

import threading
from array import array
from dataclasses import fields as dataclass_fields, is_dataclass
from typing import Any, Iterator, Mapping

FIELDS = ("t", "rss_mb", "total", "ok", "ng", "error", "dropped", "state", "throughput")
"""A sample's fields, in the order the harness and a report give them."""
_FLOATS = ("t", "rss_mb", "throughput")
_COUNTS = ("total", "ok", "ng", "error", "dropped")
_LOWEST, _HIGHEST = -2 ** 63, 2 ** 63 - 1
# Counts are held in 32 bits until one needs 64: a week of parts fits in 32.
_NARROW_LOWEST, _NARROW_HIGHEST = -2 ** 31, 2 ** 31 - 1
# A reading's figure is a number held as a float, with what it was: an int is kept
# as one only up to where a float holds every whole number exactly.
_ABSENT, _NONE, _INT, _FLOAT = 0, 1, 2, 3
_EXACT_INT = 2 ** 53


class SampleStore:
    """The samples of one run, oldest first, each with what the station could run out of
    beside it (its resource reading) or None.

    Added to from one thread and read from others: a reader sees every sample
    added before its read began, each whole.
    """

    def __init__(self) -> None:
        self._floats = {name: array("d") for name in _FLOATS}
        self._counts = {name: array("i") for name in _COUNTS}
        self._state = array("I")
        self._states: list[str] = []
        self._state_index: dict[str, int] = {}
        # Which keys a sample's reading has, in its order: 0 for no reading, else one more
        # than the index into the shapes seen (a run has one or two).
        self._shape = array("I")
        self._shapes: list[tuple[str, ...]] = []
        self._shape_index: dict[tuple[str, ...], int] = {}
        self._figures: dict[str, tuple[array, bytearray]] = {}
        self._whole: dict[int, dict[str, Any]] = {}
        """The samples that do not fit the arrays, by their place."""
        self._odd_readings: dict[int, dict[str, Any]] = {}
        self._count = 0
        self._lock = threading.Lock()

    def __len__(self) -> int:
        return self._count

    def add(self, sample: Any, resources: Mapping[str, Any] | None = None) -> None:
        """Add one sample (a harness ``Sample`` or its dictionary; a dictionary's own
        "resources" stand when ``resources`` is None)."""
        values = _fields_of(sample)
        if resources is None and values is not None and isinstance(values.get("resources"),
                                                                   Mapping):
            resources = values["resources"]
        with self._lock:
            place = self._count
            try:
                if values is not None and _fits(values):
                    self._add_fields(values)
                    self._add_reading(place, resources)
                else:
                    whole = _as_dict(sample)
                    if resources is not None:
                        whole["resources"] = dict(resources)
                    self._add_fields(None)
                    self._add_reading(place, None)
                    self._whole[place] = whole
            except BufferError:
                # A column is lent to a table the run is judged on: none of the sample
                # is kept, so the columns stay one row a sample.
                self._cut_to(place)
                raise
            self._count = place + 1

    def _cut_to(self, count: int) -> None:
        columns: list[Any] = [*self._floats.values(), *self._counts.values(), self._state,
                              self._shape]
        for numbers, kinds in self._figures.values():
            columns += [numbers, kinds]
        for column in columns:
            if len(column) > count:  # it took the row, so it is lent to no one
                del column[count:]

    def _add_fields(self, values: Mapping[str, Any] | None) -> None:
        for name, numbers in self._floats.items():
            numbers.append(values[name] if values is not None else 0.0)
        counts = self._counts
        for name, column in counts.items():
            value = values[name] if values is not None else 0
            if column.typecode == "i" and not _NARROW_LOWEST <= value <= _NARROW_HIGHEST:
                column = counts[name] = array("q", column)
            column.append(value)
        self._state.append(self._state_of(values["state"]) if values is not None else 0)

    def _state_of(self, state: str) -> int:
        index = self._state_index.get(state)
        if index is None:
            index = self._state_index[state] = len(self._states)
            self._states.append(state)
        return index

    def _add_reading(self, place: int, reading: Mapping[str, Any] | None) -> None:
        if reading is None:
            self._shape.append(0)
            self._pad_figures()
            return
        if not all(isinstance(key, str) and _kind(value) is not None
                   for key, value in reading.items()):
            self._odd_readings[place] = dict(reading)
            self._shape.append(0)
            self._pad_figures()
            return
        keys = tuple(reading)
        shape = self._shape_index.get(keys)
        if shape is None:
            shape = self._shape_index[keys] = len(self._shapes)
            self._shapes.append(keys)
        self._shape.append(shape + 1)
        for key in keys:
            if key not in self._figures:
                # A figure first read now was absent from every sample before.
                self._figures[key] = (array("d", bytes(8 * place)), bytearray(place))
        for key, (numbers, kinds) in self._figures.items():
            value = reading.get(key)
            kind = _kind(value) if key in reading else _ABSENT
            numbers.append(float(value) if value is not None and kind in (_INT, _FLOAT)
                           else 0.0)
            kinds.append(kind if kind is not None else _ABSENT)

    def _pad_figures(self) -> None:
        for numbers, kinds in self._figures.values():
            numbers.append(0.0)
            kinds.append(_ABSENT)

    # -- reading ------------------------------------------------------------------------

    def fields(self, place: int) -> dict[str, Any]:
        """The sample at ``place`` as its dictionary (without its reading)."""
        whole = self._whole.get(place)
        if whole is not None:
            return {key: value for key, value in whole.items() if key != "resources"}
        floats, counts = self._floats, self._counts
        return {"t": floats["t"][place], "rss_mb": floats["rss_mb"][place],
                "total": counts["total"][place], "ok": counts["ok"][place],
                "ng": counts["ng"][place], "error": counts["error"][place],
                "dropped": counts["dropped"][place],
                "state": self._states[self._state[place]],
                "throughput": floats["throughput"][place]}

    def reading(self, place: int) -> dict[str, Any] | None:
        """What the station could run out of beside the sample at ``place``, if read."""
        whole = self._whole.get(place)
        if whole is not None:
            reading = whole.get("resources")
            return dict(reading) if isinstance(reading, Mapping) else None
        odd = self._odd_readings.get(place)
        if odd is not None:
            return dict(odd)
        shape = self._shape[place]
        if not shape:
            return None
        figures = self._figures
        reading = {}
        for key in self._shapes[shape - 1]:
            numbers, kinds = figures[key]
            kind = kinds[place]
            reading[key] = (None if kind == _NONE else int(numbers[place]) if kind == _INT
                            else numbers[place])
        return reading

    def sample(self, place: int) -> dict[str, Any]:
        """The sample at ``place`` as a report holds it: its fields, then its reading under
        "resources" where it has one."""
        whole = self._whole.get(place)
        if whole is not None:
            return dict(whole)
        sample = self.fields(place)
        reading = self.reading(place)
        if reading is not None:
            sample["resources"] = reading
        return sample

    def _places(self) -> range:
        with self._lock:
            return range(self._count)

    def dicts(self) -> list[dict[str, Any]]:
        """Every sample so far as :meth:`sample` gives it, oldest first."""
        return [self.sample(place) for place in self._places()]

    def last(self) -> dict[str, Any] | None:
        """The newest sample as :meth:`sample` gives it, or None."""
        places = self._places()
        return self.sample(places[-1]) if places else None

    def readings(self) -> list[dict[str, Any]]:
        """The resource readings, each after its sample's time, of the samples that have
        one, oldest first."""
        found = []
        for place in self._places():
            reading = self.reading(place)
            if reading is not None:
                found.append({"t": self.fields(place).get("t"), **reading})
        return found

    def reading_table(self, *, shared: bool = False) -> Any:
        """:meth:`readings` as a ``columns.ReadingTable``: every figure a number or NaN,
        as a report's readings read once made finite or null, without a dictionary a
        reading (a week's would take over half a gigabyte).

        With ``shared``, a column every sample read, each of its figures a finite
        number, is the store's own array rather than a copy; the store then takes no
        more samples while the table lives (the run is over).
        """
        import numpy as np

        from tovira.runs.columns import READING_FIGURES, ReadingTable, nan_column

        with self._lock:
            count = self._count
            if self._whole or self._odd_readings:
                return self._reading_table_by_rows(range(count))
            read = np.frombuffer(self._shape, dtype=np.uint32, count=count) != 0
            every = bool(read.all())
            t = self._reading_column("t", shared and every, count)
            if t is None:  # no reading has a time of its own: its sample's
                t = self._finite(np.frombuffer(self._floats["t"], dtype=np.float64,
                                               count=count), shared and every)
            else:
                samples_t = np.frombuffer(self._floats["t"], dtype=np.float64, count=count)
                kinds = np.frombuffer(self._figures["t"][1], dtype=np.uint8, count=count)
                if (kinds == _ABSENT).any():
                    t = np.where(kinds == _ABSENT, self._finite(samples_t, False), t)
            figures = {}
            for name in READING_FIGURES:
                column = self._reading_column(name, shared and every, count)
                figures[name] = nan_column(count) if column is None else column
        if every:
            return ReadingTable(t, figures)
        return ReadingTable(t[read], {name: column[read] for name, column in figures.items()})

    def _reading_column(self, key: str, shared: bool, count: int) -> Any:
        """One figure of every sample as floats, NaN where it was not read as a finite
        number; None when no reading has it."""
        import numpy as np

        held = self._figures.get(key)
        if held is None:
            return None
        numbers = np.frombuffer(held[0], dtype=np.float64, count=count)
        kinds = np.frombuffer(held[1], dtype=np.uint8, count=count)
        number = (kinds == _INT) | (kinds == _FLOAT)
        if number.all():
            return self._finite(numbers, shared)
        return np.where(number & np.isfinite(numbers), numbers, np.nan)

    @staticmethod
    def _finite(numbers: Any, shared: bool) -> Any:
        import numpy as np

        finite = np.isfinite(numbers)
        if finite.all():
            return numbers if shared else numbers.copy()
        return np.where(finite, numbers, np.nan)

    def _reading_table_by_rows(self, places: range) -> Any:
        # Samples kept whole, or readings of other kinds of values: read one by one.
        import math

        import numpy as np

        from tovira.runs.columns import READING_FIGURES, ReadingTable
        from tovira.runs.report import number

        t = np.full(len(places), math.nan)
        figures = {name: np.full(len(places), math.nan) for name in READING_FIGURES}
        kept = 0
        for place in places:
            reading = self.reading(place)
            if reading is None:
                continue
            when = number(reading["t"] if "t" in reading else self.fields(place).get("t"))
            t[kept] = math.nan if when is None else when
            for name, column in figures.items():
                value = number(reading.get(name))
                column[kept] = math.nan if value is None else value
            kept += 1
        if kept == len(places):  # every sample read: no copy of a week's columns
            return ReadingTable(t, figures)
        return ReadingTable(t[:kept].copy(),
                            {name: column[:kept].copy() for name, column in figures.items()})

    def sample_table(self, count: int | None = None) -> Any:
        """The first ``count`` samples (default: every one) as a ``columns.SampleTable`` of
        the harness's fields alone, as its report holds them; its columns are the store's
        own arrays, not copies, so the store takes no more samples while the table lives.
        None when one of them is kept whole."""
        import numpy as np

        from tovira.runs.columns import READING_FIGURES, SampleTable, nan_column

        with self._lock:
            count = self._count if count is None else count
            if count > self._count or any(place < count for place in self._whole):
                return None
            columns = {**{name: np.frombuffer(column, dtype=np.float64, count=count)
                          for name, column in self._floats.items()},
                       **{name: np.frombuffer(column, dtype=_DTYPES[column.typecode],
                                              count=count)
                          for name, column in self._counts.items()}}
            state = np.frombuffer(self._state, dtype=np.uint32, count=count)
            states = list(self._states)
        return SampleTable(columns, state, states,
                           {name: nan_column(count) for name in READING_FIGURES},
                           np.zeros(count, dtype=bool))

    def harness_samples(self) -> list[Any]:
        """Every sample so far as the harness's own ``Sample``, as its report holds them."""
        from tovira import soak as harness

        return [harness.Sample(**self.fields(place)) for place in self._places()]

    def __iter__(self) -> Iterator[dict[str, Any]]:
        return iter(self.dicts())

    def nbytes(self) -> int:
        """The bytes the arrays take (not the samples kept whole)."""
        columns: list[array[Any]] = [*self._floats.values(), *self._counts.values(),
                                     self._state, self._shape]
        total = sum(column.itemsize * len(column) for column in columns)
        return total + sum(len(numbers) * 8 + len(kinds)
                           for numbers, kinds in self._figures.values())


_DTYPES = {"i": "int32", "q": "int64"}


def _fields_of(sample: Any) -> dict[str, Any] | None:
    """A sample's fields by name, or None for what is neither a dataclass nor a mapping."""
    if is_dataclass(sample) and not isinstance(sample, type):
        return {field.name: getattr(sample, field.name) for field in dataclass_fields(sample)}
    if isinstance(sample, Mapping):
        return dict(sample)
    return None


def _as_dict(sample: Any) -> dict[str, Any]:
    from dataclasses import asdict

    if is_dataclass(sample) and not isinstance(sample, type):
        return asdict(sample)
    return dict(sample)


def _fits(values: Mapping[str, Any]) -> bool:
    """Whether a sample's fields are exactly those the arrays hold, of their types."""
    names = tuple(values)
    if names != FIELDS and names != (*FIELDS, "resources"):
        return False
    if "resources" in values and not isinstance(values["resources"], Mapping):
        return False
    if not all(type(values[name]) is float for name in _FLOATS):
        return False
    if not all(type(values[name]) is int and _LOWEST <= values[name] <= _HIGHEST
               for name in _COUNTS):
        return False
    return type(values["state"]) is str


def _kind(value: Any) -> int | None:
    """How a reading's figure is held, or None when it cannot be."""
    if value is None:
        return _NONE
    if type(value) is float:
        return _FLOAT
    if type(value) is int and -_EXACT_INT <= value <= _EXACT_INT:
        return _INT
    return None
