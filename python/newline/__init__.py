"""Record boundaries in raw text, found without parsing.

newline finds where the records of an input are (the lines of a text, the
values of JSON Lines, the elements of a JSON array, the elements of the array
under a key) so that a program can cut a huge input into pieces and parse
them apart, in threads, processes or on a cluster.

An input (``source``) is either a bytes-like object (bytes, bytearray,
memoryview, mmap, numpy array: scanned in place, never copied, with the GIL
released) or a file path (str or os.PathLike), or an fsspec URL
(``https://...``, ``memory://...``, ``s3://...`` with s3fs installed: any
filesystem fsspec has; ``storage_options=`` go to it). A local file is
mapped; a URL is read through fsspec (``file://`` is the local file): in
blocks by records(), only its head by detect_format() and locate(), whole
into memory once by offsets(), count() and split(). An HTTP server that
serves no byte ranges is read as one stream from the start. A file (or URL)
compressed with gzip, zstd or xz, recognized by its first bytes, is
decompressed as it is read (offsets count decompressed bytes); a fault of
the compressed stream raises :class:`CompressedInputError`.

Formats (``format=``):

* ``"lines"``: a record is a non-empty line, without its line break(s);
* ``"jsonl"``: JSON Lines, one value per line;
* ``"array"``: a JSON array, a record is one element;
* ``"json"``: a stream of JSON values in any layout, a record is one value;
* ``"csv"``: CSV, a record is a row without its line break (quoted fields
  may hold delimiters, quotes doubled and line breaks); ``"tsv"``: the same
  with the delimiter tab;
* ``"auto"`` (the default): for a file path ending ``.csv`` or ``.tsv``
  (also before ``.gz``, ``.zst``, ``.xz``),
  ``"csv"`` or ``"tsv"``; else ``"json"`` when the first line holds a
  complete value and another value follows it (JSON Lines, or values one
  after another), else ``"array"`` when the input starts with ``[`` (after
  whitespace), else ``"json"`` (see :func:`detect_format`).

The CSV dialect takes the keywords of Python's csv module: ``delimiter=``,
``quotechar=`` and ``escapechar=`` (one-byte strings, all different),
``strict=`` (True: a quote inside an unquoted field, a byte after a closing
quote or a quote still open at the end is MalformedInput; False: read as
the csv module does by default), and ``header=True`` (the first row is a
header: not a record).

``key=`` names a member of the top-level object (or of the object ``path=``
leads to) whose array is split instead; ``select=`` names the array with a
selector (``".a.b[0]"`` or the JSON Pointer ``"/a/b/0"``). ``jobs=`` is the
number of threads (None: every CPU; 1: one thread).

Errors: :class:`MalformedInput` (with ``offset``, ``line``, ``column``),
:class:`SelectionNotFound` (also known as :class:`KeyNotFound`, a
LookupError) and :class:`FileChanged` (an OSError: a file that shrank while
it was read, or that is not the file that was planned).

Planning, for engines that spread one input over processes or machines
(newline.dask does this for Dask):

1. :func:`summarize` each consecutive byte range of the input on its own;
2. :func:`combine` the summaries in input order: the exact :class:`State` at
   the start of every range;
3. :func:`records_in_range` finds the records that start in a range from its
   state, reading past its end only to finish the last one.

Summaries and states are small and pickle as their serialized bytes.

:func:`read_json` reads JSON records into a pandas DataFrame, parsing them
with simdjson on every thread (:func:`records_frame` and
:func:`records_schema` do it for records already found, such as those of
one range).
"""

from __future__ import annotations

import os
from typing import Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from ._errors import (CompressedInputError, DtypeMismatch, FileChanged, KeyNotFound, MalformedInput, NewlineError,
                      SelectionNotFound, _changed_after_plan)
from . import _compressed, _core, _remote
from ._core import State, Summary

__all__ = [
    "CSV_FORMATS",
    "records",
    "offsets",
    "count",
    "split",
    "detect_format",
    "locate",
    "summarize",
    "combine",
    "initial_state",
    "records_in_range",
    "RangeRecords",
    "read_json",
    "records_frame",
    "records_schema",
    "DtypeMismatch",
    "Summary",
    "State",
    "NewlineError",
    "MalformedInput",
    "SelectionNotFound",
    "KeyNotFound",
    "FileChanged",
    "CompressedInputError",
]

__version__ = "0.1.0"

#: The block size records() reads a file with.
FILE_BLOCK_SIZE = 4 << 20

#: The formats that take a CSV dialect.
CSV_FORMATS = ("csv", "tsv")


def _is_path(source) -> bool:
    return isinstance(source, (str, os.PathLike))


