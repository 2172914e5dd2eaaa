#!/usr/bin/env python3
"""recsplit on CSV and TSV: a table of inputs with their exact output in every
mode (from a mapped file, read in small buffers and from a pipe), --header
parts read back with Python's csv module, generated files whose records are
compared row by row with Python's csv module, -j 1 against -j N in every mode
(also on malformed files), compressed input and the format by file name.

    test_csv.py --recsplit PATH [unittest options]
"""

import argparse
import csv
import gzip
import io
import lzma
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_recsplit as base  # noqa: E402  (run, the workspace)

TIMEOUT = 120
# The faults, in the library's words (nlp_reason_text) and what stands there.
QUOTE_IN_FIELD = "quote inside a field that does not begin with one: %s (--relaxed reads it as data)"
AFTER_QUOTE = ("unexpected byte after a closing quote: %s"
               " (a quote inside a quoted field is written twice; --relaxed reads it as data)")
STILL_OPEN = "unexpected end of input (a quoted field is still open)"
ESCAPE_OPEN = "unexpected end of input (a quoted field or an escape is still open)"


def malformed(at, line, column, what):
    return ("recsplit: malformed input at byte %d (line %d, column %d): %s\n" % (at, line, column, what)).encode()


H = b"h1,h2\r\n1,2\r\n3,4\r\n"  # rows at 7 and 12, 17 bytes

