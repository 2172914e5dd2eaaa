"""newline.dask.read_csv: CSV files as a Dask DataFrame whose partitions are
exact row ranges.

Dask's own read_csv cuts each file at the first line break after every
``blocksize`` bytes, so a block that starts inside a quoted field (one that
holds a line break) starts in the middle of a row: the partition fails to
parse or parses the wrong rows. Here every file is planned as newline.dask
plans JSON (newline.dask.plan's steps, with the CSV dialect in the options):
one task per block summarizes it, the client folds the summaries into the
exact state at each block's start, and each partition's task reads the rows
that start in its block (and the end of its last one). Each partition is
``pandas.read_csv`` of exactly those rows, with the header's column names.
"""

from __future__ import annotations

import csv
import io
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import dask
import dask.dataframe as dd
from dask.delayed import delayed
from dask.utils import parse_bytes
import fsspec
import pandas as pd

from . import _Dialect, _first_records, _remote
from ._errors import MalformedInput
from . import _core
from .dask import MetaMismatch, _Block, _block_records, _partitions, _paths, _Reader, _stamp

__all__ = ["read_csv"]

#: pandas.read_csv keywords that change where rows begin and end, or which
#: rows there are, with the values that keep them as the splitter reads them
#: (a callable: the values it accepts).
_SPLIT_KEYWORDS = {
    "lineterminator": lambda v: v is None,
    "line_terminator": lambda v: v is None,
    "skiprows": lambda v: v is None or (not callable(v) and not isinstance(v, (list, tuple, set)) and v == 0),
    "skipfooter": lambda v: v == 0,
    "nrows": lambda v: v is None,
    "quoting": lambda v: v in (None, csv.QUOTE_MINIMAL, csv.QUOTE_ALL, csv.QUOTE_NONNUMERIC),
    "doublequote": lambda v: v is True,
    "skipinitialspace": lambda v: v is False,
    "comment": lambda v: v is None,
    "skip_blank_lines": lambda v: v is True,
    "delim_whitespace": lambda v: v is False,
    "dialect": lambda v: v is None,
    "index_col": lambda v: v is None or v is False,
    "chunksize": lambda v: v is None,
    "iterator": lambda v: v is False,
    "engine": lambda v: v in (None, "c", "python"),
}


def _refuse(pandas_kwargs: Dict[str, Any], paths: List[str]) -> None:
    """Raises ValueError for a keyword that would change the meaning of the
    split (rows parsed other than as the splitter found them)."""
    for name, accepted in _SPLIT_KEYWORDS.items():
        if name in pandas_kwargs and not accepted(pandas_kwargs[name]):
            raise ValueError(
                f"newline.dask.read_csv: {name}={pandas_kwargs[name]!r} would change where rows begin and end, "
                "which the splitter decides; read such files with dask.dataframe.read_csv or pandas"
            )
    compression = pandas_kwargs.pop("compression", None)
    if compression not in (None, "infer"):
        raise ValueError(f"newline.dask.read_csv: compression={compression!r}: only uncompressed files are split")
    if compression == "infer":
        for p in paths:
            if p.lower().endswith((".gz", ".bz2", ".zip", ".xz", ".zst", ".tar")):
                raise ValueError(f"newline.dask.read_csv: {p} looks compressed: only uncompressed files are split")
    encoding = pandas_kwargs.get("encoding")
    if encoding is not None:
        probe = "a,\t\"'\r\n\\"
        try:
            same = probe.encode(encoding) == probe.encode("ascii")
        except (LookupError, UnicodeError):
            same = False
        if not same:
            raise ValueError(
                f"newline.dask.read_csv: encoding={encoding!r} does not write ASCII as ASCII: the splitter reads "
                "delimiters, quotes and line breaks as bytes"
            )


def _one_byte(value, name: str) -> str:
    if not isinstance(value, str) or len(value) != 1 or ord(value) > 0x7F:
        raise ValueError(
            f"newline.dask.read_csv: {name} must be one ASCII character (no regular expression), not {value!r}"
        )
    return value


