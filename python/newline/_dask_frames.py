"""newline.dask over compressed files made of independent frames: BGZF
(bgzip), several gzip members, zstd frames (pzstd, concatenated zstd files).
Such a file is cut between frames without being decoded, into groups of
about ``blocksize`` compressed bytes, each a partition:

1. one task per ``blocksize`` range of the file finds the first frame that
   starts in it (from the frames' signatures, each checked by decoding its
   start or walking its header);
2. one task per group decodes it alone: it must decode as whole frames that
   end where the next group starts, and tells its decompressed size;
3. one task per group summarizes its decompressed bytes, at their place in
   the decompressed file, and the client folds the summaries in order;
4. a partition decodes its group (and the next ones, only to finish its last
   record) and finds its records from its start state.

A group that does not decode cleanly (a frame signature in the middle of
compressed data, a corrupt or cut stream, garbage or zero padding after the
frames) ends the cutting: the file from that group on is one partition,
decoded as one stream from there, which raises the stream's fault if it
has one. So the records are those of a sequential read of the file, and a
single-stream file stays one partition.
"""

from __future__ import annotations

import zlib
from typing import Any, Dict, List, Optional, Tuple

from . import _compressed, _core, _remote
from ._errors import CompressedInputError, MalformedInput

#: Compressed bytes read past a range to check the frame found at its end.
_LOOKAHEAD = 1 << 16

_BGZF_EXTRA = b"\x06\x00BC\x02\x00"  # XLEN 6, the subfield BC of 2 bytes: the block size


def _zstd_frame(buf, i: int) -> bool:
    """Whether a zstd frame (or skippable frame) plausibly starts at buf[i]:
    its magic, a frame header without reserved bits, a first block header
    of a known type and size."""
    if len(buf) - i < 4:
        return False
    magic = int.from_bytes(buf[i : i + 4], "little")
    if magic & 0xFFFFFFF0 == 0x184D2A50:
        if len(buf) - i < 8:
            return True
        after = i + 8 + int.from_bytes(buf[i + 4 : i + 8], "little")
        return after >= len(buf) or _zstd_frame(buf, after)
    if magic != 0xFD2FB528:
        return False
    if len(buf) - i < 5:
        return True
    fhd = buf[i + 4]
    if fhd & 0x08:
        return False
    single = fhd >> 5 & 1
    fcs = (0, 2, 4, 8)[fhd >> 6] or (1 if single else 0)
    at = i + 5 + (0 if single else 1) + (0, 1, 2, 4)[fhd & 3] + fcs
    if len(buf) - at < 3:
        return True
    block = int.from_bytes(buf[at : at + 3], "little")
    kind, length = block >> 1 & 3, block >> 3
    return kind != 3 and (kind == 1 or length <= 128 << 10)


def _gzip_member(buf, i: int, bgzf: bool) -> bool:
    """Whether a gzip member plausibly starts at buf[i]: its header (a BGZF
    one for a BGZF file), and its start decodes."""
    if len(buf) - i < 10 or buf[i : i + 3] != b"\x1f\x8b\x08" or buf[i + 3] & 0xE0:
        return False
    if bgzf:
        return buf[i + 3] == 4 and buf[i + 10 : i + 16] == _BGZF_EXTRA
    try:
        zlib.decompressobj(31).decompress(bytes(buf[i : i + _LOOKAHEAD]), 1 << 16)
    except zlib.error:
        return False
    return True


def layout(head: bytes, kind: str) -> Optional[str]:
    """How a file that starts with ``head`` is cut between frames: "bgzf",
    "gzip" (members), "zstd"; None when it is not (xz)."""
    if kind == "gzip":
        return "bgzf" if head[:4] == b"\x1f\x8b\x08\x04" and head[10:16] == _BGZF_EXTRA else "gzip"
    return "zstd" if kind == "zstd" else None


def frame_start_task(fs, path: str, how: str, begin: int, end: int, size):
    """Task: (the first offset in [begin, end) where a frame starts (the
    file's start for the first range), and for BGZF, whose members give
    their sizes, the first member at or after ``end`` and the decompressed
    size of those before it, else None twice); None when no frame starts in
    the range."""
    if begin == 0 and how != "bgzf":
        return 0, None, None
    from .dask import _read

    buf = _read(fs, path, begin, min(size, end + _LOOKAHEAD), size)
    if begin == 0:
        return (0,) + _bgzf_walk(buf, 0, end - begin, begin, int(size))
    magic = b"\x1f\x8b\x08" if how in ("bgzf", "gzip") else None
    at = 0
    while at < end - begin:
        if magic is not None:
            i = buf.find(magic, at, end - begin + len(magic) - 1)
        else:
            hits = [j for j in (buf.find(b"\x28\xb5\x2f\xfd", at), _skippable(buf, at)) if 0 <= j]
            i = min(hits) if hits else -1
        if i < 0 or i >= end - begin:
            return None
        if _gzip_member(buf, i, how == "bgzf") if magic is not None else _zstd_frame(buf, i):
            if how == "bgzf":
                return (begin + i,) + _bgzf_walk(buf, i, end - begin, begin, int(size))
            return begin + i, None, None
        at = i + 1
    return None