# (options, input, exit status, standard output, standard error); -f csv is
# added unless a format is given.
TABLE = [
    ([], b"a,b\n1,2\n", 0, b"a,b\n1,2\n", b""),
    (["-c"], b"a,b\n1,2\n", 0, b"2\n", b""),
    (["--offsets"], b"a,b\n1,2\n", 0, b"0\t3\n4\t3\n", b""),
    # Line breaks: LF, CR LF, a lone CR; written with LF.
    ([], b"a,b\r\n1,2\r\n", 0, b"a,b\n1,2\n", b""),
    (["--offsets"], b"a,b\r\n1,2\r\n", 0, b"0\t3\n5\t3\n", b""),
    (["--offsets"], b"a\rb\r", 0, b"0\t1\n2\t1\n", b""),
    # Quoted line breaks are data and are written as they are.
    ([], b'a,"x\ny"\n2,3\n', 0, b'a,"x\ny"\n2,3\n', b""),
    (["--offsets"], b'a,"x\ny"\n2,3\n', 0, b"0\t7\n8\t3\n", b""),
    (["-c"], b'a,"x\ny"\n2,3\n', 0, b"2\n", b""),
    (["-z"], b'a,"x\ny"\n2,3\n', 0, b'a,"x\ny"\x002,3\x00', b""),
    ([], b'"x\r\ny",1\r\n"\r",2', 0, b'"x\r\ny",1\n"\r",2\n', b""),
    # Doubled quotes and quoted delimiters; blank lines are no records, a
    # row of empty fields is one; a byte order mark is skipped.
    (["--offsets"], b'"a""b,c",d\n', 0, b"0\t10\n", b""),
    (["--offsets"], b"\n\na\n\r\n\nb", 0, b"2\t1\n7\t1\n", b""),
    (["--offsets"], b',,\n\n,\n""\n', 0, b"0\t2\n4\t1\n6\t2\n", b""),
    (["--offsets"], b"\xef\xbb\xbfa,b\n", 0, b"3\t3\n", b""),
    ([], b"\xef\xbb\xbfa,b\n", 0, b"a,b\n", b""),
    ([], b"", 0, b"", b""),
    (["-c"], b"", 0, b"0\n", b""),
    ([], b'a,"b"', 0, b'a,"b"\n', b""),
    (["--chunks", "2"], H, 0, b"0\t12\n12\t5\n", b""),
    (["--head", "1", "--skip", "1"], b"a\nb\nc\n", 0, b"b\n", b""),
    # The dialect.
    (["-f", "tsv", "--offsets"], b'a\t"b\tc"\n1,2\t3\n', 0, b"0\t7\n8\t5\n", b""),
    (["--delimiter", ";", "--offsets"], b'a;"b;c"\n', 0, b"0\t7\n", b""),
    (["--delimiter", "tab", "--offsets"], b'a\t"b\tc"\n', 0, b"0\t7\n", b""),
    (["--quote", "'", "--offsets"], b"'a,\nb',c\n", 0, b"0\t8\n", b""),
    (["--escape", "\\", "--offsets"], b"a\\,b\\\nc,d\n", 0, b"0\t9\n", b""),
    (["--escape", "\\", "--offsets"], b'"x\\"y",1\n', 0, b"0\t8\n", b""),
    # Strict: the records before the fault, then the fault.
    ([], b'a,b"c\n', 1, b"", malformed(3, 1, 4, QUOTE_IN_FIELD % "'\"'")),
    ([], b'1,2\n"a"b,c\n', 1, b"1,2\n", malformed(7, 2, 4, AFTER_QUOTE % "'b'")),
    (["-c"], b'1,2\n"a"b,c\n', 1, b"1\n", malformed(7, 2, 4, AFTER_QUOTE % "'b'")),
    ([], b'1\n"a,b\n', 1, b"1\n", malformed(7, 3, 1, STILL_OPEN)),
    (["--quote", "'"], b"a'b\n", 1, b"", malformed(1, 1, 2, QUOTE_IN_FIELD % "'''")),
    (["-f", "tsv"], b'a\t"b"c\n', 1, b"", malformed(5, 1, 6, AFTER_QUOTE % "'c'")),
    ([], b'1\r\n"a\r\nb"\t\n', 1, b"1\n", malformed(9, 3, 3, AFTER_QUOTE % "tab")),
    ([], b'"a"\xc3\xa9\n', 1, b"", malformed(3, 1, 4, AFTER_QUOTE % "byte 0xc3")),
    # A lone CR ends a row, but lines in messages end at LF only.
    ([], b'1\r"a"b\n', 1, b"1\n", malformed(5, 1, 6, AFTER_QUOTE % "'b'")),
    (["--escape", "\\"], b"a\\", 1, b"", malformed(2, 1, 3, ESCAPE_OPEN)),
    (["--escape", "\\", "--relaxed"], b"a\\", 0, b"a\\\n", b""),
    # Relaxed: as Python's csv module reads them.
    (["--relaxed"], b'a,b"c\n"a"b,c\n1\n"x,\ny', 0, b'a,b"c\n"a"b,c\n1\n"x,\ny\n', b""),
    # --header: not a record, written first.
    (["--header"], H, 0, b"h1,h2\n1,2\n3,4\n", b""),
    (["--header", "-c"], H, 0, b"2\n", b""),
    (["--header", "--offsets"], H, 0, b"7\t3\n12\t3\n", b""),
    (["--header", "--head", "1"], H, 0, b"h1,h2\n1,2\n", b""),
    (["--header", "--skip", "1"], H, 0, b"h1,h2\n3,4\n", b""),
    (["--header", "--head", "0"], H, 0, b"h1,h2\n", b""),
    (["--header", "--chunks", "2"], H, 0, b"7\t5\n12\t5\n", b""),
    (["--header", "--chunks", "9"], H, 0, b"7\t5\n12\t5\n", b""),
    (["--header", "-z"], H, 0, b"h1,h2\x001,2\x003,4\x00", b""),
    (["--header"], b'"h\n1",h2\n', 0, b'"h\n1",h2\n', b""),
    (["--header"], b"h\n", 0, b"h\n", b""),
    (["--header", "-c"], b"h\n", 0, b"0\n", b""),
    (["--header", "--chunks", "3"], b"h\n", 0, b"", b""),
    (["--header"], b"", 0, b"", b""),
    (["--header", "--chunks", "2"], b"", 0, b"", b""),
    (["--header"], b'h\n1\n"2', 1, b"h\n1\n", malformed(6, 3, 3, STILL_OPEN)),
]

