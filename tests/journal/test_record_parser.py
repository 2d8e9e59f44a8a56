"""The history query reads each line exactly as the host's json.loads does.

The oracle is json.loads on the line decoded as UTF-8 with replacement; a line
is skipped when json.loads rejects it or gives something other than a dict.
"""

import json
import math
import types

import pytest
from hypothesis import given, settings, strategies as st

from tovira.management import inspection_journal as ij


def expected(line: bytes):
    try:
        value = json.loads(line.decode("utf-8", "replace"))
    except (ValueError, RecursionError):
        return None
    return value if isinstance(value, dict) else None


def same(a, b) -> bool:
    """Equal values of identical types, dict keys in the same order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        if math.isnan(a):
            return math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    return a == b


def check(line: bytes) -> None:
    want = expected(line)
    got = ij._parse_record_line(line)
    assert same(got, want), (line, got, want)


# --- generated records -------------------------------------------------------

def number(mantissa: int, exponent: int) -> st.SearchStrategy[str]:
    """JSON number tokens written in any of the grammar's forms."""
    digits = st.integers(0, mantissa).map(str)
    return st.builds(
        lambda sign, whole, frac, exp: sign + whole + frac + exp,
        st.sampled_from(["", "-"]), digits, st.just("") | digits.map(lambda d: "." + d),
        st.just("") | st.builds(lambda e, s, n: e + s + str(n),
                                st.sampled_from("eE"), st.sampled_from(["", "+", "-"]), st.integers(0, exponent)),
    )


def string_token(text: str, ascii_only: bool) -> str:
    return json.dumps(text, ensure_ascii=ascii_only)


# Values that simdjson reads itself ...
plain_leaves = st.one_of(
    st.sampled_from(["null", "true", "false"]),
    st.integers(-(2**63), 2**64 - 1).map(json.dumps),
    st.floats(allow_nan=False, allow_infinity=False).map(json.dumps),
    st.sampled_from(["5e-324", "-5e-324", "1e308", "1.7976931348623157e308", "-0.0", "2.2250738585072014e-308",
                     "-0", "0e0", "1E+2", "1e-400"]),
    number(10**6, 300),
    st.builds(string_token, st.text(max_size=12), st.booleans()),
)
# ... and values it leaves to the host.
doubtful_leaves = st.one_of(
    st.sampled_from(["NaN", "Infinity", "-Infinity", "1e400", "-1e999"]),
    st.integers().map(json.dumps),
    number(10**30, 400),
    st.text(alphabet=st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF) | st.characters(max_codepoint=0x7F),
            max_size=6).map(json.dumps),
)
keys = st.sampled_from(['"ts"', '"frame_id"', '"details"', '"a"', '"t\\u0000s"', '"é"', '"t\\u0073"']) | st.builds(
    string_token, st.text(max_size=8), st.booleans())


def objects(children) -> st.SearchStrategy[str]:
    """JSON object texts, keys possibly repeated, with varied spacing."""
    members = st.lists(st.tuples(keys, st.sampled_from([": ", ":", " : "]), children), max_size=6)
    return members.map(lambda ms: "{" + ", ".join(k + sep + v for k, sep, v in ms) + "}")


def containers(children) -> st.SearchStrategy[str]:
    arrays = st.lists(children, max_size=6).map(lambda xs: "[" + ",".join(xs) + "]")
    return objects(children) | arrays


def records(leaves) -> st.SearchStrategy[str]:
    """Record-like objects: mostly a "ts" first, then nested members."""
    values = st.recursive(leaves, containers, max_leaves=10)
    ts = st.just("") | leaves.map(lambda t: f'"ts": {t}')
    return st.builds(lambda t, body: "{" + ", ".join(filter(None, [t, body[1:-1]])) + "}", ts, objects(values))


def encode(text: str) -> bytes:
    # Raw lone surrogates become bytes that are no valid UTF-8.
    return text.encode("utf-8", "surrogatepass")


plain_records = records(plain_leaves)
any_json = st.recursive(plain_leaves | doubtful_leaves, containers, max_leaves=10)


@settings(max_examples=300, deadline=None)
@given(plain_records)
def test_generated_records_read_as_json_loads_reads_them(text):
    check(encode(text))


@settings(max_examples=200, deadline=None)
@given(any_json)
def test_any_json_value_reads_as_json_loads_reads_it(text):
    check(encode(text))


