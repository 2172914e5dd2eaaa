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
serves no byte ranges is read as one stream from the start.

Formats (``format=``):

* ``"lines"``: a record is a non-empty line, without its line break(s);
* ``"jsonl"``: JSON Lines, one value per line;
* ``"array"``: a JSON array, a record is one element;
* ``"json"``: a stream of JSON values in any layout, a record is one value;
* ``"auto"`` (the default): ``"array"`` when the input starts with ``[``
  (after whitespace), else ``"jsonl"``.

``key=`` names a member of the top-level object (or of the object ``path=``
leads to) whose array is split instead; ``select=`` names the array with a
selector (``".a.b[0]"`` or the JSON Pointer ``"/a/b/0"``). ``jobs=`` is the
number of threads (None: every CPU; 1: one thread).

Errors: :class:`MalformedInput` (with ``offset``, ``line``, ``column``) and
:class:`SelectionNotFound` (also known as :class:`KeyNotFound`, a
LookupError).

Planning, for engines that spread one input over processes or machines
(newline.dask does this for Dask):

1. :func:`summarize` each consecutive byte range of the input on its own;
2. :func:`combine` the summaries in input order: the exact :class:`State` at
   the start of every range;
3. :func:`records_in_range` finds the records that start in a range from its
   state, reading past its end only to finish the last one.

Summaries and states are small and pickle as their serialized bytes.
"""

from __future__ import annotations

import mmap
import os
from typing import Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from ._errors import KeyNotFound, MalformedInput, NewlineError, SelectionNotFound
from . import _core, _remote
from ._core import State, Summary

__all__ = [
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
    "Summary",
    "State",
    "NewlineError",
    "MalformedInput",
    "SelectionNotFound",
    "KeyNotFound",
]

__version__ = "0.1.0"

#: The block size records() reads a file with.
FILE_BLOCK_SIZE = 4 << 20


def _is_path(source) -> bool:
    return isinstance(source, (str, os.PathLike))


def _open_file(name, storage_options=None):
    """A local file (or ``file://`` URL) opened for reading, or a URL's
    file through fsspec (read(n), seek, tell and its size)."""
    if _remote.is_url(name):
        return _remote.Input(name, storage_options)
    return open(_remote.local_path(name), "rb")


def _size_of(f) -> int:
    size = getattr(f, "size", None)
    return size if isinstance(size, int) else os.fstat(f.fileno()).st_size


def _whole(source, storage_options):
    """A URL's bytes, read once (None for anything else)."""
    if not _remote.is_url(source):
        return None
    with _remote.Input(source, storage_options) as f:
        return f.read()


class _Mapped:
    """A file mapped read-only (an empty file gives b"", which mmap refuses)."""

    def __init__(self, path) -> None:
        self._file = open(path, "rb")
        size = os.fstat(self._file.fileno()).st_size
        self._map = None
        if size:
            self._map = mmap.mmap(self._file.fileno(), 0, access=mmap.ACCESS_READ)
        self.data = self._map if self._map is not None else b""

    def __enter__(self) -> "_Mapped":
        return self

    def __exit__(self, *exc) -> None:
        if self._map is not None:
            try:
                self._map.close()
            except BufferError:  # a view still holds it; the GC closes it later
                pass
        self._file.close()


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


def _in_memory(function, source, format, key, path, select, jobs, *args, storage_options=None):
    """``function`` over a buffer, a mapped file or a URL's bytes; a
    selection goes to the library's selector, which walks every document of
    the input."""
    if _is_path(source):
        data = _whole(source, storage_options)
        if data is not None:
            return _in_memory(function, data, format, key, path, select, jobs, *args)
        with _Mapped(_remote.local_path(source)) as m:
            return _in_memory(function, m.data, format, key, path, select, jobs, *args)
    selection = _selection(key, path, select)
    if selection is None:
        return function(source, *args, format=format, jobs=jobs)
    return function(source, *args, format=format, jobs=jobs, **selection.options())


def detect_format(source, storage_options: Optional[dict] = None) -> str:
    """The format "auto" stands for with this input, from its first value:
    "json" when the first line holds a complete value and another value
    follows it (JSON Lines, or values one after another), else "array" when
    it starts with ``[``, else "json". A file is mapped: the library reads
    only what the rule needs; a URL's file is read as far as it needs."""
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
    storage_options: Optional[dict] = None,
) -> Tuple[np.ndarray, np.ndarray]:
    """The records of ``source`` as two numpy uint64 arrays: their start
    offsets and their lengths.

    >>> newline.offsets(b'[{"a":1}, {"b":[2]}]')
    (array([ 1, 10], dtype=uint64), array([7, 9], dtype=uint64))
    """
    return _in_memory(_core.offsets, source, format, key, path, select, jobs, storage_options=storage_options)


def count(
    source,
    format: str = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    jobs: Optional[int] = None,
    storage_options: Optional[dict] = None,
) -> int:
    """The number of records in ``source``.

    >>> newline.count(b'{"a":1}\\n{"a":2}\\n')
    2
    """
    return _in_memory(_core.count, source, format, key, path, select, jobs, storage_options=storage_options)


def split(
    source,
    parts: int,
    format: str = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    jobs: Optional[int] = None,
    storage_options: Optional[dict] = None,
) -> List[Tuple[int, int]]:
    """``parts`` consecutive (start, end) byte ranges of about equal size
    that cover the input, each cut between two at the start of a record (the
    first record at or after the even cut); a range may be empty when there
    are fewer records than parts. With a selected array the ranges cover
    the input from the first array's ``[`` on.

    >>> newline.split(b'[1, 2, 3, 4]', 2)
    [(0, 7), (7, 12)]
    """
    data = _whole(source, storage_options)
    if data is not None:
        return split(data, parts, format, key, path, select, jobs)
    cuts = _in_memory(_core.cut, source, format, key, path, select, jobs, parts)
    if _selection(key, path, select) is not None:
        cuts[0] = locate(source, key, path, select)
    return list(zip(cuts[:-1], cuts[1:]))


def records(
    source,
    format: str = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    jobs: Optional[int] = None,
    storage_options: Optional[dict] = None,
) -> Iterator[Union[memoryview, bytes]]:
    """The records of ``source``, in order.

    For a buffer: memoryviews into it (no copy; the buffer stays alive and,
    for a bytearray, cannot be resized while they exist). For a file path:
    bytes, the file read in blocks of FILE_BLOCK_SIZE, so that memory stays
    within a block plus the longest record (``jobs`` is not used there). A
    URL's file likewise, through fsspec.

    >>> [bytes(r) for r in newline.records(b'[{"a":1}, [2], "x"]')]
    [b'{"a":1}', b'[2]', b'"x"']
    """
    if _is_path(source):
        return _file_records(os.fspath(source), format, _selection(key, path, select), FILE_BLOCK_SIZE,
                             storage_options)
    starts, lengths = offsets(source, format=format, key=key, path=path, select=select, jobs=jobs)
    return _views(memoryview(source).cast("B"), starts, lengths)


def _views(view: memoryview, starts: np.ndarray, lengths: np.ndarray) -> Iterator[memoryview]:
    for start, length in zip(starts.tolist(), lengths.tolist()):
        yield view[start : start + length]


def _file_records(name: str, format: str, selection: Optional[_Selection], block_size: int,
                  storage_options=None) -> Iterator[bytes]:
    if selection is None and format == "auto":
        format = detect_format(name, storage_options)
    with _open_file(name, storage_options) as f:
        try:
            if selection is None:
                yield from _file_span_records(f, 0, format, False, block_size)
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
    lines, line_start, at = 0, 0, 0
    while at < error.offset:
        chunk = f.read(min(FILE_BLOCK_SIZE, error.offset - at))
        if not chunk:
            break
        feeds = chunk.count(b"\n")
        if feeds:
            lines += feeds
            line_start = at + chunk.rindex(b"\n") + 1
        at += len(chunk)
    f.seek(error.offset)
    return error.located(f.read(1), error.offset, lines, line_start)


def _file_span_records(f, shift: int, format: str, selected: bool, block_size: int):
    """The records of the file from ``shift`` (where ``f`` stands) on, read in
    blocks; a selected array's (shift: its ``[``) end where it closes.
    Returns where the records ended: the first byte after a selected array
    that is not whitespace, or the file's size."""
    options = {"format": format}
    size = _size_of(f)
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
                starts, lengths, resume, ended = _core.records_in_range(
                    view[at - base :], at - shift, end - shift, final, state, selected=selected, **options
                )
        except MalformedInput as error:
            raise _shifted(error, shift) from None
        if arrays:
            yield starts, lengths
        else:
            yield from zip((s + shift for s in starts.tolist()), lengths.tolist())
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


def summarize(data, offset: int, format: str = "array") -> Summary:
    """The summary of one byte range of an input: ``data`` holds the input's
    bytes from absolute ``offset`` on (the range's bytes, no more). Any
    process may summarize any range, in any order. The format must be the
    same for every range of one input, and not "auto" (use detect_format()
    on the input's start first)."""
    return _core.summarize(data, offset, format=format)


def combine(summaries: Sequence[Summary]) -> List[State]:
    """The exact state at the start of each range, from the summaries of
    consecutive ranges from offset 0, in input order (cheap: it follows only
    what each range left open, not its bytes)."""
    return _core.combine(summaries)


def initial_state(format: str = "array") -> State:
    """The state at the start of an input; ``state.next(summary)`` gives the
    state after the range a summary covers."""
    return _core.initial_state(format=format)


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
) -> RangeRecords:
    """The records that start in [offset, range_end), from ``state`` (the
    state at ``offset``). ``data`` holds the input from ``offset`` on and may
    go past ``range_end``; ``final`` says it reaches the end of the input.
    When the bytes end before the last record does, ``resume`` says where to
    go on (see RangeRecords). Raises MalformedInput (line and column None:
    only a piece of the input is at hand) at the first fault; the fault a
    range reports may lie past its end, in the record it finishes.
    ``selected``: the input is a located array (see locate())."""
    starts, lengths, resume, end = _core.records_in_range(
        data, offset, range_end, final, state, format=format, selected=selected
    )
    return RangeRecords(starts, lengths, resume, end is not None, end)
