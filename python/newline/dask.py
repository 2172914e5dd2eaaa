"""Dask readers that split one huge JSON document (or several) into partitions.

``read_json`` gives a dask DataFrame, ``read_records`` a dask Bag. Both cut
every file into blocks of ``blocksize`` bytes, and every byte is read once:

1. one task per block reads that block (and the few bytes before it),
   summarizes it (and counts its line feeds, for the line and column of an
   error) and, from the start state that those bytes make most likely
   (newline._core.assume_state: exact for lines and JSON Lines), finds the
   records that start in it (reading on past its end only to finish its
   last record), keeping the bytes and where the records are;
2. a chain of small tasks folds the summaries in order, one block a step:
   the exact scanning state at the start of every block;
3. each partition is parsed from what step 1 found when the exact state
   agrees with the one assumed (State.agrees: the records from both are the
   same), else from its block read again from the exact state.

So the bytes read are the file's once, plus the blocks whose assumption was
wrong (none on ordinary JSON Lines, lines, arrays and CSV; every one on a
file built to defeat it: the answer is the sequential one either way). No
process reads a whole file; the partitions hold exactly the records a
sequential read gives, whatever the block size. A block's bytes wait in its
worker's memory only until the fold reaches it (the summaries of the blocks
before it).
Files are read with fsspec, so local paths, globs, lists of paths and fsspec
URLs all work. The client itself reads only the first bytes of each file,
with ``format="auto"``, to decide the format, and for read_json's meta the
records in the first ``sample`` bytes. A compressed file (gzip, zstd, xz)
made of independent frames (BGZF, gzip members, zstd frames, xz blocks) is
cut between frames into groups of about ``blocksize`` compressed bytes,
planned on their decompressed bytes (newline._dask_frames: the groups'
summaries are made first, then folded; they are not read once); any other
compressed file is one partition, decompressed whole by its task.
:func:`plan` gives the blocks with their exact states (steps 1 and 2 without
the records, run when it is called).

read_json never casts a value to a dtype that changes it nor drops a
column: a partition that does not fit meta raises MetaMismatch, naming the
columns and its block.

With ``key``, ``path`` or ``select`` the blocks are planned first (as
plan() does, when the collection is built: the selected arrays' blocks are
read twice) and the library's selector (names compared
after decoding their escapes, as jq does) walks each document on a worker,
from the file's start to the selected array's ``[`` and, once the array is
planned, from past its ``]`` on: the rest of the document is checked and
the next document's array found. Each array is planned as an input of its
own from its ``[`` as above; the fold tells which blocks can hold its
``]`` (its first block, or the first later one whose lowest depth is 0), and
tasks read only those again to find where its records end (what follows
belongs to the document, not to the records). The records, faults and
SelectionNotFound are those of newline.records on the whole file. After a
fault the client reads the block that holds it, for the line and column.

A malformed input raises newline.MalformedInput from the partition that
holds the fault (with a selected array, a fault outside its elements already
while planning). The start states of the blocks after a fault are folded
through it and may make their partitions meet faults of their own: a
partition that meets one reads its file (or selected array) from the start,
as far as its block, and raises the first fault there if any. So every
partition that fails raises the input's first fault, the sequential read's
(offset, line, column), whichever scheduler runs them and whichever fails
first. The errors of a glob or a list of paths name their file.
"""

from __future__ import annotations

import gzip
import io
import json
import lzma
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import dask
import dask.bag as db
import dask.dataframe as dd
from dask.dataframe.utils import make_meta
from dask.base import tokenize
from dask.delayed import delayed
from dask.utils import parse_bytes
import fsspec
import numpy as np
import pandas as pd

from . import (FILE_BLOCK_SIZE, _compressed, _core, _dask_frames, _detect_stream, _find_stream, _range_spans, _remote,
               _selection, _shifted, records_frame)
from ._errors import CompressedInputError, MalformedInput, NewlineError, SelectionNotFound, _changed_after_plan

__all__ = ["read_json", "read_records", "read_csv", "plan", "block_frame", "MetaMismatch"]


class MetaMismatch(NewlineError, ValueError):
    """The records of a block do not fit the columns and dtypes of the
    collection's meta without losing a column or changing a value."""


class _Block:
    """One block of one file and what the planning knows about it (pickles
    small: the state travels as its serialized bytes)."""

    __slots__ = ("path", "begin", "end", "size", "state", "lines_before", "line_start", "shift", "selected",
                 "named", "compression", "selection", "origin", "frames", "found")

    def __init__(self, path, begin, end, size, state, lines_before, line_start, shift, selected, named=False,
                 compression=None, selection=None, origin=(0, 0), frames=None, found=None) -> None:
        self.path = path
        self.begin = begin  # file offsets
        self.end = end
        self.size = size
        self.state = state  # serialized
        self.lines_before = lines_before  # line feeds before begin
        self.line_start = line_start  # the offset after the last of them
        self.shift = shift  # the file offset the scanned input starts at (a selected array's `[`)
        self.selected = selected
        self.named = named  # errors name the file (a glob or a list was read)
        self.compression = compression  # "gzip", "xz", "zstd": the whole file is the block, decompressed
        # ("identity": read whole as one stream, from a server that serves no byte ranges)
        self.selection = selection  # of a compressed file: the selector's options, or None
        self.origin = origin  # (line feeds before shift, the offset after the last of them)
        # Of a compressed file cut between frames: (start, stop) of the group
        # of frames whose decompressed bytes are [begin, end) (stop and end
        # None: the frames from start on, decoded as one stream).
        self.frames = frames
        # (bytes, (starts, lengths) as int64 arrays) of its records, found
        # already (see _speculate), or None
        self.found = found

    def named_error(self, error):
        """The error, naming the file when the block's errors do."""
        return error.in_file(self.path) if self.named else error

    def where(self) -> str:
        """The block, for messages: its file and byte range."""
        if self.frames is not None:
            start, stop = self.frames[:2]
            frames = f"[{start}, {stop})" if stop is not None else f"from byte {start} on"
            return f"{self.path} (decompressed [{self.begin}, {self.end}), the {self.compression} frames {frames})"
        if self.compression == "identity":
            return f"{self.path} (the whole file)"
        if self.compression:
            return f"{self.path} (the whole {self.compression} file)"
        return f"{self.path} [{self.begin}, {self.end})"

    def __getstate__(self):
        return tuple(getattr(self, name) for name in self.__slots__)

    def __setstate__(self, values) -> None:
        for name, value in zip(self.__slots__, values):
            setattr(self, name, value)

    def __repr__(self) -> str:
        return f"<block {self.path} [{self.begin}, {self.end})>"


#: The names file systems give a file's modification time in their info().
_MODIFIED = ("mtime", "LastModified", "last_modified", "updated", "modified")


class _Size(int):
    """A file's size as it was planned, with its modification time (None
    where the file system tells none): reads check the file against both."""

    def __new__(cls, size: int, modified: Any = None) -> "_Size":
        value = super().__new__(cls, size)
        value.modified = modified
        return value

    def __reduce__(self):
        return (_Size, (int(self), self.modified))

    @property
    def stamp(self) -> Tuple[int, Any]:
        return int(self), self.modified


def _stamp(fs, path: str) -> _Size:
    info = fs.info(path)
    return _Size(info["size"], next((info[name] for name in _MODIFIED if info.get(name) is not None), None))


