"""newline.dask.read_json on a LocalCluster of worker processes: no value
changed and no column dropped (the frame of all the records through
pandas.DataFrame, or an error naming the block), the keywords a Dask user
brings, compressed files, the file of a glob's error."""

import gzip
import json
import lzma
import re
import sys

import numpy as np
import pandas as pd
import pytest
import zstandard

import newline
import newline.dask as nd

pytestmark = pytest.mark.cluster


def values(frame):
    """Each column's values with their Python types (missing as None)."""
    missing = lambda v: v is None or isinstance(v, float) and v != v
    return {name: [None if missing(v) else (type(v), v) for v in frame[name].tolist()] for name in frame.columns}


def assert_same(got, expected):
    """Equal frames, dtypes included, and every value of the same type."""
    got = got.reset_index(drop=True)
    pd.testing.assert_frame_equal(got, expected)
    assert values(got) == values(expected)


def write_jsonl(path, records):
    text = "".join(json.dumps(r) + "\n" for r in records)
    path.write_text(text)
    return text


def block_of(message, path, text, blocksize):
    """The block a MetaMismatch names: (begin, end), checked to be one of the
    file's blocks."""
    found = re.match(re.escape(str(path)) + r" \[(\d+), (\d+)\): the records do not fit meta: ", message)
    assert found, message
    begin, end = int(found[1]), int(found[2])
    assert begin % blocksize == 0 and end == min(begin + blocksize, len(text.encode())), message
    return begin, end


