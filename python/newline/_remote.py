"""Inputs named by fsspec URLs (``http://``, ``https://``, ``memory://``, ``s3://``,
whatever filesystems are installed): how newline and newline.dask read them.

A file is read either in byte ranges (each block of newline.dask, a random
access file) or as one stream from its start. An HTTP server may ignore the
``Range`` header and answer with the whole file: ranges are asked for only
once a small probe (its headers, not its body) showed that it serves them.
fsspec is imported only when a URL is read.
"""

from __future__ import annotations

import os
from typing import Any, Dict, Optional, Tuple

from ._errors import FileChanged, NewlineError


class RangesNotServed(NewlineError, OSError):
    """The server of a URL does not serve byte ranges (HTTP ``Range``
    requests), which reading a file in blocks needs."""


def is_url(source) -> bool:
    """A string that names a file through fsspec rather than a local path:
    ``protocol://...`` with another protocol than ``file`` (an existing
    local file of that name is the local file)."""
    if not isinstance(source, str) or "://" not in source or os.path.exists(source):
        return False
    from fsspec.core import split_protocol

    protocol, _ = split_protocol(source)
    return protocol is not None and protocol != "file"


def local_path(source):
    """The local path of a ``file://`` URL (percent-escapes decoded, as
    pathlib's as_uri() writes them); anything else unchanged."""
    if isinstance(source, str) and source.startswith("file://") and not os.path.exists(source):
        from urllib.parse import urlparse
        from urllib.request import url2pathname

        return url2pathname(urlparse(source).path)
    return source


def filesystem(url: str, storage_options: Optional[Dict[str, Any]]) -> Tuple[Any, str]:
    """The fsspec filesystem of ``url`` (with ``storage_options``) and the
    file's path in it."""
    import fsspec.core

    fs, _, paths = fsspec.core.get_fs_token_paths(url, mode="rb", storage_options=storage_options)
    if len(paths) != 1:
        raise FileNotFoundError(f"{url!r} names {len(paths)} files; newline reads one (newline.dask reads several)")
    return fs, paths[0]


def _is_http(fs) -> bool:
    protocols = fs.protocol if isinstance(fs.protocol, (tuple, list)) else (fs.protocol,)
    return "http" in protocols or "https" in protocols


def ranges_served(fs, path: str) -> bool:
    """Whether the file can be read in byte ranges. Only an HTTP server may
    refuse: it is asked for the file's first byte, and answers 206 (or 416,
    an empty file) when it serves ranges, 200 with the whole file when not
    (the connection is dropped before that body is read)."""
    if not _is_http(fs):
        return True
    from fsspec.asyn import sync

    async def probe() -> int:
        session = await fs.set_session()
        kwargs = dict(fs.kwargs)
        headers = dict(kwargs.pop("headers", None) or {})
        headers["Range"] = "bytes=0-0"
        headers["Connection"] = "close"  # the body may be left unread: never reuse the connection
        response = await session.get(fs.encode_url(path), headers=headers, **kwargs)
        try:
            status = response.status
            if status == 404:
                raise FileNotFoundError(path)
            if status != 416:
                response.raise_for_status()
            return status
        finally:
            response.close()  # not release(): the body, maybe the whole file, stays unread

    return sync(fs.loop, probe) != 200


def not_served(path: str, what: str) -> RangesNotServed:
    return RangesNotServed(
        f"{path}: the server does not serve byte ranges (it answers HTTP Range requests with the whole file), "
        f"which {what}"
    )


def checked(data: bytes, path: str, begin: int, end: int) -> bytes:
    """The bytes of [begin, end) that a filesystem returned, when it
    returned that many (a server that ignores ranges gives more)."""
    if len(data) != end - begin:
        if len(data) > end - begin:
            raise not_served(path, "reading the file in blocks needs: pass blocksize=None to read it as one block")
        raise FileChanged(f"{path}: {len(data)} bytes where [{begin}, {end}) was asked for: the file changed "
                          "while it was read, or its size is not what its filesystem says", path, begin + len(data))
    return data


