"""format="csv" and "tsv": the rows newline finds, parsed by Python's csv
module, against the csv module's reading of the whole input, on random
files, strict and relaxed, at several thread counts, planned in blocks;
faults at their exact bytes; the dialect's arguments."""

import csv
import io
import pickle
import random

import numpy as np
import pytest

import newline


def parsed(text: bytes, **dialect):
    """csv.reader of the whole input: its rows (blank lines dropped, a
    leading byte order mark skipped)."""
    return [row for row in csv.reader(io.StringIO(text.decode("utf-8-sig"), newline=""), **dialect) if row]


def rows_of(records, **dialect):
    """Each record parsed alone by csv.reader: one row each."""
    out = []
    for record in records:
        rows = list(csv.reader(io.StringIO(bytes(record).decode("utf-8"), newline=""), **dialect))
        assert len(rows) == 1, bytes(record)
        out.append(rows[0])
    return out


def csv_options(dialect):
    """The csv module's keywords as newline takes them."""
    return {k: v for k, v in dialect.items() if k in ("delimiter", "quotechar", "escapechar")}


FIELD_PIECES = ["a", "bc", "", " ", "x y", ",", ";", "\t", '"', '""', "\n", "\r\n", "\r", "é", "1.5", "\\"]


def random_table(rng, delimiter=",", quotechar='"', escapechar=None):
    """A well formed CSV written by csv.writer: quoted fields with
    delimiters, doubled quotes and line breaks of every kind; rows ended by
    LF, CRLF or CR at random, blank lines between some, a leading BOM at
    times, an unended last row at times."""
    out = io.StringIO()
    for _ in range(rng.randrange(1, 40)):
        fields = ["".join(rng.choice(FIELD_PIECES) for _ in range(rng.randrange(0, 4)))
                  for _ in range(rng.randrange(1, 5))]
        if escapechar is not None:
            fields = [f.replace(escapechar, "") for f in fields]
        # Written with CRLF, so that every field holding a line break is
        # quoted; then ended at random.
        line = io.StringIO()
        csv.writer(line, delimiter=delimiter, quotechar=quotechar, escapechar=escapechar,
                   lineterminator="\r\n").writerow(fields)
        out.write(line.getvalue()[:-2] + rng.choice(["\n", "\r\n", "\r"]))
        if rng.random() < 0.15:
            out.write(rng.choice(["\n", "\r\n", "\r\n\n"]))
    text = out.getvalue()
    if rng.random() < 0.3:
        text = text.rstrip("\r\n")
    if rng.random() < 0.2:
        text = "\ufeff" + text
    return text.encode()


def loose_text(rng):
    """Bytes that are CSV only as the csv module reads it by default: quotes
    inside unquoted fields, bytes after closing quotes, a quote left open at
    the end."""
    pieces = ["a", ",", '"', '""', "\n", "\r\n", "\r", "b c", '"x"y', 'p"q']
    return "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 60))).encode()


DIALECTS = [
    ("csv", {}),
    ("tsv", {"delimiter": "\t"}),
    ("csv", {"delimiter": ";", "quotechar": "'"}),
    ("csv", {"delimiter": "|", "escapechar": "\\"}),
]


@pytest.mark.parametrize("format,dialect", DIALECTS)
def test_rows_equal_the_csv_module_on_random_files(format, dialect):
    rng = random.Random(repr((format, dialect)))
    options = csv_options(dialect) if format == "csv" else {}
    reader = dict(dialect)
    for i in range(150):
        text = random_table(rng, **{"delimiter": ",", **dialect})
        expected = parsed(text, **reader)
        # Threads cost milliseconds each: every file on one, every fifth on several.
        for jobs in (1, 2, 3, 7) if i % 5 == 0 else (1,):
            found = list(newline.records(text, format=format, jobs=jobs, **options))
            assert rows_of(found, **reader) == expected, text
        assert newline.count(text, format=format, **options) == len(expected)
        # offsets and split agree with the rows: every cut inside the input
        # is the start of a row.
        starts, lengths = newline.offsets(text, format=format, jobs=1 + i % 3, **options)
        assert [text[s : s + n] for s, n in zip(starts.tolist(), lengths.tolist())] == [bytes(r) for r in found]
        ranges = newline.split(text, 1 + i % 6, format=format, jobs=1 + i % 2, **options)
        assert ranges[0][0] == 0 and ranges[-1][1] == len(text)
        assert all(a[1] == b[0] and (a[1] in set(starts.tolist()) or a[1] == len(text))
                   for a, b in zip(ranges, ranges[1:]))