def _bgzf_walk(buf, at: int, end: int, base: int, size: int):
    """(the first BGZF member at or after ``end``, the decompressed size of
    the members from ``at`` to it) from their headers and trailers (ISIZE:
    exact, a member holds at most 64 KiB), all in ``buf``, which holds the
    file from ``base`` on; (None, None) where they do not follow each other."""
    total = 0
    while at < end:
        if not _gzip_member(buf, at, True) or len(buf) - at < 18:
            return None, None
        length = int.from_bytes(buf[at + 16 : at + 18], "little") + 1
        if len(buf) - at < length or length < 26:
            return None, None
        total += int.from_bytes(buf[at + length - 4 : at + length], "little")
        at += length
    if base + at > size:
        return None, None
    return base + at, total


def _skippable(buf, at: int) -> int:
    """The first skippable frame's magic (5X 2A 4D 18) at or after ``at``."""
    while True:
        i = buf.find(b"\x2a\x4d\x18", at + 1)
        if i < 0:
            return -1
        if buf[i - 1] & 0xF0 == 0x50:
            return i - 1
        at = i


class _Bytes:
    """read(n) over bytes in memory."""

    def __init__(self, data) -> None:
        self._view, self._at = memoryview(data), 0

    def read(self, n: int) -> bytes:
        piece = bytes(self._view[self._at : self._at + n])
        self._at += len(piece)
        return piece


class _Ranges:
    """read(n) over a file from an offset on, in ranges (for the decoder:
    it asks for 128 KiB at a time)."""

    def __init__(self, fs, path: str, at: int, size) -> None:
        self.fs, self.path, self.at, self.size = fs, path, at, size

    def read(self, n: int) -> bytes:
        from .dask import _read

        end = min(int(self.size), self.at + n)
        data = _read(self.fs, self.path, self.at, end, self.size)
        self.at = end
        return data


def group_size_task(fs, path: str, kind: str, start: int, stop: int, size) -> Tuple[bool, int, int, Optional[int]]:
    """Task: whether the group [start, stop) decodes alone as whole frames
    that end at ``stop``, its decompressed size, its line feeds and the
    offset (in its decompressed bytes) after the last."""
    from .dask import _read

    decoder = _core.Decoder(kind, path, _Bytes(_read(fs, path, start, stop, size)).read, True)
    total = feeds = 0
    last = None
    try:
        while True:
            piece = decoder.read(4 << 20)
            if not piece:
                return True, total, feeds, last
            n = piece.count(b"\n")
            if n:
                feeds += n
                last = total + piece.rindex(b"\n") + 1
            total += len(piece)
    except CompressedInputError:
        return False, total, feeds, last


def _decoded(fs, path: str, kind: str, start: int, stop: int, size, xz=None) -> bytes:
    """The decompressed bytes of a clean group [start, stop) (of xz, its
    blocks as a stream of their own)."""
    from .dask import _read

    raw = _read(fs, path, start, stop, size)
    if xz is not None:
        raw = _xz_stream(xz, raw)
    decoder = _core.Decoder(kind, path, _Bytes(raw).read, True)
    pieces = []
    while True:
        piece = decoder.read(16 << 20)
        if not piece:
            return b"".join(pieces)
        pieces.append(piece)


def summary_task(fs, path: str, kind: str, start: int, stop: int, size, begin: int, expected: int,
                 options: Dict[str, Any]):
    """Task: (whether the group decodes alone to ``expected`` bytes; the
    summary of those bytes at ``begin`` in the decompressed file, or the
    fault it shows; their line feeds, the offset after the last)."""
    try:
        data = _decoded(fs, path, kind, start, stop, size)
    except CompressedInputError:
        return False, None, None, 0, None
    if len(data) != expected:
        return False, None, None, 0, None
    feeds = data.count(b"\n")
    last = data.rindex(b"\n") + 1 if feeds else None
    try:
        return True, _core.summarize(data, begin, **options), None, feeds, last
    except MalformedInput as error:
        return True, None, error, feeds, last


