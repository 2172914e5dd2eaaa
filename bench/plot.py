#!/usr/bin/env python3
"""Charts and ratio tables from Google Benchmark JSON output of the newline
benchmarks.

  python3 bench/plot.py results.json [more.json ...] out.png      draw a chart
  python3 bench/plot.py --table results.json [more.json ...]      print ratios
  python3 bench/plot.py --markdown results.json [more.json ...]   the same as a markdown table
  python3 bench/plot.py --readme results.json [more.json ...]     the README's table

Benchmark names are CASE/SIZE/IMPL (a trailing /real_time is ignored). IMPL
"newline" is this library; "newline_*" are other ways of driving it; anything
else is a peer. Throughput is in GB/s (10^9 bytes per second), the median of
the repetitions; the whiskers of the chart span the middle half of them.
"""

import json
import re
import statistics
import sys

OURS = "newline"

# Orientation targets: (case, size or None for any, peer) -> ours/peer.
TARGETS = {
    ("lines_long", "1MiB", "memchr"): 0.55,
    ("lines_long", "64MiB", "memchr"): 0.85,
    ("lines_short", None, "memchr"): 0.8,
    ("jsonl", None, "simdjson"): 1.25,
    ("jsonl", None, "scalar"): 2.0,
    ("array_compact", None, "simdjson"): 1.25,
    ("array_compact", None, "scalar"): 2.0,
    ("array_pretty", None, "simdjson"): 1.25,
    ("array_pretty", None, "scalar"): 2.0,
    ("locator", None, "simdjson"): 1.25,
}

COLOURS = {
    "newline": "#1f4e9c",
    "newline_64KiB_buffers": "#4f86d9",
    "newline_64KiB_copied": "#9bbcf0",
    "newline_element_machine": "#c6d8f5",
    "memchr": "#e07b1a",
    "byteloop": "#9a9a9a",
    "scalar": "#b5b5b5",
    "simdjson": "#2e9e44",
    "simdjson_2threads": "#93d4a0",
    "simdjson_westmere": "#6b8e23",
}

SUFFIX = re.compile(r"(/(real_time|process_time|manual_time|min_time:[^/]*|repeats:[^/]*|iterations:[^/]*))+$")


def load(paths):
    """Returns (runs, contexts): runs maps (case, size, impl) to a list of
    GB/s, one per repetition."""
    runs, contexts = {}, []
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        contexts.append(data.get("context", {}))
        for b in data.get("benchmarks", []):
            if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
                continue
            if "bytes_per_second" not in b:
                continue
            name = SUFFIX.sub("", b.get("run_name", b["name"]))
            parts = name.split("/")
            if len(parts) < 3:
                continue
            key = ("/".join(parts[:-2]), parts[-2], parts[-1])
            runs.setdefault(key, []).append(b["bytes_per_second"] / 1e9)
    return runs, contexts


