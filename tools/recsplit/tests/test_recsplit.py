#!/usr/bin/env python3
"""End-to-end tests of the recsplit binary.

    test_recsplit.py --recsplit PATH [unittest options]

Tables of inputs with their exact output, run at several buffer sizes from a
file (memory-mapped and read) and from a pipe; generated inputs checked
against Python's json module and, when it is installed, `jq -c '.[]'`.
NEWLINE_SOURCE_DIR, when set, names the source tree (for examples/data).
"""

import argparse
import functools
import itertools
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

RECSPLIT = None
SOURCE_DIR = os.environ.get(
    "NEWLINE_SOURCE_DIR",
    os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
TIMEOUT = 120

# Every way of reading the same input: the default (a regular file is
# memory-mapped) and explicit buffer sizes (read(2) in buffers that grow).
BUFFERS = [None, "1", "7", "4096"]

# RECSPLIT_TEST_SAMPLE=1 (set for sanitizer builds, where each run of recsplit
# costs many times more): every table case still runs, but a check that would
# read its input every way, or at every thread count, takes one of them, a
# different one at each check, so that the suite as a whole still goes
# through all of them; the generated documents are the first half of them.
SAMPLE = os.environ.get("RECSPLIT_TEST_SAMPLE") == "1"
_turns = itertools.count()


def sample(choices):
    """`choices` as a list, or under SAMPLE one of them in turn."""
    choices = list(choices)
    if not SAMPLE or len(choices) <= 1:
        return choices
    return [choices[next(_turns) % len(choices)]]
TRY_HELP = b"Try 'recsplit --help' for more information.\n"

# Under CI=true a test that cannot run for want of a program fails instead of
# being skipped: the set-up (tools/setup.sh) installs every one.
CI = os.environ.get("CI") == "true"


def cannot_run(test_case, why):
    """Skips the running test, or fails it under CI=true."""
    if CI:
        test_case.fail(why + " (CI=true: not skipped)")
    test_case.skipTest(why)


def needs(program, why):
    """A decorator: the test runs when `program` (a path or None) is there,
    else cannot_run()."""
    def decorate(test):
        if program is not None:
            return test

        @functools.wraps(test)
        def missing(self, *args, **kwargs):
            cannot_run(self, why)
        return missing
    return decorate


@functools.lru_cache(maxsize=None)
def compressions():
    """The compressed inputs this recsplit was built to read, from the
    second line of its --version: a subset of {"gzip", "zstd", "xz"}."""
    out = subprocess.run([RECSPLIT, "--version"], stdout=subprocess.PIPE, check=True, timeout=TIMEOUT).stdout
    line = out.decode().splitlines()[1]
    prefix = "compressed input:"
    assert line.startswith(prefix), out
    names = set(line[len(prefix):].split()) - {"none"}
    assert names <= {"gzip", "zstd", "xz"}, out
    return frozenset(names)


def run(args, data=None, path=None, stdin_mode=None, cwd=None):
    """Runs recsplit; the input is `path`, or `data` on a pipe (stdin_mode
    '-' passes '-' as FILE, None passes no FILE). Returns (rc, out, err)."""
    argv = [RECSPLIT] + list(args)
    if path is not None:
        argv.append(path)
    elif stdin_mode == "-":
        argv.append("-")
    p = subprocess.run(argv, input=data if path is None else None,
                       stdin=subprocess.DEVNULL if path is not None and data is None else None,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT, cwd=cwd)
    return p.returncode, p.stdout, p.stderr


def read(path):
    with open(path, "rb") as f:
        return f.read()


def buffer_args(size):
    return [] if size is None else ["--buffer-size", size]


class Workspace(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="recsplit-test-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, data, name="input"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def every_way(self, args, data):
        """Yields (label, (rc, out, err)) for every buffer size, from a file
        and from a pipe (both with '-' and with no FILE); a sample of them
        under SAMPLE."""
        path = self.write(data)
        ways = []
        for size in BUFFERS:
            a = buffer_args(size) + list(args)
            ways.append(("file, buffer %s" % size, lambda a=a: run(a, path=path)))
            ways.append(("pipe -, buffer %s" % size, lambda a=a: run(a, data=data, stdin_mode="-")))
        ways.append(("pipe, no FILE", lambda: run(list(args), data=data)))
        for label, way in sample(ways):
            yield label, way()

    def same_every_way(self, args, data):
        """The one result that every way of reading gives."""
        results = list(self.every_way(args, data))
        first = results[0][1]
        for label, r in results[1:]:
            self.assertEqual(first, r, "%s %r differs on %r" % (label, args, data[:200]))
        return first


# --- exact tables ----------------------------------------------------------

def malformed(offset, line, column, found):
    return ("recsplit: malformed input at byte %d (line %d, column %d): unexpected %s\n"
            % (offset, line, column, found)).encode()


# (args, input, expected stdout, expected stderr, exit status)
RECORD_TABLE = [
    # Plain text: any run of CR and LF is one separator; blank lines vanish.
    (["-f", "lines"], b"a\nbb\nccc\n", b"a\nbb\nccc\n", b"", 0),
    (["-f", "lines"], b"a\r\n\r\nb\rc", b"a\nb\nc\n", b"", 0),
    (["-f", "lines"], b"\n\n  x \n\r\n", b"  x \n", b"", 0),
    (["-f", "lines"], b"", b"", b"", 0),
    (["-f", "lines", "-c"], b"a\r\n\r\nb\rc", b"3\n", b"", 0),
    (["-f", "lines", "--offsets"], b"a\r\n\r\nbc\rd", b"0\t1\n5\t2\n8\t1\n", b"", 0),
    (["-f", "lines"], b"[not json}\n\\\n", b"[not json}\n\\\n", b"", 0),
    # JSON Lines: scalars, arrays, several objects on one line, CRLF, blank
    # lines, whitespace around records, no final line break.
    ([], b'{"a":1}\n{"b":2}\n', b'{"a":1}\n{"b":2}\n', b"", 0),
    (["-f", "jsonl"], b'{"a":1}\r\n\r\n  {"b":"x}"}  \r\n', b'{"a":1}\n{"b":"x}"}\n', b"", 0),
    ([], b'1\n"s]"\n[1,[2]]\ntrue\n{}{}\n{"a":1} {"b":2}\nnull', b'1\n"s]"\n[1,[2]]\ntrue\n{}\n{}\n{"a":1}\n{"b":2}\nnull\n', b"", 0),
    ([], b'{"a":"\\\\"}\n{"b":"\\""}\n-0.5e+3\n', b'{"a":"\\\\"}\n{"b":"\\""}\n-0.5e+3\n', b"", 0),
    (["-f", "jsonl"], b'[1] [2]\n[3]{"a":[]}\n', b"", malformed(4, 1, 5, "'['"), 1),
    (["-f", "jsonl"], b'[1]\n[2]{"a":[]}\n', b"[1]\n", malformed(7, 2, 4, "'{'"), 1),
    ([], b'[1] [2]\n', b"[1]\n[2]\n", b"", 0),
    ([], b"", b"", b"", 0),
    ([], b" \r\n\t\n", b"", b"", 0),
    (["-c"], b'{"a":1}\n\n[2]\n3', b"3\n", b"", 0),
    (["--offsets"], b'{"a":1}\r\n\n [2] \n3', b"0\t7\n11\t3\n16\t1\n", b"", 0),
    # Arrays: compact; every kind of element; empty; nested arrays.
    ([], b'[{"a":1},{"b":[1,{"c":"]"}]}]', b'{"a":1}\n{"b":[1,{"c":"]"}]}\n', b"", 0),
    ([], b'[1,"a",{"b":[1]},[2,3],null,true,false,-1.5e3,"x\\"]"]',
     b'1\n"a"\n{"b":[1]}\n[2,3]\nnull\ntrue\nfalse\n-1.5e3\n"x\\"]"\n', b"", 0),
    ([], b'[[],[[]],{},[[1],[2]],""]', b'[]\n[[]]\n{}\n[[1],[2]]\n""\n', b"", 0),
    ([], b"[]", b"", b"", 0),
    (["-c"], b" [ ] \n", b"0\n", b"", 0),
    (["-f", "array"], b"\r\n[ 1 , 2 ]\r\n", b"1\n2\n", b"", 0),
    ([], b'[{"k":"{[\\\\\\\\"},"\\\\\\\\\\\\",{"q":"\\\\\\"}"}]',
     b'{"k":"{[\\\\\\\\"}\n"\\\\\\\\\\\\"\n{"q":"\\\\\\"}"}\n', b"", 0),
    # Pretty-printed with CR LF: the separators go, raw line breaks inside an
    # element become spaces (one for each CR and each LF).
    ([], b'[\r\n  {\r\n    "a": 1,\r\n    "b": [\r\n      2\r\n    ]\r\n  },\r\n  3\r\n]\r\n',
     b'{      "a": 1,      "b": [        2      ]    }\n3\n', b"", 0),
    (["--offsets"], b'[\r\n  {\r\n    "a": 1\r\n  },\r\n  [\r\n    3\r\n  ]\r\n]\r\n',
     b"5\t18\n28\t13\n", b"", 0),
    (["-c"], b'[\n  {"a": 1},\n  {"b": 2},\n  [3]\n]\n', b"3\n", b"", 0),
    # The array under a key, the key's value skipped past elsewhere.
    (["--key", "items"], b'{"n":{"items":[0]},"s":"\\"items\\"","items":[{"a":1},2]}',
     b'{"a":1}\n2\n', b"", 0),
    (["--path", "{", "--key", "items"], b'{\r\n "items" : [\r\n  {"a": 1},\r\n  [2]\r\n ]\r\n}\r\n',
     b'{"a": 1}\n[2]\n', b"", 0),
    (["--path", '{""{', "--key", "x"], b'{"outer": {"y": [9], "x": [1, 2]}}', b"1\n2\n", b"", 0),
    (["--path", "[{", "--key", "x"], b'[{"x": ["a", "b"]}, {"x": [0]}]', b'"a"\n"b"\n', b"", 0),
    (["--key", 'a"b\\c'], b'{"a\\"b\\\\c": [true], "a\\"b": [false]}', b"true\n", b"", 0),
    (["--key", "\u00fc"], '{"u": [0], "\u00fc": [1]}'.encode(), b"1\n", b"", 0),
    (["--key", "e", "-c"], b'{"e": []}', b"0\n", b"", 0),
    (["--key", "e", "--offsets"], b'{"e": [ 10 , {"f":[]} ]}', b"8\t2\n13\t8\n", b"", 0),
    # Chunks: the first record whose offset reaches k/N of the input starts
    # chunk k; the last chunk runs to the end of the input.
    (["--chunks", "2"], b"[1,2,3,4]", b"0\t5\n5\t4\n", b"", 0),
    (["--chunks", "4"], b"[1,2,3,4]", b"0\t3\n3\t2\n5\t2\n7\t2\n", b"", 0),
    (["--chunks", "10"], b"[1,2,3,4]", b"0\t3\n3\t2\n5\t2\n7\t2\n", b"", 0),
    (["--chunks", "1"], b"[1,2,3,4]", b"0\t9\n", b"", 0),
    (["--chunks", "3", "-f", "lines"], b"aaaa\nbb\ncc\nd\n", b"0\t5\n5\t6\n11\t2\n", b"", 0),
    (["--chunks", "3"], b"", b"", b"", 0),
    # Malformed input: the message names the byte, its line and column and
    # what stands there; every complete record before it is out.
    ([], b"[1,2", b"1\n", malformed(4, 1, 5, "end of input"), 1),
    ([], b"[923590", b"", malformed(7, 1, 8, "end of input"), 1),
    ([], b"[1,true ", b"1\ntrue\n", malformed(8, 1, 9, "end of input"), 1),
    ([], b"[1,2,]", b"1\n2\n", malformed(5, 1, 6, "']'"), 1),
    ([], b"[", b"", malformed(1, 1, 2, "end of input"), 1),
    ([], b"[1 2]", b"1\n", malformed(3, 1, 4, "'2'"), 1),
    ([], b"[01]", b"", malformed(2, 1, 3, "'1'"), 1),
    ([], b"[tru]", b"", malformed(4, 1, 5, "']'"), 1),
    ([], b'[{"a":1]', b"", malformed(7, 1, 8, "']'"), 1),
    ([], b'[{"a":1}}]', b'{"a":1}\n', malformed(8, 1, 9, "'}'"), 1),
    ([], b'[{"a":1},\n {"b":2} {"c":3}]', b'{"a":1}\n{"b":2}\n', malformed(19, 2, 10, "'{'"), 1),
    ([], b'[{"a":1} x, 2]', b'{"a":1}\n', malformed(9, 1, 10, "'x'"), 1),
    ([], b'[{"a":[1}, 2]', b"", malformed(8, 1, 9, "'}'"), 1),
    ([], b"[[1,2}]", b"", malformed(5, 1, 6, "'}'"), 1),
    ([], b"[\\]", b"", malformed(1, 1, 2, "'\\'"), 1),
    ([], b'[{"a":1 \\ }]', b"", malformed(8, 1, 9, "'\\'"), 1),
    ([], b"[1]\n x", b"1\n",
     b"recsplit: malformed input at byte 5 (line 2, column 2): unexpected 'x' after the array\n", 1),
    ([], b'[1,\n2]\n[3]', b"1\n2\n",
     b"recsplit: malformed input at byte 7 (line 3, column 1): unexpected '[' after the array "
     b"(for a stream of values, use --format json)\n", 1),
    (["-f", "array"], b"[1] 2", b"1\n",
     b"recsplit: malformed input at byte 4 (line 1, column 5): unexpected '2' after the array\n", 1),
    (["-f", "array"], b'{"a":1}', b"", malformed(0, 1, 1, "'{'"), 1),
    (["-f", "array"], b"  ", b"", malformed(2, 1, 3, "end of input"), 1),
    ([], b'{"a":1}\n{"b":2', b'{"a":1}\n', malformed(14, 2, 7, "end of input"), 1),
    (["-f", "jsonl"], b'{"a":1}\n{"a":\n1}\n', b'{"a":1}\n',
     malformed(13, 2, 6, "line break") [:-1] + b" (for a value over several lines, use --format json)\n", 1),
    ([], b'{"a":1}\n{"a":\n1}\n', b'{"a":1}\n{"a": 1}\n', b"", 0),
    ([], b'{"a":1}}\n', b'{"a":1}\n', malformed(7, 1, 8, "'}'"), 1),
    ([], b'{"a":1} x\n', b'{"a":1}\n', malformed(8, 1, 9, "'x'"), 1),
    ([], b'{"a":1}\r\n{"b":2}}{"c":3}\r\n', b'{"a":1}\n{"b":2}\n', malformed(16, 2, 8, "'}'"), 1),
    ([], b'{"a":1}\n}\n', b'{"a":1}\n', malformed(8, 2, 1, "'}'"), 1),
    ([], b"1\n\\\n", b"1\n", malformed(2, 2, 1, "'\\'"), 1),
    ([], b"1\n]\n", b"1\n", malformed(2, 2, 1, "']'"), 1),
    ([], b"nul\n", b"", malformed(3, 1, 4, "line break"), 1),
    (["-f", "jsonl"], b"1 2\n", b"", malformed(2, 1, 3, "'2'"), 1),
    ([], b"1 2\n", b"1\n2\n", b"", 0),
    (["-f", "jsonl"], b'"abc\n', b"", malformed(4, 1, 5, "line break")[:-1]
     + b" (for a value over several lines, use --format json)\n", 1),
    ([], b'"abc\n', b"", malformed(5, 2, 1, "end of input"), 1),
    ([], b"\t\xc3\xa9\n", b"", malformed(1, 1, 2, "byte 0xc3"), 1),
    (["-c"], b"[1,2,{]", b"2\n", malformed(6, 1, 7, "']'"), 1),
    (["--offsets"], b"[10,{}x]", b"1\t2\n4\t2\n", malformed(6, 1, 7, "'x'"), 1),
    (["--key", "a"], b'{"a":[1,2', b"1\n", malformed(9, 1, 10, "end of input"), 1),
    (["--key", "a"], b'{"a" 1}', b"", malformed(5, 1, 6, "'1'"), 1),
    (["--key", "a"], b'{"b":[1,2]}', b"",
     b"recsplit: key \"a\" not found in the object at path '{'\n", 1),
    (["--key", "a"], b'{"b":[1,2]', b"", malformed(10, 1, 11, "end of input"), 1),
    (["--key", "a"], b'{"a":5}', b"", b"recsplit: the value of key \"a\" is not an array\n", 1),
    (["--key", "a"], b'[{"a":[1]}]', b"",
     b"recsplit: path '{' not found: the document's structure differs from it at symbol 1\n", 1),
    (["--path", "{{", "--key", "a"], b'{"x":1}', b"",
     b"recsplit: path '{{' not found: the document's structure differs from it at symbol 2\n", 1),
    # A document cut inside the path is malformed, as one cut anywhere else.
    (["--path", '{""{', "--key", "a"], b'{"x"', b"", malformed(4, 1, 5, "end of input"), 1),
]


# Streams of values, byte order marks, unclosed arrays and fault positions:
# each also with -j 4, which must give the same bytes.
JSON_TABLE = [
    # A leading byte order mark is skipped in every format; offsets count it.
    ([], b"\xef\xbb\xbf[1]", b"1\n", b"", 0),
    (["--offsets"], b"\xef\xbb\xbf[1, 22]", b"4\t1\n7\t2\n", b"", 0),
    ([], b'\xef\xbb\xbf{"a":1}\n{"b":2}\n', b'{"a":1}\n{"b":2}\n', b"", 0),
    (["-f", "jsonl"], b'\xef\xbb\xbf{"a":1}\n', b'{"a":1}\n', b"", 0),
    (["-f", "lines"], b"\xef\xbb\xbfab\ncd", b"ab\ncd\n", b"", 0),
    (["-f", "json"], b"\xef\xbb\xbf 1 2", b"1\n2\n", b"", 0),
    # auto: a first line holding a complete value with another value after it
    # is a stream, also when that value is an array.
    ([], b'[1,2]\n[3]\n{"a":1}\n', b'[1,2]\n[3]\n{"a":1}\n', b"", 0),
    ([], b'[\n1,\n2\n]\n', b"1\n2\n", b"", 0),
    ([], b'{\n  "a": 1\n}\n{\n  "b": [2]\n}\n', b'{   "a": 1 }\n{   "b": [2] }\n', b"", 0),
    (["-c"], b'{\n "a": [1,\n 2]\n}', b"1\n", b"", 0),
    # json: any layout, values separated by whitespace or by nothing after a
    # closing bracket, brace or quote.
    (["-f", "json"], b'[1,2]{"a":\n1}"s" 3\ntrue', b'[1,2]\n{"a": 1}\n"s"\n3\ntrue\n', b"", 0),
    (["-f", "json"], b"[1,2]\n", b"[1,2]\n", b"", 0),
    (["-f", "json"], b"1 2x", b"1\n", malformed(3, 1, 4, "'x'"), 1),
    (["-f", "json"], b'{"a":1', b"", malformed(6, 1, 7, "end of input"), 1),
    # Every complete element of an unclosed array is out.
    ([], b'[{"a":1},{"b":2}', b'{"a":1}\n{"b":2}\n', malformed(16, 1, 17, "end of input"), 1),
    ([], b'[\n  {"a": 1},\n  {"b": 2}\n', b'{"a": 1}\n{"b": 2}\n', malformed(25, 4, 1, "end of input"), 1),
    # The fault is the first byte that cannot stand there.
    ([], b'{"a":1}\nERROR: disk full]\n', b'{"a":1}\n', malformed(8, 2, 1, "'E'"), 1),
    ([], b'[{"a":1}]]', b'{"a":1}\n', malformed(9, 1, 10, "']'") [:-1] + b" after the array\n", 1),
    (["-f", "jsonl"], b'{"a":\n1}\n', b"",
     malformed(5, 1, 6, "line break")[:-1] + b" (for a value over several lines, use --format json)\n", 1),
]

class Tables(Workspace):
    def test_records(self):
        for args, data, out, err, status in RECORD_TABLE:
            with self.subTest(args=args, data=data):
                rc, got, got_err = self.same_every_way(args, data)
                self.assertEqual((got, got_err, rc), (out, err, status))

    def test_streams_and_faults(self):
        for args, data, out, err, status in JSON_TABLE:
            with self.subTest(args=args, data=data):
                self.assertEqual(self.same_every_way(args, data), (status, out, err))
                self.assertEqual(self.same_every_way(["-j", "4"] + args, data), (status, out, err))

    def test_pretty_document_is_one_record(self):
        data = read(os.path.join(SOURCE_DIR, "examples", "data", "sample-doc.json"))
        for args in ([], ["-f", "json"]):
            with self.subTest(args=args):
                self.assertEqual(self.same_every_way(args + ["-c"], data), (0, b"1\n", b""))
                rc, out, err = self.same_every_way(args, data)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(json.loads(out), json.loads(data))

    def test_examples_every_buffer_size(self):
        data_dir = os.path.join(SOURCE_DIR, "examples", "data")
        cases = [([], "sample-array.json", 8), ([], "sample.jsonl", None),
                 (["-f", "lines"], "sample.txt", None),
                 (["--path", "{", "--key", "items"], "sample-doc.json", 5)]
        for args, name, count in cases:
            with self.subTest(name=name):
                data = read(os.path.join(data_dir, name))
                rc, out, err = self.same_every_way(args, data)
                self.assertEqual((rc, err), (0, b""))
                lines = out.decode().splitlines()
                if args[:1] == ["-f"]:
                    self.assertEqual(lines, [l for l in re.split(r"[\r\n]+", data.decode()) if l])
                elif args:
                    self.assertEqual([json.loads(l) for l in lines], json.loads(data)["items"])
                elif name.endswith(".json"):
                    self.assertEqual([json.loads(l) for l in lines], json.loads(data))
                else:
                    self.assertEqual([json.loads(l) for l in lines],
                                     [json.loads(l) for l in data.decode().splitlines() if l.strip()])
                if count is not None:
                    self.assertEqual(len(lines), count)

    def test_split_files(self):
        data = b"[1,2,3,4]"
        path = self.write(data)
        for size in BUFFERS:
            for parts, files in [(2, [b"1\n2\n", b"3\n4\n"]),
                                 (3, [b"1\n", b"2\n3\n", b"4\n"]),
                                 (12, [b"1\n", b"2\n", b"3\n", b"4\n"] + [b""] * 8)]:
                with self.subTest(size=size, parts=parts):
                    prefix = os.path.join(self.dir, "part-%s-%d-" % (size, parts))
                    rc, out, err = run(buffer_args(size) + ["--split", str(parts), "--prefix", prefix],
                                       path=path)
                    self.assertEqual((rc, out, err), (0, b"", b""))
                    width = max(2, len(str(parts - 1)))
                    names = sorted(n for n in os.listdir(self.dir)
                                   if n.startswith(os.path.basename(prefix)))
                    self.assertEqual(names, [os.path.basename(prefix) + str(i).zfill(width)
                                             for i in range(parts)])
                    got = [read(os.path.join(self.dir, n)) for n in names]
                    self.assertEqual(got, files)
        # From a pipe, with the default prefix, in the working directory.
        rc, out, err = run(["-f", "lines", "--split", "2"], data=b"a\nb\nc\nd\n", stdin_mode="-",
                           cwd=self.dir)
        self.assertEqual((rc, out, err), (0, b"", b""))
        self.assertEqual(read(os.path.join(self.dir, "x00")), b"a\nb\n")
        self.assertEqual(read(os.path.join(self.dir, "x01")), b"c\nd\n")


# --- generated inputs ------------------------------------------------------

STRING_PIECES = ['"', "\\", "\\\\", "\\\\\\", "[", "]", "{", "}", ",", ":", " ", "x", "\u00e9",
                 "\u6771", "\U0001f680", "\n", "\r", "\t", "/", "\x01", "\\\"", "abc"]


def random_string(rng):
    return "".join(rng.choice(STRING_PIECES) for _ in range(rng.randrange(0, 8)))


def random_value(rng, depth=0):
    kinds = ["int", "float", "str", "lit"] + (["obj", "arr"] * 2 if depth < 4 else [])
    kind = rng.choice(kinds)
    if kind == "int":
        return rng.randrange(-10 ** 6, 10 ** 6)
    if kind == "float":
        return rng.choice([0.5, -2.25, 1e-7, 3.0e20, 123.456])
    if kind == "str":
        return random_string(rng)
    if kind == "lit":
        return rng.choice([True, False, None])
    if kind == "arr":
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 4))]
    return {random_string(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(0, 4))}