def _whole(source, storage_options):
    """A URL's bytes, read once (None for anything else)."""
    if not _remote.is_url(source):
        return None
    with _remote.Input(source, storage_options) as f:
        return f.read()


class _Mapped:
    """A file mapped read-only (an empty file gives b""), watched: a scan
    over it that meets a page the file no longer has (it shrank) raises
    FileChanged instead of ending the process with SIGBUS."""

    def __init__(self, path) -> None:
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            self.data = _core.Mapping(f.fileno(), size, os.fsdecode(path)) if size else b""

    def __enter__(self) -> "_Mapped":
        return self

    def __exit__(self, *exc) -> None:
        self.data = b""  # unmapped with the last reference to it


class _Selection(NamedTuple):
    """The array to split, as the library's selector takes it: select, or
    key with the structural path to the object that holds it."""

    key: Optional[str]
    path: Optional[str]
    select: Optional[str]

    def options(self) -> dict:
        return {"key": self.key, "path": self.path, "select": self.select}


def _selection(key, path, select) -> Optional[_Selection]:
    if select is not None:
        if key is not None or path is not None:
            raise ValueError("give select, or key (with path), not both")
    elif key is None:
        if path is not None:
            raise ValueError("path needs a key: it leads to the object that holds the key")
        return None
    selection = _Selection(key, path, select)
    _core.initial_selection(**selection.options())  # a selector that does not parse is a ValueError here
    return selection


def _shifted(error: MalformedInput, shift: int) -> MalformedInput:
    """The error with its offset counted from `shift` bytes earlier."""
    if not shift:
        return error
    return MalformedInput(error.offset + shift, None, None, error.found, error.reason, error.path)


def _find_stream(read, selection: _Selection, at=None):
    """The selection at the next selected array's ``[`` (None: the
    documents are complete and hold no more), from bytes that ``read(n)``
    hands out from ``at.offset`` on (the input's start when ``at`` is None),
    as far as that array's start only."""
    if at is None:
        at = _core.initial_selection(**selection.options())
    head = bytearray()
    step = 1 << 16
    while True:
        more = read(step)
        head += more
        found, complete = _core.find_selection(head, not more, at, **selection.options())
        if found is not None or complete:
            return found
        step = min(step * 2, 64 << 20)


class _Dialect(NamedTuple):
    """A CSV dialect as the compiled functions take it (None: the format's
    default); the header is this package's: the library sees rows only."""

    delimiter: Optional[str] = None
    quotechar: Optional[str] = None
    escapechar: Optional[str] = None
    strict: bool = True

    def options(self) -> dict:
        return self._asdict()


def _format_of(source, format: str) -> str:
    """The format, with "auto" decided by a path's suffix for CSV and TSV."""
    if format == "auto" and _is_path(source):
        name = os.fspath(source)
        name = name.lower() if isinstance(name, str) else name.decode(errors="replace").lower()
        for suffix in (".gz", ".zst", ".xz"):  # as recsplit names them
            if name.endswith(suffix):
                name = name[: -len(suffix)]
                break
        for csv_format in CSV_FORMATS:
            if name.endswith("." + csv_format):
                return csv_format
    return format


def _dialect(format: str, delimiter, quotechar, escapechar, strict, header) -> _Dialect:
    """The dialect (checked by the compiled module: one-byte strings, all
    different, and no CSV keyword with another format)."""
    if header and format not in CSV_FORMATS:
        raise ValueError(f"header is a CSV option: give format='csv' or 'tsv' (the format is {format!r})")
    dialect = _Dialect(delimiter, quotechar, escapechar, bool(strict))
    _core.check_options(format=format, **dialect.options())
    return dialect


def _compression(source, storage_options) -> Optional[str]:
    """The compression of the file a path or URL names ("gzip", "zstd",
    "xz", from its first bytes), None for anything else."""
    if not _is_path(source):
        return None
    return _compressed.compression(source, storage_options)


def _stream_options(source, kind: str, format: str, dialect: "_Dialect", selection, storage_options) -> dict:
    """The options a compressed file is read with: "auto" decided from its
    first decompressed bytes."""
    if selection is not None:
        if format in CSV_FORMATS:
            raise ValueError(f"key, path and select name a JSON array: not with format={format!r}")
        return {"format": "array"}
    if format == "auto":
        with _compressed.Decompressed(source, kind, storage_options) as f:
            format = _detect_stream(f.read)
    return {"format": format, **dialect.options()}


def _compressed_offsets(source, kind, format, key, path, select, dialect, storage_options):
    selection = _selection(key, path, select)
    options = _stream_options(source, kind, format, dialect, selection, storage_options)
    return _compressed.offsets(source, kind, options, selection, FILE_BLOCK_SIZE, storage_options)


