#!/usr/bin/env python3
"""recsplit --select PATH (and --key over the same selector): exact tables,
read every way (mapped, in buffers of 1, 7 and 4096 bytes, piped), and
documents nested or escaped far beyond one buffer.

    test_select.py --recsplit PATH [unittest options]
"""

import argparse
import os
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
]


class Select(base.Workspace):
    def test_table(self):
        for args, data, out, err, status in SELECT_TABLE:
            with self.subTest(args=args, data=data):
                rc, got, got_err = self.same_every_way(args, data)
                self.assertEqual((got, got_err, rc), (out, err, status))

    def test_usage(self):
        for args, message in [(["--select", ".a["], "invalid --select '.a[' at character 4: "),
                              (["--select", ".a", "--key", "b"], "--select and --key cannot be combined"),
                              (["--select", ".a", "-f", "jsonl"],
                               "--select splits an array: it cannot be combined with --format jsonl")]:
            with self.subTest(args=args):
                rc, out, err = base.run(args, data=b"")
                self.assertEqual((rc, out), (2, b""))
                self.assertTrue(err.startswith(b"recsplit: " + message.encode()), err)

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
