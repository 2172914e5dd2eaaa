"""What newline.dask reads, and where: every task only its own block (a
partition also the end of its last record), the client only the head. Run
with dask's synchronous scheduler so that the reads can be recorded."""

import json
import os
import pickle
import random

import dask
import pandas as pd
import pytest

import newline
import newline.dask as nd


@pytest.fixture
def reads(monkeypatch):
    seen = []
    real = nd._read

    def recording(fs, path, begin, end, planned=None):
        seen.append((begin, end))
        return real(fs, path, begin, end, planned)

    monkeypatch.setattr(nd, "_read", recording)
    with dask.config.set(scheduler="sync"):
        yield seen


@pytest.mark.parametrize("selection", [{}, {"key": "items"}])
def test_each_task_reads_its_block_and_a_bounded_tail(selection, reads, tmp_path):
    # Records of about 2 kB, pretty-printed, in blocks of 10 kB.
    records = [{"n": i, "text": "x\\\" " * 500, "list": list(range(i % 7))} for i in range(200)]
    document = {"items": records, "after": [1]} if selection else records
    file = tmp_path / "input.json"
    file.write_text(json.dumps(document, indent=2))
    size = file.stat().st_size
    block = 10_000

    fs, planned = nd.plan(str(file), blocksize=block, **selection)
    blocks = planned[0][1]
    bounds = {(b.begin, b.end) for b in blocks}
    # Blocks (summaries; with a selection also the pass that finds its end,
    # with tails), and on the client the first bytes only.
    others = [r for r in reads if r not in bounds]
    assert others and all(e - b <= 1 << 16 for b, e in others)
    assert sum(e - b for b, e in reads) < (3 if selection else 1) * size + (1 << 17)

    del reads[:]
    bag = nd.read_records(str(file), blocksize=block, **selection)
    del reads[:]
    assert bag.compute() == records
    # A partition reads its block, then as little of what follows as it
    # needs (at least 64 KiB at a time) to finish its last record.
    bounds = {(b.begin, b.end) for b in blocks}
    for begin, end in reads:
        assert (begin, end) in bounds or end - begin <= 1 << 16
    assert sum(e - b for b, e in reads) < 2 * size


# Streams of documents whose arrays the selector finds: escaped names, every
# selector form, members before and after the arrays that hold brackets.
STREAM = (
    '{"caf\\u00e9": {"n": "]}[", "rows": [1, {"a": [2, "]"]}, [3]]}, "z": [{"rows": [9]}]}\n'
    '{"caf\\u00e9": {"rows": []}}\n'
    ' {"z": 0, "caf\\u00e9": {"rows": ["x\\"", -4.5e1, null]}}'
)


@pytest.mark.parametrize("selection", [{"select": ".café.rows"}, {"select": "/caf\u00e9/rows"},
                                       {"select": '.["caf\\u00e9"].rows'}])
def test_selected_arrays_of_a_stream_in_every_block_size(selection, reads, tmp_path):
    file = tmp_path / "stream.json"
    file.write_text(STREAM, encoding="utf-8")
    expected = [json.loads(bytes(r)) for r in newline.records(STREAM.encode(), **selection)]
    assert expected == [1, {"a": [2, "]"]}, [3], "x\"", -45.0, None]
    for block in list(range(1, 40, 3)) + [97, 1000]:
        assert nd.read_records(str(file), blocksize=block, **selection).compute() == expected, block


@pytest.mark.parametrize("text,error", [
    ('{"r": [1, 2]}\n{"r": [3], "s": [}', newline.MalformedInput),
    ('{"r": [1, 2]}\n{"r": [3, }', newline.MalformedInput),
    ('{"r": [1, 2]}\n{"r": [3]', newline.MalformedInput),
    ('{"r": [1, 2]}\n{"r": [3]}]', newline.MalformedInput),
    ('{"r": [1, 2]}\n{"s": [3]}', newline.SelectionNotFound),
    ('{"r": [1, 2]}\n{"r": {"a": [3]}}', newline.SelectionNotFound),
    # Faults of the elements, which only the records see, come before what
    # the selector or the summaries find later.
    ('{"r": [1, , 2, 3, 4, 5]}\n{"s": [3]}', newline.MalformedInput),
    ('{"r": [1, 2, 3 4, 5, [6}]}', newline.MalformedInput),
    ('{"r": [1, 2, 3 4, 5, 6]}\n{"r": [7}', newline.MalformedInput),
    ('{"r": [1, 2]}\n{"r": [3, 4 5, 6]}   ', newline.MalformedInput),
])
def test_selection_faults_as_the_sequential_read(text, error, reads, tmp_path):
    file = tmp_path / "bad.json"
    file.write_text(text)
    with pytest.raises(error) as sequential:
        list(newline.records(str(file), select=".r"))
    for block in (1, 5, 16, 1000):
        with pytest.raises(error) as caught:
            nd.read_records(str(file), blocksize=block, select=".r").compute()
        assert str(caught.value) == str(sequential.value)
        if error is newline.MalformedInput:
            assert (caught.value.offset, caught.value.line, caught.value.column) == (
                sequential.value.offset, sequential.value.line, sequential.value.column)