def block_records(fs, block, options: Dict[str, Any]):
    """The decompressed bytes of a framed block (from its start, with the
    end of its last record) and the (start, length) of its records in them.
    A fault of the compressed stream, met before the block's records are
    settled, is raised with its offset in the decompressed file."""
    start = block.frames[0]
    state = _core.State.from_bytes(block.state)
    base, end = block.begin, block.end
    if len(block.frames) > 2:  # xz: the groups from this one on, each a stream of its own
        reader = _XzGroups(fs, block.path, block.size, block.frames[2])
    else:
        reader = _Ranges(fs, block.path, start, block.size)
    decoder = _core.Decoder(block.compression, block.path, reader.read)
    data = bytearray()
    eof = False
    fault: Optional[CompressedInputError] = None

    def fill(want: int) -> None:
        nonlocal eof, fault
        while not eof and len(data) < want:
            try:
                more = decoder.read(min(want - len(data), 16 << 20))
            except CompressedInputError as error:
                fault, eof = error, True
                return
            if not more:
                eof = True
            data.extend(more)

    fill((end - base + 1) if end is not None else 1 << 62)
    if end is None:  # the rest of the file
        end = base + len(data)
    at, extra = base, 1 << 12
    spans: List[Tuple[int, int]] = []
    while True:
        final = eof and fault is None
        with memoryview(data) as view:
            starts, lengths, resume, _, found = _core.records_in_range(
                view[at - base :], at, end, final, state, partial=True, **options)
        spans.extend((s - base, n) for s, n in zip(starts.tolist(), lengths.tolist()))
        if found is not None:
            raise found
        if resume is None:
            if fault is not None and block.end is None:
                raise _moved(fault, base)
            return data, spans
        if eof:
            raise _moved(fault, base) if fault is not None else RuntimeError(
                "newline: the records did not end with the input")
        at, state = resume
        fill(len(data) + extra)
        extra *= 2


def _moved(error: CompressedInputError, base: int) -> CompressedInputError:
    """The fault with its offset counted in the whole decompressed file."""
    offset = None if error.offset is None else error.offset + base
    return CompressedInputError(error.message, error.filename, error.compression, offset)


def first_fault(fs, block, options: Dict[str, Any]) -> Optional[MalformedInput]:
    """The first fault of the records that start before a framed block,
    with its line and column: the file decoded from its start as one
    stream, as far as the block."""
    if block.begin == 0:
        return None
    with _stream(fs, block) as read:
        try:
            for starts, _ in _compressed.span_records(_Reader(read), 0, options, False, 4 << 20, arrays=True):
                if len(starts) and int(starts[-1]) >= block.begin:
                    return None
        except MalformedInput as error:
            fault = error
        except CompressedInputError:
            return None
        else:
            return None
    return located(fs, block, fault)


def located(fs, block, error: MalformedInput) -> MalformedInput:
    """The error with its line and column, the file decoded from its start
    as far as the fault."""
    if error.line is not None:
        return error
    from . import _feeds_before

    lines = line_start = 0
    tail = b""
    with _stream(fs, block) as read:
        try:
            lines, line_start, at = _feeds_before(read, error.offset, 4 << 20)
            tail = read(1) if at == error.offset else b""
        except CompressedInputError:
            pass
    return error.located(tail, error.offset, lines, line_start)


class _Reader:
    def __init__(self, read) -> None:
        self.read = read


class _stream:
    """The decompressed file from its start, as read(n) (a context manager)."""

    def __init__(self, fs, block) -> None:
        self._raw = _remote.open_stream(fs, block.path)
        self._decoder = _core.Decoder(block.compression, block.path, lambda n: _compressed._read_full(self._raw, n))

    def __enter__(self):
        return self._decoder.read

    def __exit__(self, *exc) -> None:
        self._raw.close()


def _varint(n: int) -> bytes:
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def _read_varint(buf, at: int) -> Tuple[int, int]:
    n = shift = 0
    while True:
        if at >= len(buf) or shift > 63:
            raise ValueError("xz index: a number runs past its end")
        b = buf[at]
        n |= (b & 0x7F) << shift
        at += 1
        if not b & 0x80:
            return n, at
        shift += 7