def _read(fs, path: str, begin: int, end: int, planned: Optional[_Size] = None) -> bytes:
    """Bytes [begin, end) of a file. With ``planned``, what the plan saw of
    the file, a file that changed since raises FileChanged (its records,
    planned from other bytes, would be wrong)."""
    if end <= begin:
        return b""
    data = fs.cat_file(path, start=begin, end=end)
    if isinstance(planned, _Size):
        now = _stamp(fs, path)
        if now.stamp != planned.stamp or len(data) < end - begin:
            raise _changed_after_plan(path, planned.stamp, now.stamp)
    return _remote.checked(data, path, begin, end)  # more bytes than asked: the server ignored the range


class _Reader:
    """read(n) over one file from a position on, through fsspec."""

    def __init__(self, fs, path: str, position: int, size: int) -> None:
        self.fs, self.path, self.position, self.size = fs, path, position, size

    def read(self, n: int) -> bytes:
        end = min(self.size, self.position + n)
        data = _read(self.fs, self.path, self.position, end, self.size)
        self.position = end
        return data


def _head_format(fs, path: str, size: int, compression: Optional[str] = None) -> str:
    """The format "auto" stands for in one file, from its first bytes."""
    if compression:
        with _decompressed(fs, path, compression) as f:
            return _detect_stream(f.read)
    return _detect_stream(_Reader(fs, path, 0, size).read)


#: The compressed files read_json and read_records recognize with
#: compression="infer" (by their first bytes: newline._compressed.kind_of).
_COMPRESSIONS = ("infer", None, "gzip", "zstd", "xz")


def _compression_of(fs, path: str, size: int, compression: Optional[str], ranged: bool = True) -> Optional[str]:
    if compression != "infer":
        return compression
    if ranged:
        head = _read(fs, path, 0, min(size, 6))
    else:
        with _decompressed(fs, path, "identity") as f:
            head = f.read(6)
    return _compressed.kind_of(head)


def _zstandard(path: str):
    try:
        import zstandard
    except ImportError:
        raise ImportError(
            f"{path} is compressed with zstd: reading it needs Python's zstandard module "
            "(Debian's python3-zstandard), or decompress it first"
        ) from None
    return zstandard


class _decompressed:
    """The decompressed bytes of one file, read(n) at a time (a context
    manager)."""

    def __init__(self, fs, path: str, compression: str) -> None:
        built = compression in _core.COMPRESSIONS  # decoded as the path functions decode it
        zstandard = _zstandard(path) if compression == "zstd" and not built else None
        self._raw = _remote.open_stream(fs, path)
        if built:
            self._file = _compressed._Decoded(self._raw, compression, path)
        elif compression == "identity":
            self._file = self._raw
        elif compression == "gzip":
            self._file = gzip.GzipFile(fileobj=self._raw, mode="rb")
        elif compression == "xz":
            self._file = lzma.LZMAFile(self._raw)
        else:
            self._file = zstandard.ZstdDecompressor().stream_reader(self._raw, read_across_frames=True)

    def read(self, n: int) -> bytes:
        pieces = []
        while n > 0:  # a stream hands out what has arrived
            try:
                piece = self._file.read(n)
            except CompressedInputError:
                if not pieces:
                    raise
                break  # raised again by the next read, after the bytes before it
            if not piece:
                break
            pieces.append(piece)
            n -= len(piece)
        return b"".join(pieces)

    def read_all(self) -> bytes:
        pieces = []
        while True:
            piece = self._file.read(16 << 20)
            if not piece:
                return b"".join(pieces)
            pieces.append(piece)

    def __enter__(self) -> "_decompressed":
        return self

    def __exit__(self, *exc) -> None:
        self._file.close()
        self._raw.close()


def _summarize_block(fs, path: str, begin: int, end: int, options: Dict[str, Any], shift: int, size: _Size):
    """Task: the summary of one block and its line feeds, or the fault."""
    data = _read(fs, path, begin, end, size)
    feeds = data.count(b"\n")
    last = begin + data.rindex(b"\n") + 1 if feeds else None
    try:
        return _core.summarize(data, begin - shift, **options), feeds, last, None
    except MalformedInput as error:
        return None, feeds, last, _shifted(error, shift)


def _compressed_records(fs, block: _Block, options: Dict[str, Any]) -> Tuple[bytes, List[Tuple[int, int]]]:
    """The decompressed file of a compressed block and its records, found
    as it is decompressed, as the path functions find them (a malformed
    record before a fault of the compressed stream is raised first)."""
    from . import _Selection

    data = bytearray()
    selection = None if block.selection is None else _Selection(**block.selection)
    with _decompressed(fs, block.path, block.compression) as f:

        class Kept:
            def read(self, n: int) -> bytes:
                piece = f.read(n)
                data.extend(piece)
                return piece

        try:
            spans = list(_compressed.stream_records(Kept(), options, selection, FILE_BLOCK_SIZE, copy=False))
        except MalformedInput as error:
            raise block.named_error(error.located(data, 0, 0, 0)) from None
        except SelectionNotFound as error:
            raise block.named_error(error) from None
    return data, spans


def _block_records(fs, block: _Block, options: Dict[str, Any], arrays: bool = False):
    """The bytes of a block (with the end of its last record) and the
    (start, length) of its records, relative to those bytes: a list of
    pairs, or with ``arrays`` a pair of int64 numpy arrays (starts, lengths)."""
    if block.frames is not None:
        data, spans = _framed_records(fs, block, options)
        return (data, _span_arrays(spans)) if arrays else (data, spans)
    if block.compression:
        data, spans = _compressed_records(fs, block, options)
        return (data, _span_arrays(spans)) if arrays else (data, spans)
    state = _core.State.from_bytes(block.state)
    if state.broken:
        # The fold went through a fault a block before this one holds: the
        # block holds no records, and computed alone it raises that fault.
        fault = _fault_before(fs, block, options)
        if fault is None:
            raise RuntimeError(f"newline: {block.where()} starts past a fault the records before it do not show")
        raise block.named_error(fault)
    if block.found is not None:
        data, (starts, lengths) = block.found
        return (data, (starts, lengths)) if arrays else (data, list(zip(starts.tolist(), lengths.tolist())))
    base = block.begin
    data = bytearray(_read(fs, block.path, block.begin, block.end, block.size))
    reader = _Reader(fs, block.path, block.end, block.size)
    try:
        found = _range_spans(
            data, base, base, block.end, state, options, reader.read, block.size, block.shift, block.selected,
            arrays=arrays,
        )
        if arrays:
            pairs = list(found)
            starts = np.concatenate([s for s, _ in pairs]).astype(np.int64) + (block.shift - base)
            spans = (starts, np.concatenate([n for _, n in pairs]).astype(np.int64))
        else:
            spans = [(s - base, n) for s, n in found]
    except MalformedInput as error:
        error = error.located(data, base, block.lines_before, block.line_start)
        # Read from a start state that an earlier fault may have made wrong:
        # the input's first fault is the one to raise.
        del data
        raise block.named_error(_fault_before(fs, block, options) or error) from None
    return data, spans


