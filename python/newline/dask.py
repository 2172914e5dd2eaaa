"""Dask readers that split one huge JSON document (or several) into partitions.

``read_json`` gives a dask DataFrame, ``read_records`` a dask Bag. Both cut
every file into blocks of ``blocksize`` bytes and plan on the workers:

1. one task per block reads only that block and summarizes it (and counts
   its line feeds, for the line and column of an error);
2. the client combines the small summaries in order: the exact scanning
   state at the start of every block;
3. one task per block (a partition) reads the block from its start state,
   plus the end of its last record, and parses the records that start in it.

No process reads a whole file; the partitions hold exactly the records a
sequential read gives, whatever the block size. Files are read with fsspec,
so local paths, globs, lists of paths and fsspec URLs all work. Steps 1 and 2
run when the collection is built (as dask's read_csv samples its input); the
rest runs with the collection. The client itself reads only the first bytes
of each file, with ``format="auto"``, to decide the format.

With ``key``, ``path`` or ``select`` the library's selector (names compared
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
holds the fault, naming its file (``filename``, and first in the message) (with a selected array, a fault outside its elements already
while planning). When an
input has several faults, the partitions after the first one may report
others or none.
"""

from __future__ import annotations

import io
import json
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import dask
import dask.bag as db
import dask.dataframe as dd
from dask.dataframe.utils import make_meta
from dask.base import tokenize
from dask.delayed import delayed
from dask.utils import parse_bytes
import fsspec
import pandas as pd

from . import _core, _detect_stream, _find_stream, _range_spans, _selection, _shifted
from ._errors import MalformedInput, SelectionNotFound, _changed_after_plan

__all__ = ["read_json", "read_records", "plan"]


class _Block:
    """One block of one file and what the planning knows about it (pickles
    small: the state travels as its serialized bytes)."""

    __slots__ = ("path", "begin", "end", "size", "modified", "state", "lines_before", "line_start", "shift", "selected")

    def __init__(self, path, begin, end, stamp, state, lines_before, line_start, shift, selected) -> None:
        self.path = path
        self.begin = begin  # file offsets
        self.end = end
        self.size, self.modified = stamp  # the file's, when it was planned
        self.state = state  # serialized
        self.lines_before = lines_before  # line feeds before begin
        self.line_start = line_start  # the offset after the last of them
        self.shift = shift  # the file offset the scanned input starts at (a selected array's `[`)
        self.selected = selected

    def __getstate__(self):
        return tuple(getattr(self, name) for name in self.__slots__)

    def __setstate__(self, values) -> None:
        for name, value in zip(self.__slots__, values):
            setattr(self, name, value)

    @property
    def stamp(self):
        return self.size, self.modified

    def __repr__(self) -> str:
        return f"<block {self.path} [{self.begin}, {self.end})>"


#: The names file systems give a file's modification time in their info().
_MODIFIED = ("mtime", "LastModified", "last_modified", "updated", "modified")


def _stamp(fs, path: str) -> Tuple[int, Any]:
    """(size, modification time) of a file, the time None where the file
    system tells none."""
    info = fs.info(path)
    return info["size"], next((info[name] for name in _MODIFIED if info.get(name) is not None), None)


def _read(fs, path: str, begin: int, end: int, stamp: Tuple[int, Any]) -> bytes:
    """Bytes [begin, end) of a file, checked against ``stamp``, what the plan
    saw of the file: a file that changed since raises FileChanged (its
    records, planned from other bytes, would be wrong)."""
    if end <= begin:
        return b""
    data = fs.cat_file(path, start=begin, end=end)
    now = _stamp(fs, path)
    if now != tuple(stamp) or len(data) != end - begin:
        raise _changed_after_plan(path, stamp, now)
    return data


class _Reader:
    """read(n) over one file from a position on, through fsspec."""

    def __init__(self, fs, path: str, position: int, stamp: Tuple[int, Any]) -> None:
        self.fs, self.path, self.position, self.stamp = fs, path, position, stamp

    def read(self, n: int) -> bytes:
        end = min(self.stamp[0], self.position + n)
        data = _read(self.fs, self.path, self.position, end, self.stamp)
        self.position = end
        return data


