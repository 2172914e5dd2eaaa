#!/usr/bin/env python3
"""End-to-end tests of recsplit on the inputs people have: compressed files,
several FILEs, GNU split's options, --compact, -z, --head, --skip and
--keep-going, checked against Python's json, jq, GNU split, wc, head and tail.

    test_inputs.py --recsplit PATH [unittest options]

Every case runs from a file (memory-mapped and read in buffers of 1, 7 and
4096 bytes) and from a pipe, and must give byte-identical results.
"""

import argparse
import gzip
import json
import lzma
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_recsplit as base  # noqa: E402  (the runner and the generators)
from test_recsplit import cannot_run, compressions, needs, run, read, Workspace, TIMEOUT  # noqa: E402

JQ = shutil.which("jq")
ZSTD = shutil.which("zstd")
PZSTD = shutil.which("pzstd")
BGZIP = shutil.which("bgzip")
XZ = shutil.which("xz")
SPLIT = shutil.which("split")


def tool(argv, data=None, cwd=None):
    p = subprocess.run(argv, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT, cwd=cwd)
    return p.returncode, p.stdout, p.stderr


def compact(value, ascii_only=False):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=ascii_only)


def spaced(value, rng, ascii_only):
    """JSON text of `value` with random whitespace between its tokens."""
    def ws():
        return "".join(rng.choice([" ", "\t", "\n", "\r\n", "  "]) for _ in range(rng.randrange(0, 3)))
    if isinstance(value, dict):
        items = [ws() + json.dumps(k, ensure_ascii=ascii_only) + ws() + ":" + ws() + spaced(v, rng, ascii_only)
                 + ws() for k, v in value.items()]
        return "{" + ",".join(items) + ws() + "}"
    if isinstance(value, list):
        return "[" + ",".join(ws() + spaced(v, rng, ascii_only) + ws() for v in value) + ws() + "]"
    return json.dumps(value, ensure_ascii=ascii_only)


def zstd_bytes(data):
    return tool([ZSTD, "-q", "-c"], data)[1]


def gzip_if_built(data):
    """`data` compressed with gzip, or plain when this recsplit reads no gzip."""
    return gzip.compress(data) if "gzip" in compressions() else data


def members(data, step, level=6):
    """`data` as gzip members of `step` bytes each (as `gzip` of pieces,
    concatenated, makes)."""
    return b"".join(gzip.compress(data[i:i + step], level) for i in range(0, len(data), step))


def skippable(content, variant=0):
    """A zstd skippable frame (magic 0x184D2A50 + variant) holding `content`."""
    return (0x184D2A50 + variant).to_bytes(4, "little") + len(content).to_bytes(4, "little") + content


def listing(directory):
    return {name: read(os.path.join(directory, name)) for name in sorted(os.listdir(directory))}


class Compact(Workspace):
    # (input, expected output of --compact)
    TABLE = [
        (b'[ {"a" : 1 ,\n  "b": [ 1, 2 ] } ,\n\t3 ]', b'{"a":1,"b":[1,2]}\n3\n'),
        (b'[" a b ", "\\" x \\"", "\\\\", "\\\\\\" y"]', b'" a b "\n"\\" x \\""\n"\\\\"\n"\\\\\\" y"\n'),
        (b'{"k": [ "x\\\\"  ,  " " ] }\n{ "k" : "\\u00e9 \\/" }\n', b'{"k":["x\\\\"," "]}\n{"k":"\\u00e9 \\/"}\n'),
        # A string that spans the 64-byte blocks, with escapes at their edges.
        (b'[ {"s": "' + b"ab \\\\ \\\" " * 20 + b'" ,  "t" :\r\n [ ] } ]',
         b'{"s":"' + b"ab \\\\ \\\" " * 20 + b'","t":[]}\n'),
        (b'[' + b' ' * 200 + b'1' + b' ' * 200 + b',{ }]', b"1\n{}\n"),
    ]

    def test_table(self):
        for data, expected in self.TABLE:
            with self.subTest(data=data[:60]):
                self.assertEqual(self.same_every_way(["--compact"], data), (0, expected, b""))

    def test_random_documents_against_json_and_jq(self):
        rng = random.Random(13)
        for i in range(40):
            values = [base.random_element(rng) for _ in range(rng.randrange(0, 10))]
            ascii_only = rng.random() < 0.5
            data = spaced(values, rng, ascii_only).encode("utf-8")
            expected = "".join(compact(v, ascii_only) + "\n" for v in values).encode("utf-8")
            with self.subTest(i=i):
                self.assertEqual(self.same_every_way(["--compact"], data), (0, expected, b""))
                lines = b"".join(spaced(v, rng, ascii_only).replace("\n", " ").replace("\r", " ").encode()
                                 + b"\n" for v in values)
                self.assertEqual(run(["--compact", "-f", "jsonl"], data=lines), (0, expected, b""))

    @needs(JQ, "jq is not installed")
    def test_pretty_files_as_jq_writes_them(self):
        # jq rewrites numbers and escapes: integers and plain strings only.
        rng = random.Random(7)
        for indent in (2, 4, "\t"):
            values = [{"id": i, "name": "n %d" % i, "tags": ["a b", "c"] * (i % 3), "sub": {"x": [i, {"y": None}]}}
                      for i in range(rng.randrange(50, 150))]
            path = self.write(json.dumps(values, indent=indent).encode())
            rc, want, _ = tool([JQ, "-c", ".[]", path])
            self.assertEqual(rc, 0)
            self.assertEqual(run(["--compact"], path=path), (0, want, b""))
            self.assertEqual(run(["--compact", "--key", "x"], data=b'{"x": ' + read(path) + b"}"),
                             (0, b"".join(compact(v).encode() + b"\n" for v in values), b""))

    def test_record_longer_than_the_output_buffer(self):
        # The compactor's state crosses the pieces a long record is written in.
        value = {"k%d" % i: ["x \\\" y" * (i % 7), {"n": i}, "  "] for i in range(40000)}
        value["long"] = " \\\" \\ " * 300000  # a string across every piece
        data = b"[" + json.dumps(value, indent=1).encode() + b"]"
        self.assertGreater(len(data), 2 << 20)
        want = (0, compact(value).encode() + b"\n", b"")
        # Compared whole: a diff of megabytes would take minutes.
        self.assertTrue(run(["--compact"], path=self.write(data)) == want)
        self.assertTrue(run(["--compact", "--buffer-size", "4096"], data=data) == want)

    def test_zero_terminated(self):
        values = [{"a": [1, {"b": "x y"}]}, [], "s", 4]
        data = json.dumps(values, indent=2).encode()
        rc, out, err = self.same_every_way(["-z"], data)
        self.assertEqual((rc, err), (0, b""))
        records = out.split(b"\0")
        self.assertEqual(records[-1], b"")
        self.assertEqual([json.loads(r) for r in records[:-1]], values)
        self.assertIn(b"\n", records[0])  # line breaks are kept
        self.assertEqual(self.same_every_way(["-z", "--compact"], data),
                         (0, b"".join(compact(v).encode() + b"\0" for v in values), b""))


