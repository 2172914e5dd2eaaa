#!/usr/bin/python3
"""Bytes transferred and time for the Dask readers over HTTP: a local nginx
(Debian's, on a loopback port, serving byte ranges) and a LocalCluster of
worker processes read one JSON Lines file and one pretty-printed JSON array
of the same records.

    PYTHONPATH=build/python /usr/bin/python3 bench/dask_http_bench.py \\
        [--size-mib 1024] [--workers 7] [--blocksize 128MiB] [--dir /tmp/dask-once] [--repeat 1]

Readers, one after the other, each computing the row count of every
partition (so that only the counts travel back):
  newline.dask     read_json(lines=True / format="array"): each block read
                   once (the partitions parse from an assumed start state,
                   the fold confirms it)
  two-pass plan    newline.dask.plan() first (every block read for its
                   summary), then the partitions from the exact states (every
                   block read again): the plan before the reader read once
  dask             dask.dataframe.read_json(lines=True, blocksize=...) (JSON
                   Lines only: dask cannot cut an array)
nginx's access log gives the bytes of the bodies sent (the reader's
requests only: it is emptied before each). The records are small objects
with strings that hold quotes, brackets and backslashes. The files stay in
--dir (delete them when done).
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import random
import sys
import time

import dask
import dask.dataframe as dd
from dask.delayed import delayed
import distributed

import newline.dask as nd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python" / "tests"))
from local_nginx import Server  # noqa: E402  (the tests' nginx)

MiB = 1 << 20


def make_files(directory: pathlib.Path, size: int):
    jsonl, array = directory / "bench.jsonl", directory / "bench.json"
    if jsonl.exists() and jsonl.stat().st_size >= size and array.exists():
        return jsonl, array
    rng = random.Random(1)
    texts = ["x\\\"]}" * k + " café" for k in range(20)]
    lines = []
    for i in range(20_000):
        lines.append(json.dumps({"id": i, "name": f"n{i}", "text": texts[rng.randrange(20)],
                                 "tags": ["a", f"b{i % 7}"], "x": i * 0.25, "ok": i % 3 == 0}))
    chunk = "\n".join(lines) + "\n"
    with open(jsonl, "w") as out, open(array, "w") as arr:
        arr.write("[\n")
        written, first = 0, True
        while written < size:
            out.write(chunk)
            arr.write(("" if first else ",\n") + ",\n".join("  " + line for line in lines))
            written += len(chunk)
            first = False
        arr.write("\n]\n")
    return jsonl, array


def two_pass(url: str, blocksize: int, **options):
    """The plan before the reader read once: plan() (the summaries, read on
    the workers), then the partitions from the exact states."""
    fs, planned = nd.plan(url, blocksize, **options)
    jobs = [(o, b) for o, blocks in planned for b in blocks]
    meta = nd._sample_meta(fs, jobs, MiB, {})
    parts = [delayed(nd._frame_task)(fs, b, o, {}, meta, False, "", None) for o, b in jobs]
    return dd.from_delayed(parts, meta=meta, verify_meta=False)


def measure(server: Server, name: str, build):
    server.sent()
    start = time.perf_counter()
    frame = build()
    rows = int(frame.map_partitions(len).compute().sum())
    return time.perf_counter() - start, server.sent(), rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--workers", type=int, default=7)
    parser.add_argument("--blocksize", default="128MiB")
    parser.add_argument("--dir", default="/tmp/dask-once")
    parser.add_argument("--repeat", type=int, default=1, help="rounds of all the readers (the best time is shown)")
    args = parser.parse_args()
    directory = pathlib.Path(args.dir)
    directory.mkdir(parents=True, exist_ok=True)
    jsonl, array = make_files(directory, args.size_mib * MiB)
    blocksize = dask.utils.parse_bytes(args.blocksize)
    server = Server(directory / "nginx", directory, workers=2)
    cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                       dashboard_address=None, memory_limit="3GiB")
    client = distributed.Client(cluster)
    try:
        # The workers import the readers before anything is timed.
        client.run(lambda: __import__("newline.dask") and __import__("dask.dataframe") and None)
        print(f"load average {os.getloadavg()}; {args.workers} workers, blocks of {args.blocksize}")
        print("| file | reader | bytes sent / file | time | rows |")
        print("|---|---|---|---|---|")
        for path, fmt in ((jsonl, "jsonl"), (array, "array")):
            url, size = server.url(path.name), path.stat().st_size
            readers = [("newline.dask (read once)",
                        lambda: nd.read_json(url, blocksize=blocksize,
                                             **({"lines": True} if fmt == "jsonl" else {"format": "array"}))),
                       ("newline.dask two-pass plan", lambda: two_pass(url, blocksize, format=fmt))]
            if fmt == "jsonl":
                readers.append(("dask.dataframe.read_json(lines=True)",
                                lambda: dd.read_json(url, lines=True, blocksize=blocksize)))
            # Rounds of every reader in turn: a load that changes hurts them alike.
            results: dict = {}
            for _ in range(args.repeat):
                for name, build in readers:
                    if results.get(name) == "failed":
                        continue
                    try:
                        seconds, sent, rows = measure(server, name, build)
                    except Exception as error:  # noqa: BLE001  (a reader that fails is a row of the table too)
                        print(f"| {path.name} ({size / MiB:.0f} MiB) | {name} | failed: {type(error).__name__}: "
                              f"{str(error)[:80]} | | |", flush=True)
                        results[name] = "failed"
                        client.restart()
                        continue
                    best = results.get(name)
                    results[name] = (min(seconds, best[0]) if best else seconds, sent, rows)
            for name, result in results.items():
                if result != "failed":
                    seconds, sent, rows = result
                    print(f"| {path.name} ({size / MiB:.0f} MiB) | {name} | {sent / size:.4f} | {seconds:.2f} s "
                          f"| {rows} |", flush=True)
        print(f"load average {os.getloadavg()}")
    finally:
        client.close()
        cluster.close()
        server.close()


if __name__ == "__main__":
    main()
