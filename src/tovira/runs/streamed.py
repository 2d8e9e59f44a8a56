"""A long run's JSON report written as it is made, from the samples held as columns.

A week sampled every second is a report of 340 MB; made as one text from
600,000 dictionaries it took ten times that in memory. Here the members
that are tables (the samples, the resource readings beside them) are written
a few thousand rows at a time from their columns, and the rest of the report
at once, as it always was: the bytes are those ``soak.write_json`` writes of
the same report (``json.dumps`` with an indent of 2, non-ASCII characters as
they are, the floats as the host's ``repr`` writes them, UTF-8 with the
platform's line breaks).
"""

from __future__ import annotations

import codecs
import json
import math
import os
import re
import secrets
import stat
from array import array
from pathlib import Path
from typing import Any, BinaryIO, Callable, Iterator, Mapping, Sequence

import numpy as np

from tovira.runs.columns import INT_FIELDS, PairTable, ReadingTable, SampleTable
from tovira.runs.report import _SURROGATE_ESCAPE

# Rows written at a time: a few hundred kilobytes of text.
ROWS_AT_ONCE = 4096
_TABLES = (SampleTable, ReadingTable, PairTable)
_NON_FINITE = {math.inf: "Infinity", -math.inf: "-Infinity"}


def report_document(report: Any, fails: list[str], run: Mapping[str, Any]) -> dict[str, Any]:
    """The report as ``soak.write_json`` writes it of ``ReportWithRun(report, fails, run)``,
    with its tables left as they are."""
    document = {**report.as_dict(), "failures": fails, "passed": not fails, "run": run}
    document["failures"] = fails
    document["passed"] = not fails
    return document


def write_report(report: Any, fails: list[str], run: Mapping[str, Any], out: Path) -> None:
    """Write the JSON report of ``report`` with its "run" member at ``out``, whole or not at
    all (see ``tovira.files.replace_atomically``); a FIFO or a device is written in place."""
    from tovira.files import replace_atomically

    document = report_document(report, fails, run)
    replace_atomically(out, lambda path: write_document(document, path))