# (input, dialect, the rows): an escape byte makes the byte after it data,
# inside quotes and out, a line break included.
ESCAPED = [
    (b'a\\,b,"c\\"d"\n', {"escapechar": "\\"}, [["a,b", 'c"d']]),
    (b"a\\\nb,c\nd\n", {"escapechar": "\\"}, [["a\nb", "c"], ["d"]]),
    (b"'x;\\'y';z\r\n", {"delimiter": ";", "quotechar": "'", "escapechar": "\\"}, [["x;'y", "z"]]),
]


@pytest.mark.parametrize("text,dialect,expected", ESCAPED)
def test_escape_byte(text, dialect, expected):
    assert parsed(text, **dialect) == expected
    for jobs in (1, 2):
        assert rows_of(newline.records(text, format="csv", jobs=jobs, **dialect), **dialect) == expected


def test_relaxed_rows_equal_the_csv_module_defaults():
    rng = random.Random(7)
    for i in range(400):
        text = loose_text(rng)
        try:
            expected = parsed(text)
        except csv.Error:  # a line break inside a field the module reads as unquoted: not comparable
            continue
        for jobs in (1, 3) if i % 5 == 0 else (1,):
            found = list(newline.records(text, format="csv", strict=False, jobs=jobs))
            assert rows_of(found) == expected, text


# (input, byte offset, reason) of the first fault in strict mode
MALFORMED = [
    (b'a,b"c\n', 3, "QUOTE_IN_FIELD"),
    (b'a,b\nc"\n', 5, "QUOTE_IN_FIELD"),
    (b'"a"b,c\n', 3, "AFTER_QUOTE"),
    (b'x\r\n"a""b"x', 9, "AFTER_QUOTE"),
    (b'\xef\xbb\xbfa,"b"c', 8, "AFTER_QUOTE"),
    (b'a\n"open,\nstill', 14, "END_OF_INPUT"),
    (b'"a"\n"b" \n', 7, "AFTER_QUOTE"),
]


@pytest.mark.parametrize("text,offset,reason", MALFORMED)
def test_strict_faults_name_the_byte(text, offset, reason, tmp_path):
    with pytest.raises(newline.MalformedInput) as caught:
        newline.count(text, format="csv")
    error = caught.value
    assert (error.offset, error.reason) == (offset, getattr(newline._core, "REASON_" + reason))
    head = text[:offset]
    assert (error.line, error.column) == (head.count(b"\n") + 1, offset - (head.rfind(b"\n") + 1) + 1)
    file = tmp_path / "bad.csv"
    file.write_bytes(text)
    for call in (
        lambda: newline.offsets(text, format="csv", jobs=4),
        lambda: list(newline.records(file)),  # "auto": the suffix says CSV
        lambda: newline.split(file, 3),
    ):
        with pytest.raises(newline.MalformedInput) as again:
            call()
        assert str(again.value) == str(error)
    # Relaxed, the same input reads as the csv module reads it.
    assert rows_of(newline.records(text, format="csv", strict=False)) == parsed(text)


def plan_rows(text, block, format, **dialect):
    """Every planning step over blocks of `block` bytes, through pickle."""
    bounds = [(b, min(b + block, len(text))) for b in range(0, len(text), block)] or [(0, 0)]
    summaries = [pickle.loads(pickle.dumps(newline.summarize(text[b:e], b, format=format, **dialect)))
                 for b, e in bounds]
    states = [pickle.loads(pickle.dumps(s)) for s in newline.combine(summaries)]
    assert [s.offset for s in states] == [b for b, _ in bounds]
    assert bytes(newline.initial_state(format, **dialect)) == bytes(states[0])
    found = []
    for (b, e), state in zip(bounds, states):
        at, have = b, e
        while True:
            r = newline.records_in_range(text[at:have], at, e, have >= len(text), state, format=format, **dialect)
            found += [text[s : s + n] for s, n in zip(r.starts.tolist(), r.lengths.tolist())]
            if r.resume is None:
                break
            at, state = r.resume
            have = min(len(text), have + 3)
    return found


@pytest.mark.parametrize("format,dialect", DIALECTS)
def test_planning_in_blocks_gives_the_sequential_rows(format, dialect):
    rng = random.Random(11)
    options = csv_options(dialect) if format == "csv" else {}
    for _ in range(30):
        text = random_table(rng, **{"delimiter": ",", **dialect})
        expected = [bytes(r) for r in newline.records(text, format=format, jobs=1, **options)]
        for block in (1, 2, 5, 64, len(text) + 1):
            assert plan_rows(text, block, format, **options) == expected, (text, block)