def random_element(rng):
    # Mostly objects, as in real data, with arrays and scalars among them.
    r = rng.random()
    if r < 0.6:
        return {random_string(rng): random_value(rng, 1) for _ in range(rng.randrange(0, 5))}
    if r < 0.8:
        return [random_value(rng, 1) for _ in range(rng.randrange(0, 4))]
    return random_value(rng, 4)


def dump(value, pretty, crlf, ascii_only):
    text = json.dumps(value, indent=2 if pretty else None, ensure_ascii=ascii_only,
                      separators=None if pretty else (",", ":"))
    return text.replace("\n", "\r\n") if crlf else text


def parse_lines(out):
    return [json.loads(line) for line in out.decode("utf-8").split("\n")[:-1]]


def records_from_offsets(data, out):
    pairs = [tuple(int(x) for x in line.split(b"\t")) for line in out.split(b"\n")[:-1]]
    return pairs, [data[o:o + n] for o, n in pairs]


class Generated(Workspace):
    def documents(self, seed, count):
        """`count` seeded documents (under SAMPLE the first half of them)."""
        rng = random.Random(seed)
        for i in range((count + 1) // 2 if SAMPLE else count):
            values = [random_element(rng) for _ in range(rng.randrange(0, 12))]
            pretty, crlf, ascii_only = rng.random() < 0.5, rng.random() < 0.5, rng.random() < 0.5
            yield values, dump(values, pretty, crlf, ascii_only).encode("utf-8"), rng

    def check_chunks(self, data, offsets, out, parts):
        ranges = [tuple(int(x) for x in line.split(b"\t")) for line in out.split(b"\n")[:-1]]
        if not data:
            self.assertEqual(ranges, [])
            return
        self.assertLessEqual(len(ranges), parts)
        starts = {o for o, _ in offsets}
        position = 0
        for i, (o, n) in enumerate(ranges):
            self.assertEqual(o, position)
            self.assertGreater(n, 0)
            if i > 0:
                self.assertIn(o, starts)
            position = o + n
        self.assertEqual(position, len(data))

    def test_arrays_against_json_module(self):
        for values, data, rng in self.documents(1, 60):
            with self.subTest(data=data[:300]):
                rc, out, err = self.same_every_way([], data)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(parse_lines(out), values)
                self.assertNotIn(b"\r", out)
                rc, offs, err = self.same_every_way(["--offsets"], data)
                self.assertEqual((rc, err), (0, b""))
                pairs, pieces = records_from_offsets(data, offs)
                self.assertEqual([json.loads(p) for p in pieces], values)
                # The default output is each record's bytes, line breaks
                # turned into spaces.
                self.assertEqual(out, b"".join(p.replace(b"\r", b" ").replace(b"\n", b" ") + b"\n"
                                               for p in pieces))
                rc, count, err = self.same_every_way(["-c"], data)
                self.assertEqual((rc, count, err), (0, b"%d\n" % len(values), b""))
                parts = rng.randrange(1, 6)
                rc, chunks, err = self.same_every_way(["--chunks", str(parts)], data)
                self.assertEqual((rc, err), (0, b""))
                self.check_chunks(data, pairs, chunks, parts)

    def test_arrays_under_key(self):
        for values, data, rng in self.documents(2, 30):
            with self.subTest(data=data[:300]):
                decoy = [random_element(rng) for _ in range(3)]
                doc = {"before": decoy, "nested": {"items": decoy}, "s": "\"items\": [",
                       "items": values, "after": decoy}
                text = dump(doc, rng.random() < 0.5, rng.random() < 0.5, False).encode()
                rc, out, err = self.same_every_way(["--key", "items"], text)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(parse_lines(out), values)

    def test_json_lines_against_json_module(self):
        rng = random.Random(3)
        for _ in range(40):
            values = [random_element(rng) for _ in range(rng.randrange(0, 15))]
            parts = []
            for v in values:
                parts.append(rng.choice(["", " ", "\t"]) + dump(v, False, False, rng.random() < 0.5)
                             + rng.choice(["", " "]) + rng.choice(["\n", "\r\n", "\n\n", "\r\n \r\n"]))
            text = "".join(parts)
            if text and rng.random() < 0.3:
                text = text.rstrip()  # no final line break
            data = text.encode()
            with self.subTest(data=data[:300]):
                fmt = ["-f", "jsonl"] if rng.random() < 0.5 else []
                if fmt == [] and data.lstrip()[:1] == b"[":
                    fmt = ["-f", "jsonl"]
                rc, out, err = self.same_every_way(fmt, data)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(parse_lines(out), values)
                rc, offs, err = self.same_every_way(fmt + ["--offsets"], data)
                pairs, pieces = records_from_offsets(data, offs)
                self.assertEqual([json.loads(p) for p in pieces], values)
                n = rng.randrange(1, 5)
                rc, chunks, err = self.same_every_way(fmt + ["--chunks", str(n)], data)
                self.assertEqual((rc, err), (0, b""))
                self.check_chunks(data, pairs, chunks, n)

    def test_lines_against_python_split(self):
        rng = random.Random(4)
        for _ in range(40):
            data = bytes(rng.choice(b"ab {}[]\"\\,\n\r\t") for _ in range(rng.randrange(0, 200)))
            expected = [l for l in re.split(rb"[\r\n]+", data) if l]
            with self.subTest(data=data):
                rc, out, err = self.same_every_way(["-f", "lines"], data)
                self.assertEqual((rc, out, err), (0, b"".join(l + b"\n" for l in expected), b""))

    def test_split_files_hold_the_chunks(self):
        for values, data, rng in self.documents(5, 15):
            path = self.write(data)
            parts = rng.randrange(1, 6)
            rc, offs, _ = run(["--offsets"], path=path)
            pairs, _ = records_from_offsets(data, offs)
            rc, chunks, _ = run(["--chunks", str(parts)], path=path)
            ranges = [tuple(int(x) for x in l.split(b"\t")) for l in chunks.split(b"\n")[:-1]]
            rc, whole, _ = run([], path=path)
            lines = whole.split(b"\n")[:-1]
            for size in BUFFERS:
                with self.subTest(data=data[:200], size=size):
                    prefix = os.path.join(self.dir, "s%s-" % size)
                    rc, out, err = run(buffer_args(size) + ["--split", str(parts), "--prefix", prefix],
                                       path=path)
                    self.assertEqual((rc, out, err), (0, b"", b""))
                    for k in range(parts):
                        want = [line for (o, _), line in zip(pairs, lines)
                                if k < len(ranges) and ranges[k][0] <= o < sum(ranges[k])]
                        self.assertEqual(read(prefix + str(k).zfill(2)), b"".join(l + b"\n" for l in want))

    def test_truncated_arrays(self):
        """An array cut anywhere: exit 1 at the end of input, and exactly the
        elements that the cut leaves complete are written."""
        for values, data, rng in self.documents(6, 12):
            if not values:
                continue
            path = self.write(data)
            rc, offs, _ = run(["--offsets"], path=path)
            pairs, pieces = records_from_offsets(data, offs)
            last = data.rstrip().rfind(b"]")
            for cut in sorted(set(rng.randrange(1, last) for _ in range(4))):
                prefix = data[:cut]
                done = []
                for (o, n), piece in zip(pairs, pieces):
                    # A number or literal is complete only when a delimiter
                    # follows it: one that the cut ends is not written.
                    if o + n < cut or (o + n == cut and piece[:1] in (b'"', b"[", b"{")):
                        done.append(piece.replace(b"\r", b" ").replace(b"\n", b" ") + b"\n")
                line = prefix.count(b"\n") + 1
                column = cut - (prefix.rfind(b"\n") + 1) + 1
                with self.subTest(data=prefix[-100:], cut=cut):
                    rc, out, err = self.same_every_way(["-f", "array"], prefix)
                    self.assertEqual((rc, err), (1, malformed(cut, line, column, "end of input")))
                    self.assertEqual(out, b"".join(done))

    def test_against_jq(self):
        jq = shutil.which("jq")
        if jq is None:
            cannot_run(self, "jq is not installed")
        for values, data, rng in self.documents(7, 40):
            with self.subTest(data=data[:300]):
                path = self.write(data)
                want = subprocess.run([jq, "-c", ".[]", path], stdout=subprocess.PIPE, check=True,
                                      timeout=TIMEOUT).stdout
                rc, out, err = run([], path=path)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(parse_lines(out), parse_lines(want))

    def test_large_input_mapped_read_and_piped(self):
        rng = random.Random(8)
        values = [random_element(rng) for _ in range(30000)]
        data = dump(values, True, True, False).encode()
        self.assertGreater(len(data), 2 << 20)
        path = self.write(data)
        outputs = [run(a, path=path) for a in ([], ["--buffer-size", "64K"], ["--buffer-size", "1M"])]
        outputs.append(run([], data=data, stdin_mode="-"))
        for o in outputs[1:]:
            self.assertEqual(o, outputs[0])
        self.assertEqual(outputs[0][0], 0)
        self.assertEqual(parse_lines(outputs[0][1]), values)

    def test_record_much_longer_than_the_buffer(self):
        big = "x" * 300000 + "\\\\" * 1000 + "]}"
        values = [{"a": big}, [big, [big]], big, {"b": 1}]
        data = json.dumps(values, indent=1).encode()
        for size in ["1K", "4096"]:
            with self.subTest(size=size):
                rc, out, err = run(["--buffer-size", size], data=data, stdin_mode="-")
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(parse_lines(out), values)


# --- the command line ------------------------------------------------------

USAGE_TABLE = [
    (["--format", "xml"], "invalid format: 'xml' (choose lines, jsonl, array, json, csv, tsv or auto)"),
    (["-f"], "option requires an argument -- 'f'"),
    (["--chunks"], "option '--chunks' requires an argument"),
    (["--chunks", "0"], "--chunks: invalid count: '0' (a whole number from 1)"),
    (["--chunks", "3x"], "--chunks: invalid count: '3x' (a whole number from 1)"),
    (["--chunks", "99999999999"], "--chunks: number too large: '99999999999' (at most 4294967295)"),
    (["--split", "-1"], "--split: invalid count: '-1' (a whole number from 1)"),
    (["--buffer-size", "0"], "invalid buffer size: '0' (a number with an optional K, M, G or T)"),
    (["--buffer-size", "1X"], "invalid buffer size: '1X' (a number with an optional K, M, G or T)"),
    (["--buffer-size", "2T"], "buffer size too large: '2T' (at most 1T)"),
    (["--buffer-size", "1025G"], "buffer size too large: '1025G' (at most 1T)"),
    (["-x"], "invalid option -- 'x'"),
    (["--bogus"], "unrecognized option '--bogus'"),
    (["--p"], "option '--p' is ambiguous"),
    (["--count=3"], "option '--count' doesn't allow an argument"),
    (["-c", "--offsets"], "--count and --offsets cannot be combined"),
    (["--chunks", "2", "--split", "2"], "--chunks and --split cannot be combined"),
    (["--path", "{"], "--path needs --key"),
    (["--prefix", "p"], "--prefix needs --split or --split-records"),
    (["--filter", "cat"], "--filter needs --split or --split-records"),
    (["--split", "2", "--prefix", ""], "--prefix: the prefix is empty"),
    (["--key", "a", "--path", "{["], "invalid path: '{[' (structural symbols [ ] { } \" \\ ending with '{')"),
    (["--key", "a", "--path", "{a{"], "invalid path: '{a{' (structural symbols [ ] { } \" \\ ending with '{')"),
    (["--key", "a", "-f", "jsonl"], "--key splits an array: it cannot be combined with --format jsonl"),
    (["--split", "2", "a", "b"], "--split=N takes one FILE (--split-records takes several)"),
]


class CommandLine(Workspace):
    def test_usage_errors(self):
        for args, message in USAGE_TABLE:
            with self.subTest(args=args):
                rc, out, err = run(args, data=b"")
                self.assertEqual((rc, out, err), (2, b"", b"recsplit: " + message.encode() + b"\n" + TRY_HELP))

    def test_accepted_spellings(self):
        for args in (["--format=jsonl"], ["-fjsonl"], ["--form", "jsonl"], ["--buffer-size=3k"],
                     ["--buffer-size", "1MiB"], ["--buffer-size", "2KB"], ["-qc"], ["--silent"],
                     ["--no-progress"], ["--split=1", "--prefix=" + os.path.join(self.dir, "y")],
                     ["--key=a", "-f", "auto"], ["--key", "a", "-f", "array"]):
            with self.subTest(args=args):
                data = b'{"a":[1]}\n'
                rc, out, err = run(args, data=data)
                self.assertEqual((rc, err), (0, b""))

    def test_help_documents_every_option(self):
        rc, out, err = run(["--help"])
        self.assertEqual((rc, err), (0, b""))
        text = out.decode()
        self.assertTrue(text.startswith("Usage: recsplit [OPTION]... [FILE]...\n"))
        for option in ["-f, --format=FORMAT", "--key=KEY", "--path=SYMBOLS", "--buffer-size=SIZE",
                       "-c, --count", "--offsets", "--chunks=N", "--split=N", "--prefix=PREFIX",
                       "--progress", "--no-progress", "-q, --quiet", "--help", "--version",
                       "Exit status:"]:
            self.assertIn(option, text)

    def test_version(self):
        rc, out, err = run(["--version"])
        self.assertEqual((rc, err), (0, b""))
        self.assertRegex(out.decode(), r"^recsplit \(newline\) \d+\.\d+\.\d+\ncompressed input:( gzip)?( zstd)?( xz)?\n$|"
                                       r"^recsplit \(newline\) \d+\.\d+\.\d+\ncompressed input: none\n$")

    def test_io_errors(self):
        missing = os.path.join(self.dir, "missing.json")
        rc, out, err = run([], path=missing)
        self.assertEqual((rc, out, err), (3, b"", ("recsplit: %s: No such file or directory\n" % missing).encode()))
        rc, out, err = run([], path=self.dir)
        self.assertEqual((rc, out, err), (3, b"", ("recsplit: %s: Is a directory\n" % self.dir).encode()))
        prefix = os.path.join(self.dir, "no", "such", "dir", "x")
        rc, out, err = run(["--split", "2", "--prefix", prefix], data=b"[1]")
        self.assertEqual((rc, out, err), (3, b"", ("recsplit: %s00: No such file or directory\n" % prefix).encode()))
        if os.path.exists("/dev/full"):
            path = self.write(b"[1,2,3]")
            with open("/dev/full", "wb") as full:
                p = subprocess.run([RECSPLIT, path], stdout=full, stderr=subprocess.PIPE, timeout=TIMEOUT)
            self.assertEqual((p.returncode, p.stderr),
                             (3, b"recsplit: standard output: No space left on device\n"))

    def test_input_file_is_output_file(self):
        # An input that is the regular file standard output appends to is
        # refused, as cat refuses it; the other inputs are still split. The
        # file size is capped (EFBIG, not SIGXFSZ) so that a run reading its
        # own output ends.
        def capped():
            import resource
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

        other = self.write(b'{"b":2}\n', "other.jsonl")
        for args, stdin, files, status, appended, refused in [
            ([], None, ["self"], 3, b"", "self"),
            (["--buffer-size", "4K"], None, ["self"], 3, b"", "self"),
            (["--buffer-size", "4K"], "self", ["-"], 3, b"", "standard input"),
            (["-f", "jsonl"], None, [other, "self", other], 3, b'{"b":2}\n{"b":2}\n', "self"),
            (["--offsets"], None, ["self"], 3, b"", "self"),
            (["--split", "2", "--filter", "cat"], None, ["self"], 3, b"", "self"),
            (["-c"], None, ["/dev/null", other], 0, b"      0 /dev/null\n      1 %s\n      1 total\n" % other.encode(),
             None),
        ]:
            path = self.write(b'{"a":1}\n' * 100, "self")
            argv = [RECSPLIT] + args + [path if f == "self" else f for f in files]
            with self.subTest(args=args, files=files):
                with open(path, "ab") as out, open(path if stdin else os.devnull, "rb") as into:
                    p = subprocess.run(argv, stdin=into, stdout=out, stderr=subprocess.PIPE, timeout=TIMEOUT,
                                       preexec_fn=capped, cwd=self.dir)
                err = b"" if refused is None else b"recsplit: %s: input file is output file\n" % (
                    path if refused == "self" else refused).encode()
                self.assertEqual((p.returncode, read(path), p.stderr),
                                 (status, b'{"a":1}\n' * 100 + appended, err))
        # Truncated by the shell first, the file is empty: nothing to refuse.
        path = self.write(b"[1]", "self")
        with open(path, "wb") as out:
            p = subprocess.run([RECSPLIT, path], stdout=out, stderr=subprocess.PIPE, timeout=TIMEOUT)
        self.assertEqual((p.returncode, read(path), p.stderr), (0, b"", b""))
        # Part files and no filter: standard output is not written.
        part = os.path.join(self.dir, "x")
        with open(path, "wb") as out:
            out.write(b"[1,2]")
        with open(path, "ab") as out:
            p = subprocess.run([RECSPLIT, "--split", "2", "--prefix", part, path], stdout=out, stderr=subprocess.PIPE,
                               timeout=TIMEOUT)
        self.assertEqual((p.returncode, read(part + "00"), p.stderr), (0, b"1\n", b""))

    def test_standard_input_that_is_a_file(self):
        path = self.write(b'[1]\n{"a":[2,3]}\n')
        for skip, args, want in [(0, ["-f", "jsonl"], b'[1]\n{"a":[2,3]}\n'),
                                 (4, ["-f", "jsonl"], b'{"a":[2,3]}\n'),
                                 (4, ["--offsets"], b"0\t11\n"),
                                 (4, ["--chunks", "2"], b"0\t12\n"),
                                 (4, ["-c", "--buffer-size", "1"], b"1\n")]:
            with self.subTest(skip=skip, args=args), open(path, "rb") as f:
                f.seek(skip)
                p = subprocess.run([RECSPLIT] + args + ["-"], stdin=f, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=TIMEOUT)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (0, want, b""))

    def test_closed_pipe_ends_quietly(self):
        data = b"".join(b'{"n":%d}\n' % i for i in range(300000))
        path = self.write(data)
        for args in ([], ["--buffer-size", "4K"], ["--offsets"]):
            with self.subTest(args=args):
                with subprocess.Popen([RECSPLIT] + args + [path], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE) as p:
                    first = p.stdout.readline()
                    p.stdout.close()
                    err = p.stderr.read()
                    rc = p.wait(timeout=TIMEOUT)
                self.assertIn(first, (b'{"n":0}\n', b"0\t7\n"))
                self.assertEqual(err, b"")
                self.assertEqual(rc, -signal.SIGPIPE)

    def test_progress(self):
        data = b"[1,2,3]"
        # Not a terminal: nothing unless asked for; asked for, a last line.
        self.assertEqual(run([], data=data), (0, b"1\n2\n3\n", b""))
        rc, out, err = run(["--progress"], data=data)
        self.assertEqual((rc, out), (0, b"1\n2\n3\n"))
        self.assertRegex(err.decode(), r"^(recsplit: .*\n)*recsplit: 7 B, 3 records, [0-9.]+ [KMGT]?i?B/s\n$")
        path = self.write(data)
        rc, out, err = run(["--progress"], path=path)
        self.assertRegex(err.decode(), r"recsplit: 100% 7 B / 7 B, 3 records, [0-9.]+ [KMGT]?i?B/s\n$")
        for quiet in (["-q", "--progress"], ["--progress", "--no-progress"]):
            self.assertEqual(run(quiet, data=data), (0, b"1\n2\n3\n", b""))

    def test_progress_on_a_terminal(self):
        import pty
        path = self.write(b"[1,2,3]")
        for args, shown in [([], False), (["--progress"], True), (["-q"], False)]:
            with self.subTest(args=args):
                master, slave = pty.openpty()
                try:
                    p = subprocess.run([RECSPLIT] + args + [path], stdout=subprocess.PIPE, stderr=slave,
                                       timeout=TIMEOUT)
                    os.close(slave)
                    err = b""
                    while True:
                        try:
                            chunk = os.read(master, 4096)
                        except OSError:
                            break
                        if not chunk:
                            break
                        err += chunk
                finally:
                    os.close(master)
                self.assertEqual((p.returncode, p.stdout), (0, b"1\n2\n3\n"))
                if shown:
                    # Redrawn in place on one line, which the last drawing ends.
                    self.assertRegex(err, rb"^\r[^\n]*100% 7 B / 7 B, 3 records, [^\n]*\x1b\[K\r\n$")
                else:
                    self.assertEqual(err, b"")


def main():
    global RECSPLIT
    parser = argparse.ArgumentParser()
    parser.add_argument("--recsplit", required=True)
    args, rest = parser.parse_known_args()
    RECSPLIT = os.path.abspath(args.recsplit)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
