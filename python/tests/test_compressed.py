"""The path functions on gzip, zstd and xz files: the answers of the
decompressed file, read in blocks as it is decompressed; a fault of the
compressed stream raises CompressedInputError (recsplit's message) after the
records before it, the same records recsplit gives."""

import gzip
import lzma
import os
import shutil
import subprocess

import pytest

import newline

ZSTD = shutil.which("zstd")
PZSTD = shutil.which("pzstd")
XZ = shutil.which("xz")


def tool(args, data):
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def zstd(data):
    if ZSTD is None:
        pytest.skip("the zstd program is not installed")
    return tool([ZSTD, "-q", "-c"], data)


def skippable(content, variant=0):
    return (0x184D2A50 + variant).to_bytes(4, "little") + len(content).to_bytes(4, "little") + content


def layouts(data):
    """(name, compressed bytes) of the layouts people have."""
    half = len(data) // 2
    yield "gzip", gzip.compress(data)
    yield "gzip members", gzip.compress(data[:half]) + gzip.compress(data[half:]) + gzip.compress(b"")
    yield "gzip zero padding", gzip.compress(data) + bytes(1000)
    yield "xz", lzma.compress(data)
    yield "xz streams", lzma.compress(data[:half]) + lzma.compress(data[half:])
    if XZ is not None:
        yield "xz blocks", tool([XZ, "-T2", "--block-size=20000", "-c"], data)
    yield "zstd", zstd(data)
    yield "zstd frames", skippable(b"x" * 9) + zstd(data[:half]) + skippable(b"", 15) + zstd(data[half:])
    if PZSTD is not None:
        yield "pzstd", tool([PZSTD, "-q", "-c", "-p", "2"], data)


LINES = b"".join(b'{"n": %d, "s": "a\\nb [%d]"}\n' % (i, i) for i in range(1500))
ARRAY = b'{"meta": 1, "items": [' + b",\n".join(b'{"n": %d}' % i for i in range(1500)) + b"]}"
CSV = b"a,b\n" + b"".join(b'%d,"x\ny,%d"\r\n' % (i, i) for i in range(1500))

# (data, keywords, calls that take no key): every answer equals the one of
# the decompressed file.
CASES = [
    (LINES, {}, True),
    (LINES, {"format": "lines"}, True),
    (ARRAY, {"key": "items"}, False),
    (ARRAY, {"select": ".items"}, False),
    (CSV, {"format": "csv", "header": True}, True),
]


@pytest.mark.parametrize("data, options, plain", CASES, ids=["jsonl", "lines", "key", "select", "csv"])
def test_same_answers_as_the_decompressed_file(data, options, plain, tmp_path, monkeypatch):
    monkeypatch.setattr(newline, "FILE_BLOCK_SIZE", 1000)
    original = tmp_path / "plain"
    original.write_bytes(data)
    expected = (list(newline.records(str(original), **options)), newline.offsets(str(original), **options),
                newline.count(str(original), **options), newline.split(str(original), 4, **options))
    for name, packed in layouts(data):
        path = tmp_path / name.replace(" ", "-")
        path.write_bytes(packed)
        got = (list(newline.records(str(path), **options)), newline.offsets(str(path), **options),
               newline.count(str(path), **options), newline.split(str(path), 4, **options))
        assert got[0] == expected[0], name
        assert [a.tolist() for a in got[1]] == [a.tolist() for a in expected[1]], name
        assert got[2:] == expected[2:], name
        if plain:
            assert newline.detect_format(path) == newline.detect_format(original), name
        else:
            assert newline.locate(path, **options) == newline.locate(original, **options), name


def test_read_json_of_a_compressed_file(tmp_path):
    pytest.importorskip("pandas")
    if not newline._core.HAVE_COLUMNS:
        pytest.skip("built without simdjson")
    original = tmp_path / "plain.jsonl"
    original.write_bytes(LINES)
    packed = tmp_path / "lines.gz"
    packed.write_bytes(gzip.compress(LINES))
    assert newline.read_json(packed).equals(newline.read_json(original))


def test_a_file_that_only_begins_like_a_signature_is_not_compressed(tmp_path):
    for data in (b"\x1f\n", b"\x1f\x8b\n", b"(\n(b\n", b"\xfd7zX\n", b"P*M\n", b"P*m\x18\n"):
        path = tmp_path / "input"
        path.write_bytes(data)
        assert [bytes(r) for r in newline.records(str(path), format="lines")] == [x for x in data.split(b"\n") if x]