def _framed_records(fs, block: _Block, options: Dict[str, Any]):
    """_block_records of a block of a compressed file cut between frames."""
    if _core.State.from_bytes(block.state).broken:
        fault = _dask_frames.first_fault(fs, block, options)
        if fault is None:
            raise RuntimeError(f"newline: {block.where()} starts past a fault the records before it do not show")
        raise block.named_error(fault)
    try:
        return _dask_frames.block_records(fs, block, options)
    except MalformedInput as error:
        raise block.named_error(_dask_frames.first_fault(fs, block, options)
                                or _dask_frames.located(fs, block, error)) from None


#: The bytes read before a block for the last significant byte before it,
#: which the assumed state takes (see _speculate).
LOOKBACK = 256


def _speculate(fs, block: _Block, options: Dict[str, Any]):
    """Task: reads a block once, for its summary and line feeds (what the
    fold needs) and for the records that start in it, found from the state
    that the block's bytes (and the few before it) make most likely (and the
    end of its last record). Returns (the small part, the records): the
    small part is (summary, feeds, last, fault, the assumed state, whether
    the records were found), the records (the bytes, and the starts and
    lengths of the records in them) or None when a fault stopped them (from
    a wrong state anything may fail: the exact state decides). The fold
    checks the assumption (see _settle), where the partition is built."""
    shift = block.shift
    before = min(LOOKBACK, block.begin - shift)
    raw = _read(fs, block.path, block.begin - before, block.end, block.size)
    data = bytearray(memoryview(raw)[before:])
    feeds = data.count(b"\n")
    last = block.begin + data.rindex(b"\n") + 1 if feeds else None
    try:
        summary, fault = _core.summarize(data, block.begin - shift, **options), None
    except MalformedInput as error:
        summary, fault = None, _shifted(error, shift)
    assumed = _core.assume_state(raw, block.begin - before - shift, block.begin - shift, block.end >= block.size,
                                 **options)
    del raw
    reader = _Reader(fs, block.path, block.end, block.size)
    try:
        pieces = list(_range_spans(data, block.begin, block.begin, block.end, assumed, options, reader.read,
                                   block.size, shift, arrays=True))
    except MalformedInput:
        return (summary, feeds, last, fault, bytes(assumed), False), None
    base = np.uint64(block.begin - shift)
    starts = np.concatenate([p[0] for p in pieces]) - base if pieces else np.zeros(0, np.uint64)
    lengths = np.concatenate([p[1] for p in pieces]) if pieces else np.zeros(0, np.uint64)
    return (summary, feeds, last, fault, bytes(assumed), True), (data, starts, lengths)


def _fold_step(fs, block: _Block, before: Tuple[bytes, int, int], small) -> Tuple[bytes, int, int]:
    """Task: the fold one block on: from (the exact state at the block's
    start, serialized; the line feeds before it; the offset after the last
    of them) and the small part of its _speculate, the same at the next
    block's start. A fault the summary shows raises, with its line and
    column (read from the block); every later step raises it too."""
    state, lines, start = before
    summary, feeds, last, fault, _, _ = small

    def located(error):
        return _locate(fs, block.path, block.size, [(block.begin, block.end)], [lines], [start], error, block.named)

    if fault is not None:
        raise located(fault)
    try:
        after = _core.State.from_bytes(state).next(summary)
    except MalformedInput as error:
        raise located(_shifted(error, block.shift)) from None
    return bytes(after), lines + feeds, start if last is None else last


def _settle(fs, speculated, exact: Tuple[bytes, int, int], block: _Block, task, args):
    """Task: a partition's value, ``task`` of the block from its exact
    state: of the records _speculate found when that state agrees with the
    one it assumed (State.agrees: the same records), else of the block read
    again from it."""
    small, found = speculated
    state, lines, start = exact
    settled = _Block(*block.__getstate__())
    settled.state, settled.lines_before, settled.line_start = state, lines, start
    if small[5] and _core.State.from_bytes(state).agrees(_core.State.from_bytes(small[4])):
        data, starts, lengths = found
        settled.found = (data, (starts.astype(np.int64), lengths.astype(np.int64)))
    del found, speculated
    return task(fs, settled, *args)


def _partitions(fs, laid_out, task, args_of, name: str) -> list:
    """One delayed partition value a block: ``task(fs, block, *args_of(options,
    block))``. A block whose state is still to be found is read once (see
    _speculate); the fold of its file's summaries is a chain of small tasks,
    one a block, and a partition is built from what the speculation found,
    or from the block read again (_settle), as soon as the fold has reached
    its block: the records found wait only for the summaries of the blocks
    before theirs. The records travel as bytes and two arrays, cheap to move
    where the scheduler runs the partition elsewhere."""
    parts = []
    for options, blocks, unplanned in laid_out:
        if not unplanned:
            for block in blocks:
                args = args_of(options, block)
                key = f"{name}-{tokenize(block.path, block.begin, block.end, block.size.stamp, options, args, fs)}"
                parts.append(delayed(task, pure=True)(fs, block, *args, dask_key_name=key))
            continue
        token = tokenize(blocks[0].path, blocks[0].size.stamp, len(blocks), blocks[0].end, options, fs)
        exact: Any = (bytes(_core.initial_state(**options)), *blocks[0].origin)
        for k, block in enumerate(blocks):
            args = args_of(options, block)
            key = tokenize(token, block.begin, args)
            guessed = delayed(_speculate, pure=True)(fs, block, options, dask_key_name=f"{name}-read-{key}")
            parts.append(delayed(_settle, pure=True)(fs, guessed, exact, block, task, args, dask_key_name=f"{name}-{key}"))
            if k + 1 < len(blocks):
                exact = delayed(_fold_step, pure=True)(fs, block, exact, guessed[0],
                                                       dask_key_name=f"{name}-fold-{key}")
    return parts


def _span_arrays(spans: List[Tuple[int, int]]):
    """(start, length) pairs as the arrays (starts, lengths)."""
    pairs = np.array(spans, dtype=np.int64).reshape(-1, 2)
    return pairs[:, 0].copy(), pairs[:, 1].copy()


def _fault_before(fs, block: _Block, options: Dict[str, Any]) -> Optional[MalformedInput]:
    """The first fault of the records that start before the block in its
    span (the file, or the selected array, from ``shift``), with its line and
    column; None when they hold none. The span is read from its start as a
    sequential reader reads it: a partition past the input's first fault
    raises that fault, not one its own start state (from a fold through the
    fault) makes it meet; every partition that meets a fault raises the same
    one, whichever scheduler runs them and whichever fails first."""
    shift, size = block.shift, block.size
    selected = {"selected": True} if block.selected else {}
    state = _core.initial_state(**options)
    lines, line_start = block.origin
    if block.begin <= shift:
        return None
    base = at = shift
    data = bytearray()
    while True:
        # Doubles while one record runs on: each call reads again from its start.
        end = min(size, base + len(data) + max(FILE_BLOCK_SIZE, len(data)))
        more = _read(fs, block.path, base + len(data), end, size)
        data += more
        final = base + len(data) >= size
        if not more and not final:
            raise RuntimeError("newline: the input ended before its size was reached")
        with memoryview(data) as view:
            _, _, resume, ended, fault = _core.records_in_range(
                view[at - base :], at - shift, block.begin - shift, final, state, partial=True, **selected, **options
            )
        if fault is not None:
            return _shifted(fault, shift).located(data, base, lines, line_start)
        if resume is None or ended is not None:
            return None
        at, state = resume
        at += shift
        # Keep the bytes from the unfinished record on.
        dropped = bytes(data[: at - base])
        feeds = dropped.count(b"\n")
        if feeds:
            lines += feeds
            line_start = base + dropped.rindex(b"\n") + 1
        del data[: at - base]
        base = at