def open_stream(fs, path: str):
    """The file opened for reading from its start to its end in one go (an
    HTTP file as one request, which needs no ranges): read(n) hands out at
    most n bytes, close() drops the connection."""
    if _is_http(fs):
        return _HTTPStream(fs, path)
    return fs.open(path, "rb")


class _HTTPStream:
    """One GET of an HTTP file, its body read as it arrives (fsspec's own
    streaming file closes without waiting, which can leave the next request
    of its session hanging)."""

    def __init__(self, fs, path: str) -> None:
        from fsspec.asyn import sync

        self._sync, self._loop = sync, fs.loop

        async def get():
            session = await fs.set_session()
            kwargs = dict(fs.kwargs)
            headers = dict(kwargs.pop("headers", None) or {})
            headers["Connection"] = "close"  # closed before its end, it must not serve another request
            response = await session.get(fs.encode_url(path), headers=headers, **kwargs)
            if response.status == 404:
                response.close()
                raise FileNotFoundError(path)
            try:
                response.raise_for_status()
            except Exception:
                response.close()
                raise
            return response

        self._response = sync(self._loop, get)

    def read(self, n: int = -1) -> bytes:
        async def read():
            return await self._response.content.read(n)

        return self._sync(self._loop, read)

    def close(self) -> None:
        if self._response is not None:
            response, self._response = self._response, None

            async def close():
                response.close()

            self._sync(self._loop, close)

    def __enter__(self) -> "_HTTPStream":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class Input:
    """A file named by a URL, read as newline reads a local file: read(n),
    seek(offset), tell() and size. Each read asks for its own byte range
    (exactly those bytes cross the network) where the server serves them;
    else the file is one stream, which a seek back opens again from the
    start (only a selection's walk and an error's line count seek back)."""

    def __init__(self, url: str, storage_options: Optional[Dict[str, Any]]) -> None:
        self.fs, self.path = filesystem(url, storage_options)
        self.size = self.fs.size(self.path)
        self._ranged = ranges_served(self.fs, self.path)
        self._file = None if self._ranged else open_stream(self.fs, self.path)
        self._position = 0

    def read(self, n: int = -1) -> bytes:
        if n < 0:
            n = max(self.size - self._position, 0)
        if self._ranged:
            begin, end = self._position, min(self.size, self._position + n)
            data = checked(self.fs.cat_file(self.path, start=begin, end=end), self.path, begin, end) if end > begin else b""
            self._check_size()
            self._position = end
            return data
        wanted = min(n, max(self.size - self._position, 0))
        pieces = []
        while n > 0:  # a stream hands out what has arrived
            piece = self._file.read(n)
            if not piece:
                break
            pieces.append(piece)
            n -= len(piece)
        data = b"".join(pieces)
        if len(data) < wanted:
            raise FileChanged(f"{self.path}: the file ended at byte {self._position + len(data)}, before its size "
                              f"{self.size}: it changed while it was read", self.path, self._position + len(data))
        self._position += len(data)
        return data

    def _check_size(self) -> None:
        """The file's size now, where its filesystem tells, must be the one
        it had when it was opened: records planned from other bytes would be
        wrong."""
        try:
            now = self.fs.size(self.path)
        except FileNotFoundError:
            now = 0
        if isinstance(now, int) and now != self.size:
            raise FileChanged(f"{self.path} changed after it was planned (size {self.size}, now {now})", self.path)

    def tell(self) -> int:
        return self._position

    def seek(self, offset: int) -> int:
        if not self._ranged:
            if offset < self._position:
                self._file.close()
                self._file = open_stream(self.fs, self.path)
                self._position = 0
            while self._position < offset:
                skipped = self._file.read(min(offset - self._position, 1 << 22))
                if not skipped:
                    break
                self._position += len(skipped)
        self._position = offset
        return offset

    def close(self) -> None:
        if self._file is not None:
            self._file.close()

    def __enter__(self) -> "Input":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
