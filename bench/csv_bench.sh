#!/usr/bin/env bash
# CSV rows counted, side by side in one run with the bandwidth references and
# the peers (run by hand, not in CI), on an input of about 1 GiB in the page
# cache:
#
#   bench/csv_bench.sh [RECSPLIT] [SIZE_MIB]
#
# Input (generated once into WORKDIR, default /tmp/recsplit-csv-bench), or
# CSV=FILE for a file of one's own (with a header row; CSV_ROWS=N, its number
# of rows without the header, checks the counts):
#   data.csv   a header and rows of ints, floats and short strings, some
#              quoted fields holding commas, doubled quotes and line breaks
#              (some of them followed by text that looks like a row)
#   slice.csv  its first PY_MIB MiB (default 64) of rows, for the slow peers
# Rows (hyperfine medians, RUNS default 5; THREADS default "1 $(nproc)"):
#   wc -l               the quote-blind bandwidth reference of one core (it
#                       counts line feeds, not rows)
#   cat FILE > /dev/null
#   read pass -j T      bench/recsplit_parallel_read.cpp: the file mapped and
#                       read once by T threads (the bandwidth limit of -j T)
#   recsplit -f lines -c, --offsets -j T   the quote-blind record rule
#   recsplit -f csv --header -c, --offsets (to /dev/null) -j T
#   DuckDB  SELECT count(*) FROM read_csv('FILE'), threads T (@duckdb/node-api)
#   Polars  scanCSV(FILE).select(pl.len()), POLARS_MAX_THREADS=T (nodejs-polars)
#   node    the peers' script loading both modules and counting nothing (their
#           start-up, included in their rows)
#   Python's csv module and pandas.read_csv (C engine) on slice.csv, scaled
# Each count is checked against the rows written; a wrong one is marked, and
# a command that fails is shown with its message instead of a time. The ratios
# that follow compare the rows above: each recsplit row against wc -l at -j 1,
# against the read pass at -j T, and the CSV rows against DuckDB and Polars at
# the same -j T.
# A second check, on small files whose quoted fields hold line breaks that
# look like rows, records what each reader counts there (DuckDB with
# parallel=true, Polars, recsplit, Python's csv) against the true rows.
#
# The peers are installed from npm into bench/node_modules (not committed) with
# the versions pinned in bench/package-lock.json: cd bench && npm ci. Without
# node or them their rows say so and the rest still runs; likewise the CSV
# rows of a recsplit that does not read CSV (-f csv) say "not supported".
# Writes WORKDIR/results.tsv and, with OUT (default docs/csv_bench), the table
# OUT.md and, where matplotlib is installed, the chart OUT.png.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
recsplit=${1:-$root/build/tools/recsplit/recsplit}
size_mib=${2:-1024}
work=${WORKDIR:-/tmp/recsplit-csv-bench}
runs=${RUNS:-5}
py_mib=${PY_MIB:-64}
all=$(nproc)
threads=${THREADS:-"1 $all"}
out=${OUT:-$root/docs/csv_bench}
python=/usr/bin/python3
peers=$root/bench/node_modules

[[ -x $recsplit ]] || { echo "csv_bench: no executable $recsplit (build it first)" >&2; exit 2; }
command -v hyperfine > /dev/null || { echo "csv_bench: hyperfine is needed (apt-get install hyperfine)" >&2; exit 2; }
mkdir -p "$work"

# --- inputs ------------------------------------------------------------------
if [[ $(cat "$work/size" 2>/dev/null) != "$size_mib $py_mib" ]]; then
  echo "generating a ${size_mib} MiB CSV in $work ..."
  "$python" - "$work" "$size_mib" "$py_mib" <<'PY'
import random, sys
work, size, py_size = sys.argv[1], int(sys.argv[2]) << 20, int(sys.argv[3]) << 20
rng = random.Random(42)
words = ["alpha", "beta", "gamma", "delta", "G\u00f6del", "\u6771\u4eac", "x", "longer words here"]
def text():
    r = rng.random()
    if r < 0.55:
        return rng.choice(words)
    if r < 0.7:
        return '"%s, %s"' % (rng.choice(words), rng.choice(words))   # a delimiter inside quotes
    if r < 0.85:
        return '"say ""%s"" twice"' % rng.choice(words)               # doubled quotes
    if r < 0.95:
        return '"line one\nline two, %s"' % rng.choice(words)         # a line break inside quotes
    # a line break followed by what looks like a row of this file
    return '"note\n%d,%.3f,%d,%s,x,0.5"' % (rng.randrange(10**6), rng.random() * 1000, rng.randrange(100),
                                              rng.choice(words))
