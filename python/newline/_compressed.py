"""Compressed files (gzip, zstd, xz) through the path functions: recognized by
their first bytes, as recsplit recognizes them, and decompressed as they are
read, so that memory stays within a block and the longest record whatever
the file expands to. Offsets count decompressed bytes.

A fault of the compressed stream (cut short, corrupt, a checksum that does
not match) raises CompressedInputError with recsplit's message, after every
record that ends before it.
"""

from __future__ import annotations

import os
from typing import Iterator, List, Optional, Tuple

import numpy as np

from . import _core, _remote
from ._errors import CompressedInputError, MalformedInput

#: Compressed bytes read at a time (recsplit reads a file so: the bytes a
#: decoder hands out before a fault are the same).
CHUNK = 128 << 10

#: The signatures, as recsplit knows them: gzip with deflate (the one method
#: gzip defines), zstd (also a skippable frame first, as pzstd writes), xz.
_SIGNATURES = ((b"\x1f\x8b\x08", "gzip"), (b"\x28\xb5\x2f\xfd", "zstd"), (b"\xfd7zXZ\x00", "xz"))


def kind_of(head: bytes) -> Optional[str]:
    """The compression the first bytes of a file show (None: none)."""
    head = bytes(head[:6])
    if len(head) >= 4 and head[0] & 0xF0 == 0x50 and head[1:4] == b"\x2a\x4d\x18":
        return "zstd"
    return next((kind for magic, kind in _SIGNATURES if head.startswith(magic)), None)


def _open_raw(source, storage_options):
    """The file's bytes from its start, read(n) at a time (a local file, or
    a URL's file as one stream)."""
    if _remote.is_url(source):
        fs, path = _remote.filesystem(source, storage_options)
        return _remote.open_stream(fs, path)
    from . import _PlannedFile  # a file that changes while it is read raises FileChanged

    return _PlannedFile(open(_remote.local_path(source), "rb"), os.fsdecode(source))


def compression(source, storage_options=None) -> Optional[str]:
    """The compression of the file ``source`` names (None: not compressed),
    from its first bytes (of a URL's file, a range where the server serves
    them)."""
    if _remote.is_url(source):
        with _remote.Input(source, storage_options) as f:
            return kind_of(f.read(6))
    with _open_raw(source, storage_options) as f:
        return kind_of(_read_full(f, 6))


def _read_full(f, n: int) -> bytes:
    """n bytes of f (fewer only at its end): a stream hands out what has arrived."""
    pieces = []
    while n > 0:
        piece = f.read(n)
        if not piece:
            break
        pieces.append(piece)
        n -= len(piece)
    return b"".join(pieces)


class Decompressed:
    """The decompressed bytes of a file: read(n) gives n bytes (fewer only
    at the end, or before a fault, which the next read raises)."""

    def __init__(self, source, kind: str, storage_options=None) -> None:
        self.name = os.fsdecode(source) if not isinstance(source, str) else source
        self._raw = _open_raw(source, storage_options)
        try:
            self._decoder = _core.Decoder(kind, self.name, lambda n: _read_full(self._raw, n))
        except BaseException:
            self._raw.close()
            raise

    def read(self, n: int) -> bytes:
        return self._decoder.read(n)

    def close(self) -> None:
        self._raw.close()

    def __enter__(self) -> "Decompressed":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class _Decoded:
    """A decoder over an open file: read(n) and close()."""

    def __init__(self, raw, kind: str, name: str) -> None:
        self._decoder = _core.Decoder(kind, name, lambda n: _read_full(raw, n))
        self.read = self._decoder.read

    def close(self) -> None:
        pass


class _Pushback:
    """read(n) over a reader, serving bytes given back first."""

    def __init__(self, reader) -> None:
        self._reader = reader
        self._back = bytearray()

    def push(self, data) -> None:
        self._back[:0] = data

    def read(self, n: int) -> bytes:
        if self._back:
            piece = bytes(self._back[:n])
            del self._back[:n]
            return piece
        return self._reader.read(n)