def _head_format(fs, path: str, stamp: Tuple[int, Any]) -> str:
    """The format "auto" stands for in one file, from its first bytes."""
    return _detect_stream(_Reader(fs, path, 0, stamp).read)


def _summarize_block(fs, path: str, begin: int, end: int, options: Dict[str, Any], shift: int, stamp):
    """Task: the summary of one block and its line feeds, or the fault."""
    data = _read(fs, path, begin, end, stamp)
    feeds = data.count(b"\n")
    last = begin + data.rindex(b"\n") + 1 if feeds else None
    try:
        return _core.summarize(data, begin - shift, **options), feeds, last, None
    except MalformedInput as error:
        return None, feeds, last, _shifted(error, shift)


def _block_records(fs, block: _Block, options: Dict[str, Any]) -> Tuple[bytearray, List[Tuple[int, int]]]:
    """The bytes of a block (with the end of its last record) and the
    (start, length) of its records, relative to those bytes."""
    state = _core.State.from_bytes(block.state)
    base = block.begin
    data = bytearray(_read(fs, block.path, block.begin, block.end, block.stamp))
    reader = _Reader(fs, block.path, block.end, block.stamp)
    try:
        spans = [
            (s - base, n)
            for s, n in _range_spans(
                data, base, base, block.end, state, options, reader.read, block.size, block.shift, block.selected
            )
        ]
    except MalformedInput as error:
        raise error.located(data, base, block.lines_before, block.line_start).named(block.path) from None
    return data, spans


def _array_ends_in(fs, block: _Block, options: Dict[str, Any]) -> Optional[MalformedInput]:
    """Task: None when the selected array goes on past the block's records,
    else the fault that ends them (what follows the array's `]`, or a real
    one), with its line and column."""
    state = _core.State.from_bytes(block.state)
    data = bytearray(_read(fs, block.path, block.begin, block.end, block.stamp))
    reader = _Reader(fs, block.path, block.end, block.stamp)
    try:
        for _ in _range_spans(data, block.begin, block.begin, block.end, state, options, reader.read, block.size,
                              block.shift, arrays=True):
            pass
    except MalformedInput as error:
        return error.located(data, block.begin, block.lines_before, block.line_start).named(block.path)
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


def _frame_task(fs, block: _Block, options: Dict[str, Any], pandas_kwargs: Dict[str, Any], meta) -> pd.DataFrame:
    """A partition's frame, built in batches of about BATCH_BYTES of records
    and concatenated: the block's bytes, the frame and one batch at a time
    (pandas.read_json of all the records at once holds their text, the
    parsed values of all of them and the frame: about 17 times the block).
    Without meta (the partition that gives the collection its meta) the
    result is the frame's empty head with the dtypes of read_json of all
    the records."""
    data, spans = _block_records(fs, block, options)
    if not spans:
        return _conform(pd.DataFrame(), meta)
    kwargs = dict(pandas_kwargs)
    if meta is not None and "dtype" not in kwargs:
        # The dtypes of meta, not those this partition's values suggest
        # alone ("03" stays a string when meta says so).
        kwargs["dtype"] = {column: dtype for column, dtype in meta.dtypes.items()}
    pieces = []
    with memoryview(data) as view:
        for run in _batches(spans, BATCH_BYTES):
            pieces.append(pd.read_json(io.BytesIO(_as_array(view, run)), **kwargs))
        if meta is None:
            head = _inferred_head(pieces)
            if head is None:
                del pieces
                head = pd.read_json(io.BytesIO(_as_array(view, spans)), **kwargs).iloc[:0]
            return head
    del data
    frame = pieces[0] if len(pieces) == 1 else pd.concat(pieces, ignore_index=True, copy=False)
    del pieces
    return _conform(frame, meta)


def _inferred_head(pieces: List[pd.DataFrame]) -> pd.DataFrame:
    """The empty head of the batches' frames, with the dtypes read_json
    infers for all their records at once when every batch inferred the same
    dtype for every column; None when they differ (an integer column with a
    missing value in one batch, strings of digits in one and words in
    another, a member only some batches have): the records are then read
    again all at once."""
    columns: List[str] = []
    for piece in pieces:
        columns.extend(c for c in piece.columns if c not in columns)
    for column in columns:
        if len({str(p[column].dtype) if column in p.columns else None for p in pieces}) != 1:
            return None
    return pd.concat([p.iloc[:0] for p in pieces])[columns]


