#!/usr/bin/env bash
# recsplit -j N scaling on inputs of about 1 GiB in the page cache (run by
# hand), side by side in one run with the limits and peers:
#
#   bench/recsplit_parallel.sh [RECSPLIT] [SIZE_MIB]
#
# Inputs (generated once into WORKDIR, default /tmp/recsplit-parallel-bench):
#   array.json   a compact JSON array of objects (strings with escapes,
#                brackets and UTF-8, nested objects and arrays)
#   pretty.json  the same array pretty-printed
#   records.jsonl  the same records as JSON Lines
# Cases, for each input and for THREADS (default "1 2 4 8 $(nproc)"):
#   recsplit -j T -c, recsplit -j T --offsets (to /dev/null),
#   read pass -j T: bench/recsplit_parallel_read.cpp, the same mapping read
#                   once by T threads (the bandwidth limit),
#   simdjson -j T:  bench/recsplit_parallel_simdjson.cpp, the validating peer
#                   (its DOM parser, the kernel it picks), counting the records:
#                   JSON Lines cut after line breaks into T pieces; an array
#                   with one thread only, as it cannot be cut exactly,
# and once per input: cat FILE > /dev/null, recsplit -j ALL FILE > /dev/null
# (the records written), jq -c '.[]' (on the first JQ_MIB MiB, default 64,
# scaled to the whole size). Times are hyperfine medians (RUNS, default 5).
# Writes WORKDIR/results.tsv and, with OUT (default docs/scaling), the table
# OUT.md and the chart OUT.png.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
recsplit=${1:-$root/build/tools/recsplit/recsplit}
size_mib=${2:-1024}
work=${WORKDIR:-/tmp/recsplit-parallel-bench}
runs=${RUNS:-5}
jq_mib=${JQ_MIB:-64}
all=$(nproc)
threads=${THREADS:-"1 2 4 8 $all"}
out=${OUT:-$root/docs/scaling}
python=/usr/bin/python3

[[ -x $recsplit ]] || { echo "recsplit_parallel: no executable $recsplit (build it first)" >&2; exit 2; }
command -v hyperfine > /dev/null || { echo "recsplit_parallel: hyperfine is needed" >&2; exit 2; }
mkdir -p "$work"

# --- inputs ------------------------------------------------------------------
if [[ $(cat "$work/size" 2>/dev/null) != "$size_mib" ]]; then
  echo "generating ${size_mib} MiB inputs in $work ..."
  "$python" - "$work" "$size_mib" "$jq_mib" <<'PY'
import json, random, sys
work, size, jq_size = sys.argv[1], int(sys.argv[2]) << 20, int(sys.argv[3]) << 20
rng = random.Random(42)
words = ["alpha", "beta", "gamma", "delta", "G\u00f6del", "\u6771\u4eac", "quote \" inside", "back\\slash",
         "brackets [ { ] }", "tab\tand\nnewline", "\U0001f680"]
def record(i):
    return {"id": i, "name": " ".join(rng.choice(words) for _ in range(rng.randrange(1, 6))),
            "score": rng.random() * 1000, "active": rng.random() < 0.5, "parent": None,
            "tags": [rng.choice(words) for _ in range(rng.randrange(0, 4))],
            "address": {"city": rng.choice(words), "zip": "%05d" % rng.randrange(100000),
                        "geo": [rng.uniform(-90, 90), rng.uniform(-180, 180)]}}
pool = [record(i) for i in range(5000)]
compact = [json.dumps(r, ensure_ascii=False).encode() for r in pool]
pretty = [("  " + json.dumps(r, indent=2, ensure_ascii=False).replace("\n", "\n  ")).encode() for r in pool]
def write(path, items, head, sep, tail, limit):
    block = sep.join(items)
    with open(path, "wb") as f:
        f.write(head)
        n, first = len(head), True
        while n < limit:
            chunk = block if first else sep + block
            first = False
            f.write(chunk)
            n += len(chunk)
        f.write(tail)
write(work + "/array.json", compact, b"[", b",", b"]\n", size)
write(work + "/pretty.json", pretty, b"[\n", b",\n", b"\n]\n", size)
write(work + "/records.jsonl", compact, b"", b"\n", b"\n", size)
write(work + "/jq-array.json", compact, b"[", b",", b"]\n", jq_size)
PY
  echo "$size_mib" > "$work/size"
fi
c++ -O2 -pthread -o "$work/readpass" "$root/bench/recsplit_parallel_read.cpp"
peer=
if c++ -O2 -std=c++20 -pthread -o "$work/simdjson-count" "$root/bench/recsplit_parallel_simdjson.cpp" -lsimdjson \
  2> /dev/null; then
  peer=$work/simdjson-count
  "$peer" "$work/records.jsonl" lines 1 2>&1 >/dev/null | head -1 > "$work/simdjson-kernel"
else
  echo "recsplit_parallel: simdjson not found, its cases are left out" >&2
fi

results=$work/results.tsv
printf 'input\tcase\tthreads\tbytes\tseconds\n' > "$results"

# time INPUT CASE THREADS BYTES COMMAND...: the median of hyperfine's runs.
time_case() {
  local input=$1 name=$2 t=$3 bytes=$4
  shift 4
  local json=$work/hf.json
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$json" --output=null "$*" > /dev/null 2>&1 ||
    hyperfine --warmup 1 --runs "$runs" --export-json "$json" "$* > /dev/null" > /dev/null
  local median
  median=$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$json")
  printf '%s\t%s\t%s\t%s\t%s\n' "$input" "$name" "$t" "$bytes" "$median" | tee -a "$results"
}

