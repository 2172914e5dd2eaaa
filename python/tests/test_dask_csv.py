"""newline.dask.read_csv on a LocalCluster of worker processes: partitions
equal to pandas.read_csv of the whole file at every block size, on files
whose quoted fields hold line breaks, where dask.dataframe.read_csv fails or
misreads at the same block size."""

import csv
import io
import random

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
import pytest

import newline
import newline.dask as nd

pytestmark = pytest.mark.cluster


def rows(frame):
    return frame.reset_index(drop=True)


def table(rng, n, lineterminator="\r\n", delimiter=","):
    """A CSV of n rows: an integer id, a text with delimiters, quotes and
    line breaks (most of them quoted), a float and a word; blank lines
    between some rows."""
    out = io.StringIO()

    def write(fields):
        # csv.writer quotes a field holding a byte of its line terminator:
        # written with CRLF, every field with a line break is quoted.
        line = io.StringIO()
        csv.writer(line, lineterminator="\r\n", delimiter=delimiter).writerow(fields)
        out.write(line.getvalue()[:-2] + lineterminator)

    write(["id", "text", "score", "word"])
    pieces = ["alpha", "be ta", ",", '"', "\n", "\r\n", "line\nbreak", ";", "\t", "é"]
    for i in range(n):
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(0, 6)))
        write([i, text, round(rng.uniform(-100, 100), 3), rng.choice(["x", "y", "zz"])])
        if rng.random() < 0.05:
            out.write(lineterminator)
    return out.getvalue()


@pytest.fixture(scope="module")
def quoted(tmp_path_factory):
    """A file of 1500 rows, about a third of them with a quoted line break."""
    file = tmp_path_factory.mktemp("csv") / "quoted.csv"
    file.write_text(table(random.Random(1), 1500), encoding="utf-8", newline="")
    return file


