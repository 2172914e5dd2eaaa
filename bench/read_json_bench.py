#!/usr/bin/python3
"""newline.read_json against pandas.read_json on flat records (ints, floats,
bools and short strings), as JSON Lines and as one array, the input in the
page cache. Not run by the tests.

    PYTHONPATH=build/python /usr/bin/python3 bench/read_json_bench.py [--size MiB] [--pandas-size MiB] [--jobs N]

Prints MB/s (of input) for pandas.read_json on --pandas-size MiB, newline on
the same bytes with one thread, newline on --size MiB with every thread, and
the peak RSS of a process that reads the whole input with every thread
(measured in a child process; the mapped input's pages count into RSS).
Times are medians of --runs runs (the machine is shared: the load average is
printed with each row).

The native peers, DuckDB's read_json into a table and Polars' readJSON into
a DataFrame, read the same big file with as many threads through their Node
packages (bench/read_json_peers.mjs; `cd bench && npm ci` installs them into
bench/node_modules), timed inside node; without node or them their rows are
left out."""

import argparse
import io
import json
import shutil
import statistics
import mmap
import os
import random
import subprocess
import sys
import tempfile
import time


def chunk(records: int, seed: int) -> bytes:
    rng = random.Random(seed)
    names = ["alpha", "beta", "gamma", "delta", "epsilon"]
    lines = []
    for i in range(records):
        lines.append(json.dumps({
            "id": i,
            "price": round(rng.uniform(0, 1000), 2),
            "ratio": rng.random(),
            "qty": rng.randint(-1000, 1000),
            "ok": rng.random() < 0.5,
            "name": rng.choice(names) + str(i % 1000),
            "code": "c%03d" % rng.randrange(1000),
        }))
    return "\n".join(lines).encode() + b"\n"


def make_input(path: str, size: int, layout: str) -> None:
    block = chunk(200_000, 1)
    with open(path, "wb") as f:
        written = 0
        first = True
        if layout == "array":
            f.write(b"[")
        while written < size:
            part = block if layout == "jsonl" else block.rstrip(b"\n").replace(b"\n", b",\n")
            if layout == "array" and not first:
                f.write(b",\n")
            f.write(part)
            written += len(part)
            first = False
        if layout == "array":
            f.write(b"]\n")


CPU = {}  # the median CPU time of each best(): on a shared machine one thread's is steadier
RUNS = 3


def best(f, runs=None):
    times = []
    for _ in range(runs or RUNS):
        t, c = time.perf_counter(), time.process_time()
        result = f()
        times.append((time.perf_counter() - t, time.process_time() - c))
    CPU[f] = statistics.median(c for _, c in times)
    return statistics.median(w for w, _ in times), result


HERE = os.path.dirname(os.path.abspath(__file__))
PEER_TIMEOUT = 300  # seconds for all the runs of one peer (Polars reads an array on one thread)


def peers(path, layout, jobs, runs):
    """[(name, seconds, rows)] of the native peers on the file, and their versions."""
    script = os.path.join(HERE, "read_json_peers.mjs")
    if shutil.which("node") is None or not os.path.isdir(os.path.join(HERE, "node_modules", "nodejs-polars")):
        return [], "DuckDB and Polars absent (no node, or no bench/node_modules: cd bench && npm ci)"
    env = dict(os.environ, POLARS_MAX_THREADS=str(jobs))
    versions = subprocess.run(["node", script, "versions"], capture_output=True, text=True, env=env).stdout.strip()
    rows = []
    for name, what in (("DuckDB read_json", "duckdb"), ("Polars readJSON", "polars")):
        try:
            out = subprocess.run(["node", script, what, path, layout, str(jobs), str(runs)], capture_output=True,
                                 text=True, env=env, timeout=PEER_TIMEOUT)
        except subprocess.TimeoutExpired:
            rows.append((name, None, [f"stopped after {PEER_TIMEOUT} s"]))
            continue
        if out.returncode != 0:
            rows.append((name, None, out.stderr.strip().splitlines()[-1:] or ["failed"]))
            continue
        seconds, count = out.stdout.split()
        rows.append((name, float(seconds), int(count)))
    return rows, versions


