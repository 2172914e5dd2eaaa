#!/usr/bin/python3
"""newline.dask.read_json on a LocalCluster of single-threaded worker
processes, against itself on one worker and against
dask.dataframe.read_json(lines=True, blocksize=...) on the same workers, on
the flat records of bench/read_json_bench.py in the JSON Lines form. Not run
by the tests.

    PYTHONPATH=build/python /usr/bin/python3 bench/read_json_dask_bench.py [--size MiB] [--workers 14]

Every reader parses every record into a DataFrame partition and reduces it
(rows and the sum of a column) so that no frame travels back. Each
configuration runs on a cluster of its own, started before the clock, and
is timed --runs times (the median is reported). The peak resident memory of
each worker (VmHWM, read on the worker after the runs) is set against the
frame of one partition times three plus the block a worker reads.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

import dask
import dask.dataframe as dd
from distributed import Client, LocalCluster

import newline
import newline.dask as nd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from read_json_bench import make_input  # noqa: E402


def peak_rss() -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM"))



def run(workers: int, reader, runs: int):
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                      memory_limit=0) as cluster, Client(cluster) as client:
        times = []
        result = None
        for _ in range(runs):
            t = time.perf_counter()
            result = reader()
            times.append(time.perf_counter() - t)
        peaks = client.run(peak_rss)
        return statistics.median(times), times, result, max(peaks.values())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=512, help="MiB of JSON Lines")
    parser.add_argument("--workers", type=int, default=14)
    parser.add_argument("--blocksize", default="32 MiB")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--json", help="also write the rows here (for bench/read_json_plot.py)")
    args = parser.parse_args()
    blocksize = dask.utils.parse_bytes(args.blocksize)

    path = os.path.join(args.dir, "read_json_dask_bench.jsonl")
    if not os.path.exists(path) or os.path.getsize(path) < args.size << 20:
        make_input(path, args.size << 20, "jsonl")
    size = os.path.getsize(path)
    newline.count(path)  # into the page cache

    def ours():
        frame = nd.read_json(path, blocksize=blocksize)
        return dask.compute(frame["qty"].count(), frame["qty"].sum())

    def theirs():
        frame = dd.read_json(path, lines=True, blocksize=blocksize)
        return dask.compute(frame["qty"].count(), frame["qty"].sum())

    # One partition's frame, for the memory bound.
    with open(path, "rb") as f:
        block = f.read(blocksize)
    block = block[: block.rfind(b"\n") + 1]
    part_frame = newline.read_json(block, jobs=1).memory_usage(deep=True).sum()

    print(f"dask {dask.__version__}, {size / 1e6:.0f} MB of JSON Lines, blocksize {args.blocksize}, "
          f"{len(os.sched_getaffinity(0))} CPUs; one partition's frame {part_frame / 1e6:.0f} MB")
    rows = {}
    results = []
    for name, workers, reader in (("newline.dask.read_json", args.workers, ours),
                                  ("newline.dask.read_json", 1, ours),
                                  ("dask.dataframe.read_json(lines=True)", args.workers, theirs)):
        load = os.getloadavg()[0]
        median, times, result, peak = run(workers, reader, args.runs)
        rows[(name, workers)] = median
        results.append({"reader": name, "workers": workers, "seconds": median, "mb_s": size / 1e6 / median,
                        "peak_rss": peak, "load": load})
        print(f"{name} on {workers} worker(s): {median:.2f} s median of {[round(t, 2) for t in times]}, "
              f"{size / 1e6 / median:.0f} MB/s, {result[0]} rows; worker peak RSS {peak / 1e6:.0f} MB "
              f"(bound 3 x frame + block: {(3 * part_frame + blocksize) / 1e6:.0f} MB); load average {load:.1f}",
              flush=True)
    ours_n = rows[("newline.dask.read_json", args.workers)]
    print(f"scaling {rows[('newline.dask.read_json', 1)] / ours_n:.1f}x over one worker; "
          f"{rows[('dask.dataframe.read_json(lines=True)', args.workers)] / ours_n:.1f}x over dask.dataframe.read_json")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