def _in_memory(function, source, format, key, path, select, jobs, *args, dialect: _Dialect = _Dialect(),
               storage_options=None):
    """``function`` over a buffer, a mapped file or a URL's bytes; a
    selection goes to the library's selector, which walks every document of
    the input."""
    if _is_path(source):
        data = _whole(source, storage_options)
        if data is not None:
            return _in_memory(function, data, format, key, path, select, jobs, *args, dialect=dialect)
        with _Mapped(_remote.local_path(source)) as m:
            return _in_memory(function, m.data, format, key, path, select, jobs, *args, dialect=dialect)
    selection = _selection(key, path, select)
    if selection is None:
        return function(source, *args, format=format, jobs=jobs, **dialect.options())
    return function(source, *args, format=format, jobs=jobs, **selection.options(), **dialect.options())


def _first_records(read, format: str, dialect: _Dialect, n: int) -> Tuple[List[Tuple[int, int]], bool]:
    """The (start, length) of the first ``n`` records of an input that
    ``read(k)`` hands out from its start, read only as far as they are
    settled, and whether the input ended there (then fewer may be given)."""
    options = {"format": format, **dialect.options()}
    state = _core.initial_state(**options)
    head = bytearray()
    step = 1 << 12
    while True:
        more = read(step)
        head += more
        with memoryview(head) as view:
            starts, lengths, _, _ = _core.records_in_range(view, 0, _ALL, not more, state, **options)
        if len(starts) >= n or not more:
            return list(zip(starts.tolist()[:n], lengths.tolist()[:n])), not more
        step = min(step * 4, 64 << 20)


def _first_data_row(source, format: str, dialect: _Dialect) -> int:
    """Where the row after a CSV input's header starts (the input's size when
    none follows): reads the input's start, as far as that row."""
    if _is_path(source):
        with _Mapped(_remote.local_path(source)) as m:
            return _first_data_row(m.data, format, dialect)
    with memoryview(source) as whole, whole.cast("B") as view:
        at = 0

        def read(k: int) -> memoryview:
            nonlocal at
            at, piece = min(at + k, len(view)), view[at : at + k]
            return piece

        rows, _ = _first_records(read, format, dialect, 2)
        return rows[1][0] if len(rows) == 2 else len(view)


#: range_end for "to the input's end".
_ALL = (1 << 64) - 1


def detect_format(source, storage_options: Optional[dict] = None) -> str:
    """The format "auto" stands for with this input, from its first value:
    "json" when the first line holds a complete value and another value
    follows it (JSON Lines, or values one after another), else "array" when
    it starts with ``[``, else "json". A file path (or URL) ending ``.csv``
    or ``.tsv`` (any case) is "csv" or "tsv" without being read; another
    file is mapped: the library reads only what the rule needs; a URL's file
    is read as far as it needs."""
    if _is_path(source):
        by_name = _format_of(source, "auto")
        if by_name != "auto":
            return by_name
        kind = _compression(source, storage_options)
        if kind:
            with _compressed.Decompressed(source, kind, storage_options) as f:
                return _detect_stream(f.read)
    if _remote.is_url(source):
        with _remote.Input(source, storage_options) as f:
            return _detect_stream(f.read)
    if _is_path(source):
        with _Mapped(_remote.local_path(source)) as m:
            return _core.detect_format(m.data, True)
    return _core.detect_format(source, True)


def _detect_stream(read) -> str:
    """detect_format() over bytes that ``read(n)`` hands out from the start,
    read for as long as the library asks for more: the first value, the
    whitespace after it and one more byte. While the first value and its
    first line are both open the library answers at once without parsing
    them, and a first line that ends inside a bracketed value makes an array,
    so a pretty array is decided from its first line; a value on one line is
    read to its end."""
    head = bytearray()
    step = 1 << 16
    while True:
        more = read(step)
        head += more
        found = _core.detect_format(head, not more)
        if found is not None:
            return found
        step = min(step * 2, 64 << 20)


def offsets(
    source,
    format: str = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    jobs: Optional[int] = None,
    *,
    delimiter: Optional[str] = None,
    quotechar: Optional[str] = None,
    escapechar: Optional[str] = None,
    strict: bool = True,
    header: bool = False,
    storage_options: Optional[dict] = None,
) -> Tuple[np.ndarray, np.ndarray]:
    """The records of ``source`` as two numpy uint64 arrays: their start
    offsets and their lengths (with ``header``, of the rows after the
    header).

    >>> newline.offsets(b'[{"a":1}, {"b":[2]}]')
    (array([ 1, 10], dtype=uint64), array([7, 9], dtype=uint64))
    """
    format = _format_of(source, format)
    dialect = _dialect(format, delimiter, quotechar, escapechar, strict, header)
    kind = _compression(source, storage_options)
    if kind:
        starts, lengths = _compressed_offsets(source, kind, format, key, path, select, dialect, storage_options)
    else:
        starts, lengths = _in_memory(_core.offsets, source, format, key, path, select, jobs, dialect=dialect,
                                     storage_options=storage_options)
    if header:
        return starts[1:], lengths[1:]
    return starts, lengths


