import os
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._core import _Buffer

from ._core import Format, State as State, Summary as Summary
from ._errors import (
    CompressedInputError as CompressedInputError,
    FileChanged as FileChanged,
    KeyNotFound as KeyNotFound,
    MalformedInput as MalformedInput,
    NewlineError as NewlineError,
    SelectionNotFound as SelectionNotFound,
)

__version__: str
FILE_BLOCK_SIZE: int
CSV_FORMATS: Tuple[str, ...]

_Source = Union[_Buffer, str, os.PathLike[str]]
_Offsets = Tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64]]

def detect_format(source: _Source, storage_options: Optional[Dict[str, Any]] = None) -> Format: ...
def records(
    source: _Source,
    format: Format = "auto",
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
    storage_options: Optional[Dict[str, Any]] = None,
) -> Iterator[Union[memoryview, bytes]]: ...
def offsets(
    source: _Source,
    format: Format = "auto",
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
    storage_options: Optional[Dict[str, Any]] = None,
) -> _Offsets: ...
def count(
    source: _Source,
    format: Format = "auto",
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
    storage_options: Optional[Dict[str, Any]] = None,
) -> int: ...
def split(
    source: _Source,
    parts: int,
    format: Format = "auto",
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
    storage_options: Optional[Dict[str, Any]] = None,
) -> List[Tuple[int, int]]: ...
def locate(
    source: _Source,
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    storage_options: Optional[Dict[str, Any]] = None,
) -> int: ...
def summarize(
    data: _Buffer,
    offset: int,
    format: Format = "array",
    *,
    delimiter: Optional[str] = None,
    quotechar: Optional[str] = None,
    escapechar: Optional[str] = None,
    strict: bool = True,
) -> Summary: ...
def combine(summaries: Sequence[Summary]) -> List[State]: ...
def initial_state(
    format: Format = "array",
    *,
    delimiter: Optional[str] = None,
    quotechar: Optional[str] = None,
    escapechar: Optional[str] = None,
    strict: bool = True,
) -> State: ...

class RangeRecords(NamedTuple):
    starts: npt.NDArray[np.uint64]
    lengths: npt.NDArray[np.uint64]
    resume: Optional[Tuple[int, State]]
    ended: bool
    end: Optional[int]

def records_in_range(
    data: _Buffer,
    offset: int,
    range_end: int,
    final: bool,
    state: State,
    format: Format = "array",
    selected: bool = False,
    *,
    delimiter: Optional[str] = None,
    quotechar: Optional[str] = None,
    escapechar: Optional[str] = None,
    strict: bool = True,
) -> RangeRecords: ...