USAGE_TABLE = [
    (["-f", "jsonl", "--delimiter", ";"], "--delimiter applies to CSV: it cannot be combined with --format jsonl"),
    (["--header"], "--header applies to CSV: give --format csv or tsv (or FILEs named *.csv or *.tsv)"),
    (["-f", "csv", "--compact"], "--compact applies to JSON: it cannot be combined with --format csv"),
    (["-f", "tsv", "--key", "a"], "--key splits a JSON array: it cannot be combined with --format tsv"),
    (["-f", "csv", "--select", ".a"], "--select splits a JSON array: it cannot be combined with --format csv"),
    (["-f", "csv", "--keep-going"],
     "--keep-going skips malformed JSON Lines records: it cannot be combined with --format csv"),
    (["-f", "csv", "--delimiter", "ab"],
     "--delimiter: 'ab' is not one byte (a single character; '\\t' or 'tab' for TAB)"),
    (["-f", "csv", "--delimiter", ""], "--delimiter: '' is not one byte (a single character; '\\t' or 'tab' for TAB)"),
    (["-f", "csv", "--quote", "\n"], "--quote: a line break cannot be the quote"),
    (["-f", "csv", "--quote", ","], "--quote: the quote cannot be the delimiter (',')"),
    (["-f", "tsv", "--quote", "tab"], "--quote: the quote cannot be the delimiter (tab)"),
    (["-f", "csv", "--escape", "\""], "--escape: the escape cannot be the quote ('\"')"),
    (["-f", "csv", "--delimiter", "\\", "--escape", "\\\\"], "--escape: the escape cannot be the delimiter ('\\')"),
]


def with_format(args):
    return args if "-f" in args else ["-f", "csv"] + args


def rows(data, **dialect):
    """The rows Python's csv module reads from `data`, blank lines dropped."""
    text = data.decode("latin-1")
    return [r for r in csv.reader(io.StringIO(text, newline=""), **dialect) if r]


def one_row(record, **dialect):
    got = rows(record, **dialect)
    assert len(got) == 1, (record, got)
    return got[0]


FIELDS = ["", "a", "bc d", "x" * 40, "12.5", "é"]
QUOTED = ['"a,b"', '"say ""hi"""', '"x\ny"', '"x\r\ny"', '"\r"', '""', '"a\n\n,b"', '"' + "z" * 30 + '"']
BREAKS = ["\n", "\r\n", "\r"]
# With the escape (a backslash): escaped delimiters, quotes, line breaks and
# backslashes, outside quotes and in.
ESCAPED = ["a\\,b", "x\\\ny", "\\\"q", "\\\\", '"p\\"q"', '"r\\\\"', "t\\\r\\\n"]


def generated(rng, count, delimiter=",", quote='"', blank=True, escape=False):
    """A CSV text of `count` rows: plain and quoted fields (delimiters,
    doubled quotes and every kind of line break inside quotes; with `escape`,
    fields with backslash escapes), rows ended by LF, CR LF or CR, blank
    lines between some of them."""
    out = []
    for i in range(count):
        fields = []
        for _ in range(rng.randint(1, 4)):
            if escape and rng.random() < 0.3:
                fields.append(rng.choice(ESCAPED))
            elif rng.random() < 0.4:
                fields.append(rng.choice(QUOTED).replace('"', quote).replace(",", delimiter))
            else:
                fields.append(rng.choice(FIELDS))
        if fields == [""]:
            fields = ["e"]
        out.append(delimiter.join(fields))
        if i + 1 < count or rng.random() < 0.7:
            out.append(rng.choice(BREAKS))
            if blank and rng.random() < 0.1:
                out.append(rng.choice(BREAKS) * rng.randint(1, 2))
    return "".join(out).encode()


def dirty(rng, data):
    """`data` with a few stray quotes and bytes after closing quotes."""
    b = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        i = rng.randrange(len(b) + 1)
        b[i:i] = rng.choice([b'"', b'x"', b'"y'])
    return bytes(b)


class Workspace(base.Workspace):
    def ways(self, args, data):
        """Yields (label, (rc, out, err)) for the ways of reading `data`: a
        mapped file in one pass and in three pieces, a file and a pipe read
        in small buffers, a pipe."""
        path = self.write(data)
        ways = [("file", lambda: base.run(args, path=path)),
                ("file, -j 3", lambda: base.run(["-j", "3"] + args, path=path)),
                ("file, buffer 1", lambda: base.run(["--buffer-size", "1"] + args, path=path)),
                ("pipe -, buffer 7",
                 lambda: base.run(["--buffer-size", "7"] + args, data=data, stdin_mode="-")),
                ("pipe", lambda: base.run(args, data=data))]
        for label, way in base.sample(ways):
            yield label, way()

    def split_records(self, data, path_args):
        """The records recsplit finds, by --offsets, as byte strings."""
        rc, out, err = base.run(path_args[0] + ["--offsets"], path=path_args[1])
        self.assertEqual((rc, err), (0, b""))
        found = []
        for line in out.splitlines():
            offset, length = map(int, line.split(b"\t"))
            found.append(data[offset:offset + length])
        return found