def _conform(frame: pd.DataFrame, meta) -> pd.DataFrame:
    """The partition with the columns and dtypes of ``meta`` where it can
    take them (a column a partition lacks is all missing)."""
    if meta is None:
        return frame
    frame = frame.reindex(columns=meta.columns)
    for column, dtype in meta.dtypes.items():
        if frame[column].dtype != dtype:
            try:
                frame[column] = frame[column].astype(dtype)
            except (TypeError, ValueError):
                pass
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
):
    """The blocks of every file with their start states (steps 1 and 2):
    ``(fs, [(options, [block, ...]) per file, or per selected array])``.
    Summarizing runs as dask tasks (on the cluster when a distributed client
    is active)."""
    fs, paths = _paths(urlpath, storage_options)
    if blocksize is None:
        blocksize = 1 << 62
    blocksize = parse_bytes(blocksize) if isinstance(blocksize, str) else int(blocksize)
    if blocksize < 1:
        raise ValueError("blocksize must be at least 1 byte")

    selection = _selection(key, path, select)
    stamps = [_stamp(fs, p) for p in paths]
    if selection is None:
        spans = [
            _Span(p, stamp, {"format": _head_format(fs, p, stamp) if format == "auto" else format}, 0, 0, 0)
            for p, stamp in zip(paths, stamps)
        ]
        return fs, [(options, blocks) for options, blocks, _ in _plan_spans(fs, spans, blocksize, False)]

    # With a selection, each file's documents are walked by the selector to
    # each array's `[` and from past its `]` on (tasks that read only those
    # bytes: usually a few at each end of a document); the arrays found in
    # one round, one per file, are planned together, and the next round
    # goes on past them.
    arrays: Dict[str, list] = {p: [] for p in paths}
    pending = [(p, stamp, None, 0, 0) for p, stamp in zip(paths, stamps)]
    while pending:
        try:
            found = dask.compute(
                *[delayed(_find_task)(fs, p, stamp, at, selection, lines, start) for p, stamp, at, lines, start in pending]
            )
            spans = []
            for (p, stamp, _, _, _), hit in zip(pending, found):
                if isinstance(hit, Exception):  # the first file's, whichever task failed first
                    raise hit
                if hit is not None:
                    at, lines, start = hit
                    spans.append(_Span(p, stamp, {"format": "array"}, _core.Selection.from_bytes(at).offset, lines, start))
                    spans[-1].at = at
            planned_spans = _plan_spans(fs, spans, blocksize, True)
        except (MalformedInput, SelectionNotFound) as error:
            # The elements of the arrays before are checked by their
            # partitions; an earlier fault among them comes first.
            raise _first_fault(fs, [a for p in paths for a in arrays[p]]) or error
        pending = []
        for span, (options, blocks, end) in zip(spans, planned_spans):
            arrays[span.path].append((options, blocks))
            resume, lines, start = end
            pending.append((span.path, span.stamp, bytes(_core.Selection.from_bytes(span.at).past(resume)), lines, start))
    return fs, [array for p in paths for array in arrays[p]]


class _Span:
    """What one file planned from `shift` on holds: the whole file, or a
    selected array from its `[` (lines and line_start: line feeds before
    `shift` and the offset after the last of them)."""

    def __init__(self, path, stamp, options, shift, lines, line_start) -> None:
        self.path, self.stamp, self.options = path, stamp, options
        self.size = stamp[0]
        self.shift, self.lines, self.line_start = shift, lines, line_start
        self.at = None  # a selected array: the serialized selection at its `[`