def test_frames_built_in_batches_equal_pandas_of_all_the_records(reads, tmp_path, monkeypatch):
    # Batches of a few records whose values alone suggest other dtypes than
    # all of them do: an integer column missing later, strings of digits
    # before words, nulls before numbers, a member only later records have.
    records = [{"n": i, "s": f"0{i % 10}", "f": i / 4, "m": None} for i in range(40)]
    records += [{"n": None, "s": "ab", "f": 1, "late": True, "m": 2}] + [{"n": 7, "s": "03", "f": 2.5, "m": 1}] * 9
    file = tmp_path / "frame.json"
    file.write_text(json.dumps(records, indent=1))
    whole = pd.DataFrame(records)
    monkeypatch.setattr(nd, "BATCH_BYTES", 100)
    frame = nd.read_json(str(file), blocksize=None).compute()
    pd.testing.assert_frame_equal(frame, whole)
    frame = nd.read_json(str(file), blocksize=700, meta=whole.iloc[:0]).compute()
    pd.testing.assert_frame_equal(frame.reset_index(drop=True), whole)


def _random_value(rng, depth=0):
    kind = rng.randrange(8 if depth < 3 else 4)
    if kind == 0:
        return rng.randrange(-50, 50)
    if kind == 1:
        return rng.choice(["", "]", "}\\\"", "x,y", "caf\u00e9", "[{"])
    if kind == 2:
        return rng.choice([None, True, False, 1.5e3])
    if kind == 3:
        return rng.random()
    if kind < 6:
        return [_random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {rng.choice("abr"): _random_value(rng, depth + 1) for _ in range(rng.randrange(4))}


def test_random_streams_and_damage_as_the_sequential_read(reads, tmp_path):
    # Streams of documents holding ".r" (or not), each damaged at one byte or
    # not: the planned read gives the sequential records, or its error.
    rng = random.Random(20261224)
    file = tmp_path / "random.json"
    for case in range(120):
        documents = []
        for _ in range(rng.randrange(1, 4)):
            doc = {k: _random_value(rng) for k in rng.sample("abcd", rng.randrange(3))}
            doc["r"] = [_random_value(rng) for _ in range(rng.randrange(12))]
            doc.update({k: _random_value(rng) for k in rng.sample("xyz", rng.randrange(2))})
            if rng.random() < 0.08:
                doc["s"] = doc.pop("r")
            documents.append(json.dumps(doc, indent=rng.choice([None, 1]), ensure_ascii=False))
        text = bytearray("\n".join(documents).encode())
        if case % 3:
            text[rng.randrange(len(text))] = ord(rng.choice('[]{},:"x1 '))
        file.write_bytes(text)
        try:
            expected = [json.loads(r) for r in newline.records(str(file), select=".r")]
        except newline.NewlineError as error:
            expected = error
        for block in (rng.randrange(1, 40), rng.randrange(40, 400)):
            try:
                got = nd.read_records(str(file), blocksize=block, select=".r").compute()
            except newline.NewlineError as error:
                got = error
            if isinstance(expected, Exception):
                assert type(got) is type(expected) and str(got) == str(expected), (bytes(text), block)
            else:
                assert got == expected, (bytes(text), block)


def _cut(file, size):
    with open(file, "r+b") as f:
        f.truncate(size * 6 // 10)


def _put_in_front(file, size):
    file.write_bytes(b'[{"first":0},' + file.read_bytes()[1:])


def _same_size_touched(file, size):
    text = bytearray(file.read_bytes())
    text[text.index(b"7")] = ord(b"8")
    file.write_bytes(text)
    stat = file.stat()
    os.utime(file, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))


@pytest.mark.parametrize("change,now", [(_cut, lambda size: size * 6 // 10), (_put_in_front, lambda size: size + 12),
                                        (_same_size_touched, lambda size: size)])
@pytest.mark.parametrize("selection", [{}, {"key": "items"}])
def test_a_file_changed_after_planning_raises_file_changed(change, now, selection, reads, tmp_path):
    records = [{"n": i, "text": "y" * (i % 50)} for i in range(2000)]
    file = tmp_path / "changing.json"
    file.write_text(json.dumps({"items": records} if selection else records))
    size = file.stat().st_size
    bag = nd.read_records(str(file), blocksize=4096, **selection)
    change(file, size)
    with pytest.raises(newline.FileChanged) as caught:
        bag.compute()
    message = f"{file} changed after it was planned (size {size}, now {now(size)}"
    assert str(caught.value).startswith(message) and caught.value.filename == str(file)
    assert isinstance(caught.value, OSError)
    assert pickle.loads(pickle.dumps(caught.value)).args == caught.value.args


@pytest.mark.parametrize("change,now", [(_cut, lambda size: size * 6 // 10), (_put_in_front, lambda size: size + 12),
                                        (_same_size_touched, lambda size: size)])
@pytest.mark.parametrize("selection", [{}, {"key": "items"}])
def test_a_file_changed_while_its_records_are_read_raises_file_changed(change, now, selection, tmp_path, monkeypatch):
    records = [{"n": i, "text": "y" * (i % 50)} for i in range(2000)]
    file = tmp_path / "changing.json"
    file.write_text(json.dumps({"items": records} if selection else records))
    size = file.stat().st_size
    monkeypatch.setattr(newline, "FILE_BLOCK_SIZE", 4096)
    got = []
    with pytest.raises(newline.FileChanged) as caught:
        for record in newline.records(str(file), **selection):
            if not got:
                change(file, size)
            got.append(json.loads(record))
    assert str(caught.value).startswith(f"{file} changed after it was planned (size {size}, now {now(size)}")
    assert got == records[: len(got)]
