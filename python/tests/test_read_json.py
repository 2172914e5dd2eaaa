"""newline.read_json (and records_frame / records_schema) against the
reference pandas.DataFrame([json.loads(r) for r in records]): random records
of every kind, the type rules one by one, the real npm data, columns= and
dtype=, and malformed input at many positions."""

import json
import math
import mmap
import os
import random

import numpy as np
import pandas as pd
import pytest

import newline
from newline import _core

if not _core.HAVE_COLUMNS:
    if os.environ.get("CI") == "true":
        pytest.fail("newline was built without simdjson under CI", pytrace=False)

    def test_read_json_says_simdjson_is_missing():
        with pytest.raises(RuntimeError, match="simdjson"):
            newline.read_json(b"[]")

    pytest.skip("built without simdjson: read_json is not there", allow_module_level=True)


def reference(records):
    return pd.DataFrame([json.loads(r) for r in records])


def typed(v):
    """A value with its exact type: 1, 1.0 and True differ, -0.0 and 0.0 too."""
    if isinstance(v, dict):
        return ("dict", [(k, typed(x)) for k, x in v.items()])
    if isinstance(v, list):
        return ("list", [typed(x) for x in v])
    if isinstance(v, float):
        return ("float", repr(v))
    return (type(v).__name__, v)


def assert_same(frame, expected):
    """Equal as DataFrame.equals says, with the same column order, dtypes,
    index, and every object cell of the same Python type and value."""
    assert list(frame.columns) == list(expected.columns)
    assert [str(t) for t in frame.dtypes] == [str(t) for t in expected.dtypes]
    assert frame.shape == expected.shape
    assert frame.index.equals(expected.index)
    assert frame.equals(expected)
    for name in expected.columns:
        got, want = frame[name].to_numpy(), expected[name].to_numpy()
        if want.dtype == object:
            assert [typed(v) for v in got] == [typed(v) for v in want], name
        else:
            assert got.tobytes() == want.tobytes(), name  # -0.0 and NaN bit for bit


def as_jsonl(records):
    return b"".join(r + b"\n" for r in records)


def as_array(records):
    return b"[" + b",\n ".join(records) + b"]"


# --- random records -----------------------------------------------------------------

STRINGS = ["", "x", "h\u00e9", "\u6f22\u5b57", "\U0001f600", 'q"uote', "back\\slash", "tab\t", "line\nfeed", "\x01"]


def text_of_string(rng, s):
    """A JSON string for s, written one of several ways (escaped, raw UTF-8)."""
    way = rng.randrange(3)
    if way == 0:
        return json.dumps(s)
    if way == 1:
        return json.dumps(s, ensure_ascii=False)
    # every character as \uXXXX (surrogate pairs for those beyond the BMP)
    out = []
    for ch in s:
        code = ord(ch)
        if code > 0xFFFF:
            code -= 0x10000
            out.append("\\u%04x\\u%04X" % (0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF)))
        else:
            out.append("\\u%04x" % code)
    return '"' + "".join(out) + '"'


INTS = ["0", "-0", "7", "-12", "9007199254740993", "9223372036854775807", "-9223372036854775808"]
UINTS = ["9223372036854775808", "18446744073709551615"]
BIGINTS = ["18446744073709551616", "-9223372036854775809", "123456789012345678901234567890"]
FLOATS = ["0.5", "-0.0", "1e5", "1E-3", "-2.5e+10", "1e400", "-1e400", "2.5e-320", "1e-400", "0.1", "3.141592653589793"]


def random_value(rng, kind, depth=0):
    if kind == "int":
        return rng.choice(INTS) if rng.random() < 0.3 else str(rng.randint(-(10**6), 10**6))
    if kind == "uint":
        return rng.choice(UINTS)
    if kind == "bigint":
        return rng.choice(BIGINTS)
    if kind == "float":
        return rng.choice(FLOATS) if rng.random() < 0.4 else repr(rng.uniform(-1e6, 1e6))
    if kind == "bool":
        return rng.choice(["true", "false"])
    if kind == "null":
        return "null"
    if kind == "string":
        return text_of_string(rng, "".join(rng.choice(STRINGS) for _ in range(rng.randrange(4))))
    if kind == "nested":
        if depth > 3 or rng.random() < 0.3:
            return random_value(rng, rng.choice(["int", "float", "bool", "null", "string", "bigint"]), depth + 1)
        if rng.random() < 0.5:
            items = [random_value(rng, "nested", depth + 1) for _ in range(rng.randrange(4))]
            return "[" + ", ".join(items) + "]"
        members = [f'"k{rng.randrange(3)}": {random_value(rng, "nested", depth + 1)}' for _ in range(rng.randrange(4))]
        return "{" + ",".join(members) + "}"
    if kind == "deep":
        n = rng.randrange(20, 60)
        return "[" * n + "1" + "]" * n
    raise AssertionError(kind)