class _Rows:
    """How every partition reads its rows: the splitter's options, the
    header to drop in each file and the keywords of pandas.read_csv."""

    def __init__(self, options, header_starts, read_kwargs, path_column, categories) -> None:
        self.options = options  # newline's: format and dialect
        self.header_starts = header_starts  # path -> the offset of its header row (no header: absent)
        self.read_kwargs = read_kwargs  # pandas.read_csv's, names included
        self.path_column = path_column  # None, or the name of the path column
        self.categories = categories  # every path, for the path column


def _frame_task(fs, block, rows: _Rows, meta) -> Optional[pd.DataFrame]:
    """A partition: pandas.read_csv of exactly the rows that start in the
    block (without its file's header). With meta, the columns take its
    dtypes (where pandas can read them so) and a partition whose rows need
    others raises. Without meta: the frame, or None when the block holds no
    row."""
    data, spans = _block_records(fs, block, rows.options)
    header = rows.header_starts.get(block.path)
    if header is not None:
        spans = [(s, n) for s, n in spans if block.begin + s != header]
    if not spans:
        return None if meta is None else meta.iloc[:0].copy()
    with memoryview(data) as view:
        pieces = []
        for s, n in spans:
            pieces.append(view[s : s + n])
            pieces.append(b"\n")
        text = b"".join(pieces)
    del data, pieces
    kwargs = dict(rows.read_kwargs)
    if meta is not None:
        kwargs["dtype"] = _forced_dtypes(meta, kwargs)
    try:
        frame = pd.read_csv(io.BytesIO(text), **kwargs)
    except (ValueError, TypeError) as error:
        if meta is None:
            raise
        raise MetaMismatch(
            f"newline.dask.read_csv: the rows of {block.where()} do not read with the dtypes of the meta "
            f"(the rows of the sample) ({error}); pass dtype= for the columns whose values vary"
        ) from error
    if len(frame) != len(spans):
        raise ValueError(
            f"newline.dask.read_csv: pandas read {len(frame)} rows from the {len(spans)} rows of {block.where()} "
            f"(a row of only spaces, or a keyword that drops rows)"
        )
    if rows.path_column is not None:
        frame[rows.path_column] = pd.Categorical([block.path] * len(frame), categories=rows.categories)
    if meta is not None:
        _check_dtypes(frame, meta, block)
    return frame


def _forced_dtypes(meta: pd.DataFrame, kwargs: Dict[str, Any]) -> Any:
    """The dtype= that reads a partition's columns as meta has them (the
    caller's own dtype= first; dates and converted columns as pandas makes
    them)."""
    given = kwargs.get("dtype")
    if given is not None and not isinstance(given, dict):
        return given  # one dtype for every column
    converters = kwargs.get("converters") or {}
    forced = {}
    for column, dtype in meta.dtypes.items():
        if column in converters or dtype.kind in "mM" or str(dtype) == "category":
            continue
        forced[column] = dtype
    forced.update(given or {})
    return forced


def _check_dtypes(frame: pd.DataFrame, meta: pd.DataFrame, block) -> None:
    if list(frame.columns) != list(meta.columns):
        raise MetaMismatch(
            f"newline.dask.read_csv: the rows of {block.where()} give the columns "
            f"{list(frame.columns)}, the meta {list(meta.columns)}"
        )
    differ = [
        f"{column!r}: {frame[column].dtype} (meta: {dtype})"
        for column, dtype in meta.dtypes.items()
        if frame[column].dtype != dtype and not (str(dtype) == "category" and str(frame[column].dtype) == "category")
    ]
    if differ:
        raise MetaMismatch(
            f"newline.dask.read_csv: the rows of {block.where()} read with other dtypes "
            f"than the meta's ({', '.join(differ)}); pass dtype= for those columns"
        )


