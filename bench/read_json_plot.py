#!/usr/bin/python3
"""The chart of docs/read_json.png from the --json rows of
bench/read_json_bench.py and bench/read_json_dask_bench.py:

    /usr/bin/python3 bench/read_json_plot.py read_json.json dask.json docs/read_json.png

Left: MB/s of input into a DataFrame by reader and layout; right: the Dask
readers' MB/s by workers. Each bar is labelled with the load average the
machine had when it ran."""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main() -> None:
    local, dask_rows, out = sys.argv[1:4]
    rows = json.load(open(local))
    dask = json.load(open(dask_rows))
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.8), gridspec_kw={"width_ratios": [3, 2]})

    labels = []
    for r in rows:
        label = f"{r['reader']}\n{r['threads']} thread{'s' if r['threads'] > 1 else ''}"
        if label not in labels:
            labels.append(label)
    width = 0.4
    for i, layout in enumerate(("jsonl", "array")):
        xs, ys, loads = [], [], []
        for r in rows:
            if r["layout"] != layout:
                continue
            label = f"{r['reader']}\n{r['threads']} thread{'s' if r['threads'] > 1 else ''}"
            xs.append(labels.index(label) + (i - 0.5) * width)
            ys.append(r["mb_s"])
            loads.append(r["load"])
        bars = left.bar(xs, ys, width, label="JSON Lines" if layout == "jsonl" else "array",
                        color="#1f4e9c" if layout == "jsonl" else "#e07b1a")
        for bar, load in zip(bars, loads):
            left.annotate(f"{bar.get_height():.0f}\nload {load:.0f}", (bar.get_x() + width / 2, bar.get_height()),
                          ha="center", va="bottom", fontsize=7)
    left.set_xticks(range(len(labels)), labels, fontsize=7)
    left.set_ylabel("MB/s of input into a DataFrame")
    left.set_title("One process, input in the page cache")
    left.legend(fontsize=8)
    left.set_ylim(0, max(r["mb_s"] for r in rows) * 1.25)

    names = [r["reader"].replace(".read_json", "\n.read_json") + f"\n{r['workers']} worker{'s' if r['workers'] > 1 else ''}"
             for r in dask]
    bars = right.bar(range(len(dask)), [r["mb_s"] for r in dask],
                     color=["#1f4e9c" if r["reader"].startswith("newline") else "#9a9a9a" for r in dask])
    for bar, r in zip(bars, dask):
        right.annotate(f"{bar.get_height():.0f}\nload {r['load']:.0f}", (bar.get_x() + bar.get_width() / 2,
                       bar.get_height()), ha="center", va="bottom", fontsize=7)
    right.set_xticks(range(len(dask)), names, fontsize=7)
    right.set_ylabel("MB/s of JSON Lines")
    right.set_title("Dask LocalCluster, single-threaded workers")
    right.set_ylim(0, max(r["mb_s"] for r in dask) * 1.25)
    fig.suptitle("read_json on a shared AMD EPYC Zen 5 VM, 15 vCPUs (load averages on the bars)", fontsize=10)
    fig.tight_layout()
    fig.savefig(out, dpi=110)


if __name__ == "__main__":
    main()
