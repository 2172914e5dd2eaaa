"""A local nginx (Debian's nginx-light) on a loopback port, serving the
files of a folder with byte ranges (and, under /norange/, without them), its
access log counting the bytes of the bodies sent. Used by the tests that read
over HTTP and by bench/dask_http_bench.py.
"""

from __future__ import annotations

import pathlib
import socket
import subprocess
import time

NGINX = "/usr/sbin/nginx"

CONFIG = """daemon off;
master_process off;
worker_processes {workers};
pid {root}/nginx.pid;
error_log {root}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log {root}/access.log;
  client_body_temp_path {root}/tmp;
  proxy_temp_path {root}/tmp;
  fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp;
  scgi_temp_path {root}/tmp;
  server {{
    listen 127.0.0.1:{port};
    root {files};
    location /norange/ {{ max_ranges 0; }}
  }}
}}
"""


class Server:
    """nginx serving `files` (default root/files), its own files in `root`."""

    def __init__(self, root: pathlib.Path, files: pathlib.Path | None = None, workers: int = 1) -> None:
        self.root = root
        self.files = files if files is not None else root / "files"
        (self.files / "norange").mkdir(parents=True, exist_ok=True)
        (root / "tmp").mkdir(parents=True, exist_ok=True)
        for _ in range(5):
            self.port = _free_port()
            (root / "nginx.conf").write_text(CONFIG.format(root=root, files=self.files, port=self.port,
                                                           workers=workers))
            with open(root / "stderr.log", "wb") as stderr:
                self.process = subprocess.Popen([NGINX, "-c", str(root / "nginx.conf"), "-p", str(root), "-e",
                                                 str(root / "error.log")], stdout=subprocess.DEVNULL,
                                                stderr=stderr, preexec_fn=_die_with_parent)
            for _ in range(100):
                if self.process.poll() is not None:
                    break
                with socket.socket() as s:
                    if s.connect_ex(("127.0.0.1", self.port)) == 0:
                        return
                time.sleep(0.02)
            self.close()
        raise RuntimeError(f"nginx did not start: {(root / 'stderr.log').read_text()}")

    def url(self, name: str) -> str:
        return f"http://127.0.0.1:{self.port}/{name}"

    def put(self, name: str, data: bytes) -> None:
        """The file under / and under /norange/."""
        for place in (self.files / name, self.files / "norange" / name):
            place.write_bytes(data)

    def sent(self) -> int:
        """The bytes of the bodies sent since the last call."""
        log = self.root / "access.log"
        total = sum(int(line.split()[9]) for line in log.read_text().splitlines())
        log.write_text("")
        return total

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(10)


def _die_with_parent() -> None:
    """In the child: SIGTERM when the parent ends, however it ends."""
    import ctypes
    import signal

    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