def span_records(reader, shift: int, options: dict, selected: bool, block_size: int, copy: bool = True,
                 arrays: bool = False):
    """The records of a stream from ``shift`` (where ``reader`` stands) on,
    read in blocks of ``block_size`` bytes, as bytes with ``copy`` or
    (start, length) without (with ``arrays``: (starts, lengths) numpy arrays,
    a pair per call of the library): from the input's start, or a selected
    array's (shift: its ``[``) until it closes. Returns (where the records
    ended: the first byte after a selected array that is not whitespace, or
    the stream's end; the bytes read past that point). A fault of the
    compressed stream is raised once the records before it are out."""
    from . import _shifted

    state = _core.initial_state(**options)
    begin = shift
    data = bytearray()  # the stream from `begin` on, as far as read
    eof = False
    fault: Optional[CompressedInputError] = None

    def fill(want: int) -> None:
        nonlocal eof, fault
        while not eof and len(data) < want:
            try:
                more = reader.read(want - len(data))
            except CompressedInputError as error:
                fault, eof = error, True
                return
            if not more:
                eof = True
            data.extend(more)

    while True:
        fill(block_size + 1)  # one byte more: whether the block is the last
        end = begin + min(block_size, len(data))
        at, st, extra = begin, state, 1 << 12
        while True:
            final = eof and fault is None
            try:
                with memoryview(data) as view:
                    starts, lengths, resume, ended, found = _core.records_in_range(
                        view[at - begin :], at - shift, end - shift, final, st, selected=selected, partial=True,
                        **options)
            except MalformedInput as error:
                raise _shifted(error, shift) from None
            if arrays:
                yield (starts + np.uint64(shift) if shift else starts), lengths
            else:
                for s, n in zip(starts.tolist(), lengths.tolist()):
                    yield bytes(data[s + shift - begin : s + shift - begin + n]) if copy else (s + shift, n)
            if found is not None:
                raise _shifted(found, shift)
            if ended is not None:
                ended += shift
                return ended, bytes(data[ended - begin :])
            if resume is None:
                break
            if eof:
                if fault is not None:
                    raise fault
                raise RuntimeError("newline: the records did not end with the input")
            at, st = resume
            at += shift
            fill(len(data) + extra)
            extra *= 2
        if end >= begin + len(data) and eof:
            if fault is not None:
                raise fault
            return end, b""
        try:
            with memoryview(data) as view:
                state = state.next(_core.summarize(view[: end - begin], begin - shift, **options))
        except MalformedInput as error:
            raise _shifted(error, shift) from None
        del data[: end - begin]
        begin = end


def stream_records(reader, options: dict, selection, block_size: int, copy: bool = True, arrays: bool = False):
    """The records of a whole stream (see span_records), the arrays a
    selection names in each of its documents in turn when ``selection``."""
    from . import _find_stream

    if selection is None:
        yield from span_records(reader, 0, options, False, block_size, copy, arrays)
        return
    reader = _Pushback(reader)
    at = None
    while True:
        base = 0 if at is None else at.offset
        seen = bytearray()

        def read(n: int) -> bytes:
            more = reader.read(n)
            seen.extend(more)
            return more

        at = _find_stream(read, selection, at)
        if at is None:
            return
        reader.push(seen[at.offset - base :])
        end, rest = yield from span_records(reader, at.offset, {"format": "array"}, True, block_size, copy, arrays)
        reader.push(rest)
        at = at.past(end)


def located(error: MalformedInput, source, kind: str, storage_options=None) -> MalformedInput:
    """The error with its line and column, counted over the decompressed
    file (decompressed again as far as the fault)."""
    if error.line is not None:
        return error
    lines, line_start, at = 0, 0, 0
    with Decompressed(source, kind, storage_options) as f:
        try:
            while at < error.offset:
                chunk = f.read(min(4 << 20, error.offset - at))
                if not chunk:
                    break
                feeds = chunk.count(b"\n")
                if feeds:
                    lines += feeds
                    line_start = at + chunk.rindex(b"\n") + 1
                at += len(chunk)
            tail = f.read(1) if at == error.offset else b""
        except CompressedInputError:
            tail = b""
    return error.located(tail, error.offset, lines, line_start)


def records(source, kind: str, options: dict, selection, block_size: int, storage_options=None,
            copy: bool = True, arrays: bool = False) -> Iterator:
    """The records of a compressed file (bytes, or (start, length) without
    ``copy``), MalformedInput with its line and column."""
    with Decompressed(source, kind, storage_options) as f:
        try:
            yield from stream_records(f, options, selection, block_size, copy, arrays)
        except MalformedInput as error:
            raise located(error, source, kind, storage_options) from None


def offsets(source, kind: str, options: dict, selection, block_size: int,
            storage_options=None) -> Tuple[np.ndarray, np.ndarray]:
    starts: List[np.ndarray] = []
    lengths: List[np.ndarray] = []
    for s, n in records(source, kind, options, selection, block_size, storage_options, arrays=True):
        starts.append(s)
        lengths.append(n)
    if not starts:
        return np.zeros(0, dtype=np.uint64), np.zeros(0, dtype=np.uint64)
    return np.concatenate(starts).astype(np.uint64), np.concatenate(lengths).astype(np.uint64)


def count(source, kind: str, options: dict, selection, block_size: int, storage_options=None) -> int:
    """The number of records, none kept."""
    return sum(len(s) for s, _ in records(source, kind, options, selection, block_size, storage_options,
                                          arrays=True))


def size(source, kind: str, storage_options=None) -> int:
    """The decompressed size (the file decompressed to its end)."""
    total = 0
    with Decompressed(source, kind, storage_options) as f:
        while True:
            piece = f.read(4 << 20)
            if not piece:
                return total
            total += len(piece)


def whole(source, kind: str, storage_options=None) -> bytes:
    """The decompressed file, in memory."""
    pieces = []
    with Decompressed(source, kind, storage_options) as f:
        while True:
            piece = f.read(16 << 20)
            if not piece:
                return b"".join(pieces)
            pieces.append(piece)
