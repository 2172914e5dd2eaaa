"""newline.dask on a LocalCluster of worker processes: partitions equal to
json.load and pandas.read_json of the whole file, whatever the block size."""

import json

import pandas as pd
import pytest

import newline
import newline.dask as nd

pytestmark = pytest.mark.cluster


def rows(frame):
    return frame.reset_index(drop=True)


# Block sizes that cut inside strings, escapes, keys and long records (a few
# thousand bytes cut most countries and emoji in several places), a prime, and
# one block for the whole file.
@pytest.mark.parametrize("name,blocksize", [
    ("countries.json", 4099),
    ("countries.json", "100 kB"),
    ("emoji.json", 8191),
    ("emoji.json", None),
])
def test_read_records_equals_json_load(name, blocksize, client, data, loaded):
    bag = nd.read_records(str(data / name), blocksize=blocksize)
    if blocksize == 4099:
        assert bag.npartitions == -(-(data / name).stat().st_size // 4099)
    assert bag.compute() == loaded(name)


def test_raw_records_equal_the_sequential_ones(client, data):
    text = (data / "emoji.json").read_bytes()
    url = (data / "emoji.json").resolve().as_uri()  # an fsspec URL: file:///...
    bag = nd.read_records(url, blocksize=10_000, parse=False)
    assert bag.compute() == [bytes(r) for r in newline.records(text)]


def test_read_json_equals_pandas(client, data, loaded):
    # The values json.load gives, in the dtypes pandas.DataFrame gives them:
    # "lat" and "lng" are strings in the file (pandas.read_json makes numbers
    # of them, as of "00123").
    path = str(data / "cities.json")
    frame = nd.read_json(path, blocksize="1 MiB")
    assert frame.npartitions == 17
    pd.testing.assert_frame_equal(rows(frame.compute()), pd.DataFrame(loaded("cities.json")))
    # Members that only later records have: the columns come from meta.
    path = str(data / "emoji.json")
    whole = pd.DataFrame(loaded("emoji.json"))
    frame = nd.read_json(path, blocksize="64 KiB", meta=whole.iloc[:0])
    assert frame.npartitions > 10
    pd.testing.assert_frame_equal(rows(frame.compute()), whole)


def test_several_files_and_jsonl(client, data, loaded, tmp_path):
    # JSON Lines of real records, cut into three files.
    cities = loaded("cities.json")[:30_000]
    paths = []
    for i in range(3):
        p = tmp_path / f"cities-{i}.jsonl"
        p.write_text("".join(json.dumps(c, ensure_ascii=False) + "\n" for c in cities[i::3]), encoding="utf-8")
        paths.append(str(p))
    expected = cities[0::3] + cities[1::3] + cities[2::3]
    assert nd.read_records(str(tmp_path / "cities-*.jsonl"), blocksize=100_003).compute() == expected
    frame = nd.read_json(paths, blocksize="200 kB").compute()
    pd.testing.assert_frame_equal(rows(frame), pd.DataFrame(expected))
    # A list mixing formats: each file decides its own.
    mixed = nd.read_records([paths[0], str(data / "countries.json")], blocksize=50_000).compute()
    assert mixed == cities[0::3] + loaded("countries.json")


def test_block_smaller_than_a_record(client, data, loaded):
    # rus.geo.json holds one feature of 788 kB.
    path = str(data / "rus.geo.json")
    text = (data / "rus.geo.json").read_bytes()
    assert nd.read_records(path, blocksize=65_536, format="json").compute() == [loaded("rus.geo.json")]
    assert newline.count(text, format="json") == 1


def test_malformed_input_raises_where_recsplit_does(client, data, tmp_path, recsplit):
    text = bytearray((data / "countries.json").read_bytes())
    at = text.index(b"}", 2 * len(text) // 3)
    text[at] = ord("]")
    bad = tmp_path / "bad.json"
    bad.write_bytes(text)
    with pytest.raises(newline.MalformedInput) as sequential:
        newline.count(bytes(text))
    assert sequential.value.offset == at
    # The countries' members vary (read_json's default meta, from the first
    # records, would not fit them all): the union.
    union = lambda path, **kwargs: nd.read_json(path, schema="union", **kwargs)
    for read in (nd.read_records, union):
        with pytest.raises(newline.MalformedInput) as caught:
            read(str(bad), blocksize=20_000).compute()
        assert str(caught.value) == str(sequential.value)
        assert (caught.value.line, caught.value.column) == (sequential.value.line, sequential.value.column)
    status, stderr = recsplit(bad)
    assert status == 1 and stderr.startswith("recsplit: " + str(sequential.value)), stderr


def test_empty_file(client, tmp_path):
    empty = tmp_path / "empty.json"
    empty.write_bytes(b"")
    assert nd.read_records(str(empty)).compute() == []
    assert len(nd.read_json(str(empty)).compute()) == 0
    whitespace = tmp_path / "blank.json"
    whitespace.write_bytes(b" \n\n  \n")
    assert nd.read_records(str(whitespace), blocksize=2).compute() == []


def test_the_array_under_a_key(client, data, loaded, tmp_path):
    collection = dict(loaded("can.geo.json"))
    collection["features"] = loaded("che.geo.json")["features"] * 3 + loaded("can.geo.json")["features"]
    collection["after"] = {"x": [1, 2, {"y": "]}\\\""}], "z": "tail ]" * 3000}  # blocks after the array
    file = tmp_path / "collection.json"
    file.write_text(json.dumps(collection), encoding="utf-8")
    for blocksize in (3001, "200 kB"):
        bag = nd.read_records(str(file), blocksize=blocksize, key="features")
        assert bag.compute() == collection["features"]
    frame = nd.read_json(str(file), blocksize=5000, select=".features").compute()
    assert frame["properties"].tolist() == [f["properties"] for f in collection["features"]]
    with pytest.raises(newline.SelectionNotFound):
        nd.read_records(str(file), key="absent")


def test_escaped_names_and_later_documents_on_the_workers(client, data, loaded, tmp_path):
    # The member's name written with escapes matches its decoded name; a
    # second document's array follows, and a fault after it is found.
    features = loaded("che.geo.json")["features"] * 4 + loaded("can.geo.json")["features"]
    text = json.dumps({"type": "x", "features": features}).replace('"features"', '"feat\\u0075res"', 1)
    text += "\n" + json.dumps({"features": features[:3], "after": "]" * 5000})
    file = tmp_path / "two.json"
    file.write_text(text, encoding="utf-8")
    expected = features + features[:3]
    for selection in ({"select": ".features"}, {"key": "features"}):
        assert nd.read_records(str(file), blocksize=7001, **selection).compute() == expected
    frame = nd.read_json(str(file), blocksize="100 kB", select="/features").compute()
    assert frame["properties"].tolist() == [f["properties"] for f in expected]
    file.write_text(text + "\n{\"features\": [1, 2}", encoding="utf-8")
    with pytest.raises(newline.MalformedInput) as sequential:
        newline.count(file.read_bytes(), select=".features")
    with pytest.raises(newline.MalformedInput) as caught:
        nd.read_records(str(file), blocksize=7001, select=".features").compute()
    assert str(caught.value) == str(sequential.value) and sequential.value.offset == len(text) + 19