def _xz_stream(group, blocks: bytes) -> bytes:
    """A group of xz blocks as a stream of its own: the stream's header,
    the blocks, an index of them and a footer (liblzma checks the blocks'
    sizes against that index, and their checks)."""
    header, records = group[0], group[1]
    index = bytearray(b"\x00") + _varint(len(records))
    for unpadded, uncompressed in records:
        index += _varint(unpadded) + _varint(uncompressed)
    while len(index) % 4:
        index.append(0)
    index += zlib.crc32(index).to_bytes(4, "little")
    body = (len(index) // 4 - 1).to_bytes(4, "little") + header[6:8]
    return header + blocks + bytes(index) + zlib.crc32(body).to_bytes(4, "little") + body + b"YZ"


def _xz_blocks(fs, path: str, size) -> Optional[List[Tuple[bytes, int, int, int]]]:
    """The blocks of an xz file from its streams' indexes, read from its
    end: (the stream's header, offset, unpadded size, uncompressed size) in
    file order; None where the file does not read as xz streams (then it is
    one partition, and its decoder says what is wrong)."""
    from .dask import _read

    blocks: List[Tuple[bytes, int, int, int]] = []
    end = int(size)
    try:
        while end > 0:
            while end >= 4 and _read(fs, path, end - 4, end, size) == bytes(4):  # stream padding
                end -= 4
            if end < 24:
                return None
            footer = _read(fs, path, end - 12, end, size)
            if footer[10:12] != b"YZ" or zlib.crc32(footer[4:10]) != int.from_bytes(footer[:4], "little"):
                return None
            backward = (int.from_bytes(footer[4:8], "little") + 1) * 4
            if backward > end - 24:
                return None
            index = _read(fs, path, end - 12 - backward, end - 12, size)
            if index[0] != 0 or zlib.crc32(index[:-4]) != int.from_bytes(index[-4:], "little"):
                return None
            count, at = _read_varint(index, 1)
            records = []
            for _ in range(count):
                unpadded, at = _read_varint(index, at)
                uncompressed, at = _read_varint(index, at)
                records.append((unpadded, uncompressed))
            total = sum(-(-u // 4) * 4 for u, _ in records)
            start = end - 12 - backward - total - 12
            if start < 0:
                return None
            header = _read(fs, path, start, start + 12, size)
            if header[:6] != b"\xfd7zXZ\x00" or header[6:8] != footer[8:10]:
                return None
            at = start + 12
            stream = []
            for unpadded, uncompressed in records:
                stream.append((header, at, unpadded, uncompressed))
                at += -(-unpadded // 4) * 4
            blocks[:0] = stream
            end = start
    except (ValueError, IndexError):
        return None
    return blocks


class _XzGroups:
    """read(n) over groups of xz blocks, each made a stream of its own."""

    def __init__(self, fs, path: str, size, groups) -> None:
        self.fs, self.path, self.size = fs, path, size
        self._groups = list(groups)
        self._data = _Bytes(b"")

    def read(self, n: int) -> bytes:
        from .dask import _read

        while True:
            piece = self._data.read(n)
            if piece or not self._groups:
                return piece
            header, records, _, start, stop = self._groups.pop(0)
            self._data = _Bytes(_xz_stream((header, records), _read(self.fs, self.path, start, stop, self.size)))


def _plan_xz(fs, path: str, size, blocksize: int, options: Dict[str, Any], make_block) -> Optional[list]:
    """plan() of an xz file of several blocks (xz -T0 writes them): groups
    of blocks of about blocksize compressed bytes, their decompressed sizes
    from the index."""
    import dask
    from dask.delayed import delayed

    blocks = _xz_blocks(fs, path, size)
    if not blocks or len(blocks) < 2:
        return None
    groups = []  # (header, records, decompressed size, start, stop)
    for header, at, unpadded, uncompressed in blocks:
        stop = at + -(-unpadded // 4) * 4
        last = groups[-1] if groups else None
        if last is not None and last[0] is header and stop - last[3] <= blocksize:
            last[1].append((unpadded, uncompressed))
            last[2] += uncompressed
            last[4] = stop
        else:
            groups.append([header, [(unpadded, uncompressed)], uncompressed, at, stop])
    if len(groups) < 2:
        return None
    groups = [(h, tuple(r), n, a, b) for h, r, n, a, b in groups]
    begins = []
    at = 0
    for group in groups:
        begins.append(at)
        at += group[2]
    found = dask.compute(*[
        delayed(_xz_summary_task)(fs, path, group, size, begin, options) for group, begin in zip(groups, begins)
    ])
    if any(ok is False for ok, _, _ in found):
        return None  # a group that does not decode: the file is one stream, which says why
    lines_before, line_starts = [], []
    lines = line_start = 0
    for (_, feeds, last), begin in zip(found, begins):
        lines_before.append(lines)
        line_starts.append(line_start)
        lines += feeds
        if last is not None:
            line_start = begin + last
    summaries = [summary for summary, _, _ in found]
    probe = make_block(0, 0, b"", 0, 0, (0, None))
    for summary in summaries:
        if isinstance(summary, MalformedInput):
            raise probe.named_error(located(fs, probe, summary))
    try:
        states = _core.combine(summaries)
    except MalformedInput as error:
        raise probe.named_error(located(fs, probe, error)) from None
    return [
        make_block(begins[i], begins[i] + groups[i][2], bytes(states[i]), lines_before[i], line_starts[i],
                   (groups[i][3], groups[i][4], groups[i:]))
        for i in range(len(groups))
    ]


def _xz_summary_task(fs, path: str, group, size, begin: int, options: Dict[str, Any]):
    """Task: (the summary of a group of xz blocks, or its fault; its line
    feeds; the offset after the last), or (False, ...) when it does not
    decode to the size its index gives."""
    header, records, n, start, stop = group
    try:
        data = _decoded(fs, path, "xz", start, stop, size, (header, records))
    except CompressedInputError:
        return False, 0, None
    if len(data) != n:
        return False, 0, None
    feeds = data.count(b"\n")
    last = data.rindex(b"\n") + 1 if feeds else None
    try:
        return _core.summarize(data, begin, **options), feeds, last
    except MalformedInput as error:
        return error, feeds, last


def plan(fs, path: str, kind: str, size, blocksize: int, options: Dict[str, Any], make_block) -> Optional[list]:
    """The blocks of a compressed file cut between its frames (steps 1 to 3),
    made by ``make_block(begin, end, state, lines_before, line_start,
    frames)``; None when it is one group (one partition, as a single-stream
    file is)."""
    import dask
    from dask.delayed import delayed

    from .dask import _read

    if int(size) <= blocksize:
        return None
    if kind == "xz":
        return _plan_xz(fs, path, size, blocksize, options, make_block)
    how = layout(_read(fs, path, 0, min(int(size), 16), size), kind)
    if how is None:
        return None
    bounds = [(b, min(b + blocksize, int(size))) for b in range(0, int(size), blocksize)]
    found = [f for f in dask.compute(*[delayed(frame_start_task)(fs, path, how, b, e, size) for b, e in bounds])
             if f is not None]
    starts = sorted({f[0] for f in found})
    if len(starts) < 2:
        return None
    groups = list(zip(starts, starts[1:] + [int(size)]))
    # BGZF members give their sizes: when they follow each other from group
    # to group, the summaries need no round of their own for the sizes (the
    # summaries' tasks check them).
    claimed = [f[2] for f in sorted(found)]
    if any(f[1] != stop for f, (_, stop) in zip(sorted(found), groups)):
        claimed = None
    if claimed is None:
        measured = dask.compute(*[delayed(group_size_task)(fs, path, kind, s, e, size) for s, e in groups])
        clean = next((i for i, m in enumerate(measured) if not m[0]), len(groups))
        sizes = [m[1] for m in measured[:clean]]
    else:
        clean, sizes = len(groups), claimed
    if clean == 0:
        return None
    begins = [sum(sizes[:i]) for i in range(len(sizes))]
    summaries = dask.compute(*[
        delayed(summary_task)(fs, path, kind, s, e, size, begins[i], sizes[i], options)
        for i, (s, e) in enumerate(groups[:clean])
    ])
    clean = next((i for i, r in enumerate(summaries) if not r[0]), clean)
    if clean == 0:
        return None
    summaries = summaries[:clean]
    probe = make_block(0, 0, b"", 0, 0, (0, None))
    for _, summary, error, _, _ in summaries:
        if error is not None:
            raise probe.named_error(located(fs, probe, error))
    try:
        states = _core.combine([summary for _, summary, _, _, _ in summaries])
    except MalformedInput as error:
        raise probe.named_error(located(fs, probe, error)) from None
    blocks = []
    lines = line_start = 0
    for i in range(clean):
        blocks.append(make_block(begins[i], begins[i] + sizes[i], bytes(states[i]), lines, line_start, groups[i]))
        _, _, _, feeds, last = summaries[i]
        lines += feeds
        if last is not None:
            line_start = begins[i] + last
    if clean < len(groups):
        # From the first group that does not decode alone: one stream.
        after = states[-1].next(summaries[-1][1])
        blocks.append(make_block(begins[clean - 1] + sizes[clean - 1], None, bytes(after), lines, line_start,
                                 (groups[clean][0], None)))
    return blocks