rows = []
for i in range(20000):
    rows.append("%d,%.3f,%d,%s,%s,%.6f\r\n" % (i, rng.random() * 1000, rng.randrange(100), rng.choice(words),
                                                text(), rng.uniform(-1, 1)))
block = "".join(rows).encode()
header = b"id,price,qty,name,note,ratio\r\n"
def write(path, limit):
    count = 0
    with open(path, "wb") as f:
        f.write(header)
        n = len(header)
        while n < limit:
            f.write(block)
            n += len(block)
            count += len(rows)
    return count
open(work + "/rows", "w").write("%d\n" % write(work + "/data.csv", size))
open(work + "/slice-rows", "w").write("%d\n" % write(work + "/slice.csv", py_size))
# Small files whose quoted fields hold line breaks that look like rows: the
# first alone, and repeated (about 64 MiB) so that parallel readers start
# pieces inside such fields.
tricky = ('id,text,n\n'
          '1,"first line\n2,looks like a row,7\n3,so does this,8",5\n'
          '4,plain,6\n')
open(work + "/tricky.csv", "w").write(tricky)
body = "".join('%d,"a field\n%d,that looks,like a row\n%d,and another,9",%d\n' % (i, i + 1, i + 2, i % 10)
               for i in range(0, 3000, 3))
n = 0
with open(work + "/tricky-big.csv", "w") as f:
    f.write("id,text,n\n")
    count = 0
    while n < 64 << 20:
        f.write(body)
        n += len(body)
        count += 1000
open(work + "/tricky-rows", "w").write("2\n%d\n" % count)
PY
  echo "$size_mib $py_mib" > "$work/size"
fi
if [[ -n ${CSV:-} ]]; then
  file=$CSV
  rows=${CSV_ROWS:--}
  slice=$work/given-slice.csv
  # The first PY_MIB MiB of its rows, through Python's csv module.
  "$python" - "$file" "$slice" "$py_mib" > "$work/given-slice-rows" <<'PY'
import csv, sys
source, target, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]) << 20
with open(source, newline="", encoding="utf-8") as f, open(target, "w", newline="", encoding="utf-8") as g:
    reader, writer = csv.reader(f), csv.writer(g)
    writer.writerow(next(reader))
    count = 0
    for row in reader:
        writer.writerow(row)
        count += 1
        if g.tell() >= limit:
            break
print(count)
PY
  slice_rows=$(cat "$work/given-slice-rows")
else
  file=$work/data.csv
  slice=$work/slice.csv
  rows=$(cat "$work/rows")
  slice_rows=$(cat "$work/slice-rows")
fi
bytes=$(stat -c %s "$file")
slice_bytes=$(stat -c %s "$slice")

# --- the readers ---------------------------------------------------------------
c++ -O2 -pthread -o "$work/readpass" "$root/bench/recsplit_parallel_read.cpp"

# The peers' counting script: node peers.mjs duckdb|polars|none|versions FILE THREADS.
cat > "$work/peers.mjs" <<'JS'
import { createRequire } from "node:module";
const require = createRequire(process.env.PEERS + "/");
const { DuckDBInstance } = require("@duckdb/node-api");
const pl = require("nodejs-polars");
const [what, file, threads] = process.argv.slice(2);
if (what === "duckdb") {
  const db = await DuckDBInstance.create(":memory:", { threads: String(threads) });
  const c = await db.connect();
  const r = await c.runAndReadAll(`SELECT count(*) FROM read_csv('${file}', parallel = true)`);
  console.log(String(r.getRows()[0][0]));
} else if (what === "polars") {
  // The thread pool's size is POLARS_MAX_THREADS, read when the module loads.
  const df = pl.scanCSV(file).select(pl.len()).collectSync();
  console.log(String(df.getColumns()[0].get(0)));
} else if (what === "versions") {
  const db = await DuckDBInstance.create(":memory:");
  const c = await db.connect();
  const r = await c.runAndReadAll("SELECT version()");
  console.log(`DuckDB ${r.getRows()[0][0]} (@duckdb/node-api ${require("@duckdb/node-api/package.json").version}), ` +
              `nodejs-polars ${require("nodejs-polars/package.json").version}, node ${process.version}`);
}
JS
export PEERS=$peers
peer() { POLARS_MAX_THREADS=$3 node "$work/peers.mjs" "$1" "$2" "$3"; }
node_peers=
versions="DuckDB and Polars absent"
if ! command -v node > /dev/null; then
  echo "csv_bench: node is not installed: the DuckDB and Polars rows are left out" >&2