def _find_task(fs, path: str, stamp, at: Optional[bytes], selection, lines: int, line_start: int):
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
        more = _read(fs, path, base + len(seen), min(stamp[0], base + len(seen) + n), stamp)
        seen.extend(more)
        return more

    try:
        found = _find_stream(read, selection, at)
    except MalformedInput as error:
        return error.located(seen, base, lines, line_start).named(path)
    except SelectionNotFound as error:
        return error.named(path)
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
                    fs, p, b, e, options, shift, span.stamp,
                    dask_key_name=f"newline-summary-{tokenize(p, b, e, options, shift, fs, span.stamp)}",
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
        located = lambda error: _locate(fs, p, span.stamp, bounds, lines_before, line_starts, error)
        for _, _, _, error in summaries:
            if error is not None:
                raise located(error)
        try:
            states = _core.combine([s for s, _, _, _ in summaries])
        except MalformedInput as error:
            raise located(_shifted(error, shift)) from None
        blocks = [
            _Block(p, b, e, span.stamp, bytes(state), lines_before[i], line_starts[i], shift, selected)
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


def _locate(fs, path, stamp, bounds, lines_before, line_starts, error: MalformedInput) -> MalformedInput:
    """The error with its line and column: reads the block that holds it."""
    for i, (b, e) in enumerate(bounds):
        if b <= error.offset < e or i == len(bounds) - 1:
            data = _read(fs, path, b, min(e, error.offset + 1), stamp)
            return error.located(data, b, lines_before[i], line_starts[i]).named(path)
    return error.named(path)


def read_records(
    urlpath: Union[str, Sequence[str]],
    blocksize: Union[int, str, None] = "128 MiB",
    format: str = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    parse: bool = True,
    storage_options: Optional[Dict[str, Any]] = None,
) -> db.Bag:
    """A dask Bag of the records of the files ``urlpath`` names (a path, a
    glob, a list, fsspec URLs), one partition per block of ``blocksize``
    bytes (None: one per file), in file order.

    With ``parse=True`` (the default) each record is its Python value
    (``json.loads``; a str for ``format="lines"``); with ``parse=False`` its
    raw bytes. ``format``, ``key``, ``path`` and ``select`` are those of
    :func:`newline.records`.
    """
    fs, planned = plan(urlpath, blocksize, format, key, path, select, storage_options)
    parts = []
    for options, blocks in planned:
        for block in blocks:
            name = f"newline-records-{tokenize(block.path, block.begin, block.end, block.stamp, options, parse, fs)}"
            parts.append(delayed(_records_task, pure=True)(fs, block, options, parse, dask_key_name=name))
    return db.from_delayed(parts)


def read_json(
    urlpath: Union[str, Sequence[str]],
    blocksize: Union[int, str, None] = "128 MiB",
    format: str = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    meta=None,
    storage_options: Optional[Dict[str, Any]] = None,
    **pandas_kwargs,
) -> dd.DataFrame:
    """A dask DataFrame of the records of the files ``urlpath`` names (a
    JSON array, the array under a key, JSON Lines; a path, a glob, a list,
    fsspec URLs), one partition per block of ``blocksize`` bytes.

    Each partition is ``pandas.read_json`` of its records as one array, with
    ``pandas_kwargs`` passed on (``convert_dates=``, ...), and holds the
    columns of ``meta`` with its dtypes (``dtype=meta.dtypes`` unless
    ``dtype`` is given). Without ``meta``, the first partition that holds a
    record gives it (computed here, as read_csv samples), so a member that
    no record of that partition has is not a column: pass ``meta`` for
    records whose members vary. With a representative first partition the
    rows equal those of ``pandas.read_json`` of the whole file. The index of
    a partition counts its own rows from 0.
    """
    fs, planned = plan(urlpath, blocksize, format, key, path, select, storage_options)
    jobs = []
    for options, blocks in planned:
        for block in blocks:
            jobs.append((options, block))

    def frame(options, block, meta_):
        name = f"newline-frame-{tokenize(block.path, block.begin, block.end, block.stamp, options, pandas_kwargs, fs, meta_ is None)}"
        return delayed(_frame_task, pure=True)(fs, block, options, pandas_kwargs, meta_, dask_key_name=name)

    if meta is None:
        for options, block in jobs:
            (first,) = dask.compute(frame(options, block, None))
            if len(first.columns):
                meta = first.iloc[:0]
                break
        else:
            meta = pd.DataFrame()
    else:
        meta = make_meta(meta)
    return dd.from_delayed([frame(options, block, meta) for options, block in jobs], meta=meta, verify_meta=False)