class Table(Workspace):
    def test_table(self):
        for args, data, rc, out, err in TABLE:
            with self.subTest(args=args, data=data):
                for label, got in self.ways(with_format(args), data):
                    self.assertEqual(got, (rc, out, err), label)

    def test_usage_errors(self):
        for args, message in USAGE_TABLE:
            with self.subTest(args=args):
                self.assertEqual(base.run(args, data=b""),
                                 (2, b"", b"recsplit: " + message.encode() + b"\n" + base.TRY_HELP))

    def test_tab_spellings(self):
        data = b'a\t"b\tc"\n1\t2\n'
        want = base.run(["-f", "tsv", "--offsets"], data=data)
        self.assertEqual(want, (0, b"0\t7\n8\t3\n", b""))
        for spelling in ["\t", "\\t", "tab", "TAB"]:
            with self.subTest(spelling=spelling):
                self.assertEqual(base.run(["-f", "csv", "--delimiter", spelling, "--offsets"], data=data), want)

    def test_several_files_share_one_header(self):
        a = self.write(b"h,i\n1,2\n", "a.csv")
        b = self.write(b"h,i\r\n3,4\n", "b.csv")
        c = self.write(b"g,i\n5,6\n", "c.csv")
        self.assertEqual(base.run(["--header", a, b]), (0, b"h,i\n1,2\n3,4\n", b""))
        rc, out, err = base.run(["--header", a, b, c])
        self.assertEqual((rc, out, err), (1, b"h,i\n1,2\n3,4\n",
                                          ("recsplit: %s: the header differs from the first FILE's: 'g,i'\n"
                                           % c).encode()))
        # Counted (the rows after each header, in one pass or on threads)
        # the headers are still compared.
        for jobs in ("1", "3"):
            with self.subTest(jobs=jobs):
                self.assertEqual(base.run(["--header", "-c", "-j", jobs, a, b, c]),
                                 (1, (" 1 %s\n 1 %s\n 0 %s\n 2 total\n" % (a, b, c)).encode(),
                                  ("recsplit: %s: the header differs from the first FILE's: 'g,i'\n" % c).encode()))


class AgainstPythonCsv(Workspace):
    DIALECTS = [
        ([], {}, ",", '"'),
        (["-f", "tsv"], {"delimiter": "\t"}, "\t", '"'),
        (["--delimiter", ";", "--quote", "'"], {"delimiter": ";", "quotechar": "'"}, ";", "'"),
        (["--escape", "\\"], {"escapechar": "\\"}, ",", '"'),
    ]

    def test_generated_files(self):
        rng = random.Random(5)
        for args, dialect, delimiter, quote in self.DIALECTS:
            for n in range(12):
                data = generated(rng, rng.randint(0, 60), delimiter, quote, escape="escapechar" in dialect)
                args = with_format(args)
                path = self.write(data)
                with self.subTest(args=args, data=data):
                    records = self.split_records(data, (args, path))
                    self.assertEqual([one_row(r, **dialect) for r in records], rows(data, **dialect))
                    rc, out, err = base.run(args, path=path)
                    self.assertEqual((rc, out, err), (0, b"".join(r + b"\n" for r in records), b""))
                    self.assertEqual(rows(out, **dialect), rows(data, **dialect))

    def test_relaxed_reads_as_python_does(self):
        rng = random.Random(11)
        for n in range(60):
            data = dirty(rng, generated(rng, rng.randint(1, 20)))
            path = self.write(data)
            with self.subTest(data=data):
                records = self.split_records(data, (["-f", "csv", "--relaxed"], path))
                self.assertEqual([one_row(r) for r in records], rows(data))
                strict = base.run(["-f", "csv"], path=path)
                if strict[0] == 0:
                    self.assertEqual(strict[1], b"".join(r + b"\n" for r in records))
                else:
                    self.assertEqual(strict[0], 1)
                    self.assertRegex(strict[2], rb"^recsplit: malformed input at byte \d+ ")