def _array_ends_in(fs, block: _Block, options: Dict[str, Any]) -> Optional[MalformedInput]:
    """Task: None when the selected array goes on past the block's records,
    else the fault that ends them (what follows the array's `]`, or a real
    one), with its line and column."""
    state = _core.State.from_bytes(block.state)
    data = bytearray(_read(fs, block.path, block.begin, block.end, block.size))
    reader = _Reader(fs, block.path, block.end, block.size)
    try:
        for _ in _range_spans(data, block.begin, block.begin, block.end, state, options, reader.read, block.size,
                              block.shift, arrays=True):
            pass
    except MalformedInput as error:
        return block.named_error(error.located(data, block.begin, block.lines_before, block.line_start))
    return None


#: The bytes of records parsed at once into one piece of a partition: the
#: text of a batch, its parsed values and its piece of the frame are all a
#: worker holds beside the block and the pieces already built.
BATCH_BYTES = 1 << 18


def _batches(spans: List[Tuple[int, int]], limit: int):
    """The spans in consecutive runs of about ``limit`` bytes each (at least
    one record a run)."""
    run: List[Tuple[int, int]] = []
    size = 0
    for span in spans:
        run.append(span)
        size += span[1]
        if size >= limit:
            yield run
            run, size = [], 0
    if run:
        yield run


def _records_task(fs, block: _Block, options: Dict[str, Any], parse: bool) -> list:
    data, spans = _block_records(fs, block, options)
    with memoryview(data) as view:
        if not parse:
            return [bytes(view[s : s + n]) for s, n in spans]
        if options["format"] == "lines":
            return [str(view[s : s + n], "utf-8") for s, n in spans]
        out: list = []
        for run in _batches(spans, BATCH_BYTES):
            out.extend(json.loads(_as_array(view, run)))
        return out


def _as_array(view: memoryview, spans: List[Tuple[int, int]]) -> bytes:
    """The records as one JSON array (one copy of their bytes)."""
    pieces: List[Any] = [b"["]
    for s, n in spans:
        pieces.append(view[s : s + n])
        pieces.append(b",")
    pieces[-1] = b"]"
    return b"".join(pieces)


#: What pandas.read_json is given for a batch unless read_json's caller
#: says otherwise: values as json.loads gives them, in the dtypes
#: pandas.DataFrame of the records infers (read_json's own inference turns
#: strings of digits into numbers and date-like columns into dates, batch by
#: batch, and its fast float parser may miss the last digit).
_PANDAS_DEFAULTS = {"dtype": False, "convert_dates": False, "convert_axes": False, "precise_float": True}

#: pandas.read_json's keywords handed on to it for every batch.
_PANDAS_KEYWORDS = {"convert_dates", "keep_default_dates", "convert_axes", "precise_float", "date_unit",
                    "encoding_errors"}


def block_frame(data, spans: List[Tuple[int, int]], pandas_kwargs: Dict[str, Any]) -> pd.DataFrame:
    """The DataFrame of the records of one block: ``data`` holds them,
    ``spans`` are their (start, length) in it. The columns are the members in
    the order they first appear, the dtypes those pandas.DataFrame of all the
    records gives (missing members are NaN). ``spans`` as a pair of arrays
    (starts, lengths) and no pandas keywords: made by the native converter
    (records_frame on one thread). Otherwise built in batches of about
    BATCH_BYTES of records, each read by pandas.read_json and brought to the
    dtypes of all of them: a worker holds the block, the frame and one batch
    (pandas.read_json of all the records at once holds their text, the parsed
    values of all of them and the frame: about 17 times the block)."""
    if isinstance(spans, tuple):
        starts, lengths = spans
        if not len(starts):
            return pd.DataFrame()
        if not pandas_kwargs and _core.HAVE_COLUMNS:
            # The native converter: the frame pandas.DataFrame of the records gives, on one thread.
            return records_frame(data, starts.astype(np.uint64), lengths.astype(np.uint64), jobs=1)
        spans = list(zip(starts.tolist(), lengths.tolist()))
    if not spans:
        return pd.DataFrame()
    kwargs = {"orient": "records", **_PANDAS_DEFAULTS, **pandas_kwargs}
    pieces = []
    with memoryview(data) as view:
        for run in _batches(spans, BATCH_BYTES):
            pieces.append(pd.read_json(io.BytesIO(_as_array(view, run)), **kwargs))
    if len(pieces) == 1:
        return pieces[0]
    union = _union_meta(_fold(_kinds(piece) for piece in pieces))
    for i, piece in enumerate(pieces):
        pieces[i] = _conformed(piece, union, True)
    return pd.concat(pieces, ignore_index=True, copy=False)


# The kinds of values a column holds, as bits: what decides the dtype
# pandas.DataFrame gives the values of several frames together.
_NULL, _BOOL, _INT, _UINT, _FLOAT, _DATE, _OTHER = 1, 2, 4, 8, 16, 32, 64


def _kind(column: pd.Series) -> int:
    dtype = column.dtype
    if dtype == object:
        return _NULL if column.isna().all() else _OTHER
    kind = {"b": _BOOL, "i": _INT, "u": _UINT, "f": _FLOAT}.get(dtype.kind)
    if kind is None and dtype == np.dtype("datetime64[ns]"):
        kind = _DATE
    if kind is None:
        return _OTHER
    if kind in (_FLOAT, _DATE):
        missing = column.isna()
        return (_NULL if missing.any() else 0) | (0 if missing.all() else kind)
    return kind


def _kinds(frame: pd.DataFrame) -> Tuple[int, Tuple[Tuple[Any, int], ...]]:
    """The summary of a frame that read_json(schema="union") folds: its rows
    and the kinds of each of its columns, in order (a few bytes a column)."""
    return len(frame), tuple((name, _kind(frame[name])) for name in frame.columns)


def _fold(summaries) -> Tuple[int, Tuple[Tuple[Any, int], ...]]:
    """The summary of consecutive frames together, from theirs in order: the
    columns in the order they first appear; a column that frames with rows
    lack holds missing values."""
    rows = 0
    kinds: Dict[Any, int] = {}
    for n, columns in summaries:
        if not n:
            continue
        present = dict(columns)
        for name in kinds:
            if name not in present:
                kinds[name] |= _NULL
        for name, kind in columns:
            kinds[name] = kinds.get(name, _NULL if rows else 0) | kind
        rows += n
    return rows, tuple(kinds.items())


def _dtype(kinds: int) -> np.dtype:
    """The dtype pandas.DataFrame gives a column of values of these kinds."""
    values, missing = kinds & ~_NULL, kinds & _NULL
    if values == _BOOL and not missing:
        return np.dtype(bool)
    if values in (_INT, _UINT) and not missing:
        return np.dtype(np.int64 if values == _INT else np.uint64)
    if values and not values & ~(_INT | _UINT | _FLOAT) and values != _INT | _UINT:
        return np.dtype(np.float64)
    if values == _DATE:
        return np.dtype("datetime64[ns]")
    return np.dtype(object)


