#!/usr/bin/env python3
"""recsplit --select PATH (and --key over the same selector): exact tables,
read every way (mapped, in buffers of 1, 7 and 4096 bytes, piped), and
documents nested or escaped far beyond one buffer.

    test_select.py --recsplit PATH [unittest options]
"""

import argparse
import json
import os
import random
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_recsplit as base  # noqa: E402

# (args, input, expected stdout, expected stderr, exit status)
SELECT_TABLE = [
    (["--select", ".a.b"], b'{"a": {"x": [0], "b": [1, {"c": [2]}]}}', b'1\n{"c": [2]}\n', b"", 0),
    (["--select", "/a/b"], b'{"a": {"b": ["p"]}}', b'"p"\n', b"", 0),
    (["--select", ".[1].k"], b'[{"k": [0]}, {"k": [1, 2]}]', b"1\n2\n", b"", 0),
    (["--select", "."], b"[3, 4]", b"3\n4\n", b"", 0),
    (["--select", '.["odd key"]'], b'{"odd key": [true]}', b"true\n", b"", 0),
    (["--select", "/a~1b/c~0d"], b'{"a/b": {"c~d": [null]}}', b"null\n", b"", 0),
    (["--select", ".n\u00e9".encode().decode()], b'{"n\\u00e9": [5]}', b"5\n", b"", 0),
    # A stream: the array of each document, in turn.
    (["--select", ".r"], b'{"r": [1]}\n{"r": [2, 3]}\n', b"1\n2\n3\n", b"", 0),
    (["--select", ".r", "-c"], b'{"r": [1]} {"r": []}', b"1\n", b"", 0),
    # Not there, and where the document broke.
    (["--select", ".a.x"], b'{"a": {"y": [1]}}', b"",
     b"recsplit: '.a.x' not found: no member \"x\" in the object at .a\n", 1),
    (["--select", ".a[3]"], b'{"a": [[0], [1]]}', b"",
     b"recsplit: '.a[3]' not found: the array at .a has no element 3\n", 1),
    (["--select", ".a"], b'{"a": 7}', b"", b"recsplit: '.a' not found: the value at .a is not an array\n", 1),
    (["--select", ".r"], b'{"r": [1]}\n{"s": 2}\n', b"1\n",
     b"recsplit: '.r' not found: no member \"r\" in the object at .\n", 1),
    (["--select", ".a"], b'{"a": [1, 2', b"1\n", base.malformed(11, 1, 12, "end of input"), 1),
    (["--select", ".a"], b'{"a": [1]} x', b"1\n", base.malformed(11, 1, 12, "'x'"), 1),
    (["--select", ".a"], b'{"b" 1, "a": [1]}', b"", base.malformed(5, 1, 6, "'1'"), 1),
    # The elements of a selected array by the rules of every array.
    (["--select", ".a"], b'{"a":[{[1]}]}', b"", base.malformed(7, 1, 8, "'['"), 1),
    (["--select", ".a"], b'{"a":[{"k" 1}]}', b"", base.malformed(11, 1, 12, "'1'"), 1),
    (["--select", ".a"], b'{"a":[{"k":1,}]}', b"", base.malformed(13, 1, 14, "'}'"), 1),
    (["--select", ".a"], b'{"a":[[1 2]]}', b"", base.malformed(9, 1, 10, "'2'"), 1),
    (["--key", "a"], b'{"a":[{"k":tru}]}', b"", base.malformed(14, 1, 15, "'}'"), 1),
    (["--select", "."], b"[[1,]]", b"", base.malformed(4, 1, 5, "']'"), 1),
    (["--select", ".a"], b'{"a":[1, {"b":2}, "x"] , "c":3}', b'1\n{"b":2}\n"x"\n', b"", 0),
    (["--select", ".a"], b'{"a":[1,]}', b"1\n", base.malformed(8, 1, 9, "']'"), 1),
]