def child_peak(path, jobs):
    # VmHWM: the child's own peak (ru_maxrss would keep the parent's from before exec).
    code = ("import sys, newline; f = newline.read_json(sys.argv[1], jobs=int(sys.argv[2])); "
            "hwm = [l for l in open('/proc/self/status') if l.startswith('VmHWM')][0].split()[1]; "
            "print(int(hwm) * 1024, f.memory_usage(deep=True).sum())")
    out = subprocess.run([sys.executable, "-c", code, path, str(jobs)], capture_output=True, text=True, env=os.environ)
    if out.returncode != 0:  # on a shared machine, most often memory others hold
        print(f"the child that measures the peak failed: {out.stderr.strip().splitlines()[-1:]}", flush=True)
        return 0, 0
    rss, frame = map(int, out.stdout.split())
    return rss, frame


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=1024, help="MiB read with every thread")
    parser.add_argument("--pandas-size", type=int, default=128, help="MiB read by pandas and by one thread")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--runs", type=int, default=3, help="runs of each timing (the median is printed)")
    parser.add_argument("--no-peers", action="store_true", help="leave out DuckDB and Polars")
    parser.add_argument("--layouts", default="jsonl,array", help="the layouts to read, of jsonl and array")
    parser.add_argument("--json", help="also write the rows here (for bench/read_json_plot.py)")
    args = parser.parse_args()
    global RUNS
    RUNS = args.runs

    import numpy
    import pandas as pd

    import newline

    print(f"pandas {pd.__version__}, numpy {numpy.__version__}, simdjson {newline._core.SIMDJSON_VERSION}, "
          f"{os.cpu_count()} CPUs, jobs {args.jobs}")
    results = []
    for layout in args.layouts.split(","):
        big = os.path.join(args.dir, f"read_json_bench.{layout}")
        small = os.path.join(args.dir, f"read_json_bench_small.{layout}")
        if not os.path.exists(big) or os.path.getsize(big) < args.size << 20:
            make_input(big, args.size << 20, layout)
        if not os.path.exists(small) or os.path.getsize(small) < args.pandas_size << 20:
            make_input(small, args.pandas_size << 20, layout)
        data = open(small, "rb").read()
        load = os.getloadavg()[0]
        read_pandas = lambda: pd.read_json(io.BytesIO(data), lines=layout == "jsonl")  # noqa: E731
        read_one = lambda: newline.read_json(data, jobs=1)  # noqa: E731
        t_pandas, expected = best(read_pandas, runs=1)
        t_one, frame = best(read_one)
        # pandas.read_json parses floats imprecisely by default (precise_float=False): equal up to that.
        pd.testing.assert_frame_equal(frame, expected, check_exact=False)
        size = os.path.getsize(big)
        newline.count(big)  # into the page cache
        t_all, frame = best(lambda: newline.read_json(big, jobs=args.jobs))
        with open(big, "rb") as f:  # the two stages of the same read, apart
            mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
            t_plan, (starts, lengths) = best(lambda: newline.offsets(mapped, jobs=args.jobs))
            t_convert, _ = best(lambda: newline.records_frame(mapped, starts, lengths, jobs=args.jobs))
            del starts, lengths, _
            mapped.close()
        rss, frame_bytes = child_peak(big, args.jobs)
        mb = len(data) / 1e6
        c_pandas, c_one = CPU[read_pandas], CPU[read_one]
        print(f"{layout}: pandas.read_json {mb / t_pandas:.0f} MB/s; newline jobs=1 {mb / t_one:.0f} MB/s "
              f"({t_pandas / t_one:.1f}x; by CPU time {mb / c_pandas:.0f} and {mb / c_one:.0f} MB/s, "
              f"{c_pandas / c_one:.1f}x) on {mb:.0f} MB; load average {os.getloadavg()[0]:.1f}; newline jobs={args.jobs} {size / 1e6 / t_all:.0f} MB/s "
              f"on {size / 1e6:.0f} MB ({len(frame)} rows: plan {t_plan:.2f} s, convert {t_convert:.2f} s); peak RSS {rss / 1e6:.0f} MB for a frame of "
              f"{frame_bytes / 1e6:.0f} MB (memory_usage(deep=True); input mapped: {size / 1e6:.0f} MB)", flush=True)
        results += [
            {"layout": layout, "reader": "pandas.read_json", "threads": 1, "mb_s": mb / t_pandas, "load": load},
            {"layout": layout, "reader": "newline.read_json", "threads": 1, "mb_s": mb / t_one, "load": load},
            {"layout": layout, "reader": "newline.read_json", "threads": args.jobs, "mb_s": size / 1e6 / t_all,
             "load": os.getloadavg()[0]},
        ]
        if args.no_peers:
            continue
        rows, versions = peers(big, layout, args.jobs, args.runs)
        print(f"{layout}: {versions}")
        for name, seconds, count in rows:
            if seconds is None:
                print(f"{layout}: {name} failed: {count[0]}")
                continue
            load = os.getloadavg()[0]
            print(f"{layout}: {name} threads={args.jobs} {size / 1e6 / seconds:.0f} MB/s ({seconds:.2f} s, "
                  f"{count} rows; load average {load:.1f})")
            results.append({"layout": layout, "reader": name, "threads": args.jobs, "mb_s": size / 1e6 / seconds,
                            "load": load, "versions": versions})
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