def _union_meta(summary) -> pd.DataFrame:
    """The empty frame with the columns and dtypes of a folded summary."""
    _, columns = summary
    return pd.DataFrame({name: pd.Series(dtype=_dtype(kinds)) for name, kinds in columns})


def _cast(column: pd.Series, dtype) -> Optional[pd.Series]:
    """The column in ``dtype`` when that changes none of its values (missing
    ones stay missing); None when it would change one: a string into a
    number, 1.5 into an integer, an integer beyond 2**53 into a float, a
    boolean into a number, a missing value into an integer."""
    if column.dtype == dtype:
        return column
    if dtype == object:
        return column.astype(object)
    missing = column.isna()
    if missing.all() and len(column):
        if dtype.kind in "biu":
            return None
        try:
            return pd.Series(np.nan, index=column.index, dtype=object).astype(dtype)
        except (TypeError, ValueError):
            return None
    source = column.dtype
    if (source.kind == "b") != (getattr(dtype, "kind", None) == "b"):
        return None
    try:
        converted = column.astype(dtype)
    except (TypeError, ValueError, OverflowError):
        return None
    if source.kind in "iu" and dtype.kind == "f":
        # Exact when the value comes back (2**53 + 1 does not).
        back = converted.to_numpy().astype(source)
        return converted if np.array_equal(back, column.to_numpy()) else None
    before, after = column.astype(object).to_numpy(), converted.astype(object).to_numpy()
    same = np.where(missing.to_numpy(), pd.isna(after), before == after)
    return converted if same.all() else None


def _conformed(frame: pd.DataFrame, meta: pd.DataFrame, fill: bool, where: Optional[str] = None,
               hint: str = "") -> pd.DataFrame:
    """The frame with the columns and dtypes of ``meta``, none of its values
    changed; a column meta has and the frame lacks is all missing with
    ``fill``. Raises MetaMismatch (naming the columns, and ``where``, the
    block) when that would lose a column or change a value."""
    if not len(frame):
        return meta.iloc[:0].copy()
    if list(frame.columns) == list(meta.columns) and all(frame.dtypes == meta.dtypes):
        return frame
    problems = []
    extra = [name for name in frame.columns if name not in meta.columns]
    if extra:
        problems.append(f"columns that meta lacks: {', '.join(map(repr, extra))}")
    absent = [name for name in meta.columns if name not in frame.columns]
    if absent and not fill:
        problems.append(f"columns of meta that these records lack: {', '.join(map(repr, absent))}")
    columns = {}
    for name, dtype in meta.dtypes.items():
        if name in frame.columns:
            column = frame[name]
        else:
            column = pd.Series(np.nan, index=frame.index, dtype=object)
        cast = _cast(column, dtype)
        if cast is None:
            here = "absent here" if name not in frame.columns else f"{column.dtype} here"
            problems.append(f"column {name!r}: {here}, {dtype} in meta (a value would change)")
        columns[name] = cast
    if problems:
        raise MetaMismatch(f"{where or 'the records'}: the records do not fit meta: {'; '.join(problems)}{hint}")
    return pd.DataFrame(columns, index=frame.index)


def _kinds_task(fs, block: _Block, options: Dict[str, Any], pandas_kwargs: Dict[str, Any]):
    """Task: the summary of the kinds of a partition's columns."""
    return _kinds(_located_frame(fs, block, options, pandas_kwargs)[1])


def _located_frame(fs, block: _Block, options: Dict[str, Any], pandas_kwargs: Dict[str, Any]):
    """The block's bytes and block_frame of its records; a record the
    converter rejects raises MalformedInput at its offset in the file."""
    data, spans = _block_records(fs, block, options, arrays=True)
    try:
        return data, block_frame(data, spans, pandas_kwargs)
    except MalformedInput as error:
        if block.compression:
            raise block.named_error(error) from None
        error = MalformedInput(error.offset + block.begin, None, None, error.found, error.reason, error.path)
        raise block.named_error(error.located(data, block.begin, block.lines_before, block.line_start)) from None


def _frame_task(fs, block: _Block, options: Dict[str, Any], pandas_kwargs: Dict[str, Any], meta: pd.DataFrame,
                fill: bool, hint: str, path_column) -> pd.DataFrame:
    """Task: a partition's frame, with the columns and dtypes of meta (see
    _conformed), and the path column (name, value, dtype) if asked for."""
    data, frame = _located_frame(fs, block, options, pandas_kwargs)
    del data
    if path_column is None:
        return _conformed(frame, meta, fill, block.where(), hint)
    name, value, dtype = path_column
    frame = _conformed(frame, meta.drop(columns=[name]), fill, block.where(), hint)
    frame[name] = pd.Series(pd.Categorical([value] * len(frame), dtype=dtype), index=frame.index)
    return frame


def _paths(urlpath, storage_options):
    fs, _, paths = fsspec.core.get_fs_token_paths(urlpath, mode="rb", storage_options=storage_options)
    if not paths:
        raise FileNotFoundError(f"no file matches {urlpath!r}")
    return fs, sorted(paths) if isinstance(urlpath, str) else list(paths)


def plan(
    urlpath: Union[str, Sequence[str]],
    blocksize: Union[int, str, None] = "128 MiB",
    format: str = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    storage_options: Optional[Dict[str, Any]] = None,
    compression: Optional[str] = "infer",
    lines: Optional[bool] = None,
):
    """The blocks of every file with their start states (steps 1 and 2):
    ``(fs, [(options, [block, ...]) per file, or per selected array])``.
    Summarizing runs as dask tasks (on the cluster when a distributed client
    is active).

    ``compression``: "infer" (gzip, zstd and xz files are recognized by their
    first bytes), None (none is), or "gzip", "zstd" or "xz" (every file is).
    A compressed file of independent frames (BGZF, gzip members, zstd
    frames, xz blocks) is a block per group of frames of about
    ``blocksize`` compressed bytes; any other (and every compressed file
    with ``blocksize=None`` or a selection) is one block, decompressed whole
    by the task that reads it. ``lines``: True, every file must be JSON Lines (read strictly
    as such); False, a JSON array; None, either. The errors of a glob or a
    list of paths name their file.

    Blocks are byte ranges: an HTTP server that answers Range requests with
    the whole file (a probe of its headers tells, before anything is read)
    raises newline._remote.RangesNotServed (a NewlineError and OSError)
    unless ``blocksize=None``, with which each such file is one block, read
    as one stream."""
    fs, paths, sizes, selection, blocksize, whole, named = _files(
        urlpath, blocksize, format, key, path, select, storage_options, compression, lines)
    if selection is None:
        spans = [_Span(p, size, whole[p], 0, 0, 0, named) for p, size in zip(paths, sizes)
                 if not isinstance(whole[p], tuple)]
        planned = iter([(options, blocks) for options, blocks, _ in _plan_spans(fs, spans, blocksize, False)])
        return fs, [whole[p] if isinstance(whole.get(p), tuple) else next(planned) for p in paths]
    return fs, _plan_selected(fs, paths, sizes, selection, blocksize, whole, named)