@st.composite
def mutated(draw):
    line = encode(draw(plain_records))
    kind = draw(st.sampled_from(["truncate", "delete", "insert", "replace", "concat"]))
    at = draw(st.integers(0, len(line)))
    if kind == "truncate":
        return line[:at]
    if kind == "delete":
        return line[:at] + line[at + 1:]
    if kind == "concat":
        return line + draw(st.sampled_from([b"", b" ", b"\r", b"\t"])) + encode(draw(plain_records))
    byte = draw(st.binary(min_size=1, max_size=1) | st.sampled_from(
        [b'"', b"\\", b",", b":", b"{", b"}", b"[", b"]", b"0", b"e", b"-", b".", b"\x00", b"\xff"]))
    return line[:at] + byte + line[at + (kind == "replace"):]


@settings(max_examples=300, deadline=None)
@given(mutated())
def test_damaged_lines_are_skipped_or_read_as_json_loads_does(line):
    check(line)


# --- the nasty cases ------------------------------------------------------------

NASTY = [
    b'{"ts": NaN}', b'{"ts": Infinity, "x": -Infinity}', b'{"ts": nan}',
    b'{"n": 18446744073709551615}', b'{"n": 18446744073709551616}',
    b'{"n": -9223372036854775808}', b'{"n": -9223372036854775809}',
    b'{"n": 123456789012345678901234567890}',
    b'{"n": -0}', b'{"n": -0.0}', b'{"n": 0e0}', b'{"n": -0E+0}',
    b'{"n": 1e400}', b'{"n": -1e400}', b'{"n": 1e-400}', b'{"n": 5e-324}',
    b'{"n": 1e0000000000000000000001}', b'{"n": 0.1e-99999}',
    b'{"n": 1.00000000000000011102230246251565404236316680908203125}',
    b'{"n": 9007199254740993}', b'{"n": 9007199254740993.0}',
    b'{"s": "\\ud800"}', b'{"s": "\\udc00x"}', b'{"s": "\\ud83d\\ude00"}', b'{"s": "\\ud83d"}',
    b'{"s": "\xed\xa0\x80"}', b'{"s": "\xff\xfe"}', b'{"\xff": 1}', b'\xef\xbb\xbf{"ts": 1}',
    b'{"s": "a\\u0000b", "k\\u0000": 0}', b'{"s": "\x01"}', b'{"s": "\x7f"}',
    b'{"ts": 1, "ts": 2}', b'{"ts": 1, "a": 0, "ts": "x"}', b'{"t\\u0073": 5, "ts": 6, "t\\u0073": 7}',
    b'{} {}', b'{}x', b'{"a": 1,}', b'[1, 2]', b'"text"', b'3', b'null', b'true',
    b'{"a":\t1 ,\r"b" :[ ] }', b'{"a": 1}\x0b', b'{"a": 01}', b'{"a": 1.}', b'{"a": .5}',
    b'{"a": "\\x"}', b'{"a": "\\u12"}', b'{"a": "\\/"}', b'{"a": tru}', b'{"a": True}',
    b'[' * 31 + b']' * 31, b'{"d": ' + b'[' * 31 + b']' * 31 + b'}',
    b'{"d": ' + b'[' * 32 + b']' * 32 + b'}', b'{"d": ' + b'[' * 40 + b']' * 40 + b'}',
    b'{"d": ' + b'[' * 100000 + b']' * 100000 + b'}', b'{"d": ' + b'{"a":' * 5000 + b'1' + b'}' * 5000 + b'}',
    b'', b' ', b'{', b'}',
]


@pytest.mark.parametrize("line", NASTY, ids=lambda line: repr(line)[:40])
def test_nasty_lines_read_as_json_loads_reads_them(line):
    check(line)


def test_a_substituted_json_module_is_the_one_called(monkeypatch):
    calls = []

    def loads(text):
        calls.append(text)
        return {"from": "substitute"}

    monkeypatch.setattr(ij, "json", types.SimpleNamespace(loads=loads))
    assert ij._parse_record_line(b'{"ts": 1}') == {"from": "substitute"}
    assert calls == ['{"ts": 1}']


def test_errors_of_the_reader_other_than_rejection_are_raised(monkeypatch):
    def loads(text):
        raise KeyError("boom")

    monkeypatch.setattr(ij, "json", types.SimpleNamespace(loads=loads))
    with pytest.raises(KeyError):
        ij._parse_record_line(b"{}")