def test_planning_in_blocks_relaxed_and_malformed():
    # Relaxed: the rows of the sequential pass at every block size.
    rng = random.Random(13)
    for _ in range(60):
        text = loose_text(rng)
        expected = [bytes(r) for r in newline.records(text, format="csv", strict=False, jobs=1)]
        for block in (1, 3, 16):
            assert plan_rows(text, block, "csv", strict=False) == expected, (text, block)
    # Strict: the first fault at the same byte, whichever block holds it.
    for text, offset, reason in MALFORMED:
        for block in range(1, len(text) + 1):
            with pytest.raises(newline.MalformedInput) as caught:
                plan_rows(text, block, "csv")
            assert (caught.value.offset, caught.value.reason) == (offset, getattr(newline._core, "REASON_" + reason))


def test_header_is_not_a_record(tmp_path, monkeypatch):
    text = b'\xef\xbb\xbf\n"na\nme",value\r\n"x,1",2\n\ny,3\n'
    rows = [b'"x,1",2', b"y,3"]
    file = tmp_path / "t.csv"
    file.write_bytes(text)
    monkeypatch.setattr(newline, "FILE_BLOCK_SIZE", 4)
    for source in (text, file):
        auto = {} if source is file else {"format": "csv"}
        assert [bytes(r) for r in newline.records(source, header=True, **auto)] == rows
        assert newline.count(source, header=True, **auto) == 2
        starts, lengths = newline.offsets(source, header=True, **auto)
        assert [text[s : s + n] for s, n in zip(starts.tolist(), lengths.tolist())] == rows
        # The ranges cover the rows after the header (and its line break).
        for parts in (1, 2, 5):
            ranges = newline.split(source, parts, header=True, **auto)
            assert ranges[0][0] == text.index(b'"x,1"') and ranges[-1][1] == len(text)
            assert all(a[1] == b[0] for a, b in zip(ranges, ranges[1:]))
    only = b"a,b\r\n"
    assert newline.count(only, format="csv", header=True) == 0
    assert newline.split(only, 2, format="csv", header=True) == [(5, 5), (5, 5)]
    assert newline.count(b"", format="csv", header=True) == 0


def test_auto_is_csv_by_a_path_suffix_only(tmp_path):
    text = b"1 2\n3\n"  # two JSON values on the first line; one field a row as CSV
    assert newline.count(text) == 3
    for name, expected in (("t.csv", 2), ("T.TSV", 2), ("t.json", 3)):
        file = tmp_path / name
        file.write_bytes(text)
        assert newline.count(file) == expected
        assert newline.count(str(file)) == expected
        assert newline.detect_format(file) == {"t.csv": "csv", "T.TSV": "tsv", "t.json": "json"}[name]
    tsv = tmp_path / "t.tsv"
    tsv.write_bytes(b'a\t"b\tc"\n')
    assert rows_of(newline.records(tsv), delimiter="\t") == [["a", "b\tc"]]


@pytest.mark.parametrize("kwargs,message", [
    ({"format": "csv", "delimiter": ",,"}, "one-byte"),
    ({"format": "csv", "delimiter": "é"}, "one-byte"),
    ({"format": "csv", "quotechar": ""}, "one-byte"),
    ({"format": "csv", "delimiter": "\n"}, "line break"),
    ({"format": "csv", "delimiter": '"'}, "differ"),
    ({"format": "tsv", "quotechar": "\t"}, "differ"),
    ({"format": "csv", "escapechar": '"'}, "differ"),
    ({"format": "json", "delimiter": ";"}, "CSV option"),
    ({"format": "auto", "strict": False}, "CSV option"),
    ({"header": True}, "CSV option"),
    ({"format": "csv", "key": "a"}, "JSON array"),
    ({"format": "xml"}, "format must be"),
])
def test_bad_dialects_are_refused(kwargs, message):
    for call in (newline.count, newline.offsets, lambda t, **k: list(newline.records(t, **k))):
        with pytest.raises(ValueError, match=message):
            call(b"a,b\n", **kwargs)


def test_rows_are_views_and_offsets_numpy():
    text = bytearray(b'a,"b\r\nc"\r\nd\r')
    starts, lengths = newline.offsets(text, format="csv")
    assert starts.dtype == np.uint64 and starts.tolist() == [0, 10] and lengths.tolist() == [8, 1]
    first = next(newline.records(text, format="csv"))
    assert first.obj is text and bytes(first) == b'a,"b\r\nc"'
