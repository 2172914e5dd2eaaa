#!/usr/bin/env python3
"""recsplit -j N on input that is not a mapped file (a pipe, a socket, a
compressed file) against -j 1: a pipe that stalls with records in hand.
Each case gives the same bytes on standard output and standard error and
the same exit status for every thread count.

    test_streams.py --recsplit PATH [--sanitized] [unittest options]
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

RECSPLIT = None
SANITIZED = False
TIMEOUT = 60
JOBS = [1, 2, 4, 8]
ZSTD = shutil.which("zstd")


def lines(count, seed):
    rng = random.Random(seed)
    return b"".join(b'{"n": %d, "s": "%s"}\n' % (i, bytes(rng.choice(b"abcdefgh ") for _ in range(rng.randrange(40))))
                    for i in range(count))


def wait_for(predicate, seconds):
    """Polls `predicate` until it holds or `seconds` pass; its last answer."""
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.02)
    return predicate()


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


class Streams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.count = 20000 if SANITIZED else 60000
        cls.data = lines(cls.count, 7)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="recsplit-streams-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def feed_and_stop(self, jobs, args, source, write, settled, stop):
        """Runs recsplit on the descriptor `source` (closed here), calls
        write(), waits until settled(output) or a few seconds pass, then
        calls stop(). Returns (status, output, errors)."""
        with tempfile.TemporaryFile() as out:
            p = subprocess.Popen([RECSPLIT, "-j", str(jobs)] + args, stdin=source, stdout=out,
                                 stderr=subprocess.PIPE)
            os.close(source)
            try:
                write()
                wait_for(lambda: settled(os.pread(out.fileno(), os.fstat(out.fileno()).st_size, 0)), 3)
                stop(p)
                err = p.communicate(timeout=TIMEOUT)[1]
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            out.seek(0)
            return p.returncode, out.read(), err

    def test_stalled_pipe_writes_what_has_come(self):
        """The records delivered are written while the pipe stays open, and
        the signal that ends the run leaves them all out."""
        for args in ([], ["-f", "lines"], ["--offsets"]):
            results = {}
            for jobs in JOBS:
                r, w = os.pipe()
                try:
                    results[jobs] = self.feed_and_stop(jobs, args, r, lambda: write_all(w, self.data),
                                                       lambda out: out.count(b"\n") == self.count,
                                                       lambda p: p.send_signal(signal.SIGTERM))
                finally:
                    os.close(w)
                with self.subTest(args=args, jobs=jobs):
                    self.assertEqual(results[jobs], results[1])
            self.assertEqual(results[1][:2], (-signal.SIGTERM, self.data if args != ["--offsets"] else results[1][1]))
            self.assertEqual(results[1][1].count(b"\n"), self.count)


def main():
    global RECSPLIT, SANITIZED
    parser = argparse.ArgumentParser()
    parser.add_argument("--recsplit", required=True)
    parser.add_argument("--sanitized", action="store_true")
    args, rest = parser.parse_known_args()
    RECSPLIT = os.path.abspath(args.recsplit)
    SANITIZED = args.sanitized
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