def write_document(document: Mapping[str, Any], path: Path) -> None:
    """Write ``document`` at ``path`` as it is, in place (the caller makes it atomic)."""
    pieces = encoded_pieces(document)  # every text checked before a byte is written
    fd = os.open(path, os.O_WRONLY | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        if stat.S_ISREG(os.fstat(fd).st_mode):
            os.ftruncate(fd, 0)
        for data in pieces:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def encoded_pieces(document: Mapping[str, Any]) -> Iterator[bytes]:
    """The report's bytes, a piece at a time. The texts outside the tables are encoded
    before the first piece is given, so that one no UTF-8 can hold fails before anything
    is written."""
    linesep = os.linesep

    def encoded(text: str) -> bytes:
        if linesep != "\n":
            text = text.replace("\n", linesep)
        return text.encode("utf-8")

    texts = list(_texts(document))
    heads = [encoded(text) if isinstance(text, str) else text for text in texts]

    def pieces() -> Iterator[bytes]:
        for piece in heads:
            if isinstance(piece, bytes):
                yield piece
            else:
                for text in piece():
                    yield encoded(text)

    return pieces()


def dumps(document: Mapping[str, Any]) -> str:
    """The text :func:`encoded_pieces` writes, as one (for tests and short reports)."""
    return "".join(text if isinstance(text, str) else "".join(text())
                   for text in _texts(document))


def _texts(document: Mapping[str, Any]) -> Iterator[str | Callable[[], Iterator[str]]]:
    """The report's text outside its tables, and in their places what writes each."""
    tables: list[Any] = []
    while True:
        tag = secrets.token_hex(12)
        skeleton = _with_marks(document, tables, tag)
        text = json.dumps(skeleton, indent=2, ensure_ascii=False)
        marks = [json.dumps(_mark(tag, i)) for i in range(len(tables))]
        if all(text.count(mark) == 1 for mark in marks):
            break
        tables.clear()  # a text of the report spelled a mark: another one
    at = 0
    for mark, table in zip(marks, tables):
        where = text.index(mark, at)
        line = text.rfind("\n", 0, where) + 1
        indent = len(text[line:where]) - len(text[line:where].lstrip(" "))
        yield text[at:where]
        yield _table_text(table, indent)
        at = where + len(mark)
    yield text[at:]


def _mark(tag: str, i: int) -> str:
    return f"<table {tag} {i}>"


def _with_marks(value: Any, tables: list[Any], tag: str) -> Any:
    """``value`` with every table that is an object's member replaced by its mark (tables
    are only ever members, as ``columns.plain`` takes them)."""
    if isinstance(value, dict):
        kept = {}
        for key, item in value.items():
            if isinstance(item, _TABLES):
                kept[key] = _mark(tag, len(tables))
                tables.append(item)
            else:
                kept[key] = _with_marks(item, tables, tag)
        return kept
    return value


def _table_text(table: Any, indent: int) -> Callable[[], Iterator[str]]:
    """What writes ``table`` as the list it stands for, at ``indent`` spaces."""
    def texts() -> Iterator[str]:
        n = len(table)
        if not n:
            yield "[]"
            return
        rows = _rows(table, indent + 2)
        yield "[\n"
        for start in range(0, n, ROWS_AT_ONCE):
            chunk = rows(start, min(start + ROWS_AT_ONCE, n))
            yield (",\n" if start else "") + ",\n".join(chunk)
        yield "\n" + " " * indent + "]"

    return texts


def _rows(table: Any, indent: int) -> Callable[[int, int], list[str]]:
    """What gives the texts of rows ``start`` to ``stop`` of ``table``, each at ``indent``."""
    if isinstance(table, SampleTable) and not table.has_readings.any():
        return _sample_rows(table, indent)
    if isinstance(table, ReadingTable):
        return _reading_rows(table, indent)
    return lambda start, stop: [_row_text(table[i], indent) for i in range(start, stop)]


def _row_text(row: Any, indent: int) -> str:
    """One row as ``json.dumps`` writes it at ``indent`` inside a longer text."""
    text = json.dumps(row, indent=2, ensure_ascii=False)
    return " " * indent + text.replace("\n", "\n" + " " * indent)


def _template(keys: Sequence[str], indent: int) -> str:
    pad, inner = " " * indent, " " * (indent + 2)
    members = ",\n".join(f"{inner}{json.dumps(key)}: %s" for key in keys)
    return f"{pad}{{\n{members}\n{pad}}}"


def _sample_rows(table: SampleTable, indent: int) -> Callable[[int, int], list[str]]:
    template = _template(("t", "rss_mb", *INT_FIELDS, "state", "throughput"), indent)
    states = np.array([json.dumps(state, ensure_ascii=False) for state in table.states] or [""],
                      dtype=object)
    columns = table.columns

    def rows(start: int, stop: int) -> list[str]:
        values = [_floats(columns["t"][start:stop]), _floats(columns["rss_mb"][start:stop]),
                  *(map(int.__repr__, columns[name][start:stop].tolist())
                    for name in INT_FIELDS),
                  states[table.state_codes[start:stop]].tolist(),
                  _floats(columns["throughput"][start:stop])]
        return list(map(template.__mod__, zip(*values)))

    return rows


def _reading_rows(table: ReadingTable, indent: int) -> Callable[[int, int], list[str]]:
    names = list(table.figures)
    template = _template(("t", *names), indent)

    def rows(start: int, stop: int) -> list[str]:
        values = [_finite_floats(table.t[start:stop]),
                  *(_finite_floats(table.figures[name][start:stop]) for name in names)]
        return list(map(template.__mod__, zip(*values)))

    return rows


def _floats(values: np.ndarray) -> list[str]:
    """Each float as ``json.dumps`` writes it: its ``repr``, NaN and the infinities as
    JavaScript spells them."""
    texts = list(map(float.__repr__, values.tolist()))
    if not np.isfinite(values).all():
        for i in np.flatnonzero(~np.isfinite(values)).tolist():
            value = float(values[i])
            texts[i] = "NaN" if math.isnan(value) else _NON_FINITE[value]
    return texts


def _finite_floats(values: np.ndarray) -> list[str]:
    """Each float as a reading's row holds it: a number, or null where it is none."""
    texts = list(map(float.__repr__, values.tolist()))
    if not np.isfinite(values).all():
        for i in np.flatnonzero(~np.isfinite(values)).tolist():
            texts[i] = "null"
    return texts


def columns_report(report: Any, store: Any = None) -> Any:
    """The harness's own ``SoakReport`` as a report of the same samples held as columns,
    which writes and reads the same (see ``columns.TableReport``); ``report`` itself when
    it is another kind, or holds a sample that columns cannot.

    ``store`` is the run's ``SampleStore``: when the report's samples are its first
    samples, field for field, the columns are the store's own arrays, so a week's
    samples are not held twice while the run is judged.
    """
    from tovira import soak as harness
    from tovira.runs.columns import TableReport

    if type(report) is not harness.SoakReport or type(report.samples) is not list:
        return report
    table = None if store is None else _stored_table(report.samples, store)
    if table is None:
        table = _table_of(report.samples)
    if table is None:
        return report
    return TableReport(report.product_id, report.seconds, table, report.stopped_early)


def _stored_table(samples: list[Any], store: Any) -> SampleTable | None:
    """The store's table of ``samples``, when they are what it holds, compared a block at a
    time so that no second copy of a long run is made."""
    table = store.sample_table(len(samples))
    if table is None:
        return None
    states = np.array(table.states, dtype=object)
    for start in range(0, len(samples), ROWS_AT_ONCE):
        part = _table_of(samples[start:start + ROWS_AT_ONCE])
        if part is None:
            return None
        stop = start + len(part)
        for name, column in part.columns.items():
            held = table.columns[name][start:stop]
            if column.dtype.kind == "f":
                # Bit for bit: -0.0 and NaN are written as they were taken.
                column, held = column.view(np.int64), held.view(np.int64)
            if not np.array_equal(column, held):
                return None
        if np.array(part.states, dtype=object)[part.state_codes].tolist() \
                != states[table.state_codes[start:stop]].tolist():
            return None
    return table


def _table_of(samples: list[Any]) -> SampleTable | None:
    """The harness's samples as columns, or None when one of them does not fit them."""
    from dataclasses import fields as dataclass_fields

    from tovira import soak as harness
    from tovira.runs.columns import READING_FIGURES, SAMPLE_FIELDS, nan_column

    floats = {name: array("d") for name in ("t", "rss_mb", "throughput")}
    counts = {name: array("q") for name in INT_FIELDS}
    codes = array("H")
    states: dict[str, int] = {}
    for sample in samples:
        if type(sample) is not harness.Sample or tuple(
                field.name for field in dataclass_fields(sample)) != SAMPLE_FIELDS:
            return None
        state = sample.state
        if type(state) is not str:
            return None
        code = states.setdefault(state, len(states))
        if code > 65535:
            return None
        try:
            for name, column in floats.items():
                value = getattr(sample, name)
                if type(value) is not float:
                    return None
                column.append(value)
            for name, numbers in counts.items():
                value = getattr(sample, name)
                if type(value) is not int or value == -2 ** 63:
                    return None
                numbers.append(value)  # OverflowError beyond 64 bits
        except OverflowError:
            return None
        codes.append(code)
    n = len(codes)
    # Held as the harness's fields alone (its report's samples have no readings): one
    # column of NaN stands for every reading's figure.
    none = nan_column(n)
    return SampleTable({**{name: np.frombuffer(column, dtype=np.float64)
                           for name, column in floats.items()},
                        **{name: np.frombuffer(column, dtype=np.int64)
                           for name, column in counts.items()}},
                       np.frombuffer(codes, dtype=np.uint16), list(states),
                       {name: none for name in READING_FIGURES}, np.zeros(n, dtype=bool))


def as_read_back(document: Mapping[str, Any]) -> dict[str, Any]:
    """``document`` as its JSON report reads back (``json.loads`` of ``json.dumps``), its
    tables kept as they are: they read back as the lists they stand for."""
    tables: list[Any] = []
    while True:
        tag = secrets.token_hex(12)
        text = json.dumps(_with_marks(document, tables, tag))
        marks = {_mark(tag, i): table for i, table in enumerate(tables)}
        if all(text.count(json.dumps(mark)) == 1 for mark in marks):
            break
        tables.clear()
    return _without_marks(json.loads(text), marks)


def _without_marks(value: Any, marks: Mapping[str, Any]) -> Any:
    if isinstance(value, dict):
        for key, item in value.items():
            if isinstance(item, str) and item in marks:
                value[key] = marks[item]
            elif isinstance(item, dict):
                _without_marks(item, marks)
    return value


# -- reading a report back ------------------------------------------------------------------

# The members read a piece at a time, by their place: the samples, and the readings under
# the run member's resources. Every other value is small and read whole.
_STREAMED_OBJECTS = {(), ("run",), ("run", "resources")}
_STREAMED_ARRAYS = {("samples",): "samples", ("run", "resources", "samples"): "readings"}
_READ_BYTES = 1 << 20
_WHITESPACE = re.compile(r"[ \t\n\r]*")


class _Unread(Exception):
    """The text is not one this reader takes in pieces: it is read whole, as before."""


def read_document(stream: BinaryIO) -> Any:
    """The JSON value of a report's UTF-8 bytes, as ``report.read_json`` gives it, with its
    samples (and the readings beside them) held as columns where each is a row columns
    hold exactly; never the whole text, nor a dictionary a sample, in memory.

    Anything else (not an object, a lone surrogate spelled, a text this reader does not
    take apart) is read whole the way it always was, with its errors.
    """
    from tovira.runs.report import read_json

    start = stream.tell()
    try:
        return _Reader(stream).document()
    except (_Unread, ValueError, RecursionError):
        stream.seek(start)
        return read_json(stream.read())


class _Reader:
    def __init__(self, stream: BinaryIO) -> None:
        self._stream = stream
        self._decoder = codecs.getincrementaldecoder("utf-8")()
        self._json = json.JSONDecoder()
        self._text = ""
        self._at = 0
        self._ended = False
        self._tail = b""

    def _more(self, size: int = _READ_BYTES) -> bool:
        """Read on; False at the end of the file."""
        if self._ended:
            return False
        data = self._stream.read(size)
        # A lone surrogate spelled anywhere: read whole, where it is kept as its escape.
        if _SURROGATE_ESCAPE.search(self._tail + data):
            raise _Unread
        self._tail = data[-12:]
        self._text = self._text[self._at:] + self._decoder.decode(data, final=not data)
        self._at = 0
        self._ended = not data
        return True

    def _char(self) -> str:
        """The next character after whitespace ("" at the end), not taken."""
        while True:
            found = _WHITESPACE.match(self._text, self._at)
            assert found is not None
            self._at = found.end()
            if self._at < len(self._text):
                return self._text[self._at]
            if not self._more():
                return ""

    def _take(self, wanted: str) -> str:
        char = self._char()
        if char not in wanted or not char:
            raise _Unread
        self._at += 1
        return char

    def _value(self) -> Any:
        """The next value, read whole; more is read until it ends before the text read."""
        self._char()
        # Each try parses the value from its start: twice as much read each time keeps a
        # long value's tries to twice its length.
        size = _READ_BYTES
        while True:
            try:
                value, end = self._json.raw_decode(self._text, self._at)
            except json.JSONDecodeError:
                if self._more(size):
                    size *= 2
                    continue
                raise
            # A number or a word at the end of what was read may go on.
            if end < len(self._text) or self._ended:
                self._at = end
                return value
            self._more(size)
            size *= 2

    def document(self) -> Any:
        if self._char() != "{":
            raise _Unread
        document = self._object(())
        if self._char() != "":
            raise _Unread  # more after the object: json.loads says what
        return document

    def _object(self, place: tuple[str, ...]) -> dict[str, Any]:
        self._take("{")
        found: dict[str, Any] = {}
        if self._char() == "}":
            self._at += 1
            return found
        while True:
            if self._char() != '"':
                raise _Unread
            key = self._value()
            self._take(":")
            inner = (*place, key)
            char = self._char()
            if char == "{" and inner in _STREAMED_OBJECTS:
                found[key] = self._object(inner)
            elif char == "[" and inner in _STREAMED_ARRAYS:
                found[key] = self._rows(_STREAMED_ARRAYS[inner])
            else:
                found[key] = self._value()
            if self._take(",}") == "}":
                return found

    def _rows(self, kind: str) -> Any:
        rows = _SampleRows() if kind == "samples" else _ReadingRows()
        self._take("[")
        if self._char() == "]":
            self._at += 1
            return rows.done()
        while True:
            rows.add(self._value())
            if self._take(",]") == "]":
                return rows.done()


class _SampleRows:
    """Samples as columns while each is exactly a sample's fields in their order, of
    their types; from the first that is not, the dictionaries as they were read."""

    def __init__(self) -> None:
        from tovira.runs.columns import SampleColumns

        self._columns: Any = SampleColumns()
        self._plain: list[Any] = []

    def add(self, row: Any) -> None:
        from tovira.runs.columns import SAMPLE_FIELDS

        if self._columns is not None:
            if type(row) is dict and tuple(row) == SAMPLE_FIELDS and self._columns.add(row):
                return
            self._plain = list(self._columns.table())
            self._columns = None
        self._plain.append(row)

    def done(self) -> Any:
        if self._columns is None:
            return self._plain
        return self._columns.table().without_readings()


class _ReadingRows:
    """Readings as columns while each is a reading as a report holds it ("t" and every
    figure, in order, each a finite float or null); from the first that is not, the
    dictionaries as they were read."""

    def __init__(self) -> None:
        from tovira.runs.columns import READING_FIGURES

        self._keys = ("t", *READING_FIGURES)
        self._values: array[float] | None = array("d")
        self._plain: list[Any] = []

    def add(self, row: Any) -> None:
        if self._values is not None:
            if type(row) is dict and tuple(row) == self._keys:
                values = [math.nan if value is None else value for value in row.values()]
                if all(type(value) is float for value in values) and \
                        all(math.isfinite(value) for value in row.values() if value is not None):
                    self._values.extend(values)
                    return
            self._plain = list(self._table())
            self._values = None
        self._plain.append(row)

    def _table(self) -> ReadingTable:
        assert self._values is not None
        width = len(self._keys)
        grid = np.frombuffer(self._values, dtype=np.float64).reshape(-1, width)
        return ReadingTable(grid[:, 0].copy(), {name: grid[:, i].copy()
                                                for i, name in enumerate(self._keys) if i})

    def done(self) -> Any:
        return self._plain if self._values is None else self._table()
