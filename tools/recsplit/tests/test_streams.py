#!/usr/bin/env python3
"""recsplit -j N on input that is not a mapped file (a pipe, a socket, a
compressed file) against -j 1: a pipe that stalls with records in hand,
streams that are cut short or corrupt, a connection that is reset. Each
case gives the same bytes on standard output and standard error and the
same exit status for every thread count.

    test_streams.py --recsplit PATH [--sanitized] [unittest options]
"""

import argparse
import gzip
import lzma
import os
import random
import shutil
import signal
import socket
import struct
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
    """JSON Lines of varied lengths."""
    text = bytes(random.Random(seed).choice(b"abcdefgh ") for _ in range(97))
    return b"".join(b'{"n": %d, "s": "%s"}\n' % (i, text[i % 53:i % 53 + i * 7919 % 41]) for i in range(count))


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

    def test_failing_streams_keep_what_came_before_the_fault(self):
        """A compressed stream cut short or corrupt, a connection reset in
        the middle of a record: the records before the fault, then the
        first fault (malformed bytes before a failed read are reported as
        such), on every thread count."""
        data = lines(30000 if SANITIZED else 100000, 8)
        packed = gzip.compress(data, 1)
        half = len(packed) // 2
        changed = packed[:half] + bytes([packed[half] ^ 0x10]) + packed[half + 1:]
        # Past the window of -j 2 (read while the one before it is split).
        long = lines(60000 if SANITIZED else 250000, 9)
        whole = gzip.compress(long, 1)
        checksum = whole[:-6] + bytes([whole[-6] ^ 0x55]) + whole[-5:]
        xz = lzma.compress(data, preset=0)
        # (name, stream, ways to read it)
        cases = [("gzip cut", packed[:half], ("file", "pipe")), ("gzip changed", changed, ("file",)),
                 ("gzip checksum", checksum, ("file", "pipe")), ("xz cut", xz[:len(xz) * 2 // 3], ("pipe",))]
        if ZSTD or os.environ.get("CI"):
            zstd = subprocess.run([ZSTD or "zstd", "-q", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout
            cases.append(("zstd cut", zstd[:len(zstd) // 3], ("file",)))
        path = os.path.join(self.dir, "input")
        for name, stream, ways in cases:
            with open(path, "wb") as f:
                f.write(stream)
            for way in ways:
                results = {}
                for jobs in JOBS:
                    with open(path, "rb") as f:
                        p = subprocess.run([RECSPLIT, "-j", str(jobs)] + ([path] if way == "file" else []),
                                           stdin=subprocess.DEVNULL if way == "file" else f, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, timeout=TIMEOUT)
                    results[jobs] = p.returncode, p.stdout, p.stderr
                    with self.subTest(case=name, way=way, jobs=jobs):
                        self.assertEqual(results[jobs], results[1])
                rc, out, err = results[1]
                self.assertIn(rc, (1, 3), (name, err))
                self.assertTrue(out.endswith(b"\n"), (name, err))
                # A changed byte may change what is decoded before the fault.
                if name != "gzip changed":
                    self.assertTrue(data.startswith(out) or long.startswith(out), (name, err))
        # A connection reset after the records it brought are out.
        sent = data[:2 << 20]
        for args in ([], ["-f", "lines"]):
            results = {}
            for jobs in JOBS:
                with socket.create_server(("127.0.0.1", 0)) as server:
                    client = socket.create_connection(server.getsockname())
                    peer = server.accept()[0]

                    def reset(p):
                        peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        peer.close()

                    try:
                        results[jobs] = self.feed_and_stop(
                            jobs, args, os.dup(client.fileno()), lambda: peer.sendall(sent),
                            lambda out: out.count(b"\n") == sent.count(b"\n"), reset)
                    finally:
                        client.close()
                        peer.close()
                with self.subTest(args=args, jobs=jobs):
                    self.assertEqual(results[jobs], results[1])
            self.assertEqual(results[1][0], 3)
            self.assertEqual(results[1][2], b"recsplit: standard input: Connection reset by peer\n")

    def test_cut_one_line_array_is_split_as_an_array(self):
        """A one-line array whose compressed stream is cut short: auto reads
        it as the array it begins, as -f array does, and writes the elements
        before the cut (it used to write none)."""
        data = b"[" + b",".join(b'{"n": %d, "s": "%s"}' % (i, b"v" * (i % 23)) for i in range(40000)) + b"]"
        streams = [("gzip", gzip.compress(data, 1)), ("xz", lzma.compress(data, preset=0))]
        if ZSTD or os.environ.get("CI"):
            streams.append(("zstd", subprocess.run([ZSTD or "zstd", "-q", "-c"], input=data, stdout=subprocess.PIPE,
                                                   check=True).stdout))
        path = os.path.join(self.dir, "input")
        for name, stream in streams:
            with open(path, "wb") as f:
                f.write(stream[:len(stream) // 2])
            for way in ("file", "pipe"):
                def run(args):
                    with open(path, "rb") as f:
                        p = subprocess.run([RECSPLIT] + args + ([path] if way == "file" else []),
                                           stdin=subprocess.DEVNULL if way == "file" else f, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, timeout=TIMEOUT)
                    return p.returncode, p.stdout, p.stderr
                want = run(["-j", "1", "-f", "array"])
                self.assertEqual(want[0], 3, (name, want[2]))
                self.assertGreater(want[1].count(b"\n"), 1000, name)
                for jobs in ("1", "4"):
                    with self.subTest(compression=name, way=way, jobs=jobs):
                        self.assertEqual(run(["-j", jobs]), want)

    def test_random_damage_at_every_job_count(self):
        """Seeded random inputs, cut, corrupted or compressed and damaged,
        through a pipe that delivers them in random pieces with stalls or
        from a file, in random modes, and --filter commands that fail at a
        random part: -j N gives -j 1's bytes, messages and status."""
        rng = random.Random(41)
        path = os.path.join(self.dir, "input")
        modes = [[], ["-c"], ["--offsets"], ["-f", "lines"], ["-f", "jsonl"], ["--compact"], ["--head", "777"]]

        def damaged():
            data = lines(rng.randrange(1000, 8000 if SANITIZED else 20000), rng.randrange(1 << 30))
            how = rng.choice(["whole", "cut", "byte", "gzip cut", "gzip byte"])
            if how.startswith("gzip"):
                data = gzip.compress(data, 1)
            at = rng.randrange(len(data))
            if how.endswith("cut"):
                data = data[:at]
            elif how.endswith("byte"):
                data = data[:at] + bytes([rng.choice(b'{}[]",:\\\nx\x00') ^ (0x10 if how == "gzip byte" else 0)]) \
                    + data[at + 1:]
            return how, data

        def result(jobs, args, data, way, pieces):
            if way == "file":
                with open(path, "wb") as f:
                    f.write(data)
                p = subprocess.run([RECSPLIT, "-j", str(jobs)] + args + [path], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT, cwd=self.dir)
                return p.returncode, p.stdout, p.stderr
            r, w = os.pipe()
            p = subprocess.Popen([RECSPLIT, "-j", str(jobs)] + args, stdin=r, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, cwd=self.dir)
            os.close(r)
            # The pieces and the stalls between them: the same for every -j.
            try:
                at = 0
                for size, stall in pieces:
                    write_all(w, data[at:at + size])
                    at += size
                    if stall:
                        time.sleep(stall)
                write_all(w, data[at:])
            except BrokenPipeError:  # --head: the rest is not read
                pass
            finally:
                os.close(w)
            out, err = p.communicate(timeout=TIMEOUT)
            return p.returncode, out, err

        for case in range(14):
            how, data = damaged()
            if case < 10:
                args = rng.choice(modes)
            else:  # a command that fails at one part
                bad = "x%s" % rng.choice(["aa", "ab", "ac", "ad", "ba"])
                args = ["--split-records", str(rng.randrange(500, 6000)), "--filter",
                        '[ "$FILE" != %s ] || exit 7; wc -c' % bad]
            way = rng.choice(["file", "pipe"])
            pieces = [(rng.randrange(1, 300000), rng.choice([0, 0, 0.002, 0.02])) for _ in range(rng.randrange(8))]
            want = result(1, args, data, way, pieces)
            for jobs in (3, 8):
                with self.subTest(case=case, how=how, args=args, way=way, jobs=jobs):
                    self.assertEqual(result(jobs, args, data, way, pieces), want)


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
