#!/usr/bin/env python3
"""recsplit -j N against -j 1: the same bytes on standard output and standard
error, the same exit status and the same part files, for N from 1 to 16, in
every output mode, on the end-to-end tables, generated documents (well formed
and cut or broken at random bytes) and inputs built to put piece boundaries
inside strings, escapes and deep nesting.

    test_parallel.py --recsplit PATH [unittest options]
"""

import argparse
import gzip
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_recsplit as base  # noqa: E402  (the tables and the generator)

RECSPLIT = None
SANITIZED = False
TIMEOUT = 120
JOBS = list(range(2, 17))
MODES = [[], ["-c"], ["--offsets"], ["--chunks", "5"], ["--compact"], ["--head", "3"]]


def run(args, path, cwd=None):
    p = subprocess.run([RECSPLIT] + args + [path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=TIMEOUT, cwd=cwd)
    return p.returncode, p.stdout, p.stderr


class Parallel(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="recsplit-parallel-")
        self.path = os.path.join(self.dir, "input")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def same(self, data, args_list=MODES, jobs=JOBS):
        with open(self.path, "wb") as f:
            f.write(data)
        for args in args_list:
            want = run(["-j", "1"] + args, self.path)
            for n in base.sample(jobs):
                got = run(["-j", str(n)] + args, self.path)
                self.assertEqual(got, want, "-j %d %r on %r" % (n, args, data[:300]))

    def test_tables(self):
        for args, data, _, _, _ in base.RECORD_TABLE:
            with self.subTest(args=args, data=data):
                self.same(data, [args], jobs=[2, 3, 7, 16])

    def test_generated_documents(self):
        gen = base.Generated()
        for values, data, rng in gen.documents(21, 25):
            with self.subTest(data=data[:200]):
                self.same(data, jobs=[2, 5, 16])
                jsonl = b"\n".join(base.dump(v, False, False, rng.random() < 0.5).encode() for v in values)
                self.same(jsonl, [[], ["-c"], ["--offsets"]], jobs=[3, 16])

    def test_broken_documents(self):
        """Cut short or with one byte changed: the same first fault and records."""
        gen = base.Generated()
        for values, data, rng in gen.documents(22, 25):
            if len(data) < 4:
                continue
            cut = data[:rng.randrange(1, len(data))]
            i = rng.randrange(len(data))
            changed = data[:i] + bytes([rng.choice(b'[]{}",:\\ x0\n')]) + data[i + 1:]
            for broken in (cut, changed):
                with self.subTest(data=broken[:200]):
                    self.same(broken, [[], ["-c"], ["--offsets"]], jobs=[2, 4, 16])

    def test_long_records_deep_nesting_and_escapes(self):
        """Pieces of a few bytes: records longer than a piece, cuts inside
        strings, backslash runs and deep nesting."""
        rng = random.Random(23)
        docs = [
            b"[" + b",".join(b'"' + b"\\\\" * rng.randrange(0, 40) + b'\\"' * rng.randrange(0, 5) + b'x"'
                             for _ in range(200)) + b"]",
            b"[" + b"[" * 3000 + b"]" * 3000 + b"," + b'{"a":' * 500 + b"1" + b"}" * 500 + b"]",
            b"".join(b'{"s": "%s"}\n' % (b"y" * rng.randrange(0, 5000)) for _ in range(300)),
            b"".join(b"line %d %s\r\n" % (i, b"z" * (i % 300)) for i in range(3000)),
            b"[" + b"1," * 20000 + b"2]",
        ]
        for data in docs:
            with self.subTest(data=data[:100]):
                self.same(data, [[], ["-c"], ["--offsets"]], jobs=[2, 3, 8, 15, 16])
        self.same(docs[3], [["-f", "lines"], ["-f", "lines", "-c"]], jobs=[2, 16])
        # Records longer than the output buffer, amid short ones.
        long = b"".join(b'{"n": %d, "s": "%s"}\n' % (i, b"\\n x" * (i * 300000 % 1100000)) for i in range(12))
        self.same(long, [[], ["--compact"], ["--offsets"], ["-z"]], jobs=[2, 5])

    def test_format_of_a_long_first_line(self):
        """--format auto on a first line of megabytes, read in pieces: an
        array, a stream of values on one line, a line break after megabytes,
        a bracket that does not match, an array never closed."""
        elements = [b'{"i": %d, "s": "%s", "e": "\\\\\\"]}"}' % (i, b"[{" * (i % 7)) for i in range(70000)]
        array = b"[" + b",".join(elements) + b"]"
        middle = len(array) // 2
        docs = [
            array + b"\n",
            array + b" " + array + b"\n" + array,
            array + b" x",
            array[:middle] + b"\n" + array[middle:],
            array[:middle] + b"}" + array[middle:],
            array[:-1],
            b"\xef\xbb\xbf " + array + b"  [1]",
        ]
        for data in docs:
            with self.subTest(data=data[-60:]):
                self.same(data, [["-c"], ["--offsets"]], jobs=[2, 5, 16])

    def test_fault_after_records_are_out(self):
        """More pieces than threads: records of the first batches are written
        before a later piece finds the fault (or a line the parallel rules
        reject and the sequential ones take), and the sequential pass goes on
        from there without writing them twice."""
        if SANITIZED:
            self.skipTest("inputs of many pieces take minutes under a sanitizer")
        lines = [b'{"n": %d, "s": "%s"}' % (i, b"q" * (i % 40)) for i in range(600000)]
        for bad in (b'{"n": 1} {"m": 2}', b'{"n": ]', b'[1, 2'):
            data = b"\n".join(lines[:590000] + [bad] + lines[590000:]) + b"\n"
            with self.subTest(bad=bad):
                self.same(data, [["--offsets"], ["-c"], ["--head", "595000", "--compact"]], jobs=[2, 3])

    def test_files_read_again_after_a_parallel_pass(self):
        """A mapped input of more than 64 MiB, split on several threads,
        given back page by page once it is read: named again after another
        FILE, it still reads as it does on one thread."""
        if SANITIZED:
            self.skipTest("inputs of many pieces take minutes under a sanitizer")
        lines = [b'{"n": %d, "s": "%s"}' % (i, b"q" * (i % 61)) for i in range(1700000)]
        data = b"\n".join(lines) + b"\n"
        self.assertGreater(len(data), 64 << 20)
        array = os.path.join(self.dir, "array")
        with open(self.path, "wb") as f:
            f.write(data)
        with open(array, "wb") as f:
            f.write(b"[" + b",".join(lines[:300000]) + b"]")
        for args in (["-c"], ["--offsets"], ["-f", "jsonl", "--compact"]):
            with self.subTest(args=args):
                want = run(["-j", "1"] + args + [self.path, array], self.path)
                self.assertEqual(want[0], 0, want[2])
                self.assertEqual(run(["-j", "6"] + args + [self.path, array], self.path), want)

    def test_pipes(self):
        """Lines and JSON Lines from a pipe, in windows of pieces: records
        longer than a window, faults in a later window, several windows."""
        rng = random.Random(25)
        big = b'{"big": "%s"}' % (b"w" * (9 << 20))
        lines = [b'{"n": %d, "s": "%s"}' % (i, b"q" * rng.randrange(0, 60)) for i in range(300000)]
        docs = [
            b"\n".join(lines) + b"\n",
            b"\n".join(lines[:1000] + [big] + lines[1000:]),
            b"\n".join(lines[:250000] + [b'{"n": 1} {"m": 2}'] + lines[250000:]) + b"\n",
            b"\n".join(lines[:280000] + [b'{"n": ]'] + lines[280000:]) + b"\n",
            b"".join(b"%d\r\n\r\n" % i for i in range(2000000)),
            b"",
            b" \n \n",
        ]
        for data in docs:
            for args in ([], ["-c"], ["--offsets"], ["-f", "lines", "-c"]):
                with self.subTest(data=data[:60], args=args):
                    want = base.run(["-j", "1"] + args, data=data)
                    for n in (2, 5):
                        self.assertEqual(base.run(["-j", str(n)] + args, data=data), want, (n, args))

    def test_split(self):
        gen = base.Generated()
        for values, data, rng in gen.documents(24, 6):
            with open(self.path, "wb") as f:
                f.write(data)
            parts = {}
            for n in (1, 2, 16):
                directory = os.path.join(self.dir, "j%d" % n)
                os.mkdir(directory)
                rc, out, err = run(["-j", str(n), "--split", "4"], self.path, cwd=directory)
                parts[n] = (rc, out, err, {name: base.read(os.path.join(directory, name))
                                           for name in sorted(os.listdir(directory))})
                shutil.rmtree(directory)
            self.assertEqual(parts[2], parts[1])
            self.assertEqual(parts[16], parts[1])


class Filter(unittest.TestCase):
    """--split N --filter CMD: one command per chunk, outputs in chunk order."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="recsplit-filter-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def filter(self, args, data):
        p = subprocess.run([RECSPLIT] + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=TIMEOUT, cwd=self.dir)
        return p.returncode, p.stdout, p.stderr

    def test_outputs_in_chunk_order(self):
        data = b"[" + b",".join(b'{"n": %d}' % i for i in range(400)) + b"]"
        # Later chunks finish first: the output still follows the chunks.
        command = 'sleep 0.0$((9 - ${FILE#x})); echo "$FILE"; wc -l'
        want = None
        for jobs in ("1", "3", "8"):
            with self.subTest(jobs=jobs):
                rc, out, err = self.filter(["-j", jobs, "--split", "8", "--filter", command], data)
                self.assertEqual((rc, err), (0, b""))
                names = out.split(b"\n")[0::2]
                self.assertEqual(names[:8], [b"x%02d" % i for i in range(8)])
                self.assertEqual(sum(int(x) for x in out.split(b"\n")[1::2] if x.strip()), 400)
                want = want or out
                self.assertEqual(out, want)
                self.assertEqual(os.listdir(self.dir), [])  # no part files

    def test_commands_at_a_time_follow_the_cpus_allowed(self):
        """Without -j, as many commands at a time as the process may use
        CPUs (taskset), as nproc counts them: on one CPU, one at a time."""
        data = b"".join(b"%d\n" % i for i in range(40))
        lock = os.path.join(self.dir, "lock")
        command = 'mkdir %s 2> /dev/null || echo overlap; sleep 0.2; rmdir %s 2> /dev/null; cat > /dev/null' % (lock, lock)
        one_cpu = min(os.sched_getaffinity(0))
        for args, overlaps in ([], False), (["-j", "4"], True):
            with self.subTest(args=args):
                p = subprocess.run([RECSPLIT, "-f", "lines", "--split", "4", "--filter", command] + args, input=data,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT, cwd=self.dir,
                                   preexec_fn=lambda: os.sched_setaffinity(0, {one_cpu}))
                self.assertEqual((p.returncode, p.stderr), (0, b""))
                self.assertEqual(b"overlap" in p.stdout, overlaps, p.stdout)

    def test_commands_run_together_on_large_parts(self):
        """Parts far larger than a pipe holds, each command waiting for the
        others before it reads: they must all be running at once, fed
        together, not one after the other as each reads its input."""
        data = b"".join(b'{"n": %d, "pad": "%s"}\n' % (i, b"x" * 200) for i in range(20000))
        path = os.path.join(self.dir, "in.jsonl")
        command = ('touch started.$FILE; i=0; while [ "$(ls started.* | wc -l)" -lt 4 ] && [ $i -lt 100 ]; '
                   'do sleep 0.05; i=$((i + 1)); done; [ $i -lt 100 ] || echo alone; wc -l')
        for source, args in [("file", ["--split", "4"]), ("pipe", ["--split", "4"]),
                             ("file", ["--split", "4", "--buffer-size", "64K"]),
                             ("file", ["--split-records", "5000"]), ("pipe", ["--split-records", "5000"])]:
            with self.subTest(source=source, args=args):
                for name in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, name))
                with open(path, "wb") as f:
                    f.write(data)
                args = ["-j", "4"] + args + ["--filter", command]
                if source == "file":
                    rc, out, err = self.filter(args + [path], b"")
                else:
                    rc, out, err = self.filter(args, data)
                self.assertEqual((rc, err), (0, b""))
                self.assertNotIn(b"alone", out)
                self.assertEqual(sum(int(x) for x in out.split()), 20000)

    def test_split_records_as_split_l_filters(self):
        """--split-records N --filter names and feeds its parts as
        split -l N --filter does, the records going on from one FILE to the
        next (a mapped file, then a pipe)."""
        first = os.path.join(self.dir, "first")
        with open(first, "wb") as f:
            f.write(b"".join(b"%d\n" % i for i in range(1, 11)))
        command = 'echo "$FILE: $(tr "\\n" " ")"'
        for args, split_args in [(["--split-records", "3"], ["-l", "3"]), (["-d", "--split-records", "4"], ["-d", "-l", "4"]),
                                 (["-j", "1", "--split-records", "1"], ["-l", "1"])]:
            with self.subTest(args=args):
                p = subprocess.run([RECSPLIT, "-f", "lines"] + args + ["--filter", command, first, "-"],
                                   input=b"11\n12\n", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=TIMEOUT, cwd=self.dir)
                gnu = subprocess.run(["split"] + split_args + ["--filter", command],
                                     input=b"".join(b"%d\n" % i for i in range(1, 13)),
                                     stdout=subprocess.PIPE, timeout=TIMEOUT, cwd=self.dir)
                self.assertEqual((p.returncode, p.stderr), (0, b""))
                self.assertEqual(p.stdout, gnu.stdout)
                self.assertEqual(sorted(os.listdir(self.dir)), ["first"])

    def test_records_reach_the_command_whole(self):
        data = b'[{"a": [1,\n 2]}, "x", {"b": "]"}]'
        rc, out, err = self.filter(["--split", "2", "--filter", "cat"], data)
        self.assertEqual((rc, out, err), (0, b'{"a": [1,  2]}\n"x"\n{"b": "]"}\n', b""))
        rc, out, err = self.filter(["--split", "2", "--compact", "--filter", "cat"], data)
        self.assertEqual((rc, out, err), (0, b'{"a":[1,2]}\n"x"\n{"b":"]"}\n', b""))

    def test_failures(self):
        data = b"".join(b"%06d\n" % i for i in range(100000))
        for command, message in [
                ("test $FILE != x02 && cat > /dev/null",
                 b"recsplit: --filter: the command for chunk 2 (FILE=x02) exited with status 1: "),
                ('[ $FILE = x01 ] && kill -9 $$; cat > /dev/null',
                 b"recsplit: --filter: the command for chunk 1 (FILE=x01) was killed by signal 9: ")]:
            with self.subTest(command=command):
                rc, out, err = self.filter(["-f", "lines", "--split", "4", "--filter", command], data)
                self.assertEqual((rc, err), (3, message + command.encode() + b"\n"))
        # A command that stops reading early is no failure.
        rc, out, err = self.filter(["-f", "lines", "--split", "3", "--filter", "head -1"], data)
        self.assertEqual((rc, out, err), (0, b"000000\n033334\n066667\n", b""))

    def test_failure_ends_the_output_at_every_job_count(self):
        """The command of the third part fails: the outputs up to its own are
        written, then its message; the commands after it that run already
        are stopped (the fourth would never end) and their outputs dropped,
        as where they never started."""
        data = b"".join(b"%06d\n" % i for i in range(100000))
        command = ('case $FILE in x03|xad) exec sleep 30;; esac; cat > /dev/null; echo $FILE; '
                   '[ $FILE != x02 ] && [ $FILE != xac ]')
        for args, names in [(["--split", "6"], b"x00\nx01\nx02\n"),
                            (["--split-records", "20000"], b"xaa\nxab\nxac\n")]:
            message = b"recsplit: --filter: the command for chunk 2 (FILE=%s) exited with status 1: " % names.split()[2]
            first = None
            for jobs in ("1", "2", "4", "8"):
                with self.subTest(args=args, jobs=jobs):
                    rc, out, err = self.filter(["-j", jobs, "-f", "lines"] + args + ["--filter", command], data)
                    self.assertEqual((rc, out, err[:len(message)], err.count(b"\n")), (3, names, message, 1))
                    first = first or err
                    self.assertEqual(err, first)

    def test_failed_output_is_reported_once(self):
        """Writing a command's output fails: that one message, not another
        about the commands waited for after it."""
        data = b"".join(b"%06d\n" % i for i in range(100000))
        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs), open("/dev/full", "wb") as full:
                p = subprocess.run([RECSPLIT, "-j", jobs, "-f", "lines", "--split-records", "20000", "--filter", "cat"],
                                   input=data, stdout=full, stderr=subprocess.PIPE, timeout=TIMEOUT, cwd=self.dir)
                self.assertEqual((p.returncode, p.stderr), (3, b"recsplit: standard output: No space left on device\n"))

    def test_failure_before_a_malformed_part(self):
        """The input is malformed in the last of seven parts, eight commands
        at a time: the command that failed before it ended the run first, as
        where one runs at a time."""
        data = b"".join(b"%d\n" % i for i in range(60000)) + b'{"bad":\n'
        path = os.path.join(self.dir, "input")
        with open(path, "wb") as f:
            f.write(data)
        command = "cat > /dev/null; echo $FILE; [ $FILE != xab ]"
        for jobs, source in [("1", "pipe"), ("1", "file"), ("8", "pipe"), ("8", "file")]:
            with self.subTest(jobs=jobs, source=source):
                args = ["-j", jobs, "-f", "jsonl", "--split-records", "10000", "--filter", command]
                rc, out, err = self.filter(args, data) if source == "pipe" else self.filter(args + [path], b"")
                self.assertEqual((rc, out, err), (3, b"xaa\nxab\n", b"recsplit: --filter: the command for chunk 1 "
                                                  b"(FILE=xab) exited with status 1: " + command.encode() + b"\n"))


@unittest.skipIf(sys.platform != "linux", "resource limits as Linux has them")
class Limits(unittest.TestCase):
    """-j N under limits that -j 1 runs within (address space, descriptors):
    fewer threads or commands at once, never a different result."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="recsplit-limits-")
        rng = random.Random(23)
        lines = b"".join(b'{"n": %d, "s": "%s"}\n' % (i, b"z" * rng.randrange(0, 90)) for i in range(60000))
        cls.paths = {"lines": os.path.join(cls.dir, "lines.jsonl"), "gzip": os.path.join(cls.dir, "lines.jsonl.gz"),
                     "bomb": os.path.join(cls.dir, "bomb.gz")}
        with open(cls.paths["lines"], "wb") as f:
            f.write(lines)
        with open(cls.paths["gzip"], "wb") as f:
            f.write(gzip.compress(lines, 6) if "gzip" in base.compressions() else lines)
        # Records of three bytes, 24 MiB of them from a hundred KiB (gzip
        # members one after another): what -j N holds of them at once is
        # bounded by their count, not their size.
        with open(cls.paths["bomb"], "wb") as f:
            block = b"{}\n" * (1 << 20)
            f.write(gzip.compress(block, 1) * 8 if "gzip" in base.compressions() else block)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def limited(self, limit, value, args, stdin=None):
        import resource

        def cap():
            resource.setrlimit(getattr(resource, limit), (value, value))
        source = open(stdin, "rb") if stdin else subprocess.DEVNULL
        try:
            p = subprocess.run([RECSPLIT] + args, stdin=source, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=TIMEOUT, cwd=self.dir, preexec_fn=cap)
        finally:
            if stdin:
                source.close()
        return p.returncode, p.stdout, p.stderr

    def test_as_minus_j_1_does(self):
        if SANITIZED:
            self.skipTest("the sanitizers reserve more address space than the limit")
        lines, gz, bomb = self.paths["lines"], self.paths["gzip"], self.paths["bomb"]
        space, descriptors = ("RLIMIT_AS", 200 << 20), ("RLIMIT_NOFILE", 10)
        # (limit, arguments, standard input)
        cases = [
            (space, ["-c", lines], None), (space, [], lines), (space, [gz], None), (space, ["-c", bomb], None),
            (space, ["--split", "8", "--filter", "wc -l", lines], None),
            (descriptors, ["--split", "8", "--filter", "wc -l", lines], None),
            (descriptors, ["--split-records", "20000", "--filter", "wc -c"], gz),
        ]
        for (limit, value), args, stdin in cases:
            want = self.limited(limit, value, ["-j", "1"] + args, stdin)
            self.assertEqual(want[0], 0, (limit, args, want[2]))
            for jobs in ("4", "1000"):
                with self.subTest(limit=limit, args=args, jobs=jobs):
                    self.assertEqual(self.limited(limit, value, ["-j", jobs] + args, stdin), want)


def main():
    global RECSPLIT, SANITIZED
    parser = argparse.ArgumentParser()
    parser.add_argument("--recsplit", required=True)
    parser.add_argument("--sanitized", action="store_true")
    args, rest = parser.parse_known_args()
    RECSPLIT = os.path.abspath(args.recsplit)
    SANITIZED = args.sanitized
    base.RECSPLIT = RECSPLIT
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