elif [[ ! -d $peers/@duckdb/node-api || ! -d $peers/nodejs-polars ]]; then
  echo "csv_bench: the peers are not installed (cd $root/bench && npm ci): the DuckDB and Polars rows are left out" >&2
elif versions=$(node "$work/peers.mjs" versions x 1 2>&1); then
  node_peers=yes
else
  echo "csv_bench: the peers do not load: $versions" >&2
  versions="DuckDB and Polars absent"
fi
pandas_version=$("$python" -c 'import pandas; print(pandas.__version__)' 2>/dev/null || echo "")
echo "peers: $versions; pandas ${pandas_version:-absent}; Python $("$python" -c 'import platform; print(platform.python_version())')"

csv=yes
if [[ $(printf 'a,b\n1,"2\n3"\n' | "$recsplit" -f csv --header -c 2> /dev/null) != 1 ]]; then
  csv=
  echo "csv_bench: $recsplit does not read CSV (-f csv --header): its CSV rows say \"not supported\"" >&2
fi

results=$work/results.tsv
printf 'case\tthreads\tbytes\tseconds\tcount\texpected\n' > "$results"

row() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" | tee -a "$results"; }

# time_case CASE THREADS BYTES EXPECTED COMMAND...: the command's own answer
# (the first word it prints) beside the expected count, then the median of
# hyperfine's runs; a command that fails gets its message instead.
time_case() {
  local name=$1 t=$2 b=$3 expected=$4
  shift 4
  local answer
  # (awk reads all the output: a reader that stopped early would end the command by SIGPIPE)
  if ! answer=$("$@" 2> "$work/stderr" | awk 'NR == 1 { print $1 }') || [[ -s $work/stderr && -z $answer ]]; then
    row "$name" "$t" "$b" - "failed: $(head -c 150 "$work/stderr" | head -1 | tr '\t' ' ')" "$expected"
    return
  fi
  [[ $expected == - ]] && answer=-
  local json=$work/hf.json
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$json" --output=null "$*" > /dev/null 2>&1 ||
    hyperfine --warmup 1 --runs "$runs" --export-json "$json" "$* > /dev/null" > /dev/null
  local median
  median=$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$json")
  row "$name" "$t" "$b" "$median" "$answer" "$expected"
}

cat "$file" > /dev/null  # into the page cache
time_case "wc -l" 1 "$bytes" - wc -l "$file"
time_case "cat" 1 "$bytes" - cat "$file"
if [[ -n $node_peers ]]; then
  time_case "node (start-up)" 1 "$bytes" - node "$work/peers.mjs" none "$file" 1
fi
for t in $threads; do
  time_case "read pass" "$t" "$bytes" - "$work/readpass" "$file" "$t"
  time_case "recsplit -f lines -c" "$t" "$bytes" - "$recsplit" -f lines -j "$t" -c "$file"
  time_case "recsplit -f lines --offsets" "$t" "$bytes" - "$recsplit" -f lines -j "$t" --offsets "$file"
  if [[ -n $csv ]]; then
    time_case "recsplit -f csv -c" "$t" "$bytes" "$rows" "$recsplit" -f csv --header -j "$t" -c "$file"
    time_case "recsplit -f csv --offsets" "$t" "$bytes" - "$recsplit" -f csv --header -j "$t" --offsets "$file"
  else
    row "recsplit -f csv -c" "$t" "$bytes" - "not supported" "$rows"
    row "recsplit -f csv --offsets" "$t" "$bytes" - "not supported" -
  fi
  if [[ -n $node_peers ]]; then
    time_case "DuckDB count(*)" "$t" "$bytes" "$rows" env PEERS="$peers" POLARS_MAX_THREADS="$t" node \
      "$work/peers.mjs" duckdb "$file" "$t"
    time_case "Polars len()" "$t" "$bytes" "$rows" env PEERS="$peers" POLARS_MAX_THREADS="$t" node \
      "$work/peers.mjs" polars "$file" "$t"
  else
    row "DuckDB count(*)" "$t" "$bytes" - "not installed" "$rows"
    row "Polars len()" "$t" "$bytes" - "not installed" "$rows"
  fi
