"""Lengths of time: the one reader of what people write, and the ways a length is shown."""

from __future__ import annotations

import math

import pytest
from hypothesis import given, strategies as st

from tovira import durations
from tovira.durations import LONGEST, DurationError, DurationTooLong, parse, written


@pytest.mark.parametrize("text, seconds", [
    ("90", 90), ("0.5", 0.5), (" 30 ", 30), ("1e3", 1000), ("0", 0),
    ("90s", 90), ("30m", 1800), ("8h", 28800), ("7d", 7 * 86400), ("500ms", 0.5),
    ("1h30m", 5400), ("1.5H", 5400), ("2d12h", 216000), ("1h0m30s", 3630),
    ("1d2h3m4s5ms", 93784.005),
])
def test_what_people_write_is_read(text, seconds):
    assert parse(text) == pytest.approx(seconds, rel=1e-15)


@pytest.mark.parametrize("text, says", [
    ("soon", "is not a duration"), ("", "is not a duration"), ("3w", "is not a duration"),
    ("1h30", "is not a duration"), ("1.d", "is not a duration"), ("1e3s", "is not a duration"),
    ("30 days", "is not a duration"), ("1h 30m", "is not a duration"), ("-1d", "is not a"),
    ("30m1h", "the largest first"), ("1h1h", "each unit once"), ("1m1ms1s", "largest first"),
    ("-5", "-5 is below 0"), ("inf", "not a finite"), ("nan", "not a finite"),
    ("9" * 30 + "d", "longer than 10,000 years"), ("1e300", "longer than 10,000 years"),
])
def test_what_is_no_length_of_time_is_refused_in_one_sentence(text, says):
    with pytest.raises(DurationError) as refused:
        parse(text)
    assert says in str(refused.value) and "\n" not in str(refused.value)
    assert isinstance(refused.value, ValueError)
    assert isinstance(refused.value, DurationTooLong) is ("longer than" in says)


def test_a_unit_can_be_required():
    with pytest.raises(DurationError, match="'30' needs a unit: 30s, 30m, 30h or 30d"):
        parse("30", unit_required=True)
    assert parse("30d", unit_required=True) == 30 * 86400


@given(st.one_of(st.integers(min_value=0, max_value=int(LONGEST)),
                 st.floats(min_value=0, max_value=LONGEST)))
def test_a_written_length_reads_back_as_itself(seconds):
    assert parse(written(seconds)) == seconds


@pytest.mark.parametrize("seconds, text", [
    (28800, "8h"), (5400, "1h30m"), (90, "1m30s"), (0.5, "0.5s"), (0, "0s"), (1e-7, "1e-07"),
    (7 * 86400 + 1, "7d1s"),
])
def test_written_is_the_short_form(seconds, text):
    assert written(seconds) == text


# The styles users read today, one function each.
@pytest.mark.parametrize("style, seconds, said", [
    ("spoken", 0.04, "0 s"), ("spoken", 4.5, "4.5 s"), ("spoken", 59.9, "59.9 s"),
    ("spoken", 59.96, "1 min"), ("spoken", 60, "1 min"), ("spoken", 150, "2 min 30 s"),
    ("spoken", 3599.4, "59 min 59 s"), ("spoken", 3599.6, "1 h"), ("spoken", 3600 + 29, "1 h"),
    ("spoken", 7 * 3600 + 12 * 60 + 29, "7 h 12 min"), ("spoken", 8 * 3600 - 10, "8 h"),
    ("spoken", 28800, "8 h"), ("spoken", 3 * 86400, "72 h"),
    ("spoken", 1e300, "2.78e+296 h"), ("spoken", math.nan, "nan h"),
    ("about", 60, "about 5 min"), ("about", 38 * 60, "about 40 min"),
    ("about", 100 * 60, "about 2 h"), ("about", 11.2 * 3600, "about 12 h"),
    ("rounded", 45.4, "45 s"), ("rounded", 12 * 60, "12 min"), ("rounded", 3.5 * 3600, "3.5 h"),
    ("in_one_unit", 40, "40 s"), ("in_one_unit", 150, "2.5 min"),
    ("in_one_unit", 3 * 3600, "3.0 h"), ("in_one_unit", 1.5 * 86400, "1.5 d"),
    ("clock", 30, "0:00:30"), ("clock", 28800, "8:00:00"), ("clock", -3, "0:00:00"),
    ("clock", math.inf, "0:00:00"), ("time_into_run", 21.4, "0:21"),
    ("time_into_run", 6900, "1:55:00"),
    ("time_left", 45 * 60, "45 minutes"), ("time_left", 5.2 * 3600, "5.2 hours"),
    ("time_left", 9.4 * 86400, "9.4 days"), ("time_left", 365 * 86400, "365.0 days"),
    ("time_left", 366 * 86400, "not within a year"),
])
def test_each_style_reads_as_before(style, seconds, said):
    assert getattr(durations, style)(seconds) == said
