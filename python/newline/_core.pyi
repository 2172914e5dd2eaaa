from typing import Callable, Iterable, List, Literal, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

import mmap

class Mapping:
    """A file mapped read-only and watched: a scan over it whose pages fail
    raises newline.FileChanged."""

    def __init__(self, fd: int, size: int, name: str) -> None: ...
    def __len__(self) -> int: ...

_Buffer = Union[bytes, bytearray, memoryview, mmap.mmap, np.ndarray, Mapping]  # any C-contiguous buffer

Format = Literal["auto", "lines", "jsonl", "array", "json", "csv", "tsv"]
_Offsets = Tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64]]

REASON_UNEXPECTED_BYTE: int
REASON_END_OF_INPUT: int
REASON_LINE_BREAK_IN_VALUE: int
REASON_AFTER_ARRAY: int
REASON_QUOTE_IN_FIELD: int
REASON_AFTER_QUOTE: int

COMPRESSIONS: Tuple[str, ...]

class Decoder:
    """A gzip, zstd or xz stream decompressed as it is read."""

    def __init__(self, compression: str, name: str, read: Callable[[int], bytes], pieces: bool = False) -> None: ...
    def read(self, n: int) -> bytes: ...
    @property
    def position(self) -> int: ...

class Summary:
    def __bytes__(self) -> bytes: ...
    @staticmethod
    def from_bytes(data: bytes) -> Summary: ...

class State:
    def __bytes__(self) -> bytes: ...
    @staticmethod
    def from_bytes(data: bytes) -> State: ...
    def next(self, summary: Summary) -> State: ...
    def lowest_depth(self, summary: Summary) -> int: ...
    def agrees(self, assumed: State) -> bool: ...
    @property
    def offset(self) -> int: ...
    @property
    def broken(self) -> bool: ...

def check_options(
    *,
    format: Format = "auto",
    delimiter: Optional[str] = None,
    quotechar: Optional[str] = None,
    escapechar: Optional[str] = None,
    strict: bool = True,
) -> None: ...
def detect_format(source: _Buffer, final: bool = True) -> Optional[Format]: ...

class Selection:
    def __bytes__(self) -> bytes: ...
    @staticmethod
    def from_bytes(data: bytes) -> Selection: ...
    def past(self, resume_offset: int) -> Selection: ...
    @property
    def offset(self) -> int: ...

def initial_selection(
    *, key: Optional[str] = None, path: Optional[str] = None, select: Optional[str] = None
) -> Selection: ...
def find_selection(
    data: _Buffer,
    final: bool,
    at: Selection,
    *,
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
) -> Tuple[Optional[Selection], bool]: ...
def offsets(
    source: _Buffer,
    *,
    format: Format = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    jobs: Optional[int] = None,
    selected: bool = False,
    delimiter: Optional[str] = None,
    quotechar: Optional[str] = None,
    escapechar: Optional[str] = None,
    strict: bool = True,
    partial: bool = False,
) -> Union[_Offsets, Tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64], Optional[Exception]]]: ...
def count(
    source: _Buffer,
    *,
    format: Format = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    jobs: Optional[int] = None,
    selected: bool = False,
    delimiter: Optional[str] = None,
    quotechar: Optional[str] = None,
    escapechar: Optional[str] = None,
    strict: bool = True,
) -> int: ...
def cut(
    source: _Buffer,
    parts: int,
    *,
    format: Format = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    jobs: Optional[int] = None,
    selected: bool = False,
    delimiter: Optional[str] = None,
    quotechar: Optional[str] = None,
    escapechar: Optional[str] = None,
    strict: bool = True,
) -> List[int]: ...
def summarize(
    data: _Buffer,
    offset: int,
    *,
    format: Format = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    delimiter: Optional[str] = None,
    quotechar: Optional[str] = None,
    escapechar: Optional[str] = None,
    strict: bool = True,
) -> Summary: ...
def initial_state(
    *,
    format: Format = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    delimiter: Optional[str] = None,
    quotechar: Optional[str] = None,
    escapechar: Optional[str] = None,
    strict: bool = True,
) -> State: ...
def assume_state(
    data: _Buffer,
    offset: int,
    begin: int,
    final: bool,
    *,
    format: Format = "auto",
    delimiter: Optional[str] = None,
    quotechar: Optional[str] = None,
    escapechar: Optional[str] = None,
    strict: bool = True,
) -> State: ...
def combine(summaries: Iterable[Summary]) -> List[State]: ...
def records_in_range(
    data: _Buffer,
    offset: int,
    range_end: int,
    final: bool,
    state: State,
    *,
    format: Format = "auto",
    key: Optional[str] = None,
    path: Optional[str] = None,
    select: Optional[str] = None,
    selected: bool = False,
    delimiter: Optional[str] = None,
    quotechar: Optional[str] = None,
    escapechar: Optional[str] = None,
    strict: bool = True,
    partial: bool = False,
) -> Tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64], Optional[Tuple[int, State]], Optional[int]]: ...
# (with partial: a fifth element, the fault's exception or None, instead of raising it)
