"""Inputs named by fsspec URLs: fsspec's in-memory filesystem, and a local
nginx (started here on a free loopback port) that serves byte ranges under
/ and none under /norange/. newline and newline.dask give what they give for
the local file; a server without ranges is read as one stream, or refused
with a message that says why. nginx's access log counts the bytes sent."""

import json
import os

import dask
import pytest

import newline
import newline.dask as nd

fsspec = pytest.importorskip("fsspec")

from local_nginx import NGINX, Server  # noqa: E402


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    if not os.access(NGINX, os.X_OK):
        message = f"{NGINX} missing (Debian's nginx-light)"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    pytest.importorskip("aiohttp")  # fsspec's HTTP filesystem
    try:
        running = Server(tmp_path_factory.mktemp("nginx"))
    except RuntimeError as error:
        pytest.fail(str(error))
    yield running
    running.close()


@pytest.fixture
def memory():
    fs = fsspec.filesystem("memory")
    yield fs
    fs.rm("/newline-tests", recursive=True) if fs.exists("/newline-tests") else None


def _jsonl(n: int) -> bytes:
    return "".join(json.dumps({"n": i, "s": "x\u00e9\\\"" * (i % 13), "l": list(range(i % 4))},
                              ensure_ascii=False) + "\n" for i in range(n)).encode()


ARRAY = json.dumps([{"k": i, "v": "]" * (i % 5)} for i in range(300)], indent=1).encode()
STREAM = b'{"r": [1, {"a": "]"}]}\n{"q": 0, "r": ["x\\"", 2]}'


def _same_as_local(url, text, **options):
    """What every path-taking function gives for the URL and for the bytes."""
    assert [bytes(r) for r in newline.records(url, **options)] == [bytes(r) for r in newline.records(text, **options)]
    starts, lengths = newline.offsets(url, **options)
    expected = newline.offsets(text, **options)
    assert starts.tolist() == expected[0].tolist() and lengths.tolist() == expected[1].tolist()
    assert newline.count(url, **options) == newline.count(text, **options)
    assert newline.split(url, 3, **options) == newline.split(text, 3, **options)


@pytest.mark.parametrize("text,options", [(_jsonl(500), {}), (ARRAY, {}), (STREAM, {"select": ".r"}),
                                          (b"", {"format": "lines"})])
def test_path_functions_read_the_memory_filesystem(text, options, memory, monkeypatch):
    memory.pipe("/newline-tests/input.json", text)
    url = "memory://newline-tests/input.json"
    monkeypatch.setattr(newline, "FILE_BLOCK_SIZE", 1000)  # records() reads many blocks
    _same_as_local(url, text, **options)
    if text:
        assert newline.detect_format(url) == newline.detect_format(text)
    if "select" in options:
        assert newline.locate(url, **options) == newline.locate(text, **options)


def test_file_urls_are_local_files(tmp_path):
    file = tmp_path / "a b.json"
    file.write_bytes(ARRAY)
    _same_as_local(file.as_uri(), ARRAY)


@pytest.mark.parametrize("where", ["", "norange/"])
def test_path_functions_over_http(where, server, monkeypatch):
    # Without ranges the file is one stream; a selection's walk seeks back
    # and so opens it again, never reading a wrong byte.
    text = _jsonl(2000)
    server.put("lines.jsonl", text)
    server.put("stream.json", STREAM)
    monkeypatch.setattr(newline, "FILE_BLOCK_SIZE", 10_000)
    _same_as_local(server.url(where + "lines.jsonl"), text)
    _same_as_local(server.url(where + "stream.json"), STREAM, select=".r")
    server.sent()
    assert sum(1 for _ in newline.records(server.url(where + "lines.jsonl"))) == 2000
    # With ranges the records read the file once, after detect_format read
    # its head (without, nginx counts what the socket took of each
    # abandoned response: the whole of a small file).
    if not where:
        assert server.sent() < len(text) + (1 << 17)
    with pytest.raises(FileNotFoundError):
        newline.count(server.url(where + "absent.json"))


