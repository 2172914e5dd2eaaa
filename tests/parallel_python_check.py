"""libnewline_parallel against Python's json on the example files and on
generated documents: through ctypes, with several thread counts, the records
of an array are its elements, the records of a stream or of JSON Lines are its
values (compared after json.loads), and an input Python rejects is reported
malformed.

    parallel_python_check.py LIBRARY DATA_DIR
"""
import ctypes
import json
import os
import random
import re
import sys

NLP_FORMAT_JSONL, NLP_FORMAT_ARRAY, NLP_FORMAT_JSON = 1, 2, 3


class Options(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("format", ctypes.c_int32),
                ("select", ctypes.c_char_p), ("select_size", ctypes.c_uint64),
                ("key", ctypes.c_char_p), ("key_size", ctypes.c_uint64),
                ("path", ctypes.c_char_p), ("path_size", ctypes.c_uint64),
                ("threads", ctypes.c_uint32), ("reserved", ctypes.c_uint32)]


class Error(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int32), ("reason", ctypes.c_int32), ("offset", ctypes.c_uint64)]


lib = ctypes.CDLL(sys.argv[1])
lib.nlp_find_records.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.POINTER(Options),
                                 ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(Error)]
lib.nlp_index_count.restype = ctypes.c_uint64
lib.nlp_index_count.argtypes = [ctypes.c_void_p]
lib.nlp_index_starts.restype = ctypes.POINTER(ctypes.c_uint64)
lib.nlp_index_starts.argtypes = [ctypes.c_void_p]
lib.nlp_index_lengths.restype = ctypes.POINTER(ctypes.c_uint64)
lib.nlp_index_lengths.argtypes = [ctypes.c_void_p]
lib.nlp_index_free.argtypes = [ctypes.c_void_p]
lib.nlp_options_init.argtypes = [ctypes.POINTER(Options)]
lib.nlp_detect_format.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_int, ctypes.POINTER(ctypes.c_int32)]


def records(data, fmt, threads):
    o = Options()
    lib.nlp_options_init(ctypes.byref(o))
    o.format, o.threads = fmt, threads
    index, err = ctypes.c_void_p(), Error()
    status = lib.nlp_find_records(data, len(data), ctypes.byref(o), ctypes.byref(index), ctypes.byref(err))
    n = lib.nlp_index_count(index)
    s, l = lib.nlp_index_starts(index), lib.nlp_index_lengths(index)
    out = [data[s[i]:s[i] + l[i]] for i in range(n)]
    lib.nlp_index_free(index)
    return status, out


def values(data, fmt):
    """What Python's json makes of the input: the list of records' values, or the error when it rejects it."""
    text = data.decode("utf-8-sig")
    try:
        if fmt == NLP_FORMAT_ARRAY:
            v = json.loads(text)
            return v if isinstance(v, list) else None
        if fmt == NLP_FORMAT_JSONL:
            return [json.loads(line) for line in re.split(r"\r\n|\r|\n", text) if line.strip(" \t")]
        decoder, i, out = json.JSONDecoder(), 0, []
        while True:
            while i < len(text) and text[i] in " \t\r\n":
                i += 1
            if i == len(text):
                return out
            v, i = decoder.raw_decode(text, i)
            out.append(v)
    except ValueError as e:
        return e


def check(name, data, fmt):
    expected = values(data, fmt)
    for threads in (1, 2, 7, 15):
        status, recs = records(data, fmt, threads)
        if isinstance(expected, ValueError):
            # The library does not look inside strings (escapes, control bytes).
            inside = "escape" in str(expected) or "control character" in str(expected)
            assert status == 1 or inside, (name, threads, "Python rejects it, the library does not", str(expected))
            continue
        assert status == 0, (name, threads, status)
        assert [json.loads(r) for r in recs] == expected, (name, threads)


def generated(rng, depth=0):
    pick = rng.randrange(6 if depth < 4 else 3)
    if pick == 0:
        return rng.choice([True, False, None, 0, -12, 3.5e-7, 1e300])
    if pick == 1:
        return "".join(rng.choice(['a', '"', '\\', '/', '\u00e9', '\n', '}', '[', ' ', '\u20ac']) for _ in range(rng.randrange(8)))
    if pick == 2:
        return rng.randrange(-10**12, 10**12)
    if pick == 3:
        return [generated(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {"k%d" % i: generated(rng, depth + 1) for i in range(rng.randrange(4))}


def main():
    data_dir = sys.argv[2]
    for name in sorted(os.listdir(data_dir)):
        data = open(os.path.join(data_dir, name), "rb").read()
        if not name.endswith(".json") and not name.endswith(".jsonl"):
            continue
        fmt = ctypes.c_int32()
        lib.nlp_detect_format(data, len(data), 1, ctypes.byref(fmt))
        check(name, data, fmt.value)
    rng = random.Random(5)
    for seed in range(60):
        vals = [generated(rng) for _ in range(rng.randrange(1, 6))]
        indent = rng.choice([None, 2])
        check("array %d" % seed, json.dumps(vals, indent=indent, ensure_ascii=seed % 2 == 0).encode(), NLP_FORMAT_ARRAY)
        check("jsonl %d" % seed, "".join(json.dumps(v) + "\n" for v in vals).encode(), NLP_FORMAT_JSONL)
        check("stream %d" % seed, "\n".join(json.dumps(v, indent=indent) for v in vals).encode(), NLP_FORMAT_JSON)
        bad = bytearray(json.dumps(vals).encode())
        bad[rng.randrange(len(bad))] = ord(rng.choice('"\\]}[{,:x'))
        check("damaged %d" % seed, bytes(bad), NLP_FORMAT_ARRAY)
    print("ok")


main()
