#!/usr/bin/env bash
# recsplit -c on compressed files against the fastest parallel decompressor
# alone into wc -l (run by hand, one run, every case side by side):
#
#   bench/compressed_bench.sh [RECSPLIT] [SIZE_MIB]
#
# Inputs (generated into WORKDIR, default /tmp/recsplit-compressed-bench, and
# kept): JSON Lines and a CSV (with quoted fields, some across lines) of
# SIZE_MIB (default 1100) MiB each, compressed as
#   bgzf   bgzip -@T (gzip members that give their sizes)
#   pzstd  pzstd -p T (zstd frames, each behind a skippable frame)
#   xz     xz -T T (blocks that give their sizes)
#   gz     pigz -p T (one gzip stream)
#   zst    zstd -T0 (one zstd frame)
# Cases for each: recsplit -c -j 1, recsplit -c -j T, and the decompressor
# alone into wc -l (bgzip -d -@T, pzstd -d -p T, xz -d -T T, pigz -dc,
# zstd -dc -T0), timed with hyperfine (--runs RUNS, default 5). T is THREADS,
# default 15. The machine's load average is printed before and after: on a
# shared machine the numbers mean little without it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
recsplit=$(realpath "${1:-$root/build/tools/recsplit/recsplit}")
size_mib=${2:-1100}
work=${WORKDIR:-/tmp/recsplit-compressed-bench}
runs=${RUNS:-5}
t=${THREADS:-15}
for tool in hyperfine bgzip pzstd pigz zstd xz; do
  command -v $tool >/dev/null || { echo "compressed_bench: needs $tool" >&2; exit 2; }
done
[[ -x $recsplit ]] || { echo "compressed_bench: no executable $recsplit" >&2; exit 2; }
mkdir -p "$work"
cd "$work"

if [[ ! -s data.csv || $(cat size 2>/dev/null) != "$size_mib" ]]; then
  echo "generating ${size_mib} MiB of JSON Lines and of CSV in $work ..." >&2
  /usr/bin/python3 - data.jsonl data.csv "$size_mib" <<'PY'
import random, sys
jsonl, csv, size = sys.argv[1], sys.argv[2], int(sys.argv[3]) << 20
rng = random.Random(42)
words = ["alpha", "beta", "gamma", 'quote \\" inside', "back\\\\slash", "brackets [ { ] }", "delta", "epsilon"]
def write(path, header, row):
    with open(path, "w") as f:
        f.write(header)
        n, i = 0, 0
        while n < size:
            block = "".join(row(i + k) for k in range(1000))
            f.write(block)
            n += len(block)
            i += 1000
def json_row(i):
    return '{"id":%d,"name":"%s","score":%d,"hex":"%s","tags":["%s","%s"],"geo":[%d,%d]}\n' % (
        i, " ".join(rng.choice(words) for _ in range(rng.randrange(1, 5))), rng.randrange(10**6),
        rng.randbytes(rng.randrange(0, 12)).hex(), rng.choice(words), rng.choice(words),
        rng.randrange(-90, 90), rng.randrange(-180, 180))
notes = ["plain", '"quoted, with a comma"', '"two\nlines"', '"a ""quote"" inside"']
def csv_row(i):
    return "%d,%s,%d,%s,%s\n" % (i, rng.choice(words[:3] + words[6:]), rng.randrange(10**6),
                                 rng.randbytes(rng.randrange(0, 12)).hex(), rng.choice(notes))
write(jsonl, "", json_row)
write(csv, "id,name,score,hex,note\n", csv_row)
PY
  for d in data.jsonl data.csv; do
    bgzip -@"$t" -c "$d" > "$d.bgz"
    pzstd -q -p "$t" -c "$d" > "$d.pzst"
    xz -q -T "$t" -c "$d" > "$d.xz"
    pigz -p "$t" -c "$d" > "$d.gz"
    zstd -q -T0 -c "$d" > "$d.zst"
  done
  echo "$size_mib" > size
fi

results=$work/results.tsv
: > "$results"
measure() {  # DATA LAYOUT CASE COMMAND
  hyperfine --style basic --output pipe --warmup 1 --runs "$runs" --export-json "$work/h.json" -n "$3" "$4" >&2
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" \
    "$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$work/h.json")" \
    >> "$results"
}
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
before=$(cut -d' ' -f1-3 /proc/loadavg)
for d in jsonl csv; do
  f=()
  [[ $d == csv ]] && f=(-f csv)
  for z in bgz pzst xz gz zst; do
    file=data.$d.$z
    case $z in
      bgz) dec="bgzip -d -@$t -c" ;;
      pzst) dec="pzstd -d -q -p $t -c" ;;
      xz) dec="xz -d -T $t -c" ;;
      gz) dec="pigz -dc" ;;
      zst) dec="zstd -dcq -T0" ;;
    esac
    measure "$d" "$z" "recsplit -c -j 1" "$recsplit -c ${f[*]} -j 1 $file"
    measure "$d" "$z" "recsplit -c -j $t" "$recsplit -c ${f[*]} -j $t $file"
    measure "$d" "$z" "decompressor | wc -l" "$dec $file | wc -l"
  done
done
after=$(cut -d' ' -f1-3 /proc/loadavg)

/usr/bin/python3 - "$results" "$t" "$before" "$after" "$runs" <<'PY'
import collections, sys
path, t, before, after, runs = sys.argv[1:]
cell = collections.OrderedDict()
for line in open(path):
    data, layout, case, seconds = line.rstrip("\n").split("\t")
    cell.setdefault((data, layout), {})[case] = float(seconds)
cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
print("%s, %d CPUs; load average %s before, %s after; median of %s runs" % (cpu, __import__("os").cpu_count(),
                                                                         before, after, runs))
print()
print("| input | layout | recsplit -c -j 1 | recsplit -c -j %s | decompressor alone into wc -l | -j %s / decompressor |" % (t, t))
print("| --- | --- | ---: | ---: | ---: | ---: |")
for (data, layout), c in cell.items():
    one, many, dec = c["recsplit -c -j 1"], c["recsplit -c -j %s" % t], c["decompressor | wc -l"]
    print("| %s | %s | %.2f s | %.2f s | %.2f s | %.2fx |" % (data, layout, one, many, dec, many / dec))
PY