def test_partitions_equal_pandas_where_dask_does_not(client, quoted):
    whole = pd.read_csv(quoted)
    assert len(whole) == 1500 and whole["text"].str.contains("\n").sum() > 300
    size = quoted.stat().st_size
    for blocksize in (1000, 4099, "16 kB", None):
        frame = nd.read_csv(str(quoted), blocksize=blocksize)
        if blocksize == 1000:
            assert frame.npartitions == -(-size // 1000)
        pd.testing.assert_frame_equal(rows(frame.compute()), whole)
    # dask.dataframe.read_csv cuts at the next line break after each block's
    # start: inside a quoted field, the partition before ends in an open
    # quote and fails, and the one after parses the rest of the field as
    # rows (which its dtype check finds here: whichever comes first raises).
    for blocksize in (1000, "16 kB"):
        with pytest.raises(ValueError, match="EOF inside string|Mismatched dtypes"):
            dd.read_csv(str(quoted), blocksize=blocksize).compute()


def test_every_block_size_in_one_process(tmp_path):
    # Block sizes from a few bytes to the whole file, on small files with
    # every row ending, planned and read in this process.
    rng = random.Random(4)
    with dask.config.set(scheduler="synchronous"):
        for k, ending in enumerate(["\r\n", "\n", "\r"]):
            file = tmp_path / f"small-{k}.csv"
            file.write_text(table(rng, 60, lineterminator=ending), encoding="utf-8", newline="")
            whole = pd.read_csv(file)
            for blocksize in range(5, file.stat().st_size + 40, 89):
                got = nd.read_csv(str(file), blocksize=blocksize).compute()
                pd.testing.assert_frame_equal(rows(got), whole, obj=f"{ending!r} at {blocksize}")


def test_lone_cr_rows_where_dask_fails_at_each_block_size(client, tmp_path):
    # Rows ended by CR alone: Dask cuts only at LF, and every LF here is
    # inside a quoted field, so each of its cuts falls inside quotes (a
    # block size with no LF after its first block would make no cut).
    file = tmp_path / "cr.csv"
    file.write_text(table(random.Random(5), 300, lineterminator="\r"), encoding="utf-8", newline="")
    whole = pd.read_csv(file)
    assert len(whole) == 300
    for blocksize in (256, 1000, 2048, 3001):
        pd.testing.assert_frame_equal(rows(nd.read_csv(str(file), blocksize=blocksize).compute()), whole)
        with pytest.raises(ValueError, match="EOF inside string|Mismatched dtypes"):
            dd.read_csv(str(file), blocksize=blocksize).compute()


def test_several_files_tsv_columns_and_dtypes(client, tmp_path):
    rng = random.Random(2)
    paths = []
    for i in range(3):
        p = tmp_path / f"part-{i}.tsv"
        p.write_text(table(rng, 200 + 50 * i, lineterminator=rng.choice(["\n", "\r\n", "\r"]), delimiter="\t"),
                     encoding="utf-8", newline="")
        paths.append(str(p))
    kwargs = {"sep": "\t", "usecols": ["id", "text", "word"], "dtype": {"id": "int32"}}
    whole = pd.concat([pd.read_csv(p, **kwargs) for p in paths], ignore_index=True)
    frame = nd.read_csv(str(tmp_path / "part-*.tsv"), blocksize=1000, include_path_column=True, **kwargs)
    got = rows(frame.compute())
    assert got["path"].dtype == "category" and got["path"].tolist() == [
        p for p, n in zip(paths, (200, 250, 300)) for _ in range(n)
    ]
    assert frame.dtypes["id"] == "int32"
    pd.testing.assert_frame_equal(got.drop(columns="path"), whole)
    # No header: names, or the positions of the fields.
    plain = tmp_path / "plain.csv"
    plain.write_text('1,"a\nb"\n2,c\n', newline="")
    named = nd.read_csv(str(plain), blocksize=5, header=None, names=["n", "s"]).compute()
    pd.testing.assert_frame_equal(rows(named), pd.read_csv(plain, header=None, names=["n", "s"]))
    numbered = nd.read_csv(str(plain), blocksize=5, header=None).compute()
    pd.testing.assert_frame_equal(rows(numbered), pd.read_csv(plain, header=None))
    # header=0 with names: the header row is there, and names replace it.
    headed = tmp_path / "headed.csv"
    headed.write_text('a,b\n1,"x\ny"\n2,z\n', newline="")
    renamed = nd.read_csv(str(headed), blocksize=4, header=0, names=["n", "s"], delimiter=",").compute()
    pd.testing.assert_frame_equal(rows(renamed), pd.read_csv(headed, header=0, names=["n", "s"]))
    # A later file with another header.
    other = tmp_path / "part-9.tsv"
    other.write_text("id\tname\n1\tx\n")
    with pytest.raises(ValueError, match="header"):
        nd.read_csv(str(tmp_path / "part-*.tsv"), sep="\t")


def test_dtypes_that_differ_raise(client, tmp_path):
    # Integers in the sample (the first 1000 bytes), a word far later: a
    # partition that would need another dtype raises instead of casting.
    file = tmp_path / "mixed.csv"
    file.write_text("n,v\n" + "".join(f"{i},{i}\n" for i in range(400)) + "400,word\n")
    with pytest.raises(nd.MetaMismatch, match=r"mixed.csv \[2500, 2993\).*dtype"):
        nd.read_csv(str(file), blocksize=500, sample=1000).compute()
    # Missing values in a later block of an integer column.
    holes = tmp_path / "holes.csv"
    holes.write_text("n,v\n" + "".join(f"{i},{i}\n" for i in range(400)) + "400,\n")
    with pytest.raises(nd.MetaMismatch, match="dtype"):
        nd.read_csv(str(holes), blocksize=500, sample=1000).compute()
    # The meta comes from the rows in the first `sample` bytes: a float
    # after them in the same block is a mismatch too.
    floats = tmp_path / "floats.csv"
    floats.write_text("n,v\n" + "".join(f"{i},{i}\n" for i in range(50)) + "50,0.5\n")
    with pytest.raises(nd.MetaMismatch, match=r"floats.csv \[0, 291\) do not read with the dtypes of the meta"):
        nd.read_csv(str(floats), sample=100).compute()
    pd.testing.assert_frame_equal(rows(nd.read_csv(str(floats)).compute()), pd.read_csv(floats))
    # The sample runs across blocks: at 200-byte blocks the default sample
    # holds the whole file.
    pd.testing.assert_frame_equal(rows(nd.read_csv(str(file), blocksize=200).compute()), pd.read_csv(file))
    # assume_missing: integer columns are floats, as Dask makes them.
    frame = nd.read_csv(str(holes), blocksize=500, sample=1000, assume_missing=True, dtype={"n": "int64"})
    assert dict(frame.dtypes) == {"n": np.dtype("int64"), "v": np.dtype("float64")}
    pd.testing.assert_frame_equal(rows(frame.compute()), pd.read_csv(holes))
    # Named dtypes read as pandas reads the whole file.
    for path in (file, holes):
        frame = nd.read_csv(str(path), blocksize=500, sample=1000, dtype={"v": "object"}).compute()
        pd.testing.assert_frame_equal(rows(frame), pd.read_csv(path, dtype={"v": "object"}))


def test_malformed_rows_raise_where_the_sequential_reader_does(client, quoted, tmp_path):
    text = bytearray(quoted.read_bytes())
    row = int(newline.offsets(bytes(text), format="csv")[0][1000])
    text[row:row] = b'9999,"ab"c,1.0,x\r\n'  # a byte after a closing quote
    bad = tmp_path / "bad.csv"
    bad.write_bytes(text)
    with pytest.raises(newline.MalformedInput) as sequential:
        newline.count(bytes(text), format="csv")
    assert sequential.value.offset == row + 9
    with pytest.raises(newline.MalformedInput) as caught:
        nd.read_csv(str(bad), blocksize=2000).compute()
    assert str(caught.value) == str(sequential.value) and caught.value.path is None
    # Read through a glob or a list, the error names its file, after the rows
    # of a good one.
    good = tmp_path / "a-good.csv"
    good.write_bytes(quoted.read_bytes())
    for urlpath in (str(tmp_path / "*.csv"), [str(good), str(bad)]):
        with pytest.raises(newline.MalformedInput) as named:
            nd.read_csv(urlpath, blocksize=2000).compute()
        assert named.value.path == str(bad) and named.value.offset == sequential.value.offset
        assert str(named.value).endswith(str(sequential.value))
    # Relaxed, as pandas reads it.
    relaxed = nd.read_csv(str(bad), blocksize=2000, strict=False).compute()
    pd.testing.assert_frame_equal(rows(relaxed), pd.read_csv(bad))


def test_empty_and_header_only_files(client, tmp_path):
    empty = tmp_path / "empty.csv"
    empty.write_bytes(b"")
    assert len(nd.read_csv(str(empty)).compute()) == 0
    only = tmp_path / "only.csv"
    only.write_bytes(b"\xef\xbb\xbfa,b\r\n\r\n")
    frame = nd.read_csv(str(only), blocksize=3)
    assert list(frame.columns) == ["a", "b"] and len(frame.compute()) == 0


@pytest.mark.parametrize("kwargs", [
    {"lineterminator": "\n"},
    {"skiprows": 2},
    {"quoting": csv.QUOTE_NONE},
    {"comment": "#"},
    {"skip_blank_lines": False},
    {"compression": "gzip"},
    {"doublequote": False},
    {"skipinitialspace": True},
    {"nrows": 5},
    {"index_col": 0},
    {"encoding": "utf-16"},
    {"sep": r"\s+"},
    {"header": 1},
])
def test_keywords_that_change_the_split_are_refused(kwargs, quoted):
    with pytest.raises(ValueError, match="newline.dask.read_csv"):
        nd.read_csv(str(quoted), **kwargs)