def packers():
    """(name, compress) for each compression: gzip and xz from Python,
    zstd from the zstd program (None when it is not installed)."""
    return [("gzip", gzip.compress), ("xz", lzma.compress), ("zstd", zstd_bytes if ZSTD is not None else None)]


class Compressed(Workspace):
    def formats(self, data):
        """(case, bytes) of `data` compressed in each way this recsplit was
        built to read (two members, streams or frames too)."""
        half = len(data) // 2
        for name, pack in packers():
            if name not in compressions():
                continue
            if pack is None:
                cannot_run(self, "the zstd program is not installed")
            yield name, pack(data)
            several = {"gzip": "gzip members", "xz": "xz streams", "zstd": "zstd frames"}[name]
            yield several, pack(data[:half]) + pack(data[half:]) + (pack(b"") if name == "gzip" else b"")
            if name == "gzip":
                yield "gzip zero padding", gzip.compress(data) + bytes(1000)
            if name == "zstd":
                # Skippable frames first, between the frames and last, of
                # every magic number and of size 0.
                yield "zstd skippable frames", (skippable(b"x" * 9, 0) + skippable(b"", 15) + zstd_bytes(data[:half])
                                                + skippable(b"\x28\xb5\x2f\xfd", 7) + zstd_bytes(data[half:])
                                                + skippable(b"z", 10))
                if PZSTD is not None:
                    yield "pzstd", tool([PZSTD, "-q", "-c", "-p", "2"], data)[1]

    def test_a_compression_not_built_is_refused_by_name(self):
        # What the build left out (tools/decode/CMakeLists.txt finds each
        # library) is refused, not read as plain text; the cases of the other
        # tests for it are left out.
        for name, pack in packers():
            if name in compressions() or pack is None:
                continue
            with self.subTest(compression=name):
                path = self.write(pack(b"[1]"), "input")
                self.assertEqual(run([], path=path), (3, b"", (
                    "recsplit: %s: %s-compressed input, and this recsplit was built without %s\n"
                    % (path, name, name)).encode()))

    def test_same_records_as_the_plain_input(self):
        rng = random.Random(5)
        values = [base.random_element(rng) for _ in range(300)]
        inputs = [([], json.dumps(values, indent=2).encode()),
                  (["-f", "jsonl"], "".join(compact(v) + "\n" for v in values).encode())]
        for format_args, data in inputs:
            plain = self.write(data, "plain")
            for args in ([], ["--offsets"], ["-c"], ["--chunks", "3"], ["--compact", "--skip", "5", "--head", "9"]):
                args = format_args + args
                expected = run(args, path=plain)
                self.assertEqual(expected[0], 0)
                for name, packed in self.formats(data):
                    with self.subTest(args=args, format=name):
                        self.assertEqual(self.same_every_way(args, packed), expected)

    def test_split_of_compressed_input(self):
        data = b"".join(b'{"n":%d}\n' % i for i in range(100))
        for name, packed in self.formats(data):
            with self.subTest(format=name):
                for args in (["--split", "3"], ["--split-records", "30"]):
                    out_dir = os.path.join(self.dir, "out-" + name.replace(" ", "-") + args[0])
                    os.mkdir(out_dir)
                    self.assertEqual(run(args, data=packed, cwd=out_dir), (0, b"", b""))
                    self.assertEqual(b"".join(listing(out_dir).values()), data)

    def test_decoded_bytes_that_fill_the_buffer_at_the_end(self):
        # 256 KiB of lines read through a 256 KiB buffer: the last frame's
        # bytes end exactly where the buffer is full, which is not a frame
        # left unfinished.
        data = b"".join(b"%01023d\n" % i for i in range(256))
        args = ["--buffer-size", "256K", "-j", "1", "-f", "lines", "-c"]
        expected = run(args, path=self.write(data, "plain"))
        self.assertEqual(expected[0], 0)
        for name, packed in self.formats(data):
            with self.subTest(format=name):
                self.assertEqual(run(args, path=self.write(packed, "input.z")), expected)
                self.assertEqual(run(args, data=packed), expected)

    def test_corrupt_or_cut_streams(self):
        data = b"".join(b'{"n":%d}\n' % i for i in range(20000))
        packed = dict(self.formats(data))
        cases = []
        for name in ("gzip", "xz", "zstd"):
            if name not in packed:
                continue
            whole = packed[name]
            cases.append((name + " cut", whole[:len(whole) // 2], {
                "gzip": "unexpected end of file", "xz": "unexpected end of input",
                "zstd": "unexpected end of input"}[name]))
        # The stored checksum of the data, and garbage after the last member.
        if "gzip" in packed:
            bad_crc = bytearray(packed["gzip"])
            bad_crc[-6] ^= 0x55
            cases.append(("gzip checksum", bytes(bad_crc), "invalid gzip data: incorrect data check"))
            cases.append(("gzip trailing garbage", packed["gzip"] + b"garbage",
                          "invalid gzip data: incorrect header check"))
            cases.append(("gzip garbage after zeros", packed["gzip"] + bytes(5000) + b"\x1f",
                          "invalid gzip data: trailing garbage after the zero padding"))
        if "xz" in packed:
            bad_xz = bytearray(packed["xz"])
            bad_xz[-20] ^= 0x55
            cases.append(("xz corrupt", bytes(bad_xz), "invalid xz data: "))
        for name, stream, message in cases:
            path = self.write(stream, "input.z")
            for label, (rc, out, err) in [("file", run(["--offsets"], path=path)),
                                          ("pipe", run(["--offsets", "--buffer-size", "7"], data=stream))]:
                with self.subTest(case=name, way=label):
                    self.assertEqual(rc, 3)
                    shown = path if label == "file" else "standard input"
                    self.assertTrue(err.startswith(("recsplit: %s: %s" % (shown, message)).encode()), err)
                    self.assertTrue(err.endswith(b"\n") and err.count(b"\n") == 1, err)
                    # What went out before the fault are complete records.
                    pairs, records = base.records_from_offsets(data, out)
                    self.assertEqual(records, [b'{"n":%d}' % i for i in range(len(records))])

    def test_inputs_that_only_begin_like_a_signature(self):
        for data in (b"\x1f\n", b"(\n(b\n", b"\xfd7zX\n", b"\x28\xb5\x2f\n", b"P*M\n", b"Q*\n", b"P*m\x18\n"):
            with self.subTest(data=data):
                lines = [line for line in data.split(b"\n") if line]
                self.assertEqual(self.same_every_way(["-f", "lines"], data),
                                 (0, b"".join(line + b"\n" for line in lines), b""))


