"""The bindings: records, offsets, count, split, the planning steps and the
errors, on small tables and on real files against json.load."""

import io
import json
import mmap
import pathlib
import pickle
import shutil
import subprocess

import numpy as np
import pytest

import newline


def as_bytes(records):
    return [bytes(r) for r in records]


# (input, format, the records)
CASES = [
    (b'[{"a":1}, {"b":[2]}]', "auto", [b'{"a":1}', b'{"b":[2]}']),
    (b' [ 1 , "x,]" , [ {} ] , null ] ', "array", [b"1", b'"x,]"', b"[ {} ]", b"null"]),
    (b"[]", "array", []),
    (b'{"a":1}\n\n{"b":"\\"}"}\r\n[3]\n', "auto", [b'{"a":1}', b'{"b":"\\"}"}', b"[3]"]),
    (b'{"a":1}\n{"b":2}', "jsonl", [b'{"a":1}', b'{"b":2}']),
    (b'{"a":\n 1} [2]"s"', "json", [b'{"a":\n 1}', b"[2]", b'"s"']),
    (b"one\r\n\r\ntwo\nthree", "lines", [b"one", b"two", b"three"]),
    (b"\xef\xbb\xbf[1]", "array", [b"1"]),
    (b"", "auto", []),
]


@pytest.mark.parametrize("text,format,expected", CASES)
def test_every_buffer_kind_gives_the_records(text, format, expected, tmp_path):
    file = tmp_path / "input"
    file.write_bytes(text)
    with open(file, "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) if text else b""
        for source in (text, bytearray(text), memoryview(text), mapped, np.frombuffer(text, np.uint8), str(file), file):
            assert as_bytes(newline.records(source, format=format)) == expected
            assert newline.count(source, format=format) == len(expected)
            s, n = newline.offsets(source, format=format)
            assert s.dtype == np.uint64 and n.dtype == np.uint64
            assert [text[a : a + b] for a, b in zip(s.tolist(), n.tolist())] == expected
        del source


def test_records_are_views_into_the_buffer():
    text = bytearray(b'[{"a":1}, 2]')
    first = next(newline.records(text))
    assert first.obj is text
    text[3] = ord("b")
    assert bytes(first) == b'{"b":1}'


@pytest.mark.parametrize("parts", [1, 2, 3, 7, 100])
def test_split_covers_the_input_on_record_starts(parts):
    text = b"[" + b",".join(b'{"n":%d,"s":"%s"}' % (i, b"x" * i) for i in range(40)) + b"]"
    ranges = newline.split(text, parts)
    assert len(ranges) == parts and ranges[0][0] == 0 and ranges[-1][1] == len(text)
    starts = set(newline.offsets(text)[0].tolist())
    for (a, b), (c, _) in zip(ranges, ranges[1:]):
        assert b == c and (b in starts or b == len(text))


def test_bad_arguments():
    with pytest.raises(ValueError):
        newline.count(b"[]", format="xml")
    with pytest.raises(TypeError):
        newline.count(12)
    with pytest.raises(FileNotFoundError):
        newline.count("no such file")  # a str is a path
    with pytest.raises(ValueError):
        newline.split(b"[]", 0)


def test_every_complete_record_before_a_fault_comes_first(tmp_path, monkeypatch):
    doc = b'[{"a":1},"x,]",[2,{"b":[]}],{"c":"]"}]'
    full = list(zip(*newline.offsets(doc, format="array")))
    monkeypatch.setattr(newline, "FILE_BLOCK_SIZE", 4)
    file = tmp_path / "cut.json"
    for cut in range(1, len(doc)):
        text = doc[:cut]
        expected = [doc[s : s + n] for s, n in full if s + n <= cut]
        file.write_bytes(text)
        for source in (text, file):
            got = []
            with pytest.raises(newline.MalformedInput) as error:
                for r in newline.records(source, format="array"):
                    got.append(bytes(r))
            assert got == expected, (cut, source)
            assert error.value.offset == cut


def test_jobs_are_capped_as_recsplit_caps_them():
    assert newline.count(b"[1,2]", jobs=1024) == 2
    for jobs in (1025, 2**32 - 1):
        with pytest.raises(ValueError):
            newline.count(b"[1,2]", jobs=jobs)


def test_a_damaged_pickled_summary_is_refused():
    # The byte order mark's count of a summary far from the input's start:
    # combining through it read outside the mark's three bytes.
    summary = newline.summarize(b"  ", 1 << 40, format="json")
    good = bytes(summary)
    bad = good[:3] + b"\x03" + good[4:]
    pickled = pickle.dumps(summary)
    assert bytes(pickle.loads(pickled)) == good
    with pytest.raises(ValueError):
        pickle.loads(pickled.replace(good, bad))


# --- real files -------------------------------------------------------------

ARRAYS = ["countries.json", "emoji.json", "che.geo.json"]


@pytest.mark.parametrize("name", ["countries.json", "emoji.json"])
def test_real_arrays_equal_json_load(name, data, loaded, monkeypatch):
    text = (data / name).read_bytes()
    expected = loaded(name)
    for jobs in (1, 4, None):
        assert [json.loads(r) for r in as_bytes(newline.records(text, jobs=jobs))] == expected
        assert newline.count(text, jobs=jobs) == len(expected)
    # From the file, read in blocks far smaller than many records.
    monkeypatch.setattr(newline, "FILE_BLOCK_SIZE", 777)
    assert [json.loads(r) for r in newline.records(data / name)] == expected


def plan_records(text, block, format, **selection):
    """Every step of the planning over blocks of `block` bytes, the states
    and summaries passed through pickle as they travel between processes."""
    bounds = [(b, min(b + block, len(text))) for b in range(0, len(text), block)] or [(0, 0)]
    summaries = [pickle.loads(pickle.dumps(newline.summarize(text[b:e], b, format=format, **selection))) for b, e in bounds]
    states = [pickle.loads(pickle.dumps(s)) for s in newline.combine(summaries)]
    assert [s.offset for s in states] == [b for b, _ in bounds]
    found = []
    for (b, e), state in zip(bounds, states):
        at, have = b, e
        while True:
            r = newline.records_in_range(text[at:have], at, e, have >= len(text), state, format=format, **selection)
            found += [text[s : s + n] for s, n in zip(r.starts.tolist(), r.lengths.tolist())]
            if r.resume is None:
                break
            at, state = r.resume
            have = min(len(text), have + 100)
    return found, summaries, states


@pytest.mark.parametrize("block", [1, 5, 64, 999, 4096, 1 << 20])
def test_planning_in_blocks_gives_the_sequential_records(block, data):
    text = (data / "countries.json").read_bytes()
    if block < 64:  # the first 10 records only
        starts, lengths = newline.offsets(text)
        text = text[: int(starts[9] + lengths[9])] + b"\n]\n"
    found, summaries, states = plan_records(text, block, "array")
    assert found == as_bytes(newline.records(text))
    # Small whatever the block: a summary or a state holds the brackets left
    # open, not the bytes.
    assert max(len(bytes(s)) for s in summaries + states) < 200


def test_planning_jsonl_and_lines(data, loaded):
    lines = b"".join(json.dumps(r, ensure_ascii=False).encode() + b"\n" for r in loaded("emoji.json")[:300])
    for format in ("json", "jsonl", "lines"):
        expected = as_bytes(newline.records(lines, format=format))
        assert len(expected) == 300
        assert plan_records(lines, 1000, format)[0] == expected


# --- errors -----------------------------------------------------------------

# (input, format, byte offset, line, column) of the fault
MALFORMED = [
    (b'[{"a":1}, {"b":2]]', "array", 16, 1, 17),
    (b'[\n {"a":1},\n {"a":[2}}\n]', "array", 20, 3, 9),
    (b'[{"a":"x}', "array", 9, 1, 10),
    (b'{"a":1}\n{"b":\n2}\n', "jsonl", 13, 2, 6),
    (b'{"a":1}\n}\n', "auto", 8, 2, 1),
]


@pytest.mark.parametrize("text,format,offset,line,column", MALFORMED)
def test_malformed_input_names_the_byte(text, format, offset, line, column, tmp_path, recsplit):
    with pytest.raises(newline.MalformedInput) as caught:
        newline.count(text, format=format)
    error = caught.value
    assert (error.offset, error.line, error.column) == (offset, line, column)
    assert isinstance(error, ValueError) and isinstance(error, newline.NewlineError)
    copy = pickle.loads(pickle.dumps(error))
    assert (copy.offset, copy.line, copy.column, str(copy)) == (offset, line, column, str(error))
    # The file read in blocks, and every call, fault at the same byte.
    file = tmp_path / "bad.json"
    file.write_bytes(text)
    for call in (
        lambda: list(newline.records(file, format=format)),
        lambda: newline.offsets(text, format=format, jobs=4),
        lambda: newline.split(file, 3, format=format),
    ):
        with pytest.raises(newline.MalformedInput) as again:
            call()
        assert str(again.value) == str(error)
    # recsplit says the same.
    flag = {"array": ["--format", "array"], "jsonl": ["--format", "jsonl"]}.get(format, [])
    status, stderr = recsplit(file, *flag)
    assert status == 1 and stderr.startswith("recsplit: " + str(error)), stderr


def test_malformed_real_file_in_blocks(data, tmp_path, monkeypatch):
    text = bytearray((data / "emoji.json").read_bytes())
    at = text.index(b"}", len(text) // 2)
    text[at] = ord("]")
    with pytest.raises(newline.MalformedInput) as whole:
        newline.count(bytes(text))
    assert whole.value.offset == at
    file = tmp_path / "bad.json"
    file.write_bytes(text)
    monkeypatch.setattr(newline, "FILE_BLOCK_SIZE", 4096)
    with pytest.raises(newline.MalformedInput) as blocks:
        for _ in newline.records(file):
            pass
    assert str(blocks.value) == str(whole.value)


# --- the array under a key ----------------------------------------------------


def test_array_under_a_key(data, loaded, tmp_path, monkeypatch, recsplit):
    # A real FeatureCollection, with members after the array that hold
    # brackets, strings and escapes of their own.
    collection = dict(loaded("che.geo.json"))
    collection["features"] = loaded("che.geo.json")["features"] + loaded("rus.geo.json")["features"]
    collection["after"] = {"x": [1, 2, {"y": "]}\\\""}], "z": "tail ]" * 3000}  # blocks past the array
    text = json.dumps(collection, indent=1).encode()
    file = tmp_path / "collection.json"
    file.write_bytes(text)
    expected = collection["features"]
    monkeypatch.setattr(newline, "FILE_BLOCK_SIZE", 5000)
    for source in (text, file):
        for selection in ({"key": "features"}, {"select": ".features"}, {"select": "/features"},
                          {"key": "features", "path": "{"}):
            assert [json.loads(bytes(r)) for r in newline.records(source, **selection)] == expected
            assert newline.count(source, **selection) == len(expected)
    start = newline.locate(text, key="features")
    assert text[start : start + 1] == b"["
    ranges = newline.split(text, 2, key="features")
    assert ranges[0][0] == start and ranges[0][1] == ranges[1][0]
    status, stderr = recsplit(file, "--key", "features")
    assert status == 0, stderr
    for absent in ({"key": "nothing"}, {"key": "type"}, {"key": "x", "path": "{\"\"{"}):
        with pytest.raises(newline.SelectionNotFound):
            newline.count(text, **absent)
        with pytest.raises(LookupError):
            list(newline.records(file, **absent))
    with pytest.raises(newline.SelectionNotFound):
        newline.count(text, select=".a.b")
    for bad in ({"select": ".a["}, {"select": "features"}, {"select": ".a", "key": "a"}, {"path": "{"}):
        with pytest.raises(ValueError):
            newline.count(text, **bad)


# (document, selection, the values of its records): names compared after
# their escapes are decoded, every selector form, every document of a stream.
SELECTED = [
    (r'{"caf\u00e9": [1, {"a": 2}]}', {"key": "café"}, [1, {"a": 2}]),
    (r'{"caf\u00e9": [1]}', {"select": ".café"}, [1]),
    (r'{"a": {"b\/c": [[1], []]}}', {"select": "/a/b~1c"}, [[1], []]),
    ('{"a": [{"x": 0}, {"b": [7, [8]]}]}', {"select": ".a[1].b"}, [7, [8]]),
    ('{"a": [{"x": 0}, {"b": [7, [8]]}]}', {"select": "/a/1/b/1"}, [8]),
    ('[[0], ["x", ["y"]]]', {"select": ".[1][1]"}, ["y"]),
    ('{"r": [1]}\n{"r": []}\n{"r": [2, 3]}', {"select": ".r"}, [1, 2, 3]),
    ('{"k": {"items": [5]}, "items": [6]}', {"key": "items", "path": '{""{'}, [5]),
    ('{"a": 1, "a b": ["s", "]"]}', {"select": '."a b"'}, ["s", "]"]),
    ('{"a": 1, "a b": ["s"]}', {"select": '.["a b"]'}, ["s"]),
    ('[1, [2]] [3]', {"select": "."}, [1, [2], 3]),
]


@pytest.mark.parametrize("text,selection,expected", SELECTED)
def test_selectors_as_recsplit_takes_them(text, selection, expected, tmp_path, monkeypatch):
    raw = text.encode()
    file = tmp_path / "doc.json"
    file.write_bytes(raw)
    monkeypatch.setattr(newline, "FILE_BLOCK_SIZE", 3)
    for source in (raw, file):
        assert [json.loads(bytes(r)) for r in newline.records(source, **selection)] == expected
        assert newline.count(source, **selection) == len(expected)
    starts, lengths = newline.offsets(raw, **selection)
    assert [json.loads(raw[s : s + n]) for s, n in zip(starts.tolist(), lengths.tolist())] == expected
    start = newline.locate(raw, **selection)
    assert raw[start : start + 1] == b"[" and newline.locate(file, **selection) == start


# (document, selection, the error, its offset): what is not there, and faults
# before, inside and after the selected array, in any document of a stream.
SELECTED_ERRORS = [
    ('{"r": [1]} {"s": [2]}', ".r", newline.SelectionNotFound, 20),
    ('{"r": 1}', ".r", newline.SelectionNotFound, 6),
    ('{"a": [0]}', ".a[1]", newline.SelectionNotFound, 8),
    ('{"x": tru, "r": [1]}', ".r", newline.MalformedInput, 9),
    ('{"r": [1, }', ".r", newline.MalformedInput, 10),
    ('{"r": [1]\n, "z": [}', ".r", newline.MalformedInput, 18),
    ('{"r": [1]}\n{"r": [2]]', ".r", newline.MalformedInput, 20),
    ('{"r": [1]}\n{"r": [2]', ".r", newline.MalformedInput, 20),
    (r'{"r\x": [1]}', ".r", newline.MalformedInput, 4),
]


@pytest.mark.parametrize("text,select,error,offset", SELECTED_ERRORS)
def test_selection_errors_where_recsplit_reports_them(text, select, error, offset, tmp_path, monkeypatch, recsplit):
    raw = text.encode()
    file = tmp_path / "doc.json"
    file.write_bytes(raw)
    monkeypatch.setattr(newline, "FILE_BLOCK_SIZE", 2)
    with pytest.raises(error) as whole:
        newline.count(raw, select=select)
    assert whole.value.offset == offset
    copy = pickle.loads(pickle.dumps(whole.value))
    assert (type(copy), copy.offset, str(copy)) == (error, offset, str(whole.value))
    with pytest.raises(error) as streamed:
        list(newline.records(file, select=select))
    assert str(streamed.value) == str(whole.value)
    status, stderr = recsplit(file, "--select", select)
    assert status == 1, stderr
    if error is newline.MalformedInput:
        assert stderr.startswith("recsplit: " + str(whole.value)), stderr


def not_found_table():
    """The rows of tests/select_not_found.tsv, the selections not found that
    the library's and recsplit's tests read too: (selection, input, offset,
    message)."""
    table = pathlib.Path(__file__).resolve().parents[2] / "tests" / "select_not_found.tsv"
    rows = []
    for line in table.read_text(encoding="utf-8").splitlines():
        if line and not line.startswith("#"):
            option, selector, path, text, offset, message = line.split("\t")
            selection = {"select": selector} if option == "select" else {"key": selector, "path": path or None}
            rows.append((selection, text, int(offset), message))
    return rows


@pytest.mark.parametrize("selection,text,offset,message", not_found_table())
def test_selection_not_found_in_the_library_s_words(selection, text, offset, message, tmp_path, monkeypatch,
                                                    recsplit):
    raw = text.encode()
    file = tmp_path / "doc.json"
    file.write_bytes(raw)
    monkeypatch.setattr(newline, "FILE_BLOCK_SIZE", 2)
    for read in (lambda: newline.count(raw, **selection), lambda: list(newline.records(raw, **selection)),
                 lambda: list(newline.records(file, **selection))):
        with pytest.raises(newline.SelectionNotFound) as caught:
            read()
        assert (caught.value.message, caught.value.offset) == (message, offset)
        assert str(caught.value) == f"{message} (decided at byte {offset})"
    args = ["--select", selection["select"]] if "select" in selection else ["--key", selection["key"]]
    if selection.get("path"):
        args += ["--path", selection["path"]]
    assert recsplit(file, *args) == (1, f"recsplit: {message}\n")


def test_planning_a_located_array(data):
    text = (data / "che.geo.json").read_bytes() + b"\n"
    start = newline.locate(text, key="features")
    array = text[start:]
    found = []
    summaries = [newline.summarize(array[b : b + 1000], b) for b in range(0, len(array), 1000)]
    for b, state in zip(range(0, len(array), 1000), newline.combine(summaries)):
        r = newline.records_in_range(array[b:], b, b + 1000, True, state, selected=True)
        found += [array[s : s + n] for s, n in zip(r.starts.tolist(), r.lengths.tolist())]
        if r.ended:
            break
    assert found == [bytes(r) for r in newline.records(text, key="features")]


def test_auto_reads_a_pretty_array_to_its_first_line_only():
    element = b'{"name": "x", "list": [1, 2, 3]}'
    text = b"[\n" + b",\n".join([element] * 400_000) + b"\n]\n"
    read = io.BytesIO(text).read
    taken = []

    def counting(n):
        chunk = read(n)
        taken.append(len(chunk))
        return chunk

    assert newline._detect_stream(counting) == "array"
    assert sum(taken) <= 1 << 16


@pytest.mark.parametrize("follows, format, records", [(b"", "array", 3_000_000), (b"\n", "array", 3_000_000),
                                                      (b" [2]", "json", 2), (b"\n[2]\n", "json", 2)])
def test_auto_decides_a_long_one_line_value_alike_everywhere(tmp_path, follows, format, records):
    """A first value longer than any read-ahead is followed to its end: bytes,
    a path and a stream decide alike, and the records follow the decision."""
    text = b"[" + b",".join([b"1"] * 3_000_000) + b"]" + follows
    path = tmp_path / "one-line.json"
    path.write_bytes(text)
    assert newline.detect_format(text) == newline.detect_format(str(path)) == format
    assert newline._detect_stream(io.BytesIO(text).read) == format
    assert newline.count(str(path)) == newline.count(text) == records
    assert sum(1 for _ in newline.records(str(path))) == records


def test_the_extension_exports_its_initialiser_only():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not found")
    listed = subprocess.run([nm, "-D", "--defined-only", newline._core.__file__], capture_output=True, text=True,
                            check=True).stdout.split("\n")
    assert [line.split()[-1] for line in listed if line.strip()] == ["PyInit__core"]


# Run in a child: before the watch, a file cut under the scan ended the
# interpreter with SIGBUS. The file is cut right after it is mapped.
CUT_UNDER_THE_SCAN = r"""
import os, sys
import newline

path, calls = sys.argv[1], sys.argv[2:]
head = b'["' + b"x" * (1 << 20) + b'"]\n'
body = head + b'{"b":1}\n' * 100000


class CutWhenMapped(newline._Mapped):
    def __init__(self, name):
        super().__init__(name)
        os.truncate(name, 4096)


newline._Mapped = CutWhenMapped
for call in calls:
    with open(path, "wb") as f:
        f.write(body)
    try:
        eval(call)
        print("no error")
    except newline.FileChanged as error:
        assert isinstance(error, OSError) and error.filename == path and error.offset == 4096
        print(error)
# What was mapped (and watched) is unmapped: a fault elsewhere still ends the process.
import mmap
with open(path, "wb") as f:
    f.write(body)
with open(path, "rb") as f:
    m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    os.truncate(path, 4096)
    sys.stdout.flush()
    m[len(body) - 1]
print("read a page the file no longer has")
"""


@pytest.mark.parametrize("faulthandler", [False, True])
def test_a_file_cut_under_the_scan_raises_file_changed(tmp_path, faulthandler):
    path = str(tmp_path / "cut.jsonl")
    calls = [
        "newline.count(path, jobs=1)",
        "newline.count(path, format='jsonl', jobs=4)",
        "newline.offsets(path)",
        "newline.split(path, 3, jobs=2)",
        "newline.detect_format(path)",
    ]
    args = ["/usr/bin/python3"]
    if faulthandler:
        args += ["-X", "faulthandler"]
    done = subprocess.run(args + ["-c", CUT_UNDER_THE_SCAN, path, *calls], capture_output=True, text=True, timeout=60)
    size = (1 << 20) + 5 + 8 * 100000
    message = f"{path}: the file shrank or failed while it was being read (at byte 4096 of {size})"
    assert done.stdout.splitlines() == [message] * len(calls), done.stderr
    assert done.returncode == -7, done.stderr  # SIGBUS, once: no handler hands it round