# (records, blocksize, what the default read raises (None: the frame of all
# the records), what schema="union" raises). The default meta is the frame
# of the records in the first block (sample=blocksize).
NUMBERS = [{"code": "%05d" % i, "score": i or None} for i in range(3000)]
CASES = {
    # Strings of digits stay strings, 1.5 stays 1.5, the late member is kept.
    "codes": (NUMBERS + [{"code": "AB%05d" % i, "score": 1.5, "extra": 1} for i in range(3000)], 20_000,
              "columns that meta lacks: 'extra'", None),
    "late column": ([{"a": i} for i in range(5000)] + [{"a": 1, "late": "x"}], 10_000,
                    "columns that meta lacks: 'late'", None),
    "lost column": ([{"a": i, "early": "x"} for i in range(10)] + [{"a": i} for i in range(3000)], 10_000,
                    "columns of meta that these records lack: 'early'", None),
    "float into int": ([{"n": i} for i in range(3000)] + [{"n": 1.5}], 10_000,
                       "column 'n': float64 here, int64 in meta (a value would change)", None),
    "number into bool": ([{"b": i % 2 == 0} for i in range(3000)] + [{"b": 1}], 10_000,
                         "column 'b': object here, bool in meta (a value would change)", None),
    # Values that the first records' dtypes hold unchanged.
    "ints under floats": ([{"f": i / 4} for i in range(3000)] + [{"f": i} for i in range(3000)], 10_000, None, None),
    "anything under object": ([{"s": str(i)} for i in range(3000)] + [{"s": [i, {"t": i}]} for i in range(9)]
                              + [{"s": i} for i in range(2000)], 10_000, None, None),
    # A float64 column cannot hold 2**53 + 1: even the union raises.
    "int beyond 2**53": ([{"x": 0.5}] * 3000 + [{"x": 2**53 + 1}] * 2000, 10_000,
                         "column 'x': int64 here, float64 in meta (a value would change)",
                         "column 'x': int64 here, float64 in meta (a value would change)"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_partition_that_does_not_fit_meta_raises_and_the_union_is_pandas(case, client, tmp_path):
    records, blocksize, default_error, union_error = CASES[case]
    file = tmp_path / "records.jsonl"
    text = write_jsonl(file, records)
    expected = pd.DataFrame([json.loads(line) for line in text.splitlines()])
    for schema, error in (("first", default_error), ("union", union_error)):
        frame = nd.read_json(str(file), blocksize=blocksize, sample=blocksize, schema=schema)
        assert frame.npartitions == -(-len(text) // blocksize)
        if error is None:
            assert list(frame.dtypes.items()) == list(expected.dtypes.items())
            assert_same(frame.compute(), expected)
            continue
        with pytest.raises(nd.MetaMismatch) as caught:
            frame.compute()
        message = str(caught.value)
        begin, end = block_of(message, file, text, blocksize)
        assert error in message and message.endswith(
            'pass meta= with the columns and dtypes of all the records, or schema="union"' if schema == "first"
            else "(a value would change)"), message
        assert begin > 0  # the first block gives meta


def test_the_first_records_give_meta_and_only_they_are_parsed_here(client, tmp_path, monkeypatch):
    records = NUMBERS[1:] + [{"code": "x", "score": 2.5}] * 500
    file = tmp_path / "records.json"
    text = json.dumps(records)
    file.write_text(text)
    parsed = []
    real = nd.block_frame
    monkeypatch.setattr(nd, "block_frame", lambda data, spans, kwargs: parsed.append(spans) or real(data, spans, kwargs))
    frame = nd.read_json(str(file), blocksize=30_000, sample=1000)
    # The records that start in the first 1000 bytes, the last one read to its end.
    starts = [m.start() for m in re.finditer(r"\{", text)]
    assert [len(spans) for spans in parsed] == [sum(1 for s in starts if s < 1000)]
    assert list(frame.dtypes.items()) == [("code", np.dtype(object)), ("score", np.dtype(np.int64))]
    # The partitions with 2.5 do not fit an int64 column; with meta= they do.
    with pytest.raises(nd.MetaMismatch, match="column 'score': float64 here, int64 in meta"):
        frame.compute()
    expected = pd.DataFrame(records)
    meta = expected.iloc[:0]
    assert_same(nd.read_json(str(file), blocksize=30_000, meta=meta).compute(), expected)
    # dtype= sets the dtype of a column of meta, and never changes a value.
    frame = nd.read_json(str(file), blocksize=30_000, sample=1000, dtype={"score": "float64"})
    assert_same(frame.compute(), expected)
    with pytest.raises(nd.MetaMismatch, match="column 'code': object here, int64 in meta"):
        nd.read_json(str(file), blocksize=30_000, meta=meta, dtype={"code": "int64"}).compute()


def test_keywords_a_dask_user_brings(client, tmp_path):
    records = [{"n": i, "s": "x" * (i % 7)} for i in range(2000)]
    lines = tmp_path / "records.jsonl"
    write_jsonl(lines, records)
    array = tmp_path / "records.json"
    array.write_text(json.dumps(records, indent=1))
    expected = pd.DataFrame(records)
    for kwargs in ({"lines": True}, {"lines": True, "orient": "records", "format": "jsonl"}):
        assert_same(nd.read_json(str(lines), blocksize=5000, **kwargs).compute(), expected)
    assert_same(nd.read_json(str(array), blocksize=5000, lines=False).compute(), expected)
    refused = [
        (str(array), {"lines": True}, ValueError, f"lines=True, but {array} is a JSON array"),
        (str(lines), {"lines": False}, ValueError, f"lines=False, but {lines} is JSON Lines or a stream"),
        (str(lines), {"lines": True, "format": "array"}, ValueError, "lines=True, but format='array' reads"),
        (str(array), {"lines": True, "key": "a"}, ValueError, "a selected array is a JSON array"),
        (str(array), {"orient": "split"}, ValueError, "orient= only as 'records'"),
        (str(array), {"chunksize": 10}, ValueError, "chunksize= only as None"),
        (str(array), {"dtype": True}, ValueError, "dtype= takes a mapping"),
        (str(array), {"compression": "bz2"}, ValueError, "compression='bz2'"),
        (str(array), {"schema": "union", "meta": expected.iloc[:0]}, ValueError, "not both"),
        (str(array), {"colour": 1, "nrowz": 2}, TypeError, "unexpected keyword arguments: 'colour', 'nrowz'"),
    ]
    for path, kwargs, error, message in refused:
        with pytest.raises(error, match=re.escape(message)):
            nd.read_json(path, **kwargs)


def test_include_path_column(client, tmp_path):
    parts = [[{"n": i, "f": f} for i in range(1000 * f, 1000 * f + 700)] for f in range(3)]
    for f, records in enumerate(parts):
        write_jsonl(tmp_path / f"part-{f}.jsonl", records)
    names = [str(tmp_path / f"part-{f}.jsonl") for f in range(3)]
    frame = nd.read_json(str(tmp_path / "part-*.jsonl"), blocksize=4000, include_path_column=True)
    dtype = pd.CategoricalDtype(names)
    expected = pd.DataFrame([r for records in parts for r in records])
    expected["path"] = pd.Series(pd.Categorical([n for n, r in zip(names, parts) for _ in r], dtype=dtype))
    assert frame.dtypes["path"] == dtype
    assert_same(frame.compute(), expected)
    frame = nd.read_json(names[1:], include_path_column="file", path_converter=lambda p: p.rsplit("/", 1)[1])
    got = frame.compute().reset_index(drop=True)
    assert got["file"].tolist() == ["part-1.jsonl"] * 700 + ["part-2.jsonl"] * 700
    assert list(got["file"].cat.categories) == ["part-1.jsonl", "part-2.jsonl"]
    with pytest.raises(ValueError, match="already have a column 'n'"):
        nd.read_json(names, include_path_column="n")


def test_compressed_files_are_read_whole(client, tmp_path, monkeypatch):
    records = [{"n": i, "s": "\u00e9\"]" * (i % 5), "l": [i] * (i % 3)} for i in range(3000)]
    text = "".join(json.dumps(r, ensure_ascii=False) + "\n" for r in records).encode()
    array = json.dumps({"items": records}).encode()
    files = {
        "a.jsonl.gz": gzip.compress(text[:20_000]) + gzip.compress(text[20_000:]),  # two members
        "b.jsonl.xz": lzma.compress(text),
        "c.zst": zstandard.ZstdCompressor().compress(text[:5000]) + zstandard.ZstdCompressor().compress(text[5000:]),
        "d.json": array,  # not compressed: in blocks
        "e.json.gz": gzip.compress(array),
    }
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    expected = pd.DataFrame(records)
    for name in files:
        if name.endswith(".json.gz") or name == "d.json":
            continue
        frame = nd.read_json(str(tmp_path / name), blocksize=4096, sample=500)
        assert frame.npartitions == 1
        assert_same(frame.compute(), expected)
        assert nd.read_records(str(tmp_path / name)).compute() == records
    glob = str(tmp_path / "[de].json*")
    assert nd.read_records(glob, blocksize=50_000, key="items").compute() == records * 2
    frame = nd.read_json(glob, blocksize=50_000, select=".items", sample=300)
    assert frame.npartitions == -(-len(array) // 50_000) + 1
    assert_same(frame.compute(), pd.concat([expected] * 2, ignore_index=True))
    # Read as they are, the compressed bytes are malformed; zstd needs no
    # Python module (the extension decodes it) unless it was built without
    # libzstd.
    with pytest.raises(newline.MalformedInput, match="unexpected byte 0x1f"):
        nd.read_json(str(tmp_path / "a.jsonl.gz"), compression=None, format="jsonl").compute()
    monkeypatch.setitem(sys.modules, "zstandard", None)
    if "zstd" in newline._core.COMPRESSIONS:
        assert nd.read_records(str(tmp_path / "c.zst")).compute() == records
    else:
        with pytest.raises(ImportError, match=re.escape(f"{tmp_path / 'c.zst'} is compressed with zstd")):
            nd.read_json(str(tmp_path / "c.zst"))


def test_errors_of_a_glob_name_their_file(client, tmp_path):
    good = [{"r": [1, 2]}, {"r": [3]}]
    (tmp_path / "a.jsonl").write_text("".join(json.dumps(d) + "\n" for d in good))
    bad = tmp_path / "b.jsonl"
    bad.write_text('{"r": [1, 2]}\n{"r": [3, 4 5]}\n')
    with pytest.raises(newline.MalformedInput) as sequential:
        newline.count(bad.read_bytes())
    glob = str(tmp_path / "*.jsonl")
    for read in (nd.read_records, nd.read_json):
        with pytest.raises(newline.MalformedInput) as caught:
            read(glob, blocksize=7).compute()
        assert caught.value.path == str(bad)
        assert str(caught.value) == f"{bad}: {sequential.value}"
        assert (caught.value.offset, caught.value.line, caught.value.column) == (
            sequential.value.offset, sequential.value.line, sequential.value.column)
    bad.write_text('{"r": [1, 2]}\n{"s": [3]}\n')
    with pytest.raises(newline.SelectionNotFound) as caught:
        nd.read_records([str(tmp_path / "a.jsonl"), str(bad)], select=".r").compute()
    assert str(caught.value) == f"""{bad}: '.r' not found: no member "r" in the object at . (decided at byte 23)"""


@pytest.mark.parametrize("fault", [b'"a\\q"', b'"\xff"'])
def test_a_record_the_converter_rejects_raises_at_its_offset_in_the_file(fault, client, tmp_path):
    # Records the planner takes but simdjson does not (an invalid escape, a
    # byte that is not UTF-8) in a later block: the error gives the record's
    # offset in the file and its line.
    lines = [json.dumps({"a": i, "b": "x" * 20}).encode() for i in range(3000)]
    lines[2500] = b'{"a": 1, "b": ' + fault + b"}"
    file = tmp_path / "records.jsonl"
    file.write_bytes(b"\n".join(lines) + b"\n")
    offset = sum(len(line) + 1 for line in lines[:2500])
    with pytest.raises(newline.MalformedInput) as raised:
        nd.read_json([str(file)], blocksize=20_000).compute()
    error = raised.value
    assert (error.offset, error.line) == (offset, 2501), str(error)
