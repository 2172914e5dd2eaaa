"""newline.dask reads each byte once: every partition's task reads its block
(and the few bytes before it, and the end of its last record), summarizes it
and finds its records from an assumed start state; the fold of the
summaries checks every assumption, and only a block whose assumption was
wrong is read again. Bytes are counted by the local nginx of test_remote.py
while a LocalCluster of worker processes reads; files built so that the
assumptions fail give the sequential records all the same."""

import io
import json
import random

import pandas as pd
import pytest

import newline
import newline.dask as nd

from test_remote import server  # noqa: F401  (the nginx fixture)

pytestmark = pytest.mark.cluster

BLOCK = 640 << 10


def _rows(n: int):
    """Records whose strings hold brackets, quotes and backslashes."""
    rng = random.Random(7)
    return [{"n": i, "s": "x\"]}\\" * rng.randint(0, 40), "l": [i % 3, {"a": "b["}], "f": i / 4} for i in range(n)]


ROWS = _rows(20_000)
JSONL = "".join(json.dumps(r) + "\n" for r in ROWS).encode()
ARRAY = json.dumps(ROWS, indent=1).encode()
CSV = ("n,s,f\n" + "".join(f'{r["n"]},"{r["s"].replace(chr(34), chr(34) * 2)}\n",{r["f"]}\n' for r in ROWS)).encode()


def _frame(rows):
    return pd.DataFrame(rows)


# (file, its bytes, how it is read, the sequential answer)
CASES = [
    ("d.jsonl", JSONL, lambda url: nd.read_json(url, blocksize=BLOCK, lines=True, sample="16 KiB"),
     lambda: _frame(ROWS)),
    ("d.txt", JSONL, lambda url: nd.read_records(url, blocksize=BLOCK, format="lines"),
     lambda: JSONL.decode().splitlines()),
    ("d.json", ARRAY, lambda url: nd.read_json(url, blocksize=BLOCK, format="array", sample="16 KiB"),
     lambda: _frame(ROWS)),
    ("d.csv", CSV, lambda url: nd.read_csv(url, blocksize=BLOCK, sample=16384),
     lambda: pd.read_csv(io.BytesIO(CSV))),
]


def _same(got, expected):
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(got.reset_index(drop=True), expected)
    else:
        assert got == expected


@pytest.mark.parametrize("name,data,read,expected", CASES, ids=[c[0] for c in CASES])
def test_each_byte_crosses_the_network_once(name, data, read, expected, server, client):  # noqa: F811
    server.put(name, data)
    server.sent()
    _same(read(server.url(name)).compute(), expected())
    # The blocks, the bytes before each and the ends of their last records,
    # the head (format, header) and the sample of the meta.
    assert len(data) <= server.sent() <= 1.05 * len(data)


# Built so that the assumed state of every block but the last is wrong:
# each block starts inside a string (or a quoted field) whose bytes, and
# all the bytes after them, read as well-formed records from outside it.
ADVERSARIAL = [
    # `", 1, "` strings read from outside are `, 1, ` between strings `", "`;
    # the 7 spaces put every multiple of 9 just after an opening quote.
    ("a.json", ("[" + " " * 7 + ", ".join(f'", {i % 10}, "' for i in range(60_000)) + "]").encode(),
     lambda url: nd.read_records(url, blocksize=9 * 12_000, format="array"),
     lambda data: json.loads(data)),
    # Quoted fields that hold rows (of strings, as the real rows are: the
    # wrong rows fit the meta): the 10-byte header puts every multiple of 14
    # just after the line break that opens a quoted field.
    ("a.csv", ("ident,txt\n" + "".join(f'{"abcdefghij"[i % 10]},"\nx,y\nz,w\n"\n' for i in range(40_000))).encode(),
     lambda url: nd.read_csv(url, blocksize=14 * 8_000, sample=4096),
     lambda data: pd.read_csv(io.BytesIO(data))),
]


@pytest.mark.parametrize("name,data,read,expected", ADVERSARIAL, ids=[c[0] for c in ADVERSARIAL])
def test_blocks_whose_assumption_fails_are_read_again_and_exact(name, data, read, expected, server,  # noqa: F811
                                                                 client):
    server.put(name, data)
    server.sent()
    _same(read(server.url(name)).compute(), expected(data))
    # One more read of every block (the last may be assumed right).
    assert 1.6 * len(data) < server.sent() <= 2.1 * len(data)


def test_a_fault_is_the_sequential_one_when_assumptions_fail(client, tmp_path):
    # The adversarial array with a fault late: the blocks before it are
    # read again, the one that holds it raises what newline.records does.
    text = "[" + " " * 7 + ", ".join(f'", {i % 10}, "' for i in range(60_000)) + "]"
    at = 8 + 9 * 44_444  # an opening quote: from there strings and the bytes between them trade places
    broken = text[:at] + "}" + text[at + 1 :]
    file = tmp_path / "broken.json"
    file.write_text(broken)
    with pytest.raises(newline.MalformedInput) as sequential:
        list(newline.records(str(file), format="array"))
    with pytest.raises(newline.MalformedInput) as caught:
        nd.read_records(str(file), blocksize=9 * 10_000, format="array").compute()
    assert (caught.value.offset, caught.value.line, caught.value.column, str(caught.value)) == (
        sequential.value.offset, sequential.value.line, sequential.value.column, str(sequential.value))