class HeaderParts(Workspace):
    """Every part that --header writes is a CSV file of its own: its header,
    then its rows; the parts' rows are the input's, in order."""

    def check_parts(self, names, header, data_rows):
        got = []
        for name in names:
            part = rows(base.read(os.path.join(self.dir, name)))
            self.assertEqual(part[:1], [header], name)
            got += part[1:]
        self.assertEqual(got, data_rows)

    def test_parts(self):
        rng = random.Random(3)
        data = b'id,"note\nlong"\r\n' + generated(rng, 40)
        all_rows = rows(data)
        header, data_rows = all_rows[0], all_rows[1:]
        path = self.write(data, "in.csv")
        for args, count in [(["--split", "3"], 3), (["--split", "50"], 50), (["--split-records", "7"], 6),
                            (["--split-records", "100"], 1)]:
            files = None
            for filter_ in ([], ["--filter", 'cat > "$FILE"']):
                with self.subTest(args=args, filter=filter_):
                    for name in os.listdir(self.dir):
                        if name != "in.csv":
                            os.unlink(os.path.join(self.dir, name))
                    rc, out, err = base.run(["--header", "--prefix", "p"] + args + filter_ + ["-j", "3"], path=path,
                                            cwd=self.dir)
                    self.assertEqual((rc, out, err), (0, b"", b""))
                    names = sorted(n for n in os.listdir(self.dir) if n.startswith("p"))
                    self.check_parts(names, header, data_rows)
                    got = {n: base.read(os.path.join(self.dir, n)) for n in names}
                    if files is None:
                        self.assertEqual(len(names), count)
                        files = got
                    else:
                        # Only the parts that hold rows run a command, which
                        # reads what the file would hold.
                        self.assertEqual(got, {n: b for n, b in files.items() if len(rows(b)) > 1})

    def test_filter_inputs(self):
        data = b"h\n" + b"".join(b"%d\n" % i for i in range(5))
        rc, out, err = base.run(["--header", "-f", "csv", "--split-records", "2", "--filter", "cat"], data=data)
        self.assertEqual((rc, out, err), (0, b"h\n0\n1\nh\n2\n3\nh\n4\n", b""))

    def test_header_only_and_empty_parts(self):
        path = self.write(b"h1,h2\n", "in.csv")
        rc, out, err = base.run(["--header", "--split", "2", "--prefix", "q"], path=path, cwd=self.dir)
        self.assertEqual((rc, out, err), (0, b"", b""))
        for name in ["q00", "q01"]:
            self.assertEqual(base.read(os.path.join(self.dir, name)), b"h1,h2\n")