def _header_task(fs, path: str, size: int, options: Dict[str, Any], named: bool) -> Optional[Tuple[int, bytes]]:
    """Task: (the offset, the bytes) of a file's first row, read only as far
    as it; None when the file holds no row. A fault before its end raises
    (naming the file when ``named``)."""
    dialect = _Dialect(**{k: v for k, v in options.items() if k != "format"})
    reader = _Reader(fs, path, 0, size)
    seen = bytearray()

    def read(n: int) -> bytes:
        more = reader.read(n)
        seen.extend(more)
        return more

    try:
        found, _ = _first_records(read, options["format"], dialect, 1)
    except MalformedInput as error:
        error = error.located(bytes(seen), 0, 0, 0)
        raise (error.in_file(path) if named else error) from None
    if not found:
        return None
    start, length = found[0]
    return start, bytes(seen[start : start + length])


def _columns(row: bytes, read_kwargs: Dict[str, Any], header: bool) -> List[Any]:
    """The column names a header row gives (as pandas names them:
    duplicates numbered, empty ones "Unnamed: i"), or the positions 0..n-1
    of the fields of a first row that is data."""
    kwargs = {k: v for k, v in read_kwargs.items() if k in ("sep", "quotechar", "escapechar", "encoding")}
    head = pd.read_csv(io.BytesIO(row + b"\n"), header=0 if header else None, nrows=0 if header else 1, **kwargs)
    return list(head.columns)