for input in array.json pretty.json records.jsonl; do
  file=$work/$input
  bytes=$(stat -c %s "$file")
  cat "$file" > /dev/null  # into the page cache
  for t in $threads; do
    time_case "$input" "recsplit -c" "$t" "$bytes" "$recsplit" -j "$t" -c "$file"
    time_case "$input" "recsplit --offsets" "$t" "$bytes" "$recsplit" -j "$t" --offsets "$file"
    time_case "$input" "read pass" "$t" "$bytes" "$work/readpass" "$file" "$t"
    if [[ -n $peer && $input == records.jsonl ]]; then
      time_case "$input" "simdjson" "$t" "$bytes" "$peer" "$file" lines "$t"
    elif [[ -n $peer && $t == 1 ]]; then
      time_case "$input" "simdjson" "$t" "$bytes" "$peer" "$file" array
    fi
  done
  time_case "$input" "cat" 1 "$bytes" cat "$file"
  time_case "$input" "recsplit (records)" "$all" "$bytes" "$recsplit" -j "$all" "$file"
done
if command -v jq > /dev/null; then
  small=$work/jq-array.json
  time_case "array.json" "jq -c .[] (scaled)" 1 "$(stat -c %s "$small")" jq -c '.[]' "$small"
fi

"$python" - "$results" "$out" <<'PY'
import collections, csv, sys
results, out = sys.argv[1], sys.argv[2]
rows = list(csv.DictReader(open(results), delimiter="\t"))
gbs = lambda r: int(r["bytes"]) / float(r["seconds"]) / 1e9
by = collections.defaultdict(dict)
for r in rows:
    by[(r["input"], r["case"])][int(r["threads"])] = r
threads = sorted({int(r["threads"]) for r in rows if r["case"] == "recsplit -c"})
top = threads[-1]
import os, subprocess
model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
lines = ["# recsplit -j N scaling", "",
         "Inputs of about %d MiB in the page cache; GB/s = 10^9 bytes per second (hyperfine medians); "
         "%s, %d CPUs. Written by bench/recsplit_parallel.sh." % (int(rows[0]["bytes"]) >> 20, model, os.cpu_count()), "",
         "| input | case | " + " | ".join("-j %d" % t for t in threads) + " | -j %d / -j 1 | / read pass |" % top,
         "|---|---|" + "---|" * len(threads) + "---|---|"]
for input in ["array.json", "pretty.json", "records.jsonl"]:
    read = by[(input, "read pass")]
    for case in ["recsplit -c", "recsplit --offsets", "read pass", "simdjson"]:
        row = by.get((input, case))
        if not row:
            continue
        cells = ["%.2f" % gbs(row[t]) if t in row else "" for t in threads]
        speedup = "%.1fx" % (gbs(row[top]) / gbs(row[1])) if top in row else ""
        vs_read = "%.2f" % (gbs(row[top]) / gbs(read[top])) if top in row else ""
        lines.append("| %s | %s | %s | %s | %s |" % (input, case, " | ".join(cells), speedup, vs_read))
every = max(int(r["threads"]) for r in rows if r["case"] == "recsplit (records)")
lines += ["", "| input | cat > /dev/null | recsplit -j %d (records) > /dev/null | records / cat time |" % every,
          "|---|---|---|---|"]
for input in ["array.json", "pretty.json", "records.jsonl"]:
    cat, rec = by[(input, "cat")][1], by[(input, "recsplit (records)")][every]
    lines.append("| %s | %.2f GB/s | %.2f GB/s | %.1fx |" % (input, gbs(cat), gbs(rec),
                                                            float(rec["seconds"]) / float(cat["seconds"])))
if any(case == "simdjson" for _, case in by):
    kernel = open(os.path.join(os.path.dirname(results), "simdjson-kernel")).read().strip()
    version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "libsimdjson-dev"], capture_output=True,
                             text=True).stdout.strip() or "?"
    lines += ["", "simdjson %s with its %s kernel (the one it picks for this processor); its DOM parser checks every byte (numbers and UTF-8 too) and builds the document, "
              "counting the records. JSON Lines are cut after line breaks, one piece per thread (parse_many adds a "
              "thread of its own to each); an array is "
              "parsed whole by one thread: it cannot be cut exactly." % (version, kernel)]
jq = by.get(("array.json", "jq -c .[] (scaled)"))
if jq:
    lines += ["", "jq -c '.[]' on a %d MiB prefix of the array: %.3f GB/s." % (int(jq[1]["bytes"]) >> 20, gbs(jq[1]))]
open(out + ".md", "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit(0)
fig, axes = plt.subplots(1, 3, figsize=(15, 4.5), sharey=True)
for ax, input in zip(axes, ["array.json", "pretty.json", "records.jsonl"]):
    for case, style in [("recsplit -c", "o-"), ("recsplit --offsets", "s-"), ("read pass", "k--"),
                        ("simdjson", "^:")]:
        row = by.get((input, case))
        if not row:
            continue
        ts = [t for t in threads if t in row]
        ax.plot(ts, [gbs(row[t]) for t in ts], style, label=case)
    ax.axhline(gbs(by[(input, "cat")][1]), color="grey", linestyle=":", label="cat > /dev/null")
    ax.set_title(input)
    ax.set_xlabel("threads (-j)")
    ax.set_xticks(threads)
    ax.grid(alpha=0.3)
axes[0].set_ylabel("GB/s")
axes[0].legend()
fig.tight_layout()
fig.savefig(out + ".png", dpi=100)
PY