def _layout(urlpath, blocksize, format, key, path, select, storage_options, compression, lines=None):
    """The blocks of every file without their start states, for partitions
    that read each block once (see _partitions): ``(fs, [(options, blocks,
    unplanned)])``, ``unplanned`` True where the blocks' states are still to
    be found (a file read in blocks; a compressed file is one block, and a
    file with a selected array is planned by plan() first)."""
    fs, paths, sizes, selection, blocksize, whole, named = _files(
        urlpath, blocksize, format, key, path, select, storage_options, compression, lines)
    if selection is not None:
        return fs, [(o, b, False) for o, b in _plan_selected(fs, paths, sizes, selection, blocksize, whole, named)]
    out = []
    for p, size in zip(paths, sizes):
        if isinstance(whole[p], tuple):
            out.append((*whole[p], False))
            continue
        bounds = [(b, min(b + blocksize, size)) for b in range(0, size, blocksize)] or [(0, 0)]
        out.append((whole[p], [_Block(p, b, e, size, None, 0, 0, 0, False, named) for b, e in bounds], True))
    return fs, out


def _files(urlpath, blocksize, format, key, path, select, storage_options, compression, lines):
    """What plan() and _layout() both start from: the files, their sizes,
    the selection, the block size, and per file the options of its format
    (or, for a file read whole, its (options, [block]))."""
    if compression not in _COMPRESSIONS:
        raise ValueError(f"compression={compression!r}: newline.dask reads 'gzip', 'zstd' and 'xz' files "
                         "('infer', the default, recognizes them by their first bytes) or None")
    fs, paths = _paths(urlpath, storage_options)
    named = not isinstance(urlpath, str) or fsspec.core.has_magic(urlpath)
    one_block = blocksize is None
    if blocksize is None:
        blocksize = 1 << 62
    blocksize = parse_bytes(blocksize) if isinstance(blocksize, str) else int(blocksize)
    if blocksize < 1:
        raise ValueError("blocksize must be at least 1 byte")

    selection = _selection(key, path, select)
    if lines and selection is not None:
        raise ValueError("lines=True reads JSON Lines, and a selected array is a JSON array: leave lines= out")
    _lines_format(format, lines, None)
    sizes = [_stamp(fs, p) for p in paths]
    compressed = {}
    unranged = set()
    for p, size in zip(paths, sizes):
        ranged = _remote.ranges_served(fs, p)
        if not ranged:
            unranged.add(p)
        kind = _compression_of(fs, p, size, compression, ranged)
        if kind:
            compressed[p] = kind
        elif not ranged:
            if not one_block:
                raise _remote.not_served(p, "reading it in blocks needs: pass blocksize=None to read each file "
                                            "whole, as one partition")
            compressed[p] = "identity"

    def format_of(p, size):
        found = format
        if format == "auto":
            try:
                found = _head_format(fs, p, size, compressed.get(p))
            except MalformedInput as error:
                raise (error.in_file(p) if named else error) from None
        return {"format": _lines_format(found, lines, p)}

    # A compressed file: one block, its records found when it is read.
    whole = {
        p: (format_of(p, size) if selection is None else {"format": "auto"},
            [_Block(p, 0, size, size, b"", 0, 0, 0, False, named, compressed[p],
                    None if selection is None else selection.options())])
        for p, size in zip(paths, sizes) if p in compressed
    }
    if selection is None and not one_block:
        # Independent frames: a partition per group of them.
        for p, size in zip(paths, sizes):
            if p in whole and compressed[p] != "identity" and p not in unranged:
                options = whole[p][0]
                make = lambda b, e, state, lines, start, frames, p=p, size=size: _Block(
                    p, b, e, size, state, lines, start, 0, False, named, compressed[p], frames=frames)
                framed = _dask_frames.plan(fs, p, compressed[p], size, blocksize, options, make)
                if framed is not None:
                    whole[p] = (options, framed)
    if selection is None:
        for p, size in zip(paths, sizes):
            if p not in whole:
                whole[p] = format_of(p, size)
    return fs, paths, sizes, selection, blocksize, whole, named


def _plan_selected(fs, paths, sizes, selection, blocksize, whole, named):
    """plan() of files with a selected array."""
    # With a selection, each file's documents are walked by the selector to
    # each array's `[` and from past its `]` on (tasks that read only those
    # bytes: usually a few at each end of a document); the arrays found in
    # one round, one per file, are planned together, and the next round
    # goes on past them.
    arrays: Dict[str, list] = {p: [whole[p]] if p in whole else [] for p in paths}
    pending = [(p, size, None, 0, 0) for p, size in zip(paths, sizes) if p not in whole]
    while pending:
        try:
            found = dask.compute(*[
                delayed(_find_task)(fs, p, size, at, selection, feeds, start, named)
                for p, size, at, feeds, start in pending
            ])
            spans = []
            for (p, size, _, _, _), hit in zip(pending, found):
                if isinstance(hit, Exception):  # the first file's, whichever task failed first
                    raise hit
                if hit is not None:
                    at, feeds, start = hit
                    spans.append(_Span(p, size, {"format": "array"}, _core.Selection.from_bytes(at).offset, feeds, start,
                                       named))
                    spans[-1].at = at
            planned_spans = _plan_spans(fs, spans, blocksize, True)
        except (MalformedInput, SelectionNotFound) as error:
            # The elements of the arrays before are checked by their
            # partitions; an earlier fault among them comes first.
            raise _first_fault(fs, [a for p in paths for a in arrays[p]]) or error
        pending = []
        for span, (options, blocks, end) in zip(spans, planned_spans):
            arrays[span.path].append((options, blocks))
            resume, feeds, start = end
            pending.append((span.path, span.size, bytes(_core.Selection.from_bytes(span.at).past(resume)), feeds, start))
    return [array for p in paths for array in arrays[p]]


def _lines_format(format: str, lines: Optional[bool], path: Optional[str]) -> str:
    """The format of a file (None: of every file, as given) that ``lines``
    agrees with: lines=True reads JSON Lines ("jsonl", strictly one value a
    line), lines=False a JSON array; anything else raises ValueError."""
    if lines is None or format == "auto" and path is None:
        return format
    where = f"{path} is" if path is not None else f"format={format!r} reads"
    if lines and format in ("json", "jsonl"):
        return "jsonl"
    if not lines and format == "array":
        return format
    held = {"array": "a JSON array", "lines": "lines of text", "json": "JSON Lines or a stream of JSON values",
            "jsonl": "JSON Lines"}.get(format, repr(format))
    fix = "leave lines= out, or pass lines=False" if lines else "pass lines=True"
    raise ValueError(f"lines={lines}, but {where} {held}: {fix}")


class _Span:
    """What one file planned from `shift` on holds: the whole file, or a
    selected array from its `[` (lines and line_start: line feeds before
    `shift` and the offset after the last of them)."""

    def __init__(self, path, size, options, shift, lines, line_start, named=False) -> None:
        self.path, self.size, self.options = path, size, options
        self.shift, self.lines, self.line_start = shift, lines, line_start
        self.named = named
        self.at = None  # a selected array: the serialized selection at its `[`