def not_found_table():
    """The rows of tests/select_not_found.tsv, the selections not found that
    the library's and Python's tests read too: (args, input, message)."""
    table = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests",
                         "select_not_found.tsv")
    rows = []
    with open(table, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if not line or line.startswith("#"):
                continue
            option, selector, path, data, _offset, message = line.split("\t")
            args = ["--select", selector] if option == "select" else ["--key", selector] + (
                ["--path", path] if path else [])
            rows.append((args, data.encode(), message.encode()))
    return rows


def damaged(rng, data):
    """`data` with one byte replaced, inserted or removed, or cut short."""
    i = rng.randrange(len(data) + 1)
    kind = rng.randrange(4)
    byte = rng.choice(b'"\\[]{},:1 tx')
    if kind == 0 and i < len(data):
        return data[:i] + bytes([byte]) + data[i + 1:]
    if kind == 1:
        return data[:i] + bytes([byte]) + data[i:]
    if kind == 2 and i < len(data):
        return data[:i] + data[i + 1:]
    return data[:i]


def shifted(err, by):
    """A malformed-input message of a single-line input moved `by` bytes on."""
    def move(m):
        return b"byte %d (line 1, column %d)" % (int(m.group(1)) + by, int(m.group(2)) + by)
    return re.sub(rb"byte (\d+) \(line 1, column (\d+)\)", move, err)


class Select(base.Workspace):
    def test_table(self):
        for args, data, out, err, status in SELECT_TABLE:
            with self.subTest(args=args, data=data):
                rc, got, got_err = self.same_every_way(args, data)
                self.assertEqual((got, got_err, rc), (out, err, status))

    def test_not_found_in_the_library_s_words(self):
        for args, data, message in not_found_table():
            with self.subTest(args=args, data=data):
                rc, _, err = base.run(args, data=data)
                self.assertEqual((err, rc), (b"recsplit: " + message + b"\n", 1))

    def test_usage(self):
        for args, message in [(["--select", ".a["], "invalid --select '.a[' at character 4: "),
                              (["--select", ".a", "--key", "b"], "--select and --key cannot be combined"),
                              (["--select", ".a", "-f", "jsonl"],
                               "--select splits an array: it cannot be combined with --format jsonl")]:
            with self.subTest(args=args):
                rc, out, err = base.run(args, data=b"")
                self.assertEqual((rc, out), (2, b""))
                self.assertTrue(err.startswith(b"recsplit: " + message.encode()), err)

    def test_same_as_an_array_on_random_and_damaged_input(self):
        """--select . and --key over a document holding the array give what
        --format array gives for the array alone: records, fault and status."""
        rng = random.Random(22)
        compared = 0
        for n in range(300):
            array = base.dump([base.random_element(rng) for _ in range(rng.randrange(0, 6))],
                              False, False, True).encode()
            if n % 3:
                array = damaged(rng, array)
            if not array.startswith(b"[") or b"\n" in array or b"\r" in array:
                continue  # not an array (the selection is then not found), or not one line
            want = base.run(["--format", "array"], data=array)
            if b"after the array" in want[2]:
                continue  # what follows the array is the document's business
            fault = re.search(rb"at byte (\d+)", want[2])
            for args, prefix in ((["--select", "."], b""), (["--key", "a"], b'{"a":'),
                                 (["--select", ".a"], b'{"a":')):
                if prefix and want[0] != 0 and int(fault.group(1)) >= len(array):
                    continue  # cut short: the document's closing brace then stands there
                data = prefix + array + (b"}" if prefix else b"")
                with self.subTest(args=args, data=data):
                    got = base.run(args, data=data)
                    self.assertEqual(got, (want[0], want[1], shifted(want[2], len(prefix))))
                    compared += 1
        self.assertGreater(compared, 300)

    def test_deep_and_escaped_values_passed_over(self):
        """Values far longer and deeper than a buffer before the array."""
        deep = b"[" * 100000 + b"]" * 100000
        run = b"\\\\" * 100000
        data = b'{"x": %s, "s": "%s\\"", "k": {"a": [%s]}, "a": [1, 2]}' % (deep, run, deep)
        for args in (["--select", ".a"], ["--key", "a"]):
            with self.subTest(args=args):
                self.assertEqual(self.same_every_way(args, data), (0, b"1\n2\n", b""))
        bad = data.replace(b"]]]}", b"]]}}", 1)
        for args in (["--select", ".a"], ["--key", "a"]):
            with self.subTest(args=args, bad=True):
                rc, out, err = self.same_every_way(args, bad)
                self.assertEqual((rc, out), (1, b""))
                self.assertTrue(err.startswith(b"recsplit: malformed input at byte "), err)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--recsplit", required=True)
    args, rest = parser.parse_known_args()
    base.RECSPLIT = os.path.abspath(args.recsplit)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
