"""newline.dask on compressed files made of independent frames (BGZF, gzip
members, zstd frames as pzstd writes them, xz blocks), on a LocalCluster of worker
processes: a partition per group of frames, the records of a sequential
read, and a damaged file raises the sequential read's first fault."""

import gzip
import json
import lzma
import shutil
import subprocess

import pytest

import newline
import newline.dask as nd

pytestmark = pytest.mark.cluster

BGZIP = shutil.which("bgzip")
ZSTD = shutil.which("zstd")
XZ = shutil.which("xz")

RECORDS = [{"n": i, "s": "x\n]" * (i % 4), "l": list(range(i % 3))} for i in range(3000)]
TEXT = "".join(json.dumps(r) + "\n" for r in RECORDS).encode()


def tool(args, data):
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def pieces(data, n):
    step = -(-len(data) // n)
    return [data[i : i + step] for i in range(0, len(data), step)]


def skippable(content):
    return b"\x50\x2a\x4d\x18" + len(content).to_bytes(4, "little") + content


def layouts(data):
    """(name, bytes, whether it splits) of each layout."""
    if BGZIP is not None:
        yield "bgzf", tool([BGZIP, "-c"], data), True
    # Members that do not fall on record boundaries, and an empty one.
    yield "gzip members", b"".join(gzip.compress(p) for p in pieces(data, 7)) + gzip.compress(b""), True
    if ZSTD is not None:
        frames = b""
        for p in pieces(data, 6):  # pzstd's layout: each frame behind a skippable one
            frame = tool([ZSTD, "-q", "-c"], p)
            frames += skippable(len(frame).to_bytes(4, "little")) + frame
        yield "zstd frames", frames, True
        yield "zstd", tool([ZSTD, "-q", "-c"], data), False
    if XZ is not None:
        yield "xz blocks", tool([XZ, "-T2", "--block-size=8000", "-c"], data), True
    yield "xz", lzma.compress(data), False
    yield "gzip", gzip.compress(data), False


def sequential(path, **options):
    """(records, the error) of newline.records on the whole file."""
    got = []
    try:
        for record in newline.records(str(path), **options):
            got.append(json.loads(record))
    except (newline.MalformedInput, newline.CompressedInputError) as error:
        return got, error
    return got, None


def test_frames_make_partitions_with_the_sequential_records(client, tmp_path):
    import pandas as pd

    for name, packed, splits in layouts(TEXT):
        path = tmp_path / name.replace(" ", "-")
        path.write_bytes(packed)
        bag = nd.read_records(str(path), blocksize=2000)
        assert (bag.npartitions > 2) == splits, (name, bag.npartitions)
        assert bag.compute() == RECORDS, name
        frame = nd.read_json(str(path), blocksize=3000, sample=300)
        assert frame.npartitions > 2 or not splits
        got = frame.compute().reset_index(drop=True)
        pd.testing.assert_frame_equal(got, pd.DataFrame(RECORDS), check_dtype=True)
    # One block per file: the frames are not cut.
    assert nd.read_records(str(path), blocksize=None).npartitions == 1


def damaged(name, packed):
    yield "cut", packed[: len(packed) // 2]
    bad = bytearray(packed)
    bad[len(packed) * 2 // 3] ^= 0x55
    yield "a byte changed", bytes(bad)
    yield "garbage after", packed + b"garbage"
    if name in ("bgzf", "gzip members"):
        yield "zero padding and a member after", packed + bytes(700) + gzip.compress(b'{"last": 1}\n')


def test_damaged_frames_raise_the_sequential_fault(client, tmp_path):
    for name, packed, splits in layouts(TEXT):
        if not splits:
            continue
        for damage, stream in damaged(name, packed):
            path = tmp_path / "input.z"
            path.write_bytes(stream)
            records, error = sequential(path)
            bag = nd.read_records(str(path), blocksize=2000)
            if error is None:
                assert bag.compute() == records, (name, damage)
                continue
            with pytest.raises(type(error)) as caught:
                bag.compute()
            assert str(caught.value) == str(error), (name, damage)


def test_a_malformed_record_in_a_frame_is_the_first_fault(client, tmp_path):
    lines = TEXT.split(b"\n")
    lines[1700] = lines[1700].replace(b'"n"', b'"n" 1', 1)  # a fault in the middle
    lines[2600] = lines[2600][:-1]  # and one after it
    text = b"\n".join(lines)
    layout = {name: packed for name, packed, _ in layouts(text)}
    for name in ("bgzf", "gzip members", "zstd frames", "xz blocks"):
        if name not in layout:
            continue
        path = tmp_path / "bad.z"
        path.write_bytes(layout[name])
        _, error = sequential(path)
        assert isinstance(error, newline.MalformedInput) and error.line == 1701
        for read in (nd.read_records, nd.read_json):
            with pytest.raises(newline.MalformedInput) as caught:
                read(str(path), blocksize=2000).compute()
            got = caught.value
            assert (got.offset, got.line, got.column, str(got)) == \
                (error.offset, error.line, error.column, str(error)), (name, read)