PROFILES = [
    ["int"], ["int", "float"], ["float"], ["int", "null"], ["float", "null"], ["bool"], ["bool", "null"],
    ["string"], ["string", "null"], ["null"], ["uint"], ["uint", "int"], ["bigint", "int"], ["nested"],
    ["deep"], ["int", "string", "bool", "float", "null", "nested"], ["int", "bool"], ["float", "bigint"],
]


def random_records(rng, count):
    keys = [f"c{i}" for i in range(rng.randrange(1, 9))]
    profiles = {k: (rng.choice(PROFILES), rng.choice([0, 0, 0.3])) for k in keys}
    records = []
    for _ in range(count):
        order = list(keys)
        if rng.random() < 0.2:
            rng.shuffle(order)
        members = []
        for k in order:
            kinds, gaps = profiles[k]
            if rng.random() < gaps:
                continue
            name = json.dumps(k) if rng.random() < 0.9 else '"\\u0063' + k[1:] + '"'  # the same key, escaped
            members.append(f"{name}:{' ' * rng.randrange(2)}{random_value(rng, rng.choice(kinds))}")
        if members and rng.random() < 0.05:  # a key twice: the last value wins
            k = rng.choice(order)
            members.append(f'"{k}": {random_value(rng, rng.choice(profiles[k][0]))}')
        records.append(("{" + ", ".join(members) + "}").encode())
    return records


@pytest.mark.parametrize("seed", range(24))
def test_random_records_equal_the_reference(seed):
    rng = random.Random(seed)
    records = random_records(rng, rng.choice([1, 5, 40, 120]))
    expected = reference(records)
    for text in (as_jsonl(records), as_array(records)):
        for jobs in (1, 2, 7):
            assert_same(newline.read_json(text, jobs=jobs), expected)
    if len(expected.columns):  # some columns, in another order: the others skipped while parsing
        keep = rng.sample(list(expected.columns), rng.randrange(1, len(expected.columns) + 1))
        assert_same(newline.read_json(as_jsonl(records), columns=keep, jobs=3), expected[keep])


# --- the type rules -----------------------------------------------------------------

RULES = [
    ['{"a":1}', '{"a":null}'],  # int and null: float64 with NaN
    ['{"a":1}', "{}"],  # int and a gap
    ['{"a":null}', '{"a":null}'],  # all null: object of None
    ['{"a":null}', "{}"],  # null and a gap: float64
    ['{"a":true}', "{}"],  # bool with a gap: object
    ['{"a":true}', '{"a":1}'],  # bool and int: object
    ['{"a":"x"}', "{}", '{"a":null}'],
    ['{"a":9223372036854775808}', '{"a":1}'],  # uint64
    ['{"a":9223372036854775808}', '{"a":-1}'],  # object of Python ints
    ['{"a":18446744073709551616}', '{"a":1}'],
    ['{"a":9223372036854775808}', '{"a":1.5}'],
    ['{"a":9223372036854775808}', '{"a":null}'],
    ['{"a":-9223372036854775809}'],
    ['{"a":1e400, "b":-0.0, "c":-0}'],
    ['{"a":1,"a":"x","b":2,"a":3}'],  # the last value wins, at the first key's place
    ['{"a":1.5,"a":1}', '{"a":null,"a":2}'],  # an overwritten value leaves no trace in the dtype
    ['{"a":[1,{"b":null}]}', '{"a":{}}', '{"a":[]}'],
    ["{}", "{}"],
    ['{"b":1}', '{"a":2,"b":3}'],  # columns in first-seen order
    ["1", "2"],  # scalars: one column 0
    ["1", "2.5", "null"],
    ['"x"', "true"],
    ["[1,2]", "[3]"],  # arrays: one column per position
    ["1", '{"a":1}'],  # a scalar first: a column of both
    ['{"\\u00e9\\ud83d\\ude00":"\\u00e9\\ud83d\\ude00"}'],
]


@pytest.mark.parametrize("records", RULES, ids=[" ".join(r) for r in RULES])
def test_type_rules_follow_the_reference(records):
    records = [r.encode() for r in records]
    for jobs in (1, 2):
        assert_same(newline.read_json(as_jsonl(records), jobs=jobs), reference(records))


def test_no_records():
    assert_same(newline.read_json(b"[]"), reference([]))
    assert_same(newline.read_json(b""), reference([]))