def read_csv(
    urlpath: Union[str, Sequence[str]],
    blocksize: Union[int, str, None] = "64 MiB",
    sep: str = ",",
    header: Union[str, int, None] = "infer",
    names: Optional[Sequence[Any]] = None,
    usecols: Any = None,
    dtype: Any = None,
    include_path_column: Union[bool, str] = False,
    storage_options: Optional[Dict[str, Any]] = None,
    strict: bool = True,
    sample: Union[int, str] = 256000,
    assume_missing: bool = False,
    **pandas_kwargs,
) -> dd.DataFrame:
    """A Dask DataFrame of the rows of the CSV files ``urlpath`` names (a
    path, a glob, a list, fsspec URLs), one partition per block of
    ``blocksize`` bytes (None: one per file), in file order, each holding
    exactly the rows that start in its block: the rows of
    ``pandas.read_csv`` of the whole file, whatever the block size (quoted
    fields may hold line breaks).

    The arguments are those of ``dask.dataframe.read_csv``. ``header``:
    "infer" (the first row of each file is its header, unless ``names`` is
    given) or 0 (a header row, replaced by ``names`` when given), or None (no
    header). The column names come from the first file's header; a later
    file whose header differs raises. ``usecols``, ``dtype`` and the other
    keywords of pandas.read_csv are passed on, except those that would
    change where rows begin and end (``lineterminator``, ``skiprows``,
    ``quoting=csv.QUOTE_NONE``, ``comment``, ``skip_blank_lines=False``,
    ``compression`` of a compressed file, ...), which raise ValueError.
    ``sep``, ``quotechar`` and ``escapechar`` are the dialect the rows are
    split with too (one character each); ``strict=False`` splits quotes
    inside unquoted fields and bytes after closing quotes as Python's csv
    module and pandas read them (strict: newline.MalformedInput).

    The columns' dtypes (the meta) are those pandas gives the rows that
    start in the first ``sample`` bytes from the start of the first block
    that holds a row, across blocks (read here, as Dask samples);
    ``assume_missing=True`` makes its integer columns (those ``dtype=`` does
    not name) floats, as Dask does. Every
    partition is read with them and raises MetaMismatch (a ValueError) when
    its rows need others (an integer column with a missing value, a float in
    a column of integers): pass ``dtype=`` for columns whose values vary.
    Dask's ``enforce`` and ``sample_rows`` are taken and change nothing
    (every partition is checked). Each partition's index counts its own rows
    from 0. ``include_path_column`` (True, or a column name) adds the file's
    path as a categorical column, as Dask does.
    """
    for name in ("enforce", "sample_rows"):
        pandas_kwargs.pop(name, None)
    sample = parse_bytes(sample) if isinstance(sample, str) else int(sample)
    if sample < 1:
        raise ValueError("sample must be at least 1 byte")
    fs, paths = _paths(urlpath, storage_options)
    named = not isinstance(urlpath, str) or fsspec.core.has_magic(urlpath)
    if "delimiter" in pandas_kwargs:
        sep = pandas_kwargs.pop("delimiter")
    _refuse(pandas_kwargs, paths)
    sep = _one_byte(sep, "sep")
    quotechar = _one_byte(pandas_kwargs.get("quotechar", '"'), "quotechar")
    escapechar = pandas_kwargs.get("escapechar")
    if escapechar is not None:
        escapechar = _one_byte(escapechar, "escapechar")
    dialect = _Dialect(sep, quotechar, escapechar, bool(strict))
    options = {"format": "csv", **dialect.options()}
    if header == "infer":
        header = None if names is not None else 0
    if header not in (0, None):
        raise ValueError(f"newline.dask.read_csv: header must be 'infer', 0 or None, not {header!r}")

    if blocksize is None:
        blocksize = 1 << 62
    elif blocksize == "default":
        blocksize = "64 MiB"
    blocksize = parse_bytes(blocksize) if isinstance(blocksize, str) else int(blocksize)
    if blocksize < 1:
        raise ValueError("blocksize must be at least 1 byte")
    sizes = [_stamp(fs, p) for p in paths]
    for p in paths:
        if not _remote.ranges_served(fs, p):
            raise _remote.not_served(p, "newline.dask.read_csv needs (it reads every CSV file in byte ranges)")
    laid_out = []
    for p, size in zip(paths, sizes):
        bounds = [(b, min(b + blocksize, size)) for b in range(0, size, blocksize)] or [(0, 0)]
        laid_out.append((options, [_Block(p, b, e, size, None, 0, 0, 0, False, named) for b, e in bounds], True))
    firsts = dask.compute(*[delayed(_header_task)(fs, p, size, options, named) for p, size in zip(paths, sizes)])

    read_kwargs = dict(pandas_kwargs)
    read_kwargs.update(sep=sep, quotechar=quotechar, escapechar=escapechar, header=None)
    if usecols is not None:
        read_kwargs["usecols"] = usecols
    if dtype is not None:
        read_kwargs["dtype"] = dtype
    first = next((row for _, row in filter(None, firsts)), None)
    header_starts = {}
    if header == 0:
        header_starts = {p: hit[0] for p, hit in zip(paths, firsts) if hit is not None}
        columns = _columns(first, read_kwargs, True) if first is not None else []
        for p, hit in zip(paths, firsts):
            if hit is not None and _columns(hit[1], read_kwargs, True) != columns:
                raise ValueError(f"newline.dask.read_csv: the header of {p} differs from that of {paths[0]}")
    else:
        columns = _columns(first, read_kwargs, False) if first is not None else []
    read_kwargs["names"] = list(names) if names is not None else columns

    path_column = None
    if include_path_column:
        path_column = "path" if include_path_column is True else include_path_column
    rows = _Rows(options, header_starts, read_kwargs, path_column, list(paths))
    meta = None
    # Only a file's first block has a known state before the partitions run.
    for block in (blocks[0] for _, blocks, _ in laid_out):
        head = _Block(*block.__getstate__())
        head.state = bytes(_core.initial_state(**options))
        head.end = min(block.size, block.begin + sample)  # past the block: the sample is of bytes, as Dask takes it
        (found,) = dask.compute(delayed(_frame_task)(fs, head, rows, None))
        if found is not None:
            meta = found.iloc[:0]
            break
    else:
        meta = pd.read_csv(io.BytesIO(b""), **{**read_kwargs, "names": read_kwargs["names"] or None}) \
            if read_kwargs["names"] else pd.DataFrame()
        if path_column is not None:
            meta[path_column] = pd.Categorical([], categories=rows.categories)
    if assume_missing:
        named_dtypes = dtype if isinstance(dtype, dict) else {}
        meta = meta.astype({c: "float64" for c, t in meta.dtypes.items() if t.kind in "iu" and c not in named_dtypes})
    parts = _partitions(fs, laid_out, _frame_task, lambda options, block: (rows, meta), "newline-csv")
    return dd.from_delayed(parts, meta=meta, verify_meta=False)
