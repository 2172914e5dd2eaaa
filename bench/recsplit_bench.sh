#!/usr/bin/env bash
# recsplit against its peers on large generated inputs (run by hand).
#
#   bench/recsplit_bench.sh [RECSPLIT] [SIZE_MIB]
#
# RECSPLIT is the binary (default build/tools/recsplit/recsplit); SIZE_MIB the
# size of each generated input (default 200). The inputs go to WORKDIR
# (default /tmp/recsplit-bench) and are kept there for the next run:
#   array.json    a pretty-printed JSON array of objects (strings with
#                 escapes, brackets and UTF-8, nested objects and arrays)
#   records.jsonl the same records as JSON Lines
# Cases, each with the time and its ratio to recsplit:
#   array   recsplit, recsplit -c, recsplit from a pipe, cat, jq -c '.[]',
#           python3 json load and dump
#   jsonl   recsplit, recsplit -c, cat, wc -l, jq -c .
#   lines   recsplit -f lines, recsplit -c -f lines, wc -l
# Timed with hyperfine when it is installed (output through a pipe), else with
# bash's time (best of RUNS). Environment: WORKDIR, RUNS (fast cases, default
# 5), SLOW_RUNS (jq and python, default 1), SKIP_SLOW=1 leaves jq and python
# out.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
recsplit=${1:-$root/build/tools/recsplit/recsplit}
size_mib=${2:-200}
work=${WORKDIR:-/tmp/recsplit-bench}
runs=${RUNS:-5}
slow_runs=${SLOW_RUNS:-1}
skip_slow=${SKIP_SLOW:-0}

[[ -x $recsplit ]] || { echo "recsplit_bench: no executable $recsplit (build it first)" >&2; exit 2; }
mkdir -p "$work"
array=$work/array.json
jsonl=$work/records.jsonl

# --- inputs ------------------------------------------------------------------
if [[ ! -s $array || ! -s $jsonl || $(cat "$work/size" 2>/dev/null) != "$size_mib" ]]; then
  echo "generating ${size_mib} MiB inputs in $work ..."
  python3 - "$array" "$jsonl" "$size_mib" <<'EOF'
import json, random, sys
array_path, jsonl_path, size = sys.argv[1], sys.argv[2], int(sys.argv[3]) << 20
rng = random.Random(42)
words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "Gödel", "東京",
         "quote \" inside", "back\\slash", "brackets [ { ] }", "tab\tand\nnewline", "🚀"]
def record(i):
    return {"id": i, "name": " ".join(rng.choice(words) for _ in range(rng.randrange(1, 6))),
            "score": rng.random() * 1000, "active": rng.random() < 0.5, "parent": None,
            "tags": [rng.choice(words) for _ in range(rng.randrange(0, 4))],
            "address": {"city": rng.choice(words), "zip": "%05d" % rng.randrange(100000),
                        "geo": [rng.uniform(-90, 90), rng.uniform(-180, 180)]}}
# A pool of distinct records, repeated with fresh ids up to the size.
pool = [record(i) for i in range(20000)]
with open(array_path, "w", encoding="utf-8") as a, open(jsonl_path, "w", encoding="utf-8") as j:
    a.write("[\n")
    written, i = 0, 0
    while written < size:
        r = dict(pool[i % len(pool)], id=i)
        pretty = json.dumps(r, indent=2, ensure_ascii=False)
        text = ("  " if i == 0 else ",\n  ") + pretty.replace("\n", "\n  ")
        a.write(text)
        j.write(json.dumps(r, ensure_ascii=False) + "\n")
        written += len(text)
        i += 1
    a.write("\n]\n")
print("records:", i)
EOF
  echo "$size_mib" > "$work/size"
fi
ls -l "$array" "$jsonl"
head -c 64M "$jsonl" | grep -c '' >/dev/null  # warm the page cache a little
cat "$array" "$jsonl" >/dev/null

# --- timing ------------------------------------------------------------------
results=$work/results.tsv
: > "$results"
have_hyperfine=0
command -v hyperfine >/dev/null && have_hyperfine=1

# measure GROUP NAME RUNS COMMAND: appends "GROUP<TAB>NAME<TAB>SECONDS".
measure() {
  local group=$1 name=$2 n=$3 command=$4 seconds
  if [[ $have_hyperfine == 1 ]]; then
    hyperfine --style basic --output pipe --warmup $((n > 1 ? 1 : 0)) --runs "$n" \
      --export-json "$work/h.json" -n "$name" "$command" >&2
    seconds=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$work/h.json")
  else
    local times=() t
    for ((k = 0; k < n; ++k)); do
      t=$( { TIMEFORMAT=%R; time bash -c "$command" | cat >/dev/null; } 2>&1 )
      times+=("$t")
    done
    seconds=$(printf '%s\n' "${times[@]}" | sort -g | head -n 1)
  fi
  printf '%s\t%s\t%s\n' "$group" "$name" "$seconds" >> "$results"
}

q() { printf '%q' "$1"; }
r=$(q "$recsplit")
a=$(q "$array")
j=$(q "$jsonl")

measure array "recsplit" "$runs" "$r $a"
measure array "recsplit -c" "$runs" "$r -c $a"
measure array "cat | recsplit -" "$runs" "cat $a | $r -"
measure array "cat" "$runs" "cat $a"
if [[ $skip_slow != 1 ]] && command -v jq >/dev/null; then
  measure array "jq -c '.[]'" "$slow_runs" "jq -c '.[]' $a"
fi
if [[ $skip_slow != 1 ]]; then
  measure array "python3 json" "$slow_runs" \
    "python3 -c 'import json,sys; [sys.stdout.write(json.dumps(x, ensure_ascii=False) + \"\\n\") for x in json.load(open(sys.argv[1]))]' $a"
fi
measure jsonl "recsplit" "$runs" "$r $j"
measure jsonl "recsplit -c" "$runs" "$r -c $j"
measure jsonl "cat" "$runs" "cat $j"
measure jsonl "wc -l" "$runs" "wc -l $j"
if [[ $skip_slow != 1 ]] && command -v jq >/dev/null; then
  measure jsonl "jq -c ." "$slow_runs" "jq -c . $j"
fi
measure lines "recsplit -f lines" "$runs" "$r -f lines $j"
measure lines "recsplit -c -f lines" "$runs" "$r -c -f lines $j"
measure lines "wc -l" "$runs" "wc -l $j"

# --- ratios ------------------------------------------------------------------
python3 - "$results" "$array" "$jsonl" <<'EOF'
import os, sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
sizes = {"array": os.path.getsize(sys.argv[2]), "jsonl": os.path.getsize(sys.argv[3]),
         "lines": os.path.getsize(sys.argv[3])}
base = {}
for group, name, seconds in rows:
    if name.startswith("recsplit") and group not in base:
        base[group] = float(seconds)
print()
print("%-6s %-20s %10s %10s %14s" % ("input", "command", "seconds", "MiB/s", "time/recsplit"))
for group, name, seconds in rows:
    s = float(seconds)
    print("%-6s %-20s %10.3f %10.0f %13.2fx" % (group, name, s, sizes[group] / s / 2**20, s / base[group]))
EOF