def test_what_the_reference_rejects_raises():
    with pytest.raises(AttributeError):
        reference([b'{"a":1}', b"2"])
    with pytest.raises(ValueError, match="mix objects"):
        newline.read_json(b'{"a":1}\n2\n')


# --- sources, selections and the real data -------------------------------------------------


def test_every_source_kind(tmp_path):
    records = [b'{"a":1,"b":"x"}', b'{"a":2.5,"c":[1]}']
    text = as_array(records)
    path = tmp_path / "in.json"
    path.write_bytes(text)
    expected = reference(records)
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        for source in (text, bytearray(text), memoryview(text), mapped, str(path), path):
            assert_same(newline.read_json(source), expected)


@pytest.mark.parametrize("name", ["cities.json", "countries.json", "emoji.json"])
def test_real_arrays(name, data, loaded):
    values = loaded(name)
    if name == "cities.json":
        values = values[::40]  # every fortieth, to stay quick
    records = [json.dumps(r).encode() for r in values]
    expected = reference(records)
    path = data / name
    if name != "cities.json":
        for jobs in (1, 7):
            assert_same(newline.read_json(path, format="array", jobs=jobs), expected)
    assert_same(newline.read_json(as_jsonl(records), format="jsonl", jobs=4), expected)
    assert_same(newline.read_json(b"\n".join(records), format="json", jobs=3), expected)


def test_real_selected_array(data, loaded):
    document = loaded("che.geo.json")
    expected = pd.DataFrame(document["features"])
    assert_same(newline.read_json(data / "che.geo.json", select=".features", jobs=2), expected)


def test_records_frame_and_schema_of_a_range():
    records = [b'{"a":1,"b":"x"}', b'{"a":2}', b'{"b":null,"c":{"d":[1]}}', b'{"a":18446744073709551616}']
    text = as_jsonl(records)
    starts, lengths = newline.offsets(text)
    base = int(starts[1])
    piece = text[base:]
    assert_same(newline.records_frame(piece, starts[1:], lengths[1:], base=base, jobs=2), reference(records[1:]))
    assert newline.records_schema(piece, starts[1:], lengths[1:], base=base) == [
        ("a", ["missing", "int", "bigint"]),
        ("b", ["missing", "null"]),
        ("c", ["missing", "object"]),
    ]
    assert newline.records_schema(b"1\n", [0], [1]) is None  # not objects
    with pytest.raises(ValueError, match="outside"):
        newline.records_frame(piece, starts, lengths, base=base)


# --- columns= and dtype= ---------------------------------------------------------------------

FRAME_RECORDS = [b'{"a":1,"b":1.5,"c":"x","d":true,"e":[1]}', b'{"a":2,"b":3,"c":null,"d":false,"e":{}}']


def test_columns_reads_those_in_their_order():
    text = as_jsonl(FRAME_RECORDS)
    for jobs in (1, 2):
        assert_same(newline.read_json(text, columns=["e", "a"], jobs=jobs), reference(FRAME_RECORDS)[["e", "a"]])
    with pytest.raises(KeyError, match="'zz'"):
        newline.read_json(text, columns=["a", "zz"])
    with pytest.raises(KeyError, match="'zz'"):
        newline.read_json(text, dtype={"zz": "int64"})


DTYPES = [
    ({"a": "float64"}, "a", np.array([1.0, 2.0])),
    ({"b": "float64"}, "b", np.array([1.5, 3.0])),
    ({"a": "object"}, "a", np.array([1, 2], dtype=object)),
    ({"c": "string"}, "c", pd.array(["x", None], dtype="string")),
    ({"c": "object"}, "c", np.array(["x", None], dtype=object)),
    ({"d": "bool"}, "d", np.array([True, False])),
    ({"a": "int64"}, "a", np.array([1, 2])),
]


@pytest.mark.parametrize("dtype,column,values", DTYPES)
def test_dtype_that_fits(dtype, column, values):
    frame = newline.read_json(as_jsonl(FRAME_RECORDS), dtype=dtype)
    assert str(frame[column].dtype) == str(values.dtype)
    assert [typed(v) for v in frame[column].tolist()] == [typed(v) for v in values.tolist()]


MISMATCHES = [
    ({"b": "int64"}, 0, "float"),  # 1.5 into int64
    ({"c": "int64"}, 0, "string"),
    ({"c": "bool"}, 0, "string"),
    ({"a": "string"}, 0, "int"),
    ({"e": "float64"}, 0, "array"),
    ({"d": "int64"}, 0, "bool"),
    ({"g": "int64"}, 0, "missing"),  # the first record has no g
    ({"g": "float64"}, 62, "string"),
    ({"h": "float64"}, 0, "int"),  # 2**53 + 1 is no float64
    ({"a": "int"}, None, None),
]