class FramesInParallel(Workspace):
    """A compressed file made of independent frames (BGZF members, plain gzip
    members, zstd frames as pzstd writes them, xz blocks that give their
    sizes) is decoded by several threads at -j N, and
    reads as -j 1 reads it: the same records, and at a cut, a corrupted byte
    or garbage after the frames, the same records before the fault and the
    same message."""

    def setUp(self):
        super().setUp()
        rng = random.Random(29)
        # Over 2 MB that compresses to about half: several pieces of frames.
        self.data = b"".join(b'{"n":%d,"h":"%s"}\n' % (i, rng.randbytes(rng.randrange(0, 40)).hex().encode())
                             for i in range(40000))

    def layouts(self):
        built = compressions()
        if "gzip" in built:
            if BGZIP is None:
                cannot_run(self, "bgzip (Debian's tabix) is not installed")
            yield "bgzf", tool([BGZIP, "-c"], self.data)[1]
            yield "gzip members", members(self.data, 150000)
        if "zstd" in built:
            if ZSTD is None or PZSTD is None:
                cannot_run(self, "the zstd and pzstd programs (Debian's zstd) are not installed")
            step = 150000
            frames = b""
            for i in range(0, len(self.data), step):  # pzstd's layout, each frame behind a skippable one
                frame = zstd_bytes(self.data[i:i + step])
                frames += skippable(len(frame).to_bytes(4, "little")) + frame
            yield "zstd frames", frames
            yield "pzstd", tool([PZSTD, "-q", "-1", "-c", "-p", "2"], self.data)[1]
        if "xz" in built:
            if XZ is None:
                cannot_run(self, "the xz program (Debian's xz-utils) is not installed")
            yield "xz blocks", tool([XZ, "-q", "-0", "-c", "-T", "2", "--block-size=200000"], self.data)[1]

    def damaged(self, name, packed):
        yield "whole", packed
        yield "cut", packed[:len(packed) // 2]
        yield "cut in the last frame", packed[:-3]
        for at in (len(packed) // 3, len(packed) * 3 // 4):
            bad = bytearray(packed)
            bad[at] ^= 0x55
            yield "byte %d changed" % at, bytes(bad)
        yield "garbage after", packed + b"garbage"
        if name == "bgzf":
            yield "zero padding", packed + bytes(700)
            yield "a plain gzip member after", packed + gzip.compress(b'{"last":1}\n')
        elif name == "gzip members":
            yield "zero padding", packed + bytes(700)
            yield "a member cut short in the middle", packed[:len(packed) // 2] + packed
        elif name == "xz blocks":
            yield "zero padding", packed + bytes(8)
            yield "padding not a multiple of four", packed + bytes(3)
            yield "a one-block stream after", packed + lzma.compress(b'{"last":1}\n')
            yield "a stream in the middle", packed[:len(packed) // 2] + packed
        else:
            yield "a zstd frame in the middle", packed[:len(packed) // 2] + packed

    def test_same_as_one_thread(self):
        plain = run(["--offsets"], data=self.data)
        for name, packed in self.layouts():
            for damage, stream in self.damaged(name, packed):
                path = self.write(stream, "input.z")
                # The records found in one pass behind the decoder, and by
                # several threads when the stream is whole.
                ways = [["--offsets", "--buffer-size", "64K"]]
                if damage == "whole":
                    ways += [["--offsets"], ["-c"]]
                for args in ways:
                    with self.subTest(layout=name, damage=damage, args=args):
                        expected = run(args + ["-j", "1"], path=path)
                        if damage == "whole" and args[0] == "--offsets":
                            self.assertEqual(expected, plain)
                        if damage != "whole" and damage != "zero padding" and "after" not in damage:
                            self.assertIn(expected[0], (1, 3), expected[2])  # 1: bytes that decode, wrongly
                        for jobs in ("4",):
                            self.assertEqual(run(args + ["-j", jobs], path=path), expected)


    def test_members_that_hold_gzip_bytes(self):
        # Stored as they are, gzip members inside a member are guesses of
        # where one begins that decode cleanly: the members around them run
        # past them, and they are dropped.
        if "gzip" not in compressions():
            cannot_run(self, "this recsplit reads no gzip")
        inner = members(self.data[:600000], 20000)
        packed = gzip.compress(inner + self.data[:100000], 0) + members(self.data, 200000)
        bad = bytearray(packed)
        bad[len(packed) * 2 // 3] ^= 0x55
        for damage, stream in [("whole", packed), ("cut", packed[:len(packed) * 2 // 3]), ("byte changed", bytes(bad))]:
            path = self.write(stream, "input.gz")
            with self.subTest(damage=damage):
                args = ["-f", "lines", "--offsets"]
                expected = run(args + ["-j", "1"], path=path)
                self.assertEqual(expected[0], 0 if damage == "whole" else 3, expected[2])
                self.assertEqual(run(args + ["-j", "4"], path=path), expected)


class AutoFormatFromATrickle(Workspace):
    """The auto format of a pipe that brings a long first value a few bytes at
    a time (so that the detection resumes at every kind of byte: inside
    strings, in backslash runs, between brackets) is the one the whole file
    gets."""

    def trickle(self, args, data, rng):
        p = subprocess.Popen([base.RECSPLIT] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        got = {}
        readers = [threading.Thread(target=lambda f=f: got.__setitem__(f, f.read())) for f in (p.stdout, p.stderr)]
        for r in readers:
            r.start()
        at = 0
        try:
            while at < len(data):
                n = rng.choice([1, 2, 3, 7, 64, 1000, 4096])
                p.stdin.write(data[at:at + n])
                p.stdin.flush()
                at += n
                if rng.random() < 0.2:
                    time.sleep(0.0005)
        except BrokenPipeError:  # it stopped at a fault
            pass
        try:
            p.stdin.close()
        except BrokenPipeError:
            pass
        for r in readers:
            r.join(TIMEOUT)
        p.stdout.close()
        p.stderr.close()
        return p.wait(TIMEOUT), got[p.stdout], got[p.stderr]

    def test_same_format_as_the_file(self):
        rng = random.Random(5)
        items = [{"s": "a\\" * rng.randrange(3) + '\\"' * rng.randrange(2) + "[{", "n": i, "l": [i, "]}"]}
                 for i in range(3000)]
        array = compact(items).encode()
        docs = {
            "one-line array": array,
            "then a value on its line": array + b" [1]\n",
            "then a value on the next line": array + b"\n[1]\n",
            "then a byte that starts no value": array + b" }",
            "mark and blanks first": b"\xef\xbb\xbf \t" + array,
            "malformed inside": array[:len(array) // 2] + b"}" + array[len(array) // 2:],
            "unclosed": array[:-1],
        }
        for name, data in docs.items():
            path = self.write(data)
            for args in (["-c"], []):
                with self.subTest(doc=name, args=args):
                    self.assertEqual(self.trickle(args, data, rng), run(args, path=path))


class LargerThanAWindow(Workspace):
    """A file is handed to the record rules in windows of 16 MiB when one
    thread splits it: records across the windows' edges, one longer than a
    window, and a fault past the first window give what the other ways of
    reading give."""

    def test_same_as_buffered_and_parallel(self):
        rng = random.Random(9)
        rows = [compact({"i": i, "s": "x" * rng.randrange(200)}) for i in range(150000)]
        long = compact({"long": "y\\\"" * (6 << 20)})  # 24 MiB
        body = ",".join(rows[:70000] + [long] + rows[70000:])
        docs = {"array": ("[" + body + "]").encode(),
                "lines": ("\n".join(rows[:70000] + [long] + rows[70000:]) + "\n").encode()}
        docs["fault"] = docs["array"][:40 << 20] + b"}" + docs["array"][40 << 20:]
        for name, data in docs.items():
            path = self.write(data)
            for args in (["-c"], ["--offsets"]):
                with self.subTest(doc=name, args=args):
                    one = run(["-j", "1"] + args, path=path)
                    self.assertEqual(run(["--buffer-size", "1M"] + args, path=path), one)
                    self.assertEqual(run(["-j", "4"] + args, path=path), one)


class SeveralFiles(Workspace):
    def test_counts_as_wc_writes_them(self):
        texts = [b"a\nb\nc\n", b"".join(b"%d\n" % i for i in range(1500)), b"x\n"]
        paths = [self.write(t, "f%d" % i) for i, t in enumerate(texts)]
        for operands, stdin in [(paths, None), (paths[:1] + ["-"] + paths[2:], texts[1])]:
            with self.subTest(operands=operands):
                want = tool(["wc", "-l"] + operands, stdin)
                got = tool([base.RECSPLIT, "-c", "-f", "lines"] + operands, stdin)
                self.assertEqual(got, want)
        # Through a pipe wc's columns are seven wide; JSON counts are records.
        j = self.write(b'{"a":1}\n{"b":2}\n{"c":3}\n', "j.jsonl")
        gz = self.write(gzip_if_built(b'[1,2,\n3]'), "g.json.gz")
        got = tool([base.RECSPLIT, "-c", j, gz, "-"], b'{"a":1}\n')
        self.assertEqual(got, (0, b"      3 %s\n      3 %s\n      1 -\n      7 total\n"
                               % (j.encode(), gz.encode()), b""))

    def test_records_follow_one_another(self):
        a = self.write(gzip_if_built(b'[{"a": 1},\n 2]'), "a.json.gz")
        b = self.write(b'{"b":2}\n{"c":3}\n', "b.jsonl")
        for size in base.BUFFERS:
            r = [base.RECSPLIT] + base.buffer_args(size)
            with self.subTest(buffer=size):
                self.assertEqual(tool(r + [a, b]), (0, b'{"a": 1}\n2\n{"b":2}\n{"c":3}\n', b""))
                self.assertEqual(tool(r + [a, "-"], read(b)), (0, b'{"a": 1}\n2\n{"b":2}\n{"c":3}\n', b""))
                self.assertEqual(tool(r + ["--skip", "1", "--head", "2", a, b]), (0, b'2\n{"b":2}\n', b""))
                self.assertEqual(tool(r + ["--offsets", a, b]),
                                 (0, ("==> %s <==\n1\t8\n12\t1\n\n==> %s <==\n0\t7\n8\t7\n" % (a, b)).encode(),
                                  b""))

    def test_a_bad_file_does_not_stop_the_others(self):
        good, bad = self.write(b"[1]", "good"), self.write(b"[1,}", "bad")
        missing = os.path.join(self.dir, "missing")
        rc, out, err = tool([base.RECSPLIT, good, bad, missing, good])
        self.assertEqual((rc, out), (3, b"1\n1\n1\n"))
        self.assertEqual(err, ("recsplit: %s: malformed input at byte 3 (line 1, column 4): unexpected '}'\n"
                               "recsplit: %s: No such file or directory\n" % (bad, missing)).encode())
        rc, out, err = tool([base.RECSPLIT, "-c", good, bad])
        self.assertEqual((rc, out), (1, b"1 %s\n1 %s\n2 total\n" % (good.encode(), bad.encode())))
        # As wc counts them: a FILE that cannot be opened counts 0 (a single
        # FILE that fails writes no number).
        rc, out, err = tool([base.RECSPLIT, "-c", good, missing])
        self.assertEqual((rc, out), (3, b"      1 %s\n      0 %s\n      1 total\n" % (good.encode(), missing.encode())))
        self.assertEqual(tool([base.RECSPLIT, "-c", missing])[:2], (3, b""))


@needs(SPLIT, "GNU split is not installed")
class LikeGnuSplit(Workspace):
    # (recsplit's options, split's options, number of lines)
    TABLE = [
        (["--split-records", "3"], ["-l", "3"], 10),
        (["--split-records", "1"], ["-l", "1"], 700),  # xyz, then xzaaa
        (["--split-records", "1", "-d"], ["-l", "1", "-d"], 120),  # x89, then x9000
        (["--split-records", "4", "-a", "3", "--prefix", "part-"], ["-l", "4", "-a", "3"], 30),
        (["--split-records", "5", "--additional-suffix", ".jsonl", "-d"],
         ["-l", "5", "--additional-suffix", ".jsonl", "-d"], 23),
        (["--split-records", "2"], ["-l", "2"], 0),  # no file at all
        (["--split-records", "1", "--numeric-suffixes=95"], ["-l", "1", "--numeric-suffixes=95"], 5),
        (["--split-records", "2", "-a", "3", "--numeric-suffixes=007"], ["-l", "2", "-a", "3", "--numeric-suffixes=007"],
         9),
    ]

    def compare(self, args, split_args, data, prefix="x", gnu_input=None):
        for label, way in [("file", None), ("pipe", "pipe"), ("buffer 1", "1"), ("buffer 7", "7"),
                           ("buffer 4096", "4096")]:
            mine, theirs = tempfile.mkdtemp(dir=self.dir), tempfile.mkdtemp(dir=self.dir)
            path = self.write(data)
            if way == "pipe":
                r = run(args, data=data, cwd=mine)
            else:
                r = run(([] if way is None else ["--buffer-size", way]) + args, path=path, cwd=mine)
            self.assertEqual(r, (0, b"", b""), label)
            rc, _, err = tool([SPLIT] + split_args + ["-", prefix], data if gnu_input is None else gnu_input,
                              cwd=theirs)
            self.assertEqual((rc, err), (0, b""))
            self.assertEqual(listing(mine), listing(theirs), "%s %r" % (label, args))

    def test_lines_and_json_lines_as_split_l(self):
        for args, split_args, count in self.TABLE:
            prefix = args[args.index("--prefix") + 1] if "--prefix" in args else "x"
            with self.subTest(args=args):
                self.compare(["-f", "lines"] + args, split_args,
                             b"".join(b"line %d\n" % i for i in range(count)), prefix)
                self.compare(args, split_args, b"".join(b'{"n":%d}\n' % i for i in range(count)), prefix)

    @needs(JQ, "jq is not installed")
    def test_pretty_array_as_jq_and_split(self):
        values = [{"id": i, "v": ["a b", {"c": i}]} for i in range(57)]
        data = json.dumps(values, indent=2).encode()
        rc, flat, _ = tool([JQ, "-c", ".[]"], data)
        self.assertEqual(rc, 0)
        self.compare(["--compact", "--split-records", "10", "-d"], ["-l", "10", "-d"], data, gnu_input=flat)

    def test_zero_terminated_as_split_t_nul(self):
        data = b"".join(b"r %d\n" % i for i in range(25))
        self.compare(["-f", "lines", "-z", "--split-records", "4"], ["-t", "\\0", "-l", "4"], data,
                     gnu_input=data.replace(b"\n", b"\0"))

    def test_suffixes_run_out_as_with_split(self):
        data = b"".join(b"%d\n" % i for i in range(30))
        rc, out, err = run(["-f", "lines", "--split-records", "1", "-a", "1"], data=data, cwd=self.dir)
        self.assertEqual((rc, out, err), (3, b"", b"recsplit: output file suffixes exhausted\n"))
        self.assertEqual(sorted(os.listdir(self.dir))[-1], "xz")
        self.assertEqual(read(os.path.join(self.dir, "xz")), b"25\n")

    def test_split_n_names(self):
        for args, names in [(["--split", "3"], ["x00", "x01", "x02"]),
                            (["--split", "2", "-a", "4", "--additional-suffix", ".json"], ["x0000.json", "x0001.json"]),
                            (["--split", "12"], ["x%02d" % i for i in range(12)])]:
            with self.subTest(args=args):
                d = os.path.join(self.dir, "-".join(args))
                os.mkdir(d)
                self.assertEqual(run(args, data=b"[1,2,3]", cwd=d), (0, b"", b""))
                self.assertEqual(sorted(os.listdir(d)), names)
        self.assertEqual(run(["--split", "200", "-a", "2"], data=b"[1]")[0], 2)


class HeadAndSkip(Workspace):
    def test_against_head_and_tail(self):
        data = b"".join(b"%d\n" % i for i in range(50))
        for skip, head in [(0, 0), (0, 1), (3, 5), (49, 10), (50, 1), (60, 2), (0, 100), (10, None)]:
            args = ["-f", "lines", "--skip", str(skip)] + ([] if head is None else ["--head", str(head)])
            want = tool(["tail", "-n", "+%d" % (skip + 1)], data)[1]
            if head is not None:
                want = tool(["head", "-n", str(head)], want)[1]
            with self.subTest(args=args):
                self.assertEqual(self.same_every_way(args, data), (0, want, b""))
                rc, out, err = self.same_every_way(args[2:] + ["-c"], b"[" + data.replace(b"\n", b",")[:-1] + b"]")
                self.assertEqual((rc, out, err), (0, b"%d\n" % want.count(b"\n"), b""))

    def test_nothing_after_the_head_is_read(self):
        self.assertEqual(self.same_every_way(["--head", "2"], b'{"a":1}\n[2]\n}}} not json\n'),
                         (0, b'{"a":1}\n[2]\n', b""))
        p = subprocess.Popen(["yes", "{}"], stdout=subprocess.PIPE)
        try:
            r = subprocess.run([base.RECSPLIT, "--head", "3"], stdin=p.stdout, stdout=subprocess.PIPE,
                               timeout=TIMEOUT)
        finally:
            p.kill()
            p.wait()
            p.stdout.close()
        self.assertEqual((r.returncode, r.stdout), (0, b"{}\n{}\n{}\n"))


class KeepGoing(Workspace):
    def test_malformed_records_are_skipped_and_reported(self):
        lines = [b'{"a":1}', b'bad', b'{"b":2} x', b'[3]', b'}', b'"s"', b'{"c":3}}', b'  {"d":4}  ', b'tru',
                 b'{"e":5}']
        data = b"\n".join(lines)  # the last one without a line break
        expected = b"".join(line.strip() + b"\n" for line in lines if self.valid(line))
        starts, offset = [], 0
        for line in lines:
            starts.append(offset)
            offset += len(line) + 1
        messages = [
            (1, 0, "'b'"), (2, 8, "'x'"), (4, 0, "'}'"), (6, 7, "'}'"), (8, 3, "line break")]
        err = b"".join(b"recsplit: skipped a malformed record at byte %d (line %d, column %d): unexpected %s\n"
                       % (starts[i] + column, i + 1, column + 1, found.encode()) for i, column, found in messages)
        err += b"recsplit: 5 malformed records skipped\n"
        # auto reads these lines as a stream of values: a value complete before
        # the fault on its line is a record; JSON Lines drops the whole line.
        stream = expected.replace(b'{"a":1}\n', b'{"a":1}\n{"b":2}\n').replace(b'"s"\n', b'"s"\n{"c":3}\n')
        for args, want in ((["--keep-going"], stream), (["--keep-going", "-f", "json"], stream),
                           (["--keep-going", "-f", "jsonl"], expected)):
            with self.subTest(args=args):
                self.assertEqual(self.same_every_way(args, data), (1, want, err))
        # Without a fault, nothing is said.
        good = b"".join(line + b"\n" for line in lines if self.valid(line))
        self.assertEqual(self.same_every_way(["--keep-going"], good), (0, expected, b""))
        # Counted like the rest: --count and --head see only the good ones.
        rc, out, _ = run(["--keep-going", "-f", "jsonl", "-c"], data=data)
        self.assertEqual((rc, out), (1, b"%d\n" % expected.count(b"\n")))

    def test_many_faults_each_at_its_line(self):
        # Fault after fault across windows and buffer sizes: every message
        # names its own line and column (counted on from the fault before).
        lines = [(b'{"n": %d, "pad": "%s"}' % (i, b"y" * (i % 37)) if i % 3 else b'{"n": x%d}' % i)
                 for i in range(3000)]
        data = b"\n".join(lines) + b"\n"
        err, offset = [], 0
        for i, line in enumerate(lines):
            if not i % 3:
                err.append(b"recsplit: skipped a malformed record at byte %d (line %d, column 7): unexpected 'x'\n"
                           % (offset + 6, i + 1))
            offset += len(line) + 1
        err.append(b"recsplit: 1000 malformed records skipped\n")
        want = b"".join(line + b"\n" for i, line in enumerate(lines) if i % 3)
        self.assertEqual(self.same_every_way(["--keep-going", "-f", "jsonl"], data), (1, want, b"".join(err)))

    def test_a_value_left_open_ends_with_its_line(self):
        # (input, records written, (offset, line, column, found) of the fault
        # named): a value that runs past its line's end in values laid out as
        # JSON Lines is passed over with that line, as -f jsonl passes it.
        skip = "recsplit: skipped a malformed record at byte %d (line %d, column %d): unexpected %s\n"
        table = [
            (b'{"a":1}\n{"c":"hal\n{"d":4}\n{"e":5}\n', b'{"a":1}\n{"d":4}\n{"e":5}\n', (20, 3, 3, "'d'")),
            (b'{"a":1}\n  {"c":[1,\n{"d":4}\n', b'{"a":1}\n{"d":4}\n', (27, 4, 1, "end of input")),
            (b'[1] {"c":"x\n"y"\n', b'[1]\n"y"\n', (13, 2, 2, "'y'")),
            # The record before spans lines: the rest of the fault's line goes.
            (b'{\n"a":1}\n{"c":"hal\n{"d":4}\n', b'{ "a":1}\n', (21, 4, 3, "'d'")),
        ]
        for data, want, (offset, line, column, found) in table:
            err = (skip % (offset, line, column, found) + "recsplit: 1 malformed record skipped\n").encode()
            for args in (["--keep-going"], ["--keep-going", "-f", "json"]):
                with self.subTest(data=data, args=args):
                    self.assertEqual(self.same_every_way(args, data), (1, want, err))
                    rc, out, _ = run(args + ["-c", "-j", "4"], data=data)
                    self.assertEqual((rc, out), (1, b"%d\n" % want.count(b"\n")))

    @staticmethod
    def valid(line):
        try:
            json.loads(line)
            return True
        except ValueError:
            return False


USAGE_TABLE = [
    (["--split-records", "0"], "--split-records: invalid count: '0' (a whole number from 1)"),
    (["--split-records", "2", "--split", "2"], "--split-records and --split cannot be combined"),
    (["-d"], "the suffix options need --split or --split-records"),
    (["-a", "0", "--split-records", "1"], "--suffix-length: invalid count: '0' (a whole number from 1)"),
    (["--additional-suffix", "a/b", "--split-records", "1"], "invalid suffix 'a/b', contains directory separator"),
    (["--split", "200", "-a", "2"], "--suffix-length=2 is too short for 200 files"),
    (["--head", "x"], "--head: invalid number: 'x' (a whole number from 0)"),
    (["--split-records", "1", "--numeric-suffixes=123"], "numerical suffix start value is too large for the suffix length"),
    (["--split-records", "1", "--numeric-suffixes=1x"], "'1x': invalid start value for numerical suffix"),
    (["--skip", "1", "--chunks", "2"], "--head and --skip cannot be combined with --chunks"),
    (["--compact", "-f", "lines"], "--compact applies to JSON: it cannot be combined with --format lines"),
    (["-z", "-c"], "-z shapes the records written: it cannot be combined with --count"),
    (["--keep-going", "-f", "array"],
     "--keep-going skips malformed JSON Lines records: it cannot be combined with --format array"),
    (["--keep-going", "--key", "a"], "--keep-going skips malformed JSON Lines records: it cannot be combined with --key"),
]


class CommandLine(Workspace):
    def test_usage_errors(self):
        for args, message in USAGE_TABLE:
            with self.subTest(args=args):
                self.assertEqual(run(args, data=b""), (2, b"", b"recsplit: " + message.encode() + b"\n" + base.TRY_HELP))

    def test_help_lists_the_options(self):
        rc, out, err = run(["--help"])
        for option in ["--split-records=N", "--numeric-suffixes[=FROM]", "-a, --suffix-length=N",
                       "--additional-suffix=SUFFIX", "--compact", "-z, --zero-terminated", "--skip=N", "--head=N",
                       "--keep-going", "gzip, zstd or xz"]:
            self.assertIn(option, out.decode())
        man = read(os.path.join(base.SOURCE_DIR, "tools", "recsplit", "recsplit.1")).decode()
        for option in ["split\\-records", "numeric\\-suffixes", "suffix\\-length", "additional\\-suffix",
                       "\\-\\-compact", "zero\\-terminated", "\\-\\-skip", "\\-\\-head", "keep\\-going"]:
            self.assertIn(option, man)
        # Each option is described once, under OPTIONS: the long names of
        # the entries (the line after each .TP) are all different.
        options = man[man.index("\n.SH OPTIONS\n"):man.index("\n.SH OUTPUT\n")]
        entries = re.findall(r"^\.TP\n(.*)$", options, re.M)
        names = [re.findall(r"\\-\\-([a-z\\-]+)", entry) for entry in entries]
        long_names = [n[0].replace("\\-", "-") for n in names if n]
        self.assertEqual(len(long_names), len(set(long_names)), long_names)
        self.assertGreater(len(long_names), 20)


class ProgressOnATerminal(Workspace):
    def test_the_result_follows_the_finished_progress_line(self):
        import pty
        path = self.write(b"[1,2,3]")
        master, slave = pty.openpty()
        try:
            p = subprocess.run([base.RECSPLIT, "-c", "--progress", path], stdout=slave, stderr=slave,
                               timeout=TIMEOUT)
            os.close(slave)
            seen = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
        finally:
            os.close(master)
        self.assertEqual(p.returncode, 0)
        # The line is drawn in place, ended, and only then the count follows.
        self.assertRegex(seen, rb"^\r[^\n]*3 records, [^\n]*\x1b\[K\r\n3\r\n$")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--recsplit", required=True)
    args, rest = parser.parse_known_args()
    base.RECSPLIT = os.path.abspath(args.recsplit)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
