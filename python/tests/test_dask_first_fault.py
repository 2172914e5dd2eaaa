"""newline.dask on a LocalCluster of worker processes, on inputs with a fault
early and blocks after it whose start states (folded through the fault) are
wrong: compute() raises the sequential reader's error (offset, line, column,
message) at every block size and in every run, whichever partition fails
first; a partition past the fault, computed alone, raises that error too."""

import dask
import pytest

import newline
import newline.dask as nd

pytestmark = pytest.mark.cluster


def sequential(path, **options):
    """The error newline.records gives reading the whole file."""
    with pytest.raises(newline.MalformedInput) as caught:
        for _ in newline.records(str(path), **options):
            pass
    return caught.value


def described(error):
    return error.offset, error.line, error.column, error.found, error.reason, str(error)


def raised(collection, scheduler=None):
    with pytest.raises(newline.MalformedInput) as caught:
        collection.compute(scheduler=scheduler)
    return described(caught.value)


@pytest.fixture(scope="module")
def array(tmp_path_factory):
    """A JSON array of 3,000 records, one a line, with the `"` that opens
    the string of record 40 turned into `}`: from there on strings and the
    bytes between them trade places, and every block after the fault, read
    from the state the fold gives it, meets a fault of its own."""
    lines = [f'{{"id": {i}, "name": "n{i}", "tags": ["a", "b{i % 7}"], "x": {i * 0.5}}}' for i in range(3000)]
    text = "[\n" + ",\n".join(lines) + "\n]\n"
    at = text.index('"n40"')
    assert text[at] == '"'
    file = tmp_path_factory.mktemp("fault") / "array.json"
    file.write_text(text[:at] + "}" + text[at + 1 :])
    return file


def test_array_fault_is_the_sequential_one(client, array):
    expected = described(sequential(array))
    assert expected[:4] == (array.read_text().index('}n40"'), 42, 20, "'}'")
    for blocksize in (997, 4096, 30_000):
        bag = nd.read_records(str(array), blocksize=blocksize)
        assert bag.npartitions > 6
        assert raised(bag, "sync") == expected
        for _ in range(3):
            assert raised(bag) == expected, blocksize
    # Each partition past the fault, alone, raises the same one.
    parts = nd.read_records(str(array), blocksize=4096, parse=False).to_delayed()
    for part in parts[3::9]:
        with pytest.raises(newline.MalformedInput) as caught:
            part.compute()
        assert described(caught.value) == expected


def test_read_json_fault_is_the_sequential_one(client, array):
    expected = described(sequential(array))
    for blocksize in (4096, 20_000):
        frame = nd.read_json(str(array), blocksize=blocksize, meta={"id": "int64", "name": object, "tags": object,
                                                                    "x": "float64"})
        for _ in range(3):
            assert raised(frame) == expected, blocksize
    # Named in a glob (the one file of it).
    with pytest.raises(newline.MalformedInput) as caught:
        nd.read_records(str(array.parent / "arr*.json"), blocksize=4096).compute()
    assert (caught.value.path, caught.value.offset) == (str(array), expected[0])


def test_json_lines_with_later_faults(client, tmp_path):
    # Each line stands alone: the later faults are ones their partitions
    # meet from exact start states, and still the first one is raised.
    lines = [f'{{"id": {i}, "v": "{"x" * (i % 50)}"}}' for i in range(4000)]
    lines[300] = '{"id": 300, "v": }'
    for i in range(400, 4000, 150):
        lines[i] = f'{{"id": {i} "v": 1}}'
    file = tmp_path / "faults.jsonl"
    file.write_text("\n".join(lines) + "\n")
    expected = described(sequential(file, format="jsonl"))
    assert expected[1] == 301
    for blocksize in (4096, 16_384):
        for _ in range(2):
            assert raised(nd.read_records(str(file), blocksize=blocksize, format="jsonl")) == expected
            assert raised(nd.read_json(str(file), blocksize=blocksize, lines=True, meta={"id": "int64", "v": object})) \
                == expected


def test_csv_fault_is_the_sequential_one(client, tmp_path):
    rows = ["id,text,score"] + [f'{i},"t {i}, quoted",{i * 0.25}' for i in range(4000)]
    rows[1000] = '999x,te"xt,1.0'  # a quote inside an unquoted field
    rows[3000] = '2999,"a"b,2.0'  # a byte after a closing quote
    file = tmp_path / "fault.csv"
    file.write_text("\n".join(rows) + "\n")
    expected = described(sequential(file, format="csv"))
    assert expected[1] == 1001
    for blocksize in (2999, 10_000):
        frame = nd.read_csv(str(file), blocksize=blocksize, sample=500)
        assert frame.npartitions > 6
        with dask.config.set(scheduler="sync"):
            assert raised(frame) == expected
        for _ in range(3):
            assert raised(frame) == expected, blocksize


def test_partitions_past_a_fault_the_fold_shows(client, tmp_path):
    # A bracket that closes the wrong kind, and a CSV fault: the fold marks
    # the blocks after them as past a fault. Those hold no records, and each,
    # computed alone, raises the first fault rather than giving no rows.
    lines = [f'{{"id": {i}, "tags": ["a", "b"]}}' for i in range(2000)]
    lines[40] = '{"id": 40, "tags": ["a", "b"}}'
    array = tmp_path / "bracket.json"
    array.write_text("[\n" + ",\n".join(lines) + "\n]\n")
    rows = ["id,text"] + [f'{i},"t {i}"' for i in range(4000)]
    rows[1000] = '999,te"xt'
    table = tmp_path / "fault.csv"
    table.write_text("\n".join(rows) + "\n")
    _, [(_, blocks)] = nd.plan(str(array), blocksize=2048)
    assert newline._core.State.from_bytes(blocks[-1].state).broken
    for path, format, parts in [
        (array, "array", nd.read_records(str(array), blocksize=2048).to_delayed()),
        (table, "csv", nd.read_csv(str(table), blocksize=2048, sample=500).to_delayed()),
    ]:
        expected = described(sequential(path, format=format))
        assert expected[1] in (42, 1001)
        for part in parts[-5:]:
            with pytest.raises(newline.MalformedInput) as caught:
                part.compute()
            assert described(caught.value) == expected, path