def size_order(size):
    m = re.match(r"(\d+)(B|KiB|MiB|GiB)$", size)
    if not m:
        return (1 << 62, size)
    scale = {"B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}[m.group(2)]
    return (int(m.group(1)) * scale, size)


NAIVE = ("byteloop", "scalar")  # the hand-written baselines go last


def impl_order(impl):
    if impl == OURS:
        return (0, impl)
    if impl.startswith(OURS + "_"):
        return (1, impl)
    return (3, impl) if impl in NAIVE else (2, impl)


CASE_ORDER = ["lines_long", "lines_short", "structural", "structural_file", "jsonl", "jsonl_file",
              "array_compact", "array_pretty", "array_file", "locator"]


def case_order(case):
    return (CASE_ORDER.index(case), case) if case in CASE_ORDER else (len(CASE_ORDER), case)


def grouped(runs):
    """{case: {size: {impl: [GB/s...]}}}, cases in a fixed order."""
    cases = {}
    for (case, size, impl), values in runs.items():
        cases.setdefault(case, {}).setdefault(size, {})[impl] = values
    return {case: cases[case] for case in sorted(cases, key=case_order)}


def target_for(case, size, peer):
    for key in ((case, size, peer), (case, None, peer)):
        if key in TARGETS:
            return TARGETS[key]
    return None


# What each case measures, for the chart's panel titles and the table.
CASE_TITLES = {
    "lines_long": "FindNewline, lines of ~1 KB",
    "lines_short": "FindNewline, lines of ~20 bytes",
    "structural": "structural-symbol scanner, one call per symbol",
    "structural_file": "structural-symbol scanner, given file",
    "jsonl": "BufferedFindNewJsonLine, JSON Lines",
    "jsonl_file": "BufferedFindNewJsonLine, given file",
    "array_compact": "BufferedFindJsonObject, compact array",
    "array_pretty": "BufferedFindJsonObject, pretty-printed array",
    "array_file": "BufferedFindJsonObject, given file",
    "locator": "BufferedFindArrayByJsonPath, array after a skipped member",
}


def spread(values):
    """The first and third quartile of the repetitions (the extremes when
    there are fewer than four): load from elsewhere on the machine hits single
    repetitions, and the whiskers should not follow it."""
    if len(values) < 4:
        return min(values), max(values)
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


def ratio_rows(runs):
    """(case, size, ours GB/s, impl, impl GB/s, ratio, target) for every
    implementation beside this library's plain call. The ratio is ours / peer,
    or impl / ours for another way of driving this library."""
    rows = []
    for case, sizes in grouped(runs).items():
        for size in sorted(sizes, key=size_order):
            impls = sizes[size]
            if OURS not in impls:
                continue
            ours = statistics.median(impls[OURS])
            for impl in sorted(impls, key=impl_order):
                if impl == OURS:
                    continue
                value = statistics.median(impls[impl])
                if impl in SAME_BYTES:
                    rows.append((case, size, ours, impl, value, ours / value, SAME_BYTES[impl]))
                elif impl.startswith(OURS + "_"):
                    rows.append((case, size, ours, impl, value, value / ours, None))
                else:
                    rows.append((case, size, ours, impl, value, ours / value, target_for(case, size, impl)))
    return rows


def describe(impl, ratio):
    if impl.startswith(OURS + "_") and impl not in SAME_BYTES:
        return "%s / %s" % (impl, OURS)
    return "%s / %s" % (OURS, impl)


def target_text(ratio, target):
    if target is None:
        return ""
    return "%.2fx %s" % (target, "met" if ratio >= target else "MISSED")


def table(runs):
    header = ("case", "size", "ratio of", "GB/s", "vs GB/s", "ratio", "target")
    lines = [header]
    for case, size, ours, impl, value, ratio, target in ratio_rows(runs):
        if impl.startswith(OURS + "_") and impl not in SAME_BYTES:
            a, b = value, ours
        else:
            a, b = ours, value
        lines.append((case, size, describe(impl, ratio), "%.2f" % a, "%.2f" % b, "%.2fx" % ratio,
                      target_text(ratio, target)))
    widths = [max(len(row[i]) for row in lines) for i in range(len(header))]
    out = []
    for n, row in enumerate(lines):
        out.append("  ".join(cell.ljust(w) if i < 3 else cell.rjust(w) for i, (cell, w) in
                             enumerate(zip(row, widths))).rstrip())
        if n == 0:
            out.append("  ".join("-" * w for w in widths))
    return "\n".join(out)


# Other ways of driving this library that do part of the same job over the
# same bytes, compared as ours / theirs with a target.
SAME_BYTES = {"newline_element_machine": 0.9}

# Per case, the comparisons that bound the cost from below rather than do
# the same job.
FLOORS = {"jsonl": ("memchr",), "jsonl_file": ("memchr",)}

PEER_LABELS = {
    "memchr": "glibc memchr loop",
    "byteloop": "byte loop",
    "scalar": "hand-written splitter",
    "simdjson": "simdjson",
    "simdjson_2threads": "simdjson, 2 threads",
    "simdjson_westmere": "simdjson, westmere (SSE4.2) kernel",
    "newline_64KiB_buffers": "newline in 64 KiB ranges",
    "newline_64KiB_copied": "newline, 64 KiB pieces copied",
    "newline_element_machine": "the array element machine over the same bytes",
}


def markdown(runs):
    """One row per implementation beside this library's plain call, the case
    and this library's figure written once per group."""
    out = ["| job | input | newline GB/s | beside | its GB/s | ratio | target |",
           "| --- | --- | ---: | --- | ---: | ---: | --- |"]
    last = None
    for case, size, ours, impl, value, ratio, target in ratio_rows(runs):
        first = (case, size) != last
        last = (case, size)
        label = PEER_LABELS.get(impl, impl)
        if impl in SAME_BYTES:
            shown = "%.2fx (newline / it)" % ratio
        elif impl.startswith(OURS + "_"):
            shown = "%.2fx of one buffer" % ratio
        elif impl in FLOORS.get(case, ()):
            shown = "%.2fx" % ratio
            label += " (a floor: one record per line)"
        else:
            shown = "**%.2fx**" % ratio
        out.append("| %s | %s | %s | %s | %.2f | %s | %s |" % (
            CASE_TITLES.get(case, case) if first else "", ("in cache, " if size == "1MiB" else "from memory, "
                                                           if size == "64MiB" else "") + size if first else "",
            "%.2f" % ours if first else "", label, value, shown, target_text(ratio, target)))
    return "\n".join(out)


# The README's table: (case, [(impl, label)]), cache and memory in one row.
README_ROWS = [
    ("lines_long", "`FindNewline`, ~1 KB lines", [("memchr", "memchr loop")]),
    ("lines_short", "`FindNewline`, ~20-byte lines", [("memchr", "memchr loop")]),
    ("jsonl", "`BufferedFindNewJsonLine`, JSON Lines",
     [("simdjson", "simdjson `iterate_many`, %s"), ("simdjson_westmere", "the same, westmere"),
      ("scalar", "byte-by-byte splitter")]),
    ("array_compact", "`BufferedFindJsonObject`, compact array",
     [("simdjson", "simdjson on-demand, %s"), ("simdjson_westmere", "the same, westmere"),
      ("scalar", "byte-by-byte splitter")]),
    ("array_pretty", "`BufferedFindJsonObject`, pretty-printed array",
     [("simdjson", "simdjson on-demand, %s"), ("simdjson_westmere", "the same, westmere"),
      ("scalar", "byte-by-byte splitter")]),
    ("locator", "`BufferedFindArrayByJsonPath` past a large member",
     [("simdjson", "simdjson `find_field`, %s"), ("simdjson_westmere", "the same, westmere"),
      ("newline_element_machine", "element machine, same bytes")]),
]


def readme(runs, contexts):
    """The README's performance table: newline and each peer in cache / from
    memory, and the ratios newline / peer."""
    kernel = "?"
    for c in contexts:
        kernel = c.get("simdjson_implementation", kernel).split(" ")[0]
    cases = grouped(runs)
    out = ["| Job | newline, cache / memory | Peer, cache / memory | Ratio |", "|---|---:|---:|---:|"]
    for case, title, peers in README_ROWS:
        sizes = cases.get(case, {})
        ours = [statistics.median(sizes[s][OURS]) if OURS in sizes.get(s, {}) else None for s in ("1MiB", "64MiB")]
        if None in ours:
            continue
        for n, (impl, label) in enumerate(peers):
            theirs = [statistics.median(sizes[s][impl]) if impl in sizes.get(s, {}) else None for s in ("1MiB", "64MiB")]
            if None in theirs:
                continue
            fmt = lambda v: "%.2f" % v if v < 10 else "%.1f" % v
            out.append("| %s | %s | %s %s | %s |" % (
                title if n == 0 else "", " / ".join(fmt(v) for v in ours) if n == 0 else "",
                label.replace("%s", kernel), " / ".join(fmt(v) for v in theirs),
                " / ".join("%.2fx" % (a / b) for a, b in zip(ours, theirs))))
    return "\n".join(out)


def plot(runs, contexts, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cases = grouped(runs)
    names = list(cases)
    cols = 2 if len(names) > 1 else 1
    rows = (len(names) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(7.6 * cols, 3.3 * rows), squeeze=False)
    seen = {}
    for ax, case in zip(axes.flat, names):
        sizes = sorted(cases[case], key=size_order)
        impls = sorted({i for s in sizes for i in cases[case][s]}, key=impl_order)
        medians = {(s, i): statistics.median(v) for s in sizes for i, v in cases[case][s].items() if v}
        # A floor that does a simpler job (memchr beside a JSON splitter) is
        # drawn cut at the axis end with its value written on it, so that the
        # bars that matter keep their scale.
        floors = FLOORS.get(case, ())
        kept = [spread(v)[1] for s in sizes for i, v in cases[case][s].items() if v and i not in floors]
        limit = max(kept, default=1.0) * 1.38  # room for the labels
        height = 0.8 / len(impls)
        for si, size in enumerate(sizes):
            ours = medians.get((size, OURS))
            for ii, impl in enumerate(impls):
                values = cases[case][size].get(impl)
                if not values:
                    continue
                mid = medians[(size, impl)]
                y = si - 0.4 + (ii + 0.5) * height  # this library on top of each group
                colour = COLOURS.get(impl, "#c05050")
                clipped = mid > limit
                shown = min(mid, limit * 0.97)
                low, high = spread(values)
                err = None if clipped else [[mid - low], [high - mid]]
                bar = ax.barh(y, shown, height * 0.9, color=colour, xerr=err, capsize=2,
                              hatch="//" if clipped else None, edgecolor="white" if clipped else None,
                              error_kw={"elinewidth": 0.8, "ecolor": "#333333"})
                seen.setdefault(impl, bar)
                label = "%.2f" % mid
                if ours and impl != OURS:
                    if impl.startswith(OURS + "_"):
                        label += "  (%.2fx of newline)" % (mid / ours)
                    else:
                        label += "  (newline %.2fx)" % (ours / mid)
                if clipped:
                    ax.text(shown, y, "off scale: " + label + " \u25b6 ", va="center", ha="right", fontsize=7.5,
                            color="white", fontweight="bold")
                else:
                    ax.text(min(high, limit), y, " " + label, va="center", fontsize=7.5,
                            fontweight="bold" if impl == OURS else "normal")
        ax.set_yticks(range(len(sizes)))
        ax.set_yticklabels(["in cache\n" + s if s == "1MiB" else "from memory\n" + s if s == "64MiB" else s
                            for s in sizes])
        ax.invert_yaxis()
        ax.set_xlim(0, limit)
        ax.set_title(CASE_TITLES.get(case, case), fontsize=10, loc="left")
        ax.set_xlabel("GB/s (median; whiskers: the middle half of the repetitions)", fontsize=7.5)
        ax.tick_params(labelsize=8)
        ax.grid(axis="x", alpha=0.3)
    for ax in list(axes.flat)[len(names):]:
        ax.axis("off")
    ordered = sorted(seen, key=impl_order)
    fig.legend([seen[i] for i in ordered], [PEER_LABELS.get(i, i) for i in ordered], loc="lower center", ncol=min(len(ordered), 8),
               fontsize=8.5, frameon=False)
    context = contexts[0] if contexts else {}
    loads = [c.get("load_avg", [None])[0] for c in contexts if c.get("load_avg")]
    reps = max((len(v) for v in runs.values()), default=0)
    subtitle = "%s CPUs @ %s MHz, %s; median of %d repetition%s; load average at start %s" % (
        context.get("num_cpus", "?"), context.get("mhz_per_cpu", "?"), context.get("date", "")[:10], reps,
        "" if reps == 1 else "s", ", ".join("%.1f" % l for l in loads) if loads else "?")
    fig.suptitle("newline throughput beside its peers (GB/s, higher is better; ratios are newline / peer)\n" +
                 subtitle, fontsize=11)
    fig.tight_layout(rect=(0, 0.03, 1, 0.96))
    fig.savefig(out, dpi=110)


def main(argv):
    if len(argv) >= 2 and argv[0] in ("--table", "--markdown", "--readme"):
        runs, contexts = load(argv[1:])
        if not runs:
            sys.exit("no benchmark results with bytes_per_second in " + " ".join(argv[1:]))
        print({"--table": lambda: table(runs), "--markdown": lambda: markdown(runs),
               "--readme": lambda: readme(runs, contexts)}[argv[0]]())
        return
    if len(argv) < 2:
        sys.exit(__doc__)
    runs, contexts = load(argv[:-1])
    if not runs:
        sys.exit("no benchmark results with bytes_per_second in " + " ".join(argv[:-1]))
    plot(runs, contexts, argv[-1])


if __name__ == "__main__":
    main(sys.argv[1:])