def test_a_fault_over_http_is_located_as_in_the_local_file(server, tmp_path):
    text = bytearray(_jsonl(300))
    text[text.index(b"\n{", len(text) // 2) + 1] = ord("]")
    server.put("bad.jsonl", bytes(text))
    (tmp_path / "bad.jsonl").write_bytes(text)
    for read in (lambda p: list(newline.records(p)), newline.count):
        with pytest.raises(newline.MalformedInput) as local:
            read(str(tmp_path / "bad.jsonl"))
        for where in ("", "norange/"):
            with pytest.raises(newline.MalformedInput) as remote:
                read(server.url(where + "bad.jsonl"))
            assert str(remote.value) == str(local.value)


def test_dask_reads_http_in_blocks_and_refuses_blocks_without_ranges(server):
    text = _jsonl(3000)
    server.put("d.jsonl", text)
    server.put("d.json", ARRAY)
    expected = [json.loads(line) for line in text.splitlines()]
    with dask.config.set(scheduler="sync"):
        assert nd.read_records(server.url("d.jsonl"), blocksize=20_000).compute() == expected
        assert nd.read_records(server.url("d.json"), blocksize=999).compute() == json.loads(ARRAY)
        with pytest.raises(newline.NewlineError, match="does not serve byte ranges.*blocksize=None") as caught:
            nd.read_records(server.url("norange/d.jsonl"), blocksize=20_000)
        assert isinstance(caught.value, OSError)
        # Asked to, it reads each file whole as one partition, once.
        server.sent()
        bag = nd.read_records(server.url("norange/d.jsonl"), blocksize=None)
        assert bag.npartitions == 1 and bag.compute() == expected
        frame = nd.read_json([server.url("norange/d.json"), server.url("norange/d.jsonl")], blocksize=None,
                            schema="union")
        assert frame.compute()["k"].dropna().tolist() == [float(i) for i in range(300)]
        assert list(nd.read_records(server.url("norange/d.json"), blocksize=None, key=None,
                                    parse=False).compute()) == [bytes(r) for r in newline.records(ARRAY)]


def test_dask_reads_the_memory_filesystem_with_storage_options(memory):
    memory.pipe("/newline-tests/part-0.jsonl", _jsonl(100))
    memory.pipe("/newline-tests/part-1.jsonl", _jsonl(50))
    expected = [json.loads(line) for line in _jsonl(100).splitlines() + _jsonl(50).splitlines()]
    with dask.config.set(scheduler="sync"):
        bag = nd.read_records("memory://newline-tests/part-*.jsonl", blocksize=1000, storage_options={})
        assert bag.compute() == expected
        frame = nd.read_json("memory://newline-tests/part-*.jsonl", blocksize=3000, lines=True)
        assert frame.compute()["n"].tolist() == [r["n"] for r in expected]


CSV = b'id;name;note\n1;"a;b";x\n2;"multi\nline";"q ""quoted"""\n3;;\n4;plain;"end"\n'


def _same_csv_as_local(url, text, **options):
    """A URL named .csv is CSV as the local file is; its bytes need the format."""
    assert newline.detect_format(url) == "csv"
    rows = [bytes(r) for r in newline.records(url, **options)]
    assert rows == [bytes(r) for r in newline.records(text, format="csv", **options)]
    starts, lengths = newline.offsets(url, **options)
    expected = newline.offsets(text, format="csv", **options)
    assert starts.tolist() == expected[0].tolist() and lengths.tolist() == expected[1].tolist()
    assert newline.count(url, **options) == newline.count(text, format="csv", **options)
    assert newline.split(url, 3, **options) == newline.split(text, 3, format="csv", **options)
    return rows


def test_csv_keywords_and_header_through_urls(memory, tmp_path):
    memory.pipe("/newline-tests/t.csv", CSV)
    file = tmp_path / "t.csv"
    file.write_bytes(CSV)
    for url in ("memory://newline-tests/t.csv", file.as_uri()):
        rows = _same_csv_as_local(url, CSV, delimiter=";", header=True)
        assert rows == [b'1;"a;b";x', b'2;"multi\nline";"q ""quoted"""', b"3;;", b'4;plain;"end"']
        assert newline.split(url, 2, delimiter=";", header=True)[0][0] == len(b"id;name;note\n")
        assert newline.count(url, delimiter=";") == 5


@pytest.mark.parametrize("where", ["", "norange/"])
def test_csv_over_http(where, server):
    server.put("t.csv", CSV)
    _same_csv_as_local(server.url(where + "t.csv"), CSV, delimiter=";", header=True)


def test_read_json_reads_a_url(memory):
    memory.pipe("/newline-tests/r.json", ARRAY)
    assert newline.read_json("memory://newline-tests/r.json", columns=["k"]).equals(
        newline.read_json(ARRAY, columns=["k"]))


def test_a_url_that_changes_while_its_records_are_read_raises(memory, monkeypatch):
    text = _jsonl(400)
    memory.pipe("/newline-tests/c.jsonl", text)
    monkeypatch.setattr(newline, "FILE_BLOCK_SIZE", 1000)
    rows = newline.records("memory://newline-tests/c.jsonl")
    next(rows)
    memory.pipe("/newline-tests/c.jsonl", text[: len(text) // 2])  # shrank
    with pytest.raises(newline.FileChanged, match="c.jsonl"):
        list(rows)
    memory.pipe("/newline-tests/c.jsonl", text)
    rows = newline.records("memory://newline-tests/c.jsonl")
    next(rows)
    memory.pipe("/newline-tests/c.jsonl", text + text)  # grew: what is read is still there
    with pytest.raises(newline.FileChanged, match="changed after it was planned"):
        list(rows)


def test_dask_read_csv_reads_urls(memory, server):
    pd = pytest.importorskip("pandas")
    import io

    text = b"a,b\n" + b"".join(b'%d,"v\n%d"\n' % (i, i) for i in range(500))
    memory.pipe("/newline-tests/p.csv", text)
    server.put("p.csv", text)
    expected = pd.read_csv(io.BytesIO(text))
    with dask.config.set(scheduler="sync"):
        for url in ("memory://newline-tests/p.csv", server.url("p.csv")):
            frame = nd.read_csv(url, blocksize=700)
            assert frame.npartitions > 1
            got = frame.compute().reset_index(drop=True)
            assert got.equals(expected)
        with pytest.raises(newline.NewlineError, match="does not serve byte ranges") as caught:
            nd.read_csv(server.url("norange/p.csv"), blocksize=700)
        assert isinstance(caught.value, OSError)