def _find_task(fs, path: str, size: int, at: Optional[bytes], selection, lines: int, line_start: int,
               named: bool = False):
    """Task: the next selected array of a file from the selection ``at``
    (None: the file's start), as (the serialized selection at its ``[``,
    the line feeds before it, the offset after the last of them); None when
    the documents are complete. Reads from ``at`` as far as that ``[``.
    A fault or an absent selection is returned, not raised: the plan raises
    the one of the first file that has one."""
    at = _core.initial_selection(**selection.options()) if at is None else _core.Selection.from_bytes(at)
    base = at.offset
    seen = bytearray()

    def read(n: int) -> bytes:
        more = _read(fs, path, base + len(seen), min(size, base + len(seen) + n), size)
        seen.extend(more)
        return more

    try:
        found = _find_stream(read, selection, at)
    except MalformedInput as error:
        error = error.located(seen, base, lines, line_start)
        return error.in_file(path) if named else error
    except SelectionNotFound as error:
        return error.in_file(path) if named else error
    if found is None:
        return None
    head = bytes(seen[: found.offset - base])
    feeds = head.count(b"\n")
    if feeds:
        line_start = base + head.rindex(b"\n") + 1
    return bytes(found), lines + feeds, line_start


def _plan_spans(fs, spans: List[_Span], blocksize: int, selected: bool):
    """(options, blocks, end) for each span: the summaries of its blocks on
    the workers, their fold here. A selected array's blocks stop at the one
    where it ends; ``end`` is then (the offset where the selector goes on,
    the line feeds before it, the offset after the last of them)."""
    tasks = []
    bounds_of = []
    for span in spans:
        p, size, options, shift = span.path, span.size, span.options, span.shift
        bounds = [(b, min(b + blocksize, size)) for b in range(shift, size, blocksize)] or [(shift, shift)]
        bounds_of.append(bounds)
        tasks.append(
            [
                delayed(_summarize_block, pure=True)(
                    fs, p, b, e, options, shift, size,
                    dask_key_name=f"newline-summary-{tokenize(p, b, e, options, shift, fs, size.stamp)}",
                )
                for b, e in bounds
            ]
        )
    results = dask.compute(*tasks) if tasks else ()

    planned = []
    for span, bounds, summaries in zip(spans, bounds_of, results):
        p, size, shift = span.path, span.size, span.shift
        lines_before = []
        line_starts = []
        lines, start = span.lines, span.line_start
        for _, feeds, last, _ in summaries:
            lines_before.append(lines)
            line_starts.append(start)
            lines += feeds
            if last is not None:
                start = last
        located = lambda error: _locate(fs, p, size, bounds, lines_before, line_starts, error, span.named)
        for _, _, _, error in summaries:
            if error is not None:
                raise located(error)
        try:
            states = _core.combine([s for s, _, _, _ in summaries])
        except MalformedInput as error:
            raise located(_shifted(error, shift)) from None
        blocks = [
            _Block(p, b, e, size, bytes(state), lines_before[i], line_starts[i], shift, selected, span.named,
                   origin=(span.lines, span.line_start))
            for i, ((b, e), state) in enumerate(zip(bounds, states))
        ]
        planned.append([span.options, blocks, (size, lines, start), summaries, states])
    if selected:
        # The blocks after the one where a selected array's records end hold
        # the rest of the document, not records.
        for entry, (k, fault) in zip(planned, _array_ends(fs, planned)):
            entry[1] = entry[1][: k + 1]
            if fault is not None:
                entry[2] = (fault.offset, fault.line - 1, fault.offset - fault.column + 1)
    return [tuple(entry[:3]) for entry in planned]


def _array_ends(fs, planned) -> List[Tuple[int, Optional[MalformedInput]]]:
    """Where each planned selected array's records end: (the block that
    meets what follows its ``]``, that fault), or (its last block, None) when
    only whitespace follows it. Its ``]`` stands in its first block or else
    in the first later block whose lowest depth is 0 (from the summaries and
    the fold): only those blocks, and the next ones while whitespace runs
    on, are read again. A real fault there raises (after the blocks before
    it are read for an earlier one)."""
    ends: List[Any] = [None] * len(planned)
    todo = {}
    for i, (_, blocks, _, summaries, states) in enumerate(planned):
        n = len(blocks)
        first = next((k for k in range(1, n) if states[k].lowest_depth(summaries[k][0]) == 0), n - 1)
        todo[i] = sorted({0, first})
    while todo:
        keys = list(todo)
        found = dask.compute(
            *[[delayed(_array_ends_in)(fs, planned[i][1][k], planned[i][0]) for k in todo[i]] for i in keys]
        )
        later = {}
        for i, faults in zip(keys, found):
            options, blocks = planned[i][0], planned[i][1]
            for k, fault in zip(todo[i], faults):
                if fault is not None:
                    if fault.reason != _core.REASON_AFTER_ARRAY:
                        raise _first_fault(fs, [(options, blocks[1:k])]) or fault
                    ends[i] = (k, fault)
                    break
                if k == len(blocks) - 1:
                    ends[i] = (k, None)
                    break
            else:
                later[i] = [todo[i][-1] + 1]
        todo = later
    return ends


def _first_fault(fs, arrays) -> Optional[MalformedInput]:
    """The first fault in the blocks of ``arrays`` (``(options, blocks)`` in
    input order), read all at once on the workers; None when none holds one."""
    found = dask.compute(*[[delayed(_array_ends_in)(fs, b, options) for b in blocks] for options, blocks in arrays])
    for faults in found:
        for fault in faults:
            if fault is not None and fault.reason != _core.REASON_AFTER_ARRAY:
                return fault
    return None


def _locate(fs, path, size, bounds, lines_before, line_starts, error: MalformedInput, named: bool = False) -> MalformedInput:
    """The error with its line and column (and file, when ``named``): reads
    the block that holds it."""
    if named:
        error = error.in_file(path)
    for i, (b, e) in enumerate(bounds):
        if b <= error.offset < e or i == len(bounds) - 1:
            data = _read(fs, path, b, min(e, error.offset + 1), size)
            return error.located(data, b, lines_before[i], line_starts[i])
    return error


def read_records(
    urlpath: Union[str, Sequence[str]],
    blocksize: Union[int, str, None] = "128 MiB",
    format: str = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    parse: bool = True,
    storage_options: Optional[Dict[str, Any]] = None,
    compression: Optional[str] = "infer",
) -> db.Bag:
    """A dask Bag of the records of the files ``urlpath`` names (a path, a
    glob, a list, fsspec URLs), one partition per block of ``blocksize``
    bytes (None: one per file), in file order.

    With ``parse=True`` (the default) each record is its Python value
    (``json.loads``; a str for ``format="lines"``); with ``parse=False`` its
    raw bytes. ``format``, ``key``, ``path`` and ``select`` are those of
    :func:`newline.records`; ``compression`` that of :func:`plan`.
    """
    fs, laid_out = _layout(urlpath, blocksize, format, key, path, select, storage_options, compression)
    parts = _partitions(fs, laid_out, _records_task, lambda options, block: (options, parse), "newline-records")
    return db.from_delayed(parts)


#: The keywords of pandas.read_json (and of dask's read_json) that
#: read_json takes only with the one value that changes nothing here.
_ONLY = {"orient": ("records", None), "typ": ("frame",), "encoding": ("utf-8", "utf8", None),
         "errors": ("strict",), "engine": (None,), "numpy": (False,), "nrows": (None,), "chunksize": (None,)}