done
cat > "$work/pycsv.py" <<'PY'
import csv, sys
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    r = csv.reader(f)
    next(r)
    print(sum(1 for _ in r))
PY
cat > "$work/pandas_count.py" <<'PY'
import sys, pandas
print(len(pandas.read_csv(sys.argv[1])))
PY
time_case "Python csv (scaled)" 1 "$slice_bytes" "$slice_rows" "$python" "$work/pycsv.py" "$slice"
if [[ -n $pandas_version ]]; then
  time_case "pandas.read_csv (scaled)" 1 "$slice_bytes" "$slice_rows" "$python" "$work/pandas_count.py" "$slice"
else
  row "pandas.read_csv (scaled)" 1 "$slice_bytes" - "not installed" "$slice_rows"
fi

# --- quoted line breaks that look like rows ----------------------------------
tricky=$work/tricky-check.tsv
printf 'file\treader\tthreads\trows\ttrue\n' > "$tricky"
{ read -r small_rows; read -r big_rows; } < "$work/tricky-rows"
for f in tricky.csv tricky-big.csv; do
  want=$small_rows
  [[ $f == tricky-big.csv ]] && want=$big_rows
  for t in 1 "$all"; do
    if [[ -n $node_peers ]]; then
      printf '%s\tDuckDB read_csv (parallel=true)\t%s\t%s\t%s\n' "$f" "$t" \
        "$(peer duckdb "$work/$f" "$t" 2>&1 | head -1 | cut -c1-150)" "$want" >> "$tricky"
      printf '%s\tPolars scanCSV\t%s\t%s\t%s\n' "$f" "$t" \
        "$(peer polars "$work/$f" "$t" 2>&1 | head -1 | cut -c1-150)" "$want" >> "$tricky"
    fi
    if [[ -n $csv ]]; then
      printf '%s\trecsplit -f csv --header -c\t%s\t%s\t%s\n' "$f" "$t" \
        "$("$recsplit" -f csv --header -j "$t" -c "$work/$f" 2>&1 | head -1)" "$want" >> "$tricky"
    fi
  done
  printf '%s\tPython csv\t1\t%s\t%s\n' "$f" "$("$python" "$work/pycsv.py" "$work/$f")" "$want" >> "$tricky"
  printf '%s\twc -l (minus the header)\t1\t%s\t%s\n' "$f" "$(($(wc -l < "$work/$f") - 1))" "$want" >> "$tricky"
done
column -t -s $'\t' "$tricky"

# --- the table, the ratios and the chart ---------------------------------------
"$python" - "$results" "$tricky" "$out" "$bytes" "$versions" "$pandas_version" "$file" <<'PY'
import csv, os, sys
results, tricky, out, total, versions, pandas_version, path = sys.argv[1:8]
total = int(total)
rows = list(csv.DictReader(open(results), delimiter="\t"))
model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
timed = lambda r: r["seconds"] not in ("-", "")
def gbs(r):
    return int(r["bytes"]) / float(r["seconds"]) / 1e9
def seconds_whole(r):  # scaled to the whole input
    return float(r["seconds"]) * total / int(r["bytes"])
def answer(r):
    if not timed(r):
        return r["count"]
    if r["count"] in ("-", "") or r["expected"] in ("-", ""):
        return r["count"] if r["count"] not in ("-", "") else ""
    if r["count"] == r["expected"]:
        return r["count"]
    return "**%s (wrong: %s rows)**" % (r["count"], r["expected"])
by = {(r["case"], r["threads"]): r for r in rows}
threads = sorted({r["threads"] for r in rows if r["case"] == "read pass"}, key=int)
lines = ["# CSV rows counted", "",
         "%s: %d MiB in the page cache; GB/s = 10^9 bytes per second, hyperfine medians; %s, %d CPUs. "
         "Peers: %s; pandas %s. Written by bench/csv_bench.sh." %
         (os.path.basename(path), total >> 20, model, os.cpu_count(), versions, pandas_version or "absent"), "",
         "| case | threads | seconds (whole input) | GB/s | rows counted |", "|---|---|---|---|---|"]
