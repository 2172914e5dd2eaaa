"""The exceptions of newline (raised by the compiled module and by newline.dask)."""

from __future__ import annotations

from typing import Optional


class NewlineError(Exception):
    """Base class of the errors newline raises about its input."""


class MalformedInput(NewlineError, ValueError):
    """The input stops being well formed at byte ``offset``.

    ``line`` and ``column`` count from 1 (a line ends with LF; the column is
    the byte offset within the line plus one); they are None when only a
    piece of the input was at hand. ``found`` says what stands at the offset
    ("'}'", "line break", "end of input", ...). ``str()`` gives the message
    recsplit prints for the same input, after ``path`` (the file, when the
    reader of several names it) and a colon.
    """

    def __init__(
        self,
        offset: int,
        line: Optional[int] = None,
        column: Optional[int] = None,
        found: Optional[str] = None,
        reason: int = 0,
        path: Optional[str] = None,
    ) -> None:
        super().__init__(offset, line, column, found, reason, path)
        self.offset = offset
        self.line = line
        self.column = column
        self.found = found
        self.reason = reason
        self.path = path

    def __str__(self) -> str:
        where = f"malformed input at byte {self.offset}"
        if self.line is not None:
            where += f" (line {self.line}, column {self.column})"
        return f"{_file(self.path)}{where}: unexpected {self.found or 'symbol'}"

    def in_file(self, path: Optional[str]) -> "MalformedInput":
        """This error naming the file ``path``."""
        return MalformedInput(self.offset, self.line, self.column, self.found, self.reason, path)

    def located(self, data, base: int, lines_before: int, line_start: int) -> "MalformedInput":
        """This error with its line and column, from ``data`` (the input from
        absolute offset ``base`` on, reaching at least to the fault),
        ``lines_before`` (line feeds before ``base``) and ``line_start`` (the
        offset just after the last of them, 0 when none)."""
        if self.line is not None or self.offset < base:
            return self
        view = memoryview(data).cast("B")
        at = self.offset - base
        head = bytes(view[: min(at, len(view))])
        feeds = head.count(b"\n")
        if feeds:
            line_start = base + head.rindex(b"\n") + 1
        found = self.found
        if found is None:
            found = describe(view, at)
        return MalformedInput(
            self.offset, lines_before + feeds + 1, self.offset - line_start + 1, found, self.reason, self.path
        )


def describe(view, at: int) -> str:
    """What stands at ``view[at]``, worded as recsplit words it."""
    if at >= len(view):
        return "end of input"
    c = view[at]
    if c in (0x0A, 0x0D):
        return "line break"
    if c == 0x09:
        return "tab"
    if 0x20 <= c < 0x7F:
        return f"'{chr(c)}'"
    return f"byte 0x{c:02x}"


class FileChanged(NewlineError, OSError):
    """A file changed while newline read it: it shrank (or its pages could not
    be read) while it was scanned, or it is not the file that was planned.
    ``filename`` names it; ``offset``, when known, is the first byte that
    could not be read."""

    def __init__(self, message: str, filename: Optional[str] = None, offset: Optional[int] = None) -> None:
        super().__init__(message)
        self.message = message
        self.filename = filename
        self.offset = offset

    def __str__(self) -> str:
        return self.message

    def __reduce__(self):
        return (type(self), (self.message, self.filename, self.offset))

    @classmethod
    def shrank(cls, filename: str, offset: int, size: int) -> "FileChanged":
        """The file ``filename`` of ``size`` bytes failed at byte ``offset``
        while it was scanned (worded as recsplit words it)."""
        return cls(
            f"{filename}: the file shrank or failed while it was being read (at byte {offset} of {size})",
            filename,
            offset,
        )


class CompressedInputError(NewlineError, OSError):
    """A compressed file (gzip, zstd, xz) is cut short, corrupt or fails its
    checksum. ``str()`` is recsplit's message for it (the file, then what the
    decompressor says); ``filename`` names the file, ``compression`` is
    "gzip", "zstd" or "xz" and ``offset`` counts the decompressed bytes
    before the fault (every record that ends before it was handed out)."""

    def __init__(self, message: str, filename: Optional[str] = None, compression: Optional[str] = None,
                 offset: Optional[int] = None) -> None:
        super().__init__(message)
        self.message = message
        self.filename = filename
        self.compression = compression
        self.offset = offset

    def __str__(self) -> str:
        return self.message

    def __reduce__(self):
        return (type(self), (self.message, self.filename, self.compression, self.offset))


def _changed_after_plan(filename: str, planned, now) -> FileChanged:
    """The file ``filename`` was (size, modification time) ``planned`` when
    its reading was planned and is ``now``."""
    detail = f"size {planned[0]}, now {now[0]}"
    if now[0] == planned[0] and now[1] != planned[1]:
        detail += "; modified since"
    return FileChanged(f"{filename} changed after it was planned ({detail})", filename)


class SelectionNotFound(NewlineError, LookupError):
    """The array that key, path or select names is not in the input (absent,
    or not an array) in one of its documents. ``offset`` is the byte where
    that was decided (the ``}`` or ``]`` that closed an object or array
    without the member or element, the value of the wrong kind, or the end
    of the input); None when not known. ``message`` says why, as recsplit
    says it (``'.a.x' not found: no member "x" in the object at .a``).
    ``path``: the file, as for MalformedInput."""

    def __init__(
        self,
        message: str = "the selected array is not in the input",
        offset: Optional[int] = None,
        path: Optional[str] = None,
    ) -> None:
        super().__init__(message, offset, path)
        self.message = message
        self.offset = offset
        self.path = path

    def __str__(self) -> str:
        if self.offset is None:
            return _file(self.path) + self.message
        return f"{_file(self.path)}{self.message} (decided at byte {self.offset})"

    def in_file(self, path: Optional[str]) -> "SelectionNotFound":
        """This error naming the file ``path``."""
        return SelectionNotFound(self.message, self.offset, path)


def _file(path: Optional[str]) -> str:
    return "" if path is None else f"{path}: "


class DtypeMismatch(NewlineError, ValueError):
    """A value of column ``column`` does not fit the ``dtype`` that read_json's
    ``dtype=`` asks for without changing it (1.5 or a missing value into
    int64, a number into "string", ...). ``offset``: the start of its record;
    ``found``: the kind of value found there ("float", "missing", ...)."""

    def __init__(self, column: str, dtype: str, offset: int, found: str) -> None:
        super().__init__(column, dtype, offset, found)
        self.column = column
        self.dtype = dtype
        self.offset = offset
        self.found = found

    def __str__(self) -> str:
        return f"column {self.column!r}: the record at byte {self.offset} holds a {self.found} value, not {self.dtype}"


#: The name the key= option's failure is known by.
KeyNotFound = SelectionNotFound
