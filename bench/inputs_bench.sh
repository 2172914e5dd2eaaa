#!/usr/bin/env bash
# recsplit's input and output options against the tools that do the same job
# (run by hand):
#
#   bench/inputs_bench.sh [RECSPLIT] [SIZE_MIB]
#
# Inputs (generated into WORKDIR, default /tmp/recsplit-inputs-bench, and kept):
# a pretty-printed JSON array of SIZE_MIB (default 100) MiB, the same records
# as JSON Lines, and that file compressed with gzip, zstd and xz.
# Cases, each with its median time and its ratio to the first of its group:
#   compact  recsplit --compact, recsplit (no compaction), jq -c '.[]'
#   gzip     recsplit -c FILE.gz, gzip -dc, gzip -dc | recsplit -c
#   zstd     the same with zstd, xz the same with xz
#   split    recsplit --split-records, split -l (both on the JSON Lines)
# Timed with hyperfine (--runs RUNS, default 5; jq once), pinned to one core
# with taskset when CPU is set (the decompressor pipes then get two cores).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
recsplit=$(realpath "${1:-$root/build/tools/recsplit/recsplit}")
size_mib=${2:-100}
work=${WORKDIR:-/tmp/recsplit-inputs-bench}
runs=${RUNS:-5}
command -v hyperfine >/dev/null || { echo "inputs_bench: needs hyperfine" >&2; exit 2; }
[[ -x $recsplit ]] || { echo "inputs_bench: no executable $recsplit" >&2; exit 2; }
mkdir -p "$work"
array=$work/array.json
jsonl=$work/records.jsonl

if [[ ! -s $array || $(cat "$work/size" 2>/dev/null) != "$size_mib" ]]; then
  echo "generating ${size_mib} MiB inputs in $work ..." >&2
  /usr/bin/python3 - "$array" "$jsonl" "$size_mib" <<'PY'
import json, random, sys
array_path, jsonl_path, size = sys.argv[1], sys.argv[2], int(sys.argv[3]) << 20
rng = random.Random(42)
words = ["alpha", "beta", "gamma", "quote \" inside", "back\\slash", "brackets [ { ] }", "Gödel", "東京"]
pool = [{"id": i, "name": " ".join(rng.choice(words) for _ in range(rng.randrange(1, 6))),
         "score": rng.randrange(10 ** 6), "tags": [rng.choice(words) for _ in range(rng.randrange(0, 4))],
         "address": {"city": rng.choice(words), "geo": [rng.randrange(-90, 90), rng.randrange(-180, 180)]}}
        for i in range(20000)]
with open(array_path, "w", encoding="utf-8") as a, open(jsonl_path, "w", encoding="utf-8") as j:
    a.write("[\n")
    written, i = 0, 0
    while written < size:
        r = dict(pool[i % len(pool)], id=i)
        text = ("  " if i == 0 else ",\n  ") + json.dumps(r, indent=2, ensure_ascii=False).replace("\n", "\n  ")
        a.write(text)
        j.write(json.dumps(r, ensure_ascii=False) + "\n")
        written += len(text)
        i += 1
    a.write("\n]\n")
PY
  gzip -kf "$jsonl"
  zstd -qf "$jsonl" -o "$jsonl.zst"
  xz -kf -T4 "$jsonl"
  echo "$size_mib" > "$work/size"
fi

pin=()
[[ -n ${CPU:-} ]] && pin=(taskset -c "$CPU")
results=$work/results.tsv
: > "$results"
measure() {  # GROUP NAME RUNS COMMAND
  hyperfine --style basic --output pipe --warmup 1 --runs "$3" --export-json "$work/h.json" -n "$2" "$4" >&2
  printf '%s\t%s\t%s\n' "$1" "$2" \
    "$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$work/h.json")" \
    >> "$results"
}
r="${pin[*]} $recsplit"
cd "$work"
measure compact "recsplit --compact" "$runs" "$r --compact array.json"
measure compact "recsplit" "$runs" "$r array.json"
command -v jq >/dev/null && measure compact "jq -c '.[]'" 1 "${pin[*]} jq -c '.[]' array.json"
for z in gz zst xz; do
  case $z in gz) d="gzip -dc" ;; zst) d="zstd -dcq" ;; xz) d="xz -dc" ;; esac
  measure "$z" "recsplit -c FILE.$z" "$runs" "$r -c records.jsonl.$z"
  measure "$z" "$d FILE.$z" "$runs" "${pin[*]} $d records.jsonl.$z"
  measure "$z" "$d | recsplit -c" "$runs" "$d records.jsonl.$z | $r -c"
done
mkdir -p split-out
measure split "recsplit --split-records" "$runs" "cd split-out && $r -f lines --split-records 100000 ../records.jsonl"
measure split "split -l" "$runs" "cd split-out && ${pin[*]} split -l 100000 ../records.jsonl"
rm -rf split-out

/usr/bin/python3 - "$results" <<'PY'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
first = {}
print("%-8s %-28s %10s %12s" % ("group", "command", "seconds", "ratio"))
for group, name, seconds in rows:
    s = float(seconds)
    first.setdefault(group, s)
    print("%-8s %-28s %10.3f %11.2fx" % (group, name, s, s / first[group]))
PY