for r in rows:
    if timed(r):
        lines.append("| %s | %s | %.3f | %.2f | %s |" % (r["case"], r["threads"], seconds_whole(r), gbs(r), answer(r)))
    else:
        lines.append("| %s | %s | - | - | %s |" % (r["case"], r["threads"], answer(r)))
scaled = [r for r in rows if "scaled" in r["case"]]
lines += ["", "The node rows include node's start-up and the loading of both modules (the `node (start-up)` row). "
          "Python's csv and pandas ran on the first %d MiB, their time scaled to the whole input." %
          ((int(scaled[0]["bytes"]) >> 20) if scaled else 0)]

# Speed of a row over the speed of a reference row (on its bytes): above 1 is faster.
def ratio(case, t, ref, rt):
    a, b = by.get((case, t)), by.get((ref, rt))
    if a is None or b is None:
        return None, "n/a"
    if not timed(a) or not timed(b):
        return None, "n/a (%s)" % (a["count"] if not timed(a) else b["count"])
    return gbs(a) / gbs(b), "%.2fx" % (gbs(a) / gbs(b))
checks = []
for case in ("recsplit -f lines -c", "recsplit -f lines --offsets"):
    checks.append((case, "1", "wc -l", "1", 0.5))
for case in ("recsplit -f csv -c", "recsplit -f csv --offsets"):
    checks.append((case, "1", "wc -l", "1", 0.4))
for t in threads:
    for case in ("recsplit -f csv -c", "recsplit -f csv --offsets", "recsplit -f lines -c"):
        checks.append((case, t, "read pass", t, 0.5 if t != "1" and "csv" in case else None))
for t in threads:
    for peer in ("DuckDB count(*)", "Polars len()"):
        checks.append(("recsplit -f csv -c", t, peer, t, 5.0))
lines += ["", "## Ratios", "", "Speed of a case over the speed of a reference (above 1: faster).", "",
          "| case | -j | against | -j | ratio | target |", "|---|---|---|---|---|---|"]
for case, t, ref, rt, target in checks:
    value, text = ratio(case, t, ref, rt)
    goal = "" if target is None else ">= %.1fx%s" % (target, "" if value is None else
                                                      (" (met)" if value >= target else " (**not met**)"))
    lines.append("| %s | %s | %s | %s | %s | %s |" % (case, t, ref, rt, text, goal))

lines += ["", "## Quoted line breaks that look like rows", "",
          "| file | reader | threads | rows counted | true rows |", "|---|---|---|---|---|"]
for r in csv.DictReader(open(tricky), delimiter="\t"):
    mark = "" if r["rows"] == r["true"] else " (wrong)"
    lines.append("| %s | %s | %s | %s%s | %s |" % (r["file"], r["reader"], r["threads"], r["rows"], mark, r["true"]))
open(out + ".md", "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    print("(matplotlib is not installed: no chart)")
    sys.exit(0)
shown = [r for r in rows if timed(r)]
labels = ["%s -j %s" % (r["case"], r["threads"]) for r in shown]
values = [gbs(r) for r in shown]
colours = ["#1f4e9c" if "recsplit -f csv" in r["case"] else "#4f86d9" if "recsplit" in r["case"]
           else "#9a9a9a" if r["case"] in ("wc -l", "cat", "node (start-up)", "read pass") else "#e07b1a"
           for r in shown]
fig, ax = plt.subplots(figsize=(10, 0.38 * len(shown) + 1.2))
ax.barh(range(len(shown)), values, color=colours)
ax.set_yticks(range(len(shown)))
ax.set_yticklabels(labels)
ax.invert_yaxis()
ax.set_xlabel("GB/s (higher is better)")
ax.set_title("CSV rows counted, %d MiB in the page cache" % (total >> 20))
ax.grid(axis="x", alpha=0.3)
for k, v in enumerate(values):
    ax.text(v, k, " %.2f" % v, va="center")
fig.tight_layout()
fig.savefig(out + ".png", dpi=100)
PY