def count(
    source,
    format: str = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    jobs: Optional[int] = None,
    *,
    delimiter: Optional[str] = None,
    quotechar: Optional[str] = None,
    escapechar: Optional[str] = None,
    strict: bool = True,
    header: bool = False,
    storage_options: Optional[dict] = None,
) -> int:
    """The number of records in ``source`` (with ``header``, not counting
    the header).

    >>> newline.count(b'{"a":1}\\n{"a":2}\\n')
    2
    """
    format = _format_of(source, format)
    dialect = _dialect(format, delimiter, quotechar, escapechar, strict, header)
    kind = _compression(source, storage_options)
    if kind:
        selection = _selection(key, path, select)
        options = _stream_options(source, kind, format, dialect, selection, storage_options)
        n = _compressed.count(source, kind, options, selection, FILE_BLOCK_SIZE, storage_options)
    else:
        n = _in_memory(_core.count, source, format, key, path, select, jobs, dialect=dialect,
                       storage_options=storage_options)
    return max(n - 1, 0) if header else n


def split(
    source,
    parts: int,
    format: str = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    jobs: Optional[int] = None,
    *,
    delimiter: Optional[str] = None,
    quotechar: Optional[str] = None,
    escapechar: Optional[str] = None,
    strict: bool = True,
    header: bool = False,
    storage_options: Optional[dict] = None,
) -> List[Tuple[int, int]]:
    """``parts`` consecutive (start, end) byte ranges of about equal size
    that cover the input, each cut between two at the start of a record (the
    first record at or after the even cut); a range may be empty when there
    are fewer records than parts. With a selected array the ranges cover
    the input from the first array's ``[`` on; with a CSV ``header``, from
    the row after the header on (so that every range holds data rows only;
    the header is ``input[:ranges[0][0]]``, with its line break).

    >>> newline.split(b'[1, 2, 3, 4]', 2)
    [(0, 7), (7, 12)]
    """
    format = _format_of(source, format)
    dialect = _dialect(format, delimiter, quotechar, escapechar, strict, header)
    kind = _compression(source, storage_options)
    if kind:
        return _compressed_split(source, kind, parts, format, key, path, select, dialect, header, storage_options)
    data = _whole(source, storage_options)
    if data is not None:
        return split(data, parts, format, key, path, select, jobs, delimiter=delimiter, quotechar=quotechar,
                     escapechar=escapechar, strict=strict, header=header)
    cuts = _in_memory(_core.cut, source, format, key, path, select, jobs, parts, dialect=dialect)
    if _selection(key, path, select) is not None:
        cuts[0] = locate(source, key, path, select)
    if header:
        first = _first_data_row(source, format, dialect)
        cuts = [max(c, first) for c in cuts]
    return list(zip(cuts[:-1], cuts[1:]))