def read_json(
    urlpath: Union[str, Sequence[str]],
    blocksize: Union[int, str, None] = "128 MiB",
    format: str = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    meta=None,
    storage_options: Optional[Dict[str, Any]] = None,
    schema: str = "first",
    lines: Optional[bool] = None,
    compression: Optional[str] = "infer",
    include_path_column: Union[bool, str] = False,
    path_converter=None,
    sample: Union[int, str] = "1 MiB",
    dtype=None,
    **pandas_kwargs,
) -> dd.DataFrame:
    """A dask DataFrame of the records of the files ``urlpath`` names (a
    JSON array, the array under a key, JSON Lines; a path, a glob, a list,
    fsspec URLs), one partition per block of ``blocksize`` bytes (a
    compressed file: one per group of its frames, or one).

    Each partition holds the values of its records as json.loads gives them
    (the block's records are read by :func:`block_frame`), in the columns
    and dtypes of the collection's meta. A value is never cast to a dtype
    that would change it, nor a column dropped: a partition that does not fit
    raises MetaMismatch naming the columns and its block.

    * ``meta=None``, ``schema="first"`` (the default): meta is the frame of
      the records that start in the first ``sample`` bytes of the first
      block that holds one; every partition must have its columns, in dtypes
      that take its values unchanged (int64 under float64, anything under
      object, ...).
    * ``schema="union"``: a first round of tasks reads every partition for
      its columns and the kinds of their values; meta is the union, in the
      order the columns first appear and in the dtypes pandas.DataFrame of
      all the records gives them, and a partition that lacks a column holds
      missing values there. Every block is read twice.
    * ``meta=`` given: those columns and dtypes; a column it has and a
      partition lacks is missing there.

    ``dtype=`` (a mapping) sets the dtypes of columns of meta (again never
    changing a value). ``lines=True`` reads JSON Lines (a JSON array raises),
    ``lines=False`` a JSON array; ``orient`` can only be "records";
    ``compression`` and ``storage_options`` are those of :func:`plan`;
    ``include_path_column`` adds the file of each row as a categorical column
    ``path`` (or the name given), through ``path_converter``. The keywords
    ``convert_dates``, ``keep_default_dates``, ``convert_axes``,
    ``precise_float``, ``date_unit`` and ``encoding_errors`` go on to
    pandas.read_json (by default no dates or numbers are made of strings);
    any other raises TypeError. The index of a partition counts its own rows
    from 0.
    """
    unknown = sorted(k for k in pandas_kwargs if k not in _PANDAS_KEYWORDS and k not in _ONLY)
    if unknown:
        raise TypeError(f"read_json() got unexpected keyword arguments: {', '.join(map(repr, unknown))}")
    for name, allowed in _ONLY.items():
        if name in pandas_kwargs and pandas_kwargs.pop(name) not in allowed:
            raise ValueError(f"read_json() takes {name}= only as {allowed[0]!r}: newline.dask reads the records "
                             "of JSON arrays and JSON Lines, in UTF-8, whole, with pandas.read_json")
    if schema not in ("first", "union"):
        raise ValueError(f"schema={schema!r}: 'first' (meta from the first records) or 'union'")
    if schema == "union" and meta is not None:
        raise ValueError('schema="union" finds meta itself: give meta= or schema="union", not both')
    if dtype is not None and dtype is not False and not isinstance(dtype, dict):
        raise ValueError("dtype= takes a mapping of column names to dtypes (pandas.read_json's dtype=True "
                         "infers them block by block: a column would hold different things in different blocks)")
    sample = parse_bytes(sample) if isinstance(sample, str) else int(sample)
    if sample < 1:
        raise ValueError("sample must be at least 1 byte")
    fs, laid_out = _layout(urlpath, blocksize, format, key, path, select, storage_options, compression, lines)
    jobs = [(options, block) for options, blocks, _ in laid_out for block in blocks]

    if meta is not None:
        meta, fill, hint = make_meta(meta), True, "; pass a meta= that holds them, or schema=\"union\" without meta="
    elif schema == "union":
        kinds = dask.compute(*_partitions(fs, laid_out, _kinds_task, lambda options, block: (options, pandas_kwargs),
                                          "newline-kinds"))
        meta, fill, hint = _union_meta(_fold(kinds)), True, ""
    else:
        meta, fill = _sample_meta(fs, jobs, sample, pandas_kwargs), False
        hint = '; pass meta= with the columns and dtypes of all the records, or schema="union"'
    if dtype:
        absent = [name for name in dtype if name not in meta.columns]
        if absent:
            raise ValueError(f"dtype= names columns that meta lacks: {', '.join(map(repr, absent))}")
        meta = meta.astype(dtype)

    path_column = None
    if include_path_column:
        name = "path" if include_path_column is True else include_path_column
        if name in meta.columns:
            raise ValueError(f"the records already have a column {name!r}, so the path column cannot have that "
                             "name: give include_path_column another")
        convert = path_converter or (lambda p: p)
        path_dtype = pd.CategoricalDtype(list(dict.fromkeys(convert(b.path) for _, b in jobs)))
        meta = meta.assign(**{name: pd.Series(dtype=path_dtype)})
        path_column = (name, convert, path_dtype)

    def frame_args(options, block):
        column = None if path_column is None else (path_column[0], path_column[1](block.path), path_column[2])
        return options, pandas_kwargs, meta, fill, hint, column

    parts = _partitions(fs, laid_out, _frame_task, frame_args, "newline-frame")
    return dd.from_delayed(parts, meta=meta, verify_meta=False)


def _sample_meta(fs, jobs, sample: int, pandas_kwargs: Dict[str, Any]) -> pd.DataFrame:
    """The empty frame of the records that start in the first ``sample``
    bytes of the first block that holds one (read here: that block's first
    bytes, the end of its last record; of a compressed file the first bytes
    decompressed)."""
    for options, block in jobs:
        if block.compression and block.frames is None:
            data, spans = _compressed_head(fs, block, options, sample)
        elif block.state is None and block.begin != block.shift:
            continue  # not planned: only a file's first block has a known state
        else:
            head = _Block(*block.__getstate__())
            if head.state is None:
                head.state = bytes(_core.initial_state(**options))
            head.end = block.begin + sample if block.end is None else min(block.end, block.begin + sample)
            data, spans = _block_records(fs, head, options)
        if spans:
            return block_frame(data, spans, pandas_kwargs).iloc[:0]
    return pd.DataFrame()


def _compressed_head(fs, block: _Block, options: Dict[str, Any], sample: int):
    """The first ``sample`` bytes of a compressed file, decompressed (more
    when not one record ends in them) and the records that end in them."""
    with _decompressed(fs, block.path, block.compression) as f:
        data = bytearray()
        want = sample
        while True:
            more = f.read(want - len(data))
            data += more
            final = not more
            try:
                if block.selection is None:
                    start, state = 0, _core.initial_state(**options)
                    starts, lengths, _, _ = _core.records_in_range(data, 0, len(data), final, state, **options)
                else:
                    at = _core.initial_selection(**block.selection)
                    found, complete = _core.find_selection(data, final, at, **block.selection)
                    if found is None:
                        if complete:
                            return data, []
                        want *= 2
                        continue
                    start, state = found.offset, _core.initial_state(format="array")
                    with memoryview(data) as view:
                        starts, lengths, _, _ = _core.records_in_range(
                            view[start:], 0, len(data) - start, final, state, format="array", selected=True)
            except (MalformedInput, SelectionNotFound) as error:
                raise block.named_error(error) from None
            if len(starts) or final:
                return data, [(start + s, n) for s, n in zip(starts.tolist(), lengths.tolist())]
            want *= 2


from ._dask_csv import read_csv  # noqa: E402  (it builds on the planning above)