@pytest.mark.parametrize("dtype,offset,found", MISMATCHES)
def test_dtype_that_does_not_fit_raises(dtype, offset, found):
    text = b'{"a":1,"b":1.5,"c":"x","d":true,"e":[1],"h":9007199254740993}\n{"a":2,"g":"s"}\n{"g":1}\n'
    if offset is None:
        with pytest.raises(ValueError, match="dtype of column"):
            newline.read_json(text, dtype=dtype)
        return
    for jobs in (1, 3):
        with pytest.raises(newline.DtypeMismatch) as caught:
            newline.read_json(text, dtype=dtype, jobs=jobs)
        assert (caught.value.offset, caught.value.found, caught.value.column) == (offset, found, next(iter(dtype)))


# --- malformed input ------------------------------------------------------------------------


def planner_error(text, format):
    with pytest.raises(newline.MalformedInput) as caught:
        newline.count(text, format=format, jobs=1)
    return caught.value


def test_malformed_input_raises_where_the_planner_says():
    records = [json.dumps({"n": i, "s": "x" * (i % 7), "l": [i, {"k": None}]}).encode() for i in range(12)]
    for format, text in (("jsonl", as_jsonl(records)), ("array", as_array(records))):
        for at in range(len(text) + 1):  # every position, damaged in turn three ways, and cut there
            for broken in (text[:at] + (b"}", b"]", b'"')[at % 3] + text[at:], text[:at]):
                try:
                    expected = planner_error(broken, format)
                except pytest.fail.Exception:
                    continue  # still well formed for the planner (e.g. inside a string, or a whole line)
                for jobs in (1, 4):
                    with pytest.raises(newline.MalformedInput) as caught:
                        newline.read_json(broken, format=format, jobs=jobs)
                    assert (caught.value.offset, caught.value.line, caught.value.column) == (
                        expected.offset,
                        expected.line,
                        expected.column,
                    )


REJECTED = [
    b'{"a":"\\x"}',  # an invalid escape
    b'{"a":"\xff"}',  # invalid UTF-8
    b'{"a":tru}',
    b'{"a":nul}',
    b'{"a":01}',
    b'{"a":1.}',
    b'{"a":-}',
    b'{"a":NaN}',
    b'{"a":Infinity}',
    b'{"a":[1,{"b":"\\q"}]}',  # inside a nested value
    b'{"a":"\\ud800"}',  # a lone surrogate: json.loads keeps it, simdjson does not take it
    b'[1, "\\x"]',  # a record that is not an object
]


@pytest.mark.parametrize("bad", REJECTED, ids=[r.decode("latin-1") for r in REJECTED])
def test_rejected_values_raise_where_the_planner_or_simdjson_finds_them(bad):
    good = [b'{"a":1}'] * 5
    text = as_jsonl(good + [bad] + good)
    try:
        newline.count(text)
        offset, column = 5 * 8, 1  # the planner takes it, simdjson does not: the record's start
    except newline.MalformedInput as error:
        offset, column = error.offset, error.column
    for jobs in (1, 4):
        with pytest.raises(newline.MalformedInput) as caught:
            newline.read_json(text, jobs=jobs)
        assert (caught.value.offset, caught.value.line, caught.value.column) == (offset, 6, column)


def test_bad_arguments():
    with pytest.raises(ValueError):
        newline.read_json(b"a\n", format="lines")
    with pytest.raises(ValueError):
        newline.read_json(b"[]", jobs=0)
    with pytest.raises(ValueError, match="twice"):
        newline.read_json(b"[]", columns=["a", "a"])
    assert math.isnan(newline.read_json(b'[{"a":null},{}]')["a"][1])


def test_other_threads_run_while_it_parses():
    """The GIL is released while the records are parsed and the typed
    columns filled: a thread that keeps running Python code is never held
    up for as long as the conversion takes."""
    import threading
    import time

    text = b'{"a":1,"b":2.5,"c":true,"d":-7}\n' * 300_000  # about 10 MB of numbers: little done with the GIL
    starts, lengths = newline.offsets(text, format="jsonl")
    done = threading.Event()
    took = []

    def read():
        try:
            t = time.perf_counter()
            newline.records_frame(text, starts, lengths, jobs=1)
            took.append(time.perf_counter() - t)
        finally:
            done.set()

    reader = threading.Thread(target=read)
    last, longest = time.perf_counter(), 0.0
    reader.start()
    while not done.is_set():
        now = time.perf_counter()
        longest, last = max(longest, now - last), now
    reader.join()
    assert took[0] > 0.02  # long enough to tell
    assert longest < took[0] / 2, (longest, took[0])