def _compressed_split(source, kind, parts, format, key, path, select, dialect, header, storage_options):
    """split() of a compressed file: its records' starts found as it is
    decompressed, and its decompressed size."""
    if parts < 1:
        raise ValueError("parts must be at least 1")
    starts = _compressed_offsets(source, kind, format, key, path, select, dialect, storage_options)[0]
    size = _compressed.size(source, kind, storage_options)
    cuts = [0]
    for i in range(1, parts):
        at = int(np.searchsorted(starts, np.uint64(i * size // parts)))
        cuts.append(int(starts[at]) if at < len(starts) else size)
    cuts.append(size)
    if _selection(key, path, select) is not None:
        cuts[0] = locate(source, key, path, select, storage_options=storage_options)
    if header:
        first = int(starts[1]) if len(starts) > 1 else size
        cuts = [max(c, first) for c in cuts]
    return list(zip(cuts[:-1], cuts[1:]))


def records(
    source,
    format: str = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    jobs: Optional[int] = None,
    *,
    delimiter: Optional[str] = None,
    quotechar: Optional[str] = None,
    escapechar: Optional[str] = None,
    strict: bool = True,
    header: bool = False,
    storage_options: Optional[dict] = None,
) -> Iterator[Union[memoryview, bytes]]:
    """The records of ``source``, in order (a CSV row as its raw bytes,
    quotes and all; with ``header``, the rows after the header).

    For a buffer: memoryviews into it (no copy; the buffer stays alive and,
    for a bytearray, cannot be resized while they exist). For a file path:
    bytes, the file read in blocks of FILE_BLOCK_SIZE, so that memory stays
    within a block plus the longest record (``jobs`` is not used there). A
    URL's file likewise, through fsspec.

    >>> [bytes(r) for r in newline.records(b'[{"a":1}, [2], "x"]')]
    [b'{"a":1}', b'[2]', b'"x"']
    """
    format = _format_of(source, format)
    dialect = _dialect(format, delimiter, quotechar, escapechar, strict, header)
    if _is_path(source):
        selection = _selection(key, path, select)
        if format in CSV_FORMATS and selection is not None:
            raise ValueError(f"key, path and select name a JSON array: not with format={format!r}")
        kind = _compression(source, storage_options)
        if kind:
            options = _stream_options(source, kind, format, dialect, selection, storage_options)
            rows = _compressed.records(source, kind, options, selection, FILE_BLOCK_SIZE, storage_options)
        else:
            rows = _file_records(os.fspath(source), format, selection, FILE_BLOCK_SIZE, dialect, storage_options)
        if header:
            next(rows, None)
        return rows
    starts, lengths, fault = _in_memory(_offsets_before_fault, source, format, key, path, select, jobs, dialect=dialect)
    if header:
        starts, lengths = starts[1:], lengths[1:]
    return _views(memoryview(source).cast("B"), starts, lengths, fault)


def _offsets_before_fault(source, **options):
    return _core.offsets(source, partial=True, **options)


def _views(view: memoryview, starts: np.ndarray, lengths: np.ndarray, fault=None) -> Iterator[memoryview]:
    """The records, then the fault that ends them (every record before it is
    yielded first)."""
    for start, length in zip(starts.tolist(), lengths.tolist()):
        yield view[start : start + length]
    if fault is not None:
        raise fault


class _PlannedFile:
    """An open file whose every read is checked against the size and
    modification time it had when it was opened: records planned from those
    bytes would be wrong for others, so a change raises FileChanged."""

    def __init__(self, f, name: str) -> None:
        self._f, self.name = f, name
        self.stamp = self._stamp()

    def _stamp(self):
        st = os.fstat(self._f.fileno())
        return st.st_size, st.st_mtime_ns

    @property
    def size(self) -> int:
        return self.stamp[0]

    def read(self, n: int) -> bytes:
        data = self._f.read(n)
        now = self._stamp()
        if now != self.stamp:
            raise _changed_after_plan(self.name, self.stamp, now)
        return data

    def seek(self, offset: int) -> None:
        self._f.seek(offset)

    def close(self) -> None:
        self._f.close()

    def __enter__(self) -> "_PlannedFile":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def _open_file(name, storage_options=None):
    """A local file (or ``file://`` URL) opened for reading and watched as
    a _PlannedFile, or a URL's file through fsspec (read(n), seek, tell and
    its size, each read checked against that size)."""
    if _remote.is_url(name):
        return _remote.Input(name, storage_options)
    return _PlannedFile(open(_remote.local_path(name), "rb"), name)


def _file_records(name: str, format: str, selection: Optional[_Selection], block_size: int,
                  dialect: _Dialect = _Dialect(), storage_options=None) -> Iterator[bytes]:
    if selection is None and format == "auto":
        format = detect_format(name, storage_options)
    with _open_file(name, storage_options) as f:
        try:
            if selection is None:
                yield from _file_span_records(f, 0, format, False, block_size, dialect)
                return
            at = None
            while True:
                at = _find_stream(f.read, selection, at)
                if at is None:
                    return
                shift = at.offset
                f.seek(shift)
                end = yield from _file_span_records(f, shift, "array", True, block_size)
                at = at.past(end)
                f.seek(end)
        except MalformedInput as error:
            raise _located_in_file(error, f) from None


def _located_in_file(error: MalformedInput, f) -> MalformedInput:
    """The error with its line and column, counted over the file (read in
    blocks as far as the fault)."""
    if error.line is not None:
        return error
    f.seek(0)
    lines, line_start, _ = _feeds_before(f.read, error.offset, FILE_BLOCK_SIZE)
    f.seek(error.offset)
    return error.located(f.read(1), error.offset, lines, line_start)


def _feeds_before(read, offset: int, chunk_size: int) -> Tuple[int, int, int]:
    """The line feeds among the first `offset` bytes that read(n) gives, in
    chunks of at most `chunk_size`: (their number, the offset after the last
    of them, the bytes read: `offset` unless the input ended first)."""
    lines = line_start = at = 0
    while at < offset:
        chunk = read(min(chunk_size, offset - at))
        if not chunk:
            break
        feeds = chunk.count(b"\n")
        if feeds:
            lines += feeds
            line_start = at + chunk.rindex(b"\n") + 1
        at += len(chunk)
    return lines, line_start, at


def _file_span_records(f, shift: int, format: str, selected: bool, block_size: int,
                       dialect: _Dialect = _Dialect()):
    """The records of the file from ``shift`` (where ``f`` stands) on, read in
    blocks; a selected array's (shift: its ``[``) end where it closes.
    Returns where the records ended: the first byte after a selected array
    that is not whitespace, or the file's size."""
    options = {"format": format, **dialect.options()}
    size = f.size
    state = _core.initial_state(**options)
    begin = shift
    data = bytearray()  # the file from `begin` on, as far as read
    while True:
        end = min(begin + block_size, size)
        if len(data) < end - begin:
            data += f.read(end - begin - len(data))
        try:
            with memoryview(data) as view:
                next_state = state.next(_core.summarize(view[: end - begin], begin - shift, **options))
        except MalformedInput as error:
            raise _shifted(error, shift) from None
        ended: list = []
        spans = _range_spans(data, begin, begin, end, state, options, f.read, size, shift, selected, ended)
        for start, length in spans:
            yield bytes(data[start - begin : start - begin + length])
        if ended:  # the rest of the document is not the array's
            return ended[0]
        if end >= size:
            return size
        del data[: end - begin]
        begin, state = end, next_state


def _range_spans(data: bytearray, base: int, begin: int, end: int, state, options, read, size: int,
                 shift: int = 0, selected: bool = False, array_ended: Optional[list] = None, arrays: bool = False):
    """The (start, length) of the records that start in [begin, end), from
    the state at `begin`; data holds the file from `base` on and grows (by
    read(n)) until they are settled. The scanned input starts at file offset
    `shift` (the `[` of a selected array); all other offsets are the file's.
    A selected array that closes appends to `array_ended` the file offset
    where its records end (the first byte after it that is not whitespace).
    With `arrays`, yields (starts, lengths) numpy arrays, the starts counted
    from the scanned input's start, a pair per call of the library."""
    extra = 1 << 12  # doubles: at most about twice the longest record past the range
    at = begin
    while True:
        final = base + len(data) >= size
        try:
            with memoryview(data) as view:
                starts, lengths, resume, ended, fault = _core.records_in_range(
                    view[at - base :], at - shift, end - shift, final, state, selected=selected, partial=True, **options
                )
        except MalformedInput as error:
            raise _shifted(error, shift) from None
        # The records before a fault come first.
        if arrays:
            yield starts, lengths
        else:
            yield from zip((s + shift for s in starts.tolist()), lengths.tolist())
        if fault is not None:
            raise _shifted(fault, shift)
        if ended is not None and array_ended is not None:
            array_ended.append(ended + shift)
        if resume is None:
            return
        at, state = resume
        at += shift
        more = read(extra)
        if not more:
            raise RuntimeError("newline: the input ended before its size was reached")
        data += more
        extra *= 2


def locate(source, key: Optional[str] = None, path: Optional[str] = None, select: Optional[str] = None,
           storage_options: Optional[dict] = None) -> int:
    """The offset of the ``[`` of the array that ``key`` (with ``path``) or
    ``select`` names, found from the input's start (a buffer, or a file
    read only as far as the array's start). Raises SelectionNotFound when it
    is absent or not an array.

    To plan a selected array over many processes, plan it as an input of its
    own that starts at this offset (``format="array"``, offsets counted from
    it) and pass ``selected=True`` to records_in_range: what follows the
    array's ``]`` then ends it rather than being a fault (RangeRecords.end
    says where the rest of the document goes on).

    >>> newline.locate(b'{"n": 2, "items": [1, 2]}', key="items")
    18
    """
    selection = _selection(key, path, select)
    if selection is None:
        raise ValueError("locate() needs key or select")
    kind = _compression(source, storage_options)
    if kind:
        with _compressed.Decompressed(source, kind, storage_options) as f:
            try:
                return _find_stream(f.read, selection).offset
            except MalformedInput as error:
                raise _compressed.located(error, source, kind, storage_options) from None
    if _is_path(source):
        with _open_file(source, storage_options) as f:
            try:
                return _find_stream(f.read, selection).offset
            except MalformedInput as error:
                raise _located_in_file(error, f) from None
    view = memoryview(source).cast("B")
    try:
        return _core.find_selection(view, True, _core.initial_selection(**selection.options()),
                                    **selection.options())[0].offset
    finally:
        view.release()


def summarize(data, offset: int, format: str = "array", *, delimiter: Optional[str] = None,
              quotechar: Optional[str] = None, escapechar: Optional[str] = None, strict: bool = True) -> Summary:
    """The summary of one byte range of an input: ``data`` holds the input's
    bytes from absolute ``offset`` on (the range's bytes, no more). Any
    process may summarize any range, in any order. The format (and a CSV
    dialect, which the summary carries) must be the same for every range of
    one input, and not "auto" (use detect_format() on the input's start
    first)."""
    return _core.summarize(data, offset, format=format, delimiter=delimiter, quotechar=quotechar,
                           escapechar=escapechar, strict=strict)


def combine(summaries: Sequence[Summary]) -> List[State]:
    """The exact state at the start of each range, from the summaries of
    consecutive ranges from offset 0, in input order (cheap: it follows only
    what each range left open, not its bytes)."""
    return _core.combine(summaries)


def initial_state(format: str = "array", *, delimiter: Optional[str] = None, quotechar: Optional[str] = None,
                  escapechar: Optional[str] = None, strict: bool = True) -> State:
    """The state at the start of an input (it carries a CSV dialect);
    ``state.next(summary)`` gives the state after the range a summary
    covers."""
    return _core.initial_state(format=format, delimiter=delimiter, quotechar=quotechar, escapechar=escapechar,
                               strict=strict)


class RangeRecords(NamedTuple):
    """What records_in_range() found: absolute start offsets and lengths;
    ``resume``: None when the range's records are all there, else
    ``(offset, state)`` to call again from, with the bytes from that offset
    on and more behind them; ``ended``: with ``selected``, the array closed
    here (no later range holds records); ``end``: then the offset of the
    first byte after it that is not whitespace (or the input's end), where
    the rest of the document goes on."""

    starts: np.ndarray
    lengths: np.ndarray
    resume: Optional[Tuple[int, State]]
    ended: bool = False
    end: Optional[int] = None


def records_in_range(
    data,
    offset: int,
    range_end: int,
    final: bool,
    state: State,
    format: str = "array",
    selected: bool = False,
    *,
    delimiter: Optional[str] = None,
    quotechar: Optional[str] = None,
    escapechar: Optional[str] = None,
    strict: bool = True,
) -> RangeRecords:
    """The records that start in [offset, range_end), from ``state`` (the
    state at ``offset``). ``data`` holds the input from ``offset`` on and may
    go past ``range_end``; ``final`` says it reaches the end of the input.
    When the bytes end before the last record does, ``resume`` says where to
    go on (see RangeRecords). Raises MalformedInput (line and column None:
    only a piece of the input is at hand) at the first fault; the fault a
    range reports may lie past its end, in the record it finishes.
    ``selected``: the input is a located array (see locate()). A CSV
    header is the input's first record: drop it from the first range that
    holds a record."""
    starts, lengths, resume, end = _core.records_in_range(
        data, offset, range_end, final, state, format=format, selected=selected, delimiter=delimiter,
        quotechar=quotechar, escapechar=escapechar, strict=strict
    )
    return RangeRecords(starts, lengths, resume, end is not None, end)


# --- records into a DataFrame ----------------------------------------------------


def _jobs(jobs: Optional[int]) -> int:
    if jobs is None:
        return len(os.sched_getaffinity(0))
    if jobs < 1:
        raise ValueError("jobs must be at least 1")
    return jobs


def _need_columns() -> None:
    if not _core.HAVE_COLUMNS:
        raise RuntimeError(
            "newline was built without simdjson, which read_json parses with: install libsimdjson-dev "
            "(tools/setup.sh) and build the package again"
        )


def read_json(
    source,
    *,
    format: str = "auto",
    select: Optional[str] = None,
    jobs: Optional[int] = None,
    columns: Optional[Sequence[str]] = None,
    dtype: Optional[dict] = None,
    storage_options: Optional[dict] = None,
):
    """The records of ``source`` (a path, mapped; a URL, read whole; or a
    bytes-like object) as
    a pandas DataFrame, the one ``pandas.DataFrame([json.loads(r) for r in
    records])`` gives: the same columns in first-seen order, the same values
    and dtypes (ints -> int64; ints and floats, or numbers with nulls or gaps
    -> float64 with NaN; bools -> bool; anything else -> object holding what
    json.loads gives). ``format`` is one of "auto", "jsonl", "array", "json";
    ``select`` names the array to read (as in records()). ``jobs`` threads
    find the records and convert them (None: every CPU).

    ``columns``: read only these (in this order); one that no record holds
    raises KeyError. ``dtype``: {column: "int64" | "float64" | "bool" |
    "string" | "object"}; a value that does not fit without changing it
    raises DtypeMismatch (at its record's offset). Malformed input raises
    MalformedInput, also for a record that simdjson rejects (an invalid
    escape or number, invalid UTF-8), at that record's start.

    >>> newline.read_json(b'[{"a": 1, "b": "x"}, {"a": 2.5}]')
         a    b
    0  1.0    x
    1  2.5  NaN
    """
    _need_columns()
    if format not in ("auto", "jsonl", "array", "json"):
        raise ValueError(f"read_json reads the formats 'auto', 'jsonl', 'array' and 'json', not {format!r}")
    if _is_path(source):
        kind = _compression(source, storage_options)
        data = _compressed.whole(source, kind, storage_options) if kind else _whole(source, storage_options)
        if data is not None:
            return read_json(data, format=format, select=select, jobs=jobs, columns=columns, dtype=dtype)
        with _Mapped(_remote.local_path(source)) as m:
            return read_json(m.data, format=format, select=select, jobs=jobs, columns=columns, dtype=dtype)
    jobs = _jobs(jobs)
    starts, lengths = offsets(source, format=format, select=select, jobs=jobs)
    try:
        return records_frame(source, starts, lengths, jobs=jobs, columns=columns, dtype=dtype)
    except MalformedInput as error:
        raise error.located(source, 0, 0, 0) from None


def records_frame(data, starts, lengths, *, base: int = 0, jobs: int = 1, columns=None, dtype=None):
    """The records at ``starts`` / ``lengths`` (absolute offsets, in input
    order, as offsets() and records_in_range() give them) as the DataFrame
    read_json gives; ``data`` holds the input from absolute offset ``base``
    on (at least to the end of the last record). ``jobs`` threads convert
    them. Raises as read_json does (MalformedInput without line and column)."""
    import pandas as pd

    _need_columns()
    keep = None if columns is None else [str(c) for c in columns]
    if keep is not None and len(set(keep)) != len(keep):
        raise ValueError("columns names a column twice")
    found = _core.columns(data, starts, lengths, base=base, jobs=_jobs(jobs), columns=keep,
                          dtypes=None if dtype is None else dict(dtype))
    if found[0] == "values":  # not all records are objects
        if dtype:
            raise ValueError("dtype= needs records that are all objects")
        try:
            frame = pd.DataFrame(found[1])
        except (AttributeError, TypeError, ValueError) as error:
            raise ValueError(
                "newline: the records mix objects with other values in a way pandas.DataFrame rejects "
                f"({error})"
            ) from None
        if keep is None:
            return frame
        _check_present(keep, frame.columns)
        return frame[keep]
    _, names, arrays, how = found
    if keep is not None:
        _check_present(keep, names)
    if dtype:
        _check_present(list(dtype), names, "dtype")
    if names:
        from pandas._libs import lib

        for i, kind in enumerate(how):
            if kind == "infer":  # what the DataFrame constructor does with a column of objects
                arrays[i] = lib.maybe_convert_objects(arrays[i])
            elif kind == "string":
                arrays[i] = pd.array(arrays[i], dtype="string")
        frame = _frame_of_columns(names, arrays, len(starts))
    else:
        frame = pd.DataFrame(index=pd.RangeIndex(len(starts)))
        if not len(starts):
            frame = pd.DataFrame()
    return frame if keep is None else frame[keep]


def _frame_of_columns(names, arrays, rows: int):
    """The DataFrame of these columns, each kept as the block it is: the
    constructor would copy every dtype's columns into one block (a second
    pass over the whole frame's memory). The constructor where pandas'
    internals differ from those of pandas 1.x-2.x."""
    import pandas as pd

    index = pd.RangeIndex(rows)
    try:
        from pandas.core.internals import BlockManager
        from pandas.core.internals.api import make_block

        blocks = [
            make_block(a.reshape(1, -1) if isinstance(a, np.ndarray) else a, placement=[i])
            for i, a in enumerate(arrays)
        ]
        frame = pd.DataFrame(BlockManager(blocks, [pd.Index(names, dtype=object), index], verify_integrity=False))
    except (ImportError, TypeError, ValueError, AttributeError):
        return pd.DataFrame(dict(zip(names, arrays)), index=index, columns=names)
    return frame


def records_schema(data, starts, lengths, *, base: int = 0, jobs: int = 1, columns=None):
    """The columns of the records (as records_frame() takes them) and the
    kinds of JSON value each holds, without making the frame: a list of
    (name, kinds) in first-seen order, kinds drawn from "missing", "null",
    "bool", "int", "uint" (above 2**63 - 1), "bigint" (beyond 64 bits),
    "float", "string", "object", "array". None when some record is not an
    object (only the frame says what those make)."""
    _need_columns()
    keep = None if columns is None else [str(c) for c in columns]
    found = _core.columns(data, starts, lengths, base=base, jobs=_jobs(jobs), columns=keep, schema=True)
    if found[0] == "values":
        return None
    return [(name, kinds) for name, kinds in found[1]]


def _check_present(wanted, names, what: str = "columns") -> None:
    missing = [c for c in wanted if c not in set(names)]
    if missing:
        raise KeyError(f"{what} names columns that no record holds: {', '.join(map(repr, missing))}")