def damaged(data):
    """(case, bytes, the start of the message after the file's name)."""
    for name, packed in (("gzip", gzip.compress(data)), ("xz", lzma.compress(data)), ("zstd", zstd(data))):
        cut = {"gzip": "unexpected end of file", "xz": "unexpected end of input", "zstd": "unexpected end of input"}
        yield name + " cut", packed[: len(packed) // 2], cut[name]
        bad = bytearray(packed)
        bad[len(packed) // 3] ^= 0x55
        yield name + " corrupt", bytes(bad), ""
    packed = bytearray(gzip.compress(data))
    packed[-6] ^= 0x55
    yield "gzip checksum", bytes(packed), "invalid gzip data: incorrect data check"
    yield "gzip garbage", gzip.compress(data) + b"garbage", "invalid gzip data: incorrect header check"
    yield "gzip after zeros", gzip.compress(data) + bytes(5000) + b"\x1f", \
        "invalid gzip data: trailing garbage after the zero padding"


def read_until_fault(path, **options):
    got = []
    with pytest.raises((newline.CompressedInputError, newline.MalformedInput)) as caught:
        for record in newline.records(str(path), **options):
            got.append(record)
    return got, caught.value


def test_faults_come_after_the_records_before_them(tmp_path, monkeypatch):
    monkeypatch.setattr(newline, "FILE_BLOCK_SIZE", 4096)
    data = b"".join(b'{"n":%d}\n' % i for i in range(20000))
    recsplit = os.environ.get("NEWLINE_RECSPLIT")
    for case, stream, message in damaged(data):
        path = tmp_path / "input.z"
        path.write_bytes(stream)
        got, error = read_until_fault(path, format="jsonl")
        if "corrupt" not in case:  # (a corrupt stream may decode into other records)
            assert got == [b'{"n":%d}' % i for i in range(len(got))], case
        if recsplit:
            done = subprocess.run([recsplit, "--offsets", "-j", "1", str(path)], capture_output=True)
            assert done.returncode == (1 if isinstance(error, newline.MalformedInput) else 3), case
            assert done.stderr.decode() == f"recsplit: {error}\n", case
            # libzstd drops what a call decoded before a fault: how much
            # comes out before it depends on how much a call is given room
            # for (recsplit's windows, 128 KiB here).
            if case.startswith("zstd"):
                assert len(done.stdout.splitlines()) <= len(got), case
            else:
                assert len(done.stdout.splitlines()) == len(got), case
        if isinstance(error, newline.MalformedInput):
            continue
        assert str(error).startswith(f"{path}: {message}"), (case, str(error))
        assert error.filename == str(path) and error.offset >= sum(len(r) + 1 for r in got)
        # The other functions raise it too.
        for call in (newline.offsets, newline.count):
            with pytest.raises(newline.CompressedInputError) as again:
                call(str(path), format="jsonl")
            assert str(again.value) == str(error)


def test_a_malformed_record_has_its_line_and_column(tmp_path, monkeypatch):
    monkeypatch.setattr(newline, "FILE_BLOCK_SIZE", 100)
    data = b'{"a": 1}\n{"a": 2}\n{"a" 3}\n'
    plain = tmp_path / "plain.jsonl"
    plain.write_bytes(data)
    packed = tmp_path / "bad.jsonl.gz"
    packed.write_bytes(gzip.compress(data))
    _, expected = read_until_fault(plain)
    got, error = read_until_fault(packed)
    assert got == [b'{"a": 1}', b'{"a": 2}']
    assert (error.offset, error.line, error.column, str(error)) == \
        (expected.offset, expected.line, expected.column, str(expected))


def test_names_and_urls(tmp_path):
    # "auto" takes a compressed CSV's name for CSV, as recsplit does.
    path = tmp_path / "rows.CSV.gz"
    path.write_bytes(gzip.compress(CSV))
    assert newline.detect_format(path) == "csv"
    assert newline.count(path, header=True) == 1500
    # A URL's compressed file, through fsspec.
    fsspec = pytest.importorskip("fsspec")
    with fsspec.open("memory://newline-test/lines.jsonl.xz", "wb") as f:
        f.write(lzma.compress(LINES))
    url = "memory://newline-test/lines.jsonl.xz"
    assert list(newline.records(url)) == LINES.split(b"\n")[:-1]
    assert newline.count(url) == 1500 and newline.detect_format(url) == "json"


def test_zstd_frames_that_end_where_a_decoded_chunk_does(tmp_path):
    # 256 KiB frames (pzstd's are 8 MiB): the output is full when a frame
    # ends, and no frame has begun yet.
    line = b"x" * 1023 + b"\n"
    data = line * 256
    path = tmp_path / "frames.zst"
    path.write_bytes(zstd(data) + zstd(data))
    assert newline.count(path, format="lines") == 512