class Parallel(Workspace):
    MODES = [[], ["-c"], ["--offsets"], ["--chunks", "5"], ["--head", "3"], ["-z"], ["--header"],
             ["--header", "-c"], ["--header", "--offsets"], ["--header", "--chunks", "3"],
             ["--header", "--skip", "2", "--head", "5"], ["--relaxed"]]

    def files(self):
        rng = random.Random(7)
        good = [generated(rng, n) for n in (5, 80, 400)]
        good.append(b'"' + b"x\n" * 3000 + b'",1\n' + generated(rng, 50))  # a row longer than some pieces
        good.append(b"\n\r\n" * 40 + generated(rng, 30))  # blank lines: the first row starts in a later piece
        bad = [good[2][:len(good[2]) * 2 // 3] + b'"open', good[1] + b'\n1,a"b\n2\n',
               good[2][:5000] + b'"q"z' + good[2][5000:]]
        return good + bad

    def test_threads_agree(self):
        """A mapped file is cut into at least -j pieces, however small."""
        path = os.path.join(self.dir, "input")
        for data in self.files():
            with open(path, "wb") as f:
                f.write(data)
            for args in self.MODES:
                want = base.run(["-f", "csv", "-j", "1"] + args, path=path)
                for n in base.sample((3, 16)):
                    with self.subTest(args=args, jobs=n, size=len(data)):
                        self.assertEqual(base.run(["-f", "csv", "-j", str(n)] + args, path=path), want)

    def test_dialects_agree(self):
        rng = random.Random(17)
        path = os.path.join(self.dir, "input")
        for args, kwargs in [(["-f", "tsv"], {"delimiter": "\t"}), (["--delimiter", ";", "--quote", "'"],
                                                                   {"delimiter": ";", "quote": "'"}),
                             (["--escape", "\\"], {"escape": True})]:
            data = generated(rng, 300, **kwargs)
            for text in (data, dirty(rng, data)):
                with open(path, "wb") as f:
                    f.write(text)
                for mode in ([], ["--offsets"], ["--header", "-c"], ["--relaxed", "--offsets"]):
                    given = with_format(args + mode)
                    want = base.run(["-j", "1"] + given, path=path)
                    for n in base.sample((3, 16)):
                        with self.subTest(args=given, jobs=n, dirty=text is not data):
                            self.assertEqual(base.run(["-j", str(n)] + given, path=path), want)

    def test_pipes_agree(self):
        """A pipe is split by the threads in windows of pieces of 1 MiB and
        more: a few MiB of rows with quoted line breaks, whole and with a
        fault in a later window."""
        rng = random.Random(13)
        blocks = [generated(rng, 400) + b"\n" for _ in range(8)]
        size = int(2.5e6 if base.SAMPLE else 5e6)  # windows of 1 MiB and more either way
        chosen = [b"h1,h2\n"] + [rng.choice(blocks) for _ in range(size // len(blocks[0]))]
        data = b"".join(chosen)
        cut = len(b"".join(chosen[:len(chosen) * 3 // 4]))  # a row's start
        broken = data[:cut] + b'1,a"b\n' + data[cut:]
        for text in (data, broken):
            for args in ([], ["-c"], ["--offsets"], ["--header", "--head", "40000"]):
                with self.subTest(args=args, broken=text is broken):
                    want = base.run(["-f", "csv", "-j", "1"] + args, data=text)
                    self.assertEqual(base.run(["-f", "csv", "-j", "4"] + args, data=text), want)
                    if text is broken and "--head" not in args:
                        self.assertEqual(want[0], 1)
                        self.assertIn(b"malformed input at byte %d " % (cut + 3), want[2])

    def test_parts_agree(self):
        data = self.files()[2]
        path = self.write(data, "in.csv")
        for args in (["--split", "4"], ["--split-records", "9"], ["--header", "--split", "4"],
                     ["--header", "--split-records", "9"]):
            parts = {}
            for n in (1, 5):
                out = os.path.join(self.dir, "j%d" % n)
                os.mkdir(out)
                rc, stdout, err = base.run(["-j", str(n), "--prefix", os.path.join(out, "x")] + args, path=path)
                self.assertEqual((rc, stdout, err), (0, b"", b""))
                parts[n] = {name: base.read(os.path.join(out, name)) for name in os.listdir(out)}
                for name in os.listdir(out):
                    os.unlink(os.path.join(out, name))
                os.rmdir(out)
            self.assertEqual(parts[5], parts[1], args)


class Inputs(Workspace):
    DATA = b'a,"x\ny"\r\n1,2\n'
    WANT = (0, b'a,"x\ny"\n1,2\n', b"")

    def test_format_by_name(self):
        tsv = self.DATA.replace(b",", b"\t")
        for name, data, want in [
                ("x.csv", self.DATA, self.WANT),
                ("X.CSV", self.DATA, self.WANT),
                ("x.tsv", tsv, (0, b'a\t"x\ny"\n1\t2\n', b"")),
                ("x.csv.gz", gzip.compress(self.DATA), self.WANT),
                ("x.Csv.ZST", self.DATA, self.WANT),  # the name decides; the bytes are not compressed
                ("x.tsv.xz", lzma.compress(tsv), (0, b'a\t"x\ny"\n1\t2\n', b"")),
                ("x.csv.json", self.DATA, (1, b"",
                                           b"recsplit: malformed input at byte 0 (line 1, column 1): "
                                           b"unexpected 'a'\n")),
        ]:
            with self.subTest(name=name):
                self.assertEqual(base.run([], path=self.write(data, name)), want)
        # Standard input is never CSV under auto.
        self.assertEqual(base.run(["--header"], data=self.DATA)[0], 2)
        rc, out, err = base.run([self.write(self.DATA, "a.csv"), self.write(self.DATA, "b.json")])
        self.assertEqual((rc, out), (2, b""))
        self.assertIn(b"cannot be mixed", err)

    def test_compressed_pipe(self):
        rng = random.Random(9)
        data = generated(rng, 300)
        want = base.run(["-f", "csv", "--header"], path=self.write(data))
        self.assertEqual(want[0], 0)
        packed = gzip.compress(data)
        for args in ([], ["-j", "4"], ["--buffer-size", "64"]):
            with self.subTest(args=args):
                self.assertEqual(base.run(["-f", "csv", "--header"] + args, data=packed), want)
                self.assertEqual(base.run(["--header"] + args, path=self.write(packed, "in.csv.gz")), want)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--recsplit", required=True)
    args, rest = parser.parse_known_args()
    base.RECSPLIT = os.path.abspath(args.recsplit)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
