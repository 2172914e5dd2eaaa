#!/usr/bin/env python3
"""recsplit under faults: failed and short reads and writes, exhausted
memory, signals, inputs that change while they are read, outputs that are
the input, closed and non-blocking standard descriptors.

    test_faults.py --recsplit PATH [--shim LIBRARY] [unittest options]

Every run is held to the same rule: no crash; a non-zero exit with a message
where something failed; standard output (and every part file) exactly a
prefix of whole records of the fault-free output. --shim names the
LD_PRELOAD fault injector (tests/fault_shim.cpp); without it the injection
tests are skipped. --sanitized (a sanitizer build) skips the memory limit.
"""

import argparse
import fcntl
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

RECSPLIT = None
SHIM = None
SANITIZED = False
TIMEOUT = 120


def run(args, path=None, data=None, env=None, **kw):
    argv = [RECSPLIT] + list(args) + ([path] if path is not None else [])
    p = subprocess.run(argv, input=data, stdin=None if data is not None else subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT, env=env, **kw)
    return p.returncode, p.stdout, p.stderr


def read(path):
    with open(path, "rb") as f:
        return f.read()


def whole_prefix(out, full):
    """`out` is a prefix of `full` made of whole lines."""
    return full.startswith(out) and (out == b"" or out.endswith(b"\n"))


class Workspace(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="recsplit-faults-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, data, name="input"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def parts(self, prefix):
        """{name: bytes} of the files beginning with `prefix`, hidden ones too."""
        directory, base = os.path.split(prefix)
        found = {}
        for name in os.listdir(directory):
            if name.startswith(base) or name.startswith("." + base):
                found[name] = read(os.path.join(directory, name))
        return found

    def clear(self, prefix):
        directory, base = os.path.split(prefix)
        for name in os.listdir(directory):
            if name.startswith(base) or name.startswith("." + base):
                os.unlink(os.path.join(directory, name))

    def check_parts(self, prefix, expected, finished, label):
        """Part files under their own names are whole parts; a .partial one
        whole records of its part; nothing else remains."""
        got = self.parts(prefix)
        base = os.path.basename(prefix)
        if finished:
            self.assertEqual(got, {base + k: v for k, v in expected.items()}, label)
            return
        for name, content in got.items():
            if name.endswith(".partial"):
                key = name[len(base):-len(".partial")]
                self.assertIn(key, expected, label)
                self.assertTrue(whole_prefix(content, expected[key]), "%s: %s %r" % (label, name, content))
            else:
                self.assertTrue(name.startswith(base), "%s: %s left behind" % (label, name))
                self.assertEqual(content, expected.get(name[len(base):]), "%s: %s" % (label, name))


# --- fault injection -------------------------------------------------------

ARRAY = b'[{"a": [1, 2]}, "x\\"y", 3, [4, {"b": null}], true,\n {"c": "]"}]\n'
JSONL = b'{"n": 1}\n[2, 3]\n"four"\n\n{"five": {"six": 6}}\n7\n'
LINES = b"alpha\nbeta\r\ngamma\n\ndelta"
DOC = b'{"skip": {"items": [0]}, "items": [{"k": 1}, [2], "three", 4]}'

# (label, args, data, how the input arrives: "file" or "pipe")
SCENARIOS = [
    ("array read in 7-byte buffers", ["--buffer-size", "7"], ARRAY, "file"),
    ("array mapped", [], ARRAY, "file"),
    ("JSON Lines offsets from a pipe", ["--buffer-size", "5", "--offsets"], JSONL, "pipe"),
    ("lines counted", ["-f", "lines", "-c", "--buffer-size", "4"], LINES, "file"),
    ("chunks from a pipe (spooled)", ["--chunks", "3"], JSONL, "pipe"),
    ("array under a key", ["--key", "items", "--buffer-size", "8"], DOC, "file"),
    ("split", ["--split", "3", "--buffer-size", "16"], ARRAY, "file"),
    ("split from a pipe", ["-f", "lines", "--split", "4"], LINES, "pipe"),
]

KINDS = {"read": ["short", "eintr", "eagain", "eio"],
         "write": ["short", "eintr", "eagain", "eio", "enospc"],
         "alloc": ["enomem"]}
TRANSIENT = {"short", "eintr", "eagain"}


class Injection(Workspace):
    def setUp(self):
        if SHIM is None:
            self.skipTest("no fault shim (sanitizer build)")
        super().setUp()

    def injected(self, args, path, data, op, kind, at, cwd):
        report = os.path.join(self.dir, "report")
        if os.path.exists(report):
            os.unlink(report)
        env = dict(os.environ, LD_PRELOAD=SHIM, FAULT_OP=op, FAULT_KIND=kind, FAULT_AT=str(at),
                   FAULT_REPORT=report)
        rc, out, err = run(args, path=path, data=data, env=env, cwd=cwd)
        calls, fired = 0, False
        if os.path.exists(report):
            calls, fired = (int(x) for x in read(report).split())
        return rc, out, err, calls, bool(fired)

    def scenario(self, label, args, data, how, op, kinds):
        path = self.write(data) if how == "file" else None
        stdin = None if how == "file" else data
        split = "--split" in args
        prefix = os.path.join(self.dir, "part-")
        if split:
            args = args + ["--prefix", prefix]
        rc, want, err = run(args, path=path, data=stdin, cwd=self.dir)
        self.assertEqual((rc, err), (0, b""), label)
        want_parts = {}
        if split:
            base = os.path.basename(prefix)
            want_parts = {k[len(base):]: v for k, v in self.parts(prefix).items()}
            self.clear(prefix)
        _, _, _, calls, _ = self.injected(args, path, stdin, op, "eio", 0, self.dir)
        self.clear(prefix)
        for kind in kinds:
            for at in range(1, calls + 3):
                where = "%s: %s %s at call %d of %d" % (label, op, kind, at, calls)
                rc, out, err, _, fired = self.injected(args, path, stdin, op, kind, at, self.dir)
                self.assertGreaterEqual(rc, 0, "%s: killed by signal %d (%r)" % (where, -rc, err))
                absorbed = rc == 0 and out == want and err == b""
                if not fired or kind in TRANSIENT:
                    self.assertTrue(absorbed, "%s: rc %d out %r err %r" % (where, rc, out[:200], err))
                elif not (op == "alloc" and absorbed):
                    self.assertNotEqual(rc, 0, where)
                    self.assertTrue(err.startswith(b"recsplit: ") and err.endswith(b"\n"), "%s: %r" % (where, err))
                    self.assertTrue(whole_prefix(out, want), "%s: %r" % (where, out[:200]))
                if split:
                    self.check_parts(prefix, want_parts, rc == 0, where)
                    self.clear(prefix)

    def test_reads(self):
        for label, args, data, how in SCENARIOS:
            with self.subTest(label):
                self.scenario(label, args, data, how, "read", KINDS["read"])

    def test_writes(self):
        many = b"".join(b'{"record": %d, "pad": "%s"}\n' % (i, b"p" * (i % 50)) for i in range(60000))
        scenarios = SCENARIOS + [
            ("3 MiB of output", ["-f", "jsonl"], many, "file"),
            ("3 MiB of offsets from a pipe", ["--offsets"], many * 2, "pipe"),
        ]
        for label, args, data, how in scenarios:
            with self.subTest(label):
                self.scenario(label, args, data, how, "write", KINDS["write"])

    def test_reads_while_windows_are_split(self):
        """-j N from a pipe reads the next window while it splits one: a
        failed read is reported after the records before it."""
        many = b"".join(b'{"record": %d, "pad": "%s"}\n' % (i, b"p" * (i % 90)) for i in range(200000))
        args = ["-j", "2", "--offsets"]
        rc, want, err = run(args, data=many)
        self.assertEqual((rc, err), (0, b""))
        _, _, _, calls, _ = self.injected(args, None, many, "read", "eio", 0, self.dir)
        self.assertGreater(calls, 8)  # several windows
        # (How the bytes come through the pipe, and so the count, varies.)
        for at in sorted({1, 2, calls // 4, calls // 2, calls * 3 // 4}):
            rc, out, err, _, fired = self.injected(args, None, many, "read", "eio", at, self.dir)
            where = "read eio at call %d of %d" % (at, calls)
            if not fired:
                self.assertEqual((rc, out, err), (0, want, b""), where)
                continue
            self.assertEqual(rc, 3, where)
            self.assertEqual(err, b"recsplit: standard input: Input/output error\n", where)
            self.assertTrue(whole_prefix(out, want), "%s: %r" % (where, out[-200:]))

    def test_allocations(self):
        for label, args, data, how in SCENARIOS:
            with self.subTest(label):
                self.scenario(label, args, data, how, "alloc", KINDS["alloc"])


# --- signals ---------------------------------------------------------------

class Signals(Workspace):
    """SIGINT and SIGTERM at random moments: the run ends by the signal (or
    finishes), with whole records out and no part file that is not whole."""

    def setUp(self):
        super().setUp()
        self.data = b"".join(b'{"id": %d, "text": "%s"}\n' % (i, b"abc\\\"def" * (i % 7)) for i in range(400000))
        self.path = self.write(self.data)

    def timed(self, args):
        start = time.monotonic()
        out_path = os.path.join(self.dir, "out")
        with open(out_path, "wb") as out:
            subprocess.run([RECSPLIT] + args + [self.path], stdout=out, check=True, timeout=TIMEOUT,
                           cwd=self.dir)
        return time.monotonic() - start, read(out_path)

    def interrupt(self, args, delay, sig):
        out_path = os.path.join(self.dir, "out")
        with open(out_path, "wb") as out:
            p = subprocess.Popen([RECSPLIT] + args + [self.path], stdout=out, stderr=subprocess.PIPE,
                                 cwd=self.dir)
            time.sleep(delay)
            p.send_signal(sig)
            err = p.communicate(timeout=TIMEOUT)[1]
        return p.returncode, read(out_path), err

    def test_record_runs(self):
        rng = random.Random(11)
        for args in (["-f", "jsonl"], ["--buffer-size", "64K"], ["--offsets"]):
            took, want = self.timed(args)
            for trial in range(12):
                sig = rng.choice([signal.SIGINT, signal.SIGTERM])
                delay = rng.uniform(0, took * 1.2)
                with self.subTest(args=args, trial=trial, sig=sig, delay=delay):
                    rc, out, err = self.interrupt(args, delay, sig)
                    self.assertIn(rc, (0, -sig), err)
                    self.assertEqual(err, b"")
                    self.assertTrue(whole_prefix(out, want), out[-200:])
                    if rc == 0:
                        self.assertEqual(out, want)

    def test_split_runs(self):
        rng = random.Random(12)
        prefix = os.path.join(self.dir, "p-")
        args = ["--split", "6", "--prefix", prefix]
        took, _ = self.timed(args)
        base = os.path.basename(prefix)
        want = {k[len(base):]: v for k, v in self.parts(prefix).items()}
        self.assertEqual(len(want), 6)
        for trial in range(16):
            self.clear(prefix)
            sig = rng.choice([signal.SIGINT, signal.SIGTERM])
            delay = rng.uniform(0, took * 1.2)
            with self.subTest(trial=trial, sig=sig, delay=delay):
                rc, out, err = self.interrupt(args, delay, sig)
                self.assertIn(rc, (0, -sig), err)
                got = self.parts(prefix)
                self.assertFalse([n for n in got if not n.startswith(base) or n.endswith(".partial")], got.keys())
                self.check_parts(prefix, want, rc == 0, "trial %d" % trial)

    def test_waiting_on_a_pipe(self):
        """Interrupted while it waits for input: the records read so far go out."""
        for sig, jobs in [(signal.SIGINT, "1"), (signal.SIGTERM, "1"), (signal.SIGINT, "3"), (signal.SIGTERM, "3")]:
            with self.subTest(sig=sig, jobs=jobs):
                p = subprocess.Popen([RECSPLIT, "-j", jobs, "-f", "jsonl"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                p.stdin.write(b'{"a": 1}\n{"b": 2}\n{"c":')
                p.stdin.flush()
                # Once the pipe is empty recsplit has started and read the
                # bytes (on a loaded machine, or under a sanitizer, that can
                # take seconds); then it waits for more.
                deadline = time.monotonic() + TIMEOUT
                while pipe_held(p.stdin.fileno()) > 0 and time.monotonic() < deadline:
                    time.sleep(0.01)
                time.sleep(0.3)
                p.send_signal(sig)
                out, err = p.communicate(timeout=TIMEOUT)
                self.assertEqual((p.returncode, out, err), (-sig, b'{"a": 1}\n{"b": 2}\n', b""))


def pipe_held(fd):
    """The bytes waiting in the pipe `fd` reads from."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def default_interrupts():
    """A run in the background may inherit SIGINT ignored, which recsplit
    then leaves alone."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Waiting(Workspace):
    """A signal that comes while recsplit waits for something other than its
    input ends the run at once, without a second one."""

    def test_waiting_for_a_filter_command(self):
        """The command of the second part takes its time: the run ends by the
        signal with the first part's output out, the commands get the signal
        too."""
        data = b"".join(b"%d\n" % i for i in range(5000))
        path = self.write(data)
        traps = "; ".join("trap 'kill $!; echo %s >> $FILE.got; exit 1' %s" % (s.name, s.name[3:])
                          for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
        command = ('touch $FILE.started; [ $FILE = xab ] || { cat > /dev/null; echo $FILE; exit; }; '
                   'sleep 30 & %s; touch $FILE.ready; wait' % traps)
        got = os.path.join(self.dir, "xab.got")
        for sig, jobs in [(signal.SIGINT, "1"), (signal.SIGTERM, "3"), (signal.SIGHUP, "1"), (signal.SIGINT, "3")]:
            with self.subTest(sig=sig.name, jobs=jobs):
                for name in os.listdir(self.dir):
                    if name.startswith("xa"):
                        os.unlink(os.path.join(self.dir, name))
                p = subprocess.Popen([RECSPLIT, "-j", jobs, "-f", "lines", "--split-records", "1000", "--filter",
                                      command, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.dir,
                                     preexec_fn=default_interrupts)
                try:
                    # The second command waits with its traps set, and the
                    # first one's output is out (written before the fourth
                    # command starts, with three at a time).
                    after = "xab.ready" if jobs == "1" else "xad.started"
                    deadline = time.monotonic() + 20
                    while not (os.path.exists(os.path.join(self.dir, "xab.ready")) and
                               os.path.exists(os.path.join(self.dir, after))) and time.monotonic() < deadline:
                        time.sleep(0.02)
                    p.send_signal(sig)
                    out, err = p.communicate(timeout=10)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                self.assertEqual((p.returncode, out, err), (-sig, b"xaa\n", b""))
                self.assertTrue(os.path.exists(got))
                self.assertEqual(read(got).split(b"\n")[0], sig.name.encode())

    def test_blocked_on_a_full_output(self):
        """Standard output is a pipe whose reader stopped reading: the run
        ends by the signal, what went into the pipe a prefix of the output."""
        data = b"".join(b'{"n": %d}\n' % i for i in range(200000))
        path = self.write(data)
        for sig, args in [(signal.SIGINT, ["-j", "1"]), (signal.SIGTERM, ["-j", "4"]),
                          (signal.SIGHUP, ["-j", "2", "--split-records", "50000", "--filter", "cat"])]:
            with self.subTest(sig=sig.name, args=args):
                r, w = os.pipe()
                p = subprocess.Popen([RECSPLIT] + args + [path], stdout=w, stderr=subprocess.PIPE, cwd=self.dir,
                                     preexec_fn=default_interrupts)
                os.close(w)
                try:
                    # The pipe is full once what it holds stops growing.
                    held = -1
                    for _ in range(100):
                        time.sleep(0.05)
                        now = pipe_held(r)
                        if now == held and now > 0:
                            break
                        held = now
                    p.send_signal(sig)
                    err = p.communicate(timeout=10)[1]
                    out = b""
                    while True:
                        chunk = os.read(r, 1 << 16)
                        if not chunk:
                            break
                        out += chunk
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                    os.close(r)
                self.assertEqual((p.returncode, err), (-sig, b""))
                self.assertTrue(out and data.startswith(out), out[-100:])


# --- inputs that change, outputs that are the input ------------------------

class Reliability(Workspace):
    def test_split_refuses_to_overwrite_its_input(self):
        data = b"[1,2,3,4]"
        cases = ["path", "stdin", "symlink", "hardlink"]
        for case in cases:
            for buffered in ([], ["--buffer-size", "4"]):
                with self.subTest(case=case, buffered=buffered):
                    work = tempfile.mkdtemp(dir=self.dir)
                    target = os.path.join(work, "x01")
                    with open(target, "wb") as f:
                        f.write(data)
                    stdin = subprocess.DEVNULL
                    args = buffered + ["--split", "3"]
                    if case == "path":
                        args.append("x01")
                    elif case == "stdin":
                        stdin = open(target, "rb")
                    elif case == "symlink":
                        os.symlink("x01", os.path.join(work, "link"))
                        args.append("link")
                    else:
                        os.link(target, os.path.join(work, "other"))
                        args.append("other")
                    p = subprocess.run([RECSPLIT] + args, stdin=stdin, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, cwd=work, timeout=TIMEOUT)
                    if stdin is not subprocess.DEVNULL:
                        stdin.close()
                    self.assertEqual(p.returncode, 3)
                    self.assertEqual(p.stderr, b"recsplit: x01: is the input file; it would be overwritten "
                                               b"(nothing was written)\n")
                    self.assertEqual(read(target), data)
                    self.assertEqual(sorted(n for n in os.listdir(work) if n.startswith(("x", "."))), ["x01"])

    def test_split_of_malformed_input(self):
        """The parts before the fault are whole; the one in progress keeps its
        complete records as .partial; no later part is created."""
        data = b"[" + b",".join(b"%d" % i for i in range(10)) + b",x]"
        prefix = os.path.join(self.dir, "bad-")
        for extra in ([], ["--buffer-size", "3"], ["-j", "3"]):
            with self.subTest(extra=extra):
                rc, out, err = run(["--split", "4", "--prefix", prefix] + extra, path=self.write(data))
                self.assertEqual((rc, out), (1, b""))
                self.assertTrue(err.startswith(b"recsplit: malformed input at byte 21 "), err)
                self.assertEqual(self.parts(prefix), {"bad-00": b"0\n1\n2\n", "bad-01": b"3\n4\n5\n",
                                                      "bad-02": b"6\n7\n8\n", "bad-03.partial": b"9\n"})
                self.clear(prefix)

    def shrink_while_reading(self, args, mapped):
        """recsplit blocks on a full pipe after its first output; the file is
        cut, then the output read to its end."""
        lines = [b"line %07d %s" % (i, b"z" * (i % 90)) for i in range(200000)]
        data = b"".join(l + b"\n" for l in lines)
        path = self.write(data)
        cut = len(data) // 2 + 3
        p = subprocess.Popen([RECSPLIT, "-f", "lines"] + args + [path], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        first = p.stdout.read(1)
        time.sleep(0.1)
        os.truncate(path, cut)
        rest = p.stdout.read()
        err = p.stderr.read()
        rc = p.wait(timeout=TIMEOUT)
        out = first + rest
        kept = data[:cut]
        kept = kept[:kept.rfind(b"\n") + 1]
        self.assertEqual(rc, 3, err)
        self.assertRegex(err.decode(), r"^recsplit: %s: the file shrank or failed while it was being read "
                                       r"\(at byte \d+ of %d\)\n$" % (path, len(data)))
        # Every complete record before the cut, and nothing after it.
        self.assertEqual(out, kept)

    def test_file_that_shrinks_while_mapped(self):
        self.shrink_while_reading([], True)

    def test_file_that_shrinks_while_mapped_and_split_in_parallel(self):
        """Pieces found (and their output built) ahead of the one written."""
        for args in (["-j", "3"], ["-j", "16"]):
            with self.subTest(args=args):
                self.shrink_while_reading(args, True)

    def test_file_that_shrinks_while_read(self):
        self.shrink_while_reading(["--buffer-size", "64K"], False)

    def test_memory_exhausted_after_records(self):
        """1000 lines, then a line longer than memory allows: the lines are out."""
        if SANITIZED:
            self.skipTest("a sanitizer's reservations exceed any memory limit")
        path = os.path.join(self.dir, "big")
        lines = b"".join(b"record %d\n" % i for i in range(1000))
        with open(path, "wb") as f:
            f.write(lines)
        os.truncate(path, len(lines) + (600 << 20))  # a sparse line of zero bytes
        prefix = os.path.join(self.dir, "m-")
        for args, via_pipe in [([], True), (["--buffer-size", "64K"], False),
                               (["--split", "2", "--prefix", prefix], True)]:
            with self.subTest(args=args):
                command = "ulimit -v 400000; exec %s -f lines %s %s" % (
                    RECSPLIT, " ".join(args), "< " + path if via_pipe else path)
                if via_pipe:
                    command = "cat %s | (%s)" % (path, command.replace("< " + path, ""))
                p = subprocess.run(["/bin/sh", "-c", command], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=TIMEOUT)
                self.assertEqual((p.returncode, p.stderr), (3, b"recsplit: memory exhausted\n"))
                if "--split" in args:
                    self.assertEqual(self.parts(prefix), {"m-00.partial": lines})
                    self.clear(prefix)
                else:
                    self.assertEqual(p.stdout, lines)

    def test_closed_standard_descriptors(self):
        data = b"[1,2,3,4]"
        path = self.write(data)
        prefix = os.path.join(self.dir, "c-")
        # Standard error closed: progress and messages never reach a part file.
        for extra in (["--progress"], ["--progress", "--buffer-size", "1"]):
            with self.subTest(extra=extra):
                p = subprocess.run([RECSPLIT, "--split", "2", "--prefix", prefix] + extra + [path],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   preexec_fn=lambda: os.close(2), timeout=TIMEOUT)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(self.parts(prefix), {"c-00": b"1\n2\n", "c-01": b"3\n4\n"})
                self.clear(prefix)
        # Standard output closed: the output fails instead of landing in the
        # temporary copy of a piped input.
        for args in (["--chunks", "2"], ["-c"], []):
            with self.subTest(args=args):
                p = subprocess.run([RECSPLIT] + args, input=data, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, preexec_fn=lambda: os.close(1), timeout=TIMEOUT)
                self.assertEqual((p.returncode, p.stderr),
                                 (3, b"recsplit: standard output: Bad file descriptor\n"))
        # Standard input closed: no input, rather than reading a file opened later.
        p = subprocess.run([RECSPLIT, "-c"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           preexec_fn=lambda: os.close(0), timeout=TIMEOUT)
        self.assertEqual((p.returncode, p.stdout), (3, b""))
        self.assertEqual(p.stderr, b"recsplit: standard input: Bad file descriptor\n")

    def test_non_blocking_output_is_waited_on(self):
        data = b"".join(b'{"n": %d}\n' % i for i in range(100000))
        path = self.write(data)
        r, w = os.pipe()
        os.set_blocking(w, False)
        chunks = []

        def drain():
            time.sleep(0.2)  # the pipe fills first
            while True:
                b = os.read(r, 65536)
                if not b:
                    break
                chunks.append(b)
                time.sleep(0.001)

        t = threading.Thread(target=drain)
        t.start()
        p = subprocess.run([RECSPLIT, path], stdout=w, stderr=subprocess.PIPE, timeout=TIMEOUT)
        os.close(w)
        t.join()
        os.close(r)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertEqual(b"".join(chunks), data)


class Messages(Workspace):
    def test_help_and_version_to_a_full_device(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        for option in ("--help", "--version"):
            with self.subTest(option=option), open("/dev/full", "wb") as full:
                p = subprocess.run([RECSPLIT, option], stdout=full, stderr=subprocess.PIPE, timeout=TIMEOUT)
                self.assertEqual((p.returncode, p.stderr),
                                 (3, b"recsplit: standard output: No space left on device\n"))

    def test_limits(self):
        for size in ("1T", "1024G", "1TiB"):
            with self.subTest(size=size):
                self.assertEqual(run(["--buffer-size", size], data=b"[1]"), (0, b"1\n", b""))
        rc, out, err = run(["--buffer-size", str(2 ** 64)], data=b"")
        self.assertEqual((rc, err.split(b"\n")[0]),
                         (2, b"recsplit: buffer size too large: '18446744073709551616' (at most 1T)"))

    def test_long_arguments_are_shortened(self):
        path = "{" * 131000
        for args in (["--key", "a", "--path", path], ["--key", "a", "--path", path[:-1] + "["]):
            with self.subTest(args=args[-1][-1]):
                rc, out, err = run(args, data=b'{"a": [1]}')
                self.assertIn(rc, (1, 2))
                self.assertLess(len(err), 400)
                self.assertIn(b"...(131000 bytes)...", err)


def main():
    global RECSPLIT, SHIM, SANITIZED
    parser = argparse.ArgumentParser()
    parser.add_argument("--recsplit", required=True)
    parser.add_argument("--shim")
    parser.add_argument("--sanitized", action="store_true")
    args, rest = parser.parse_known_args()
    RECSPLIT = os.path.abspath(args.recsplit)
    SHIM = os.path.abspath(args.shim) if args.shim else None
    SANITIZED = args.sanitized
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
