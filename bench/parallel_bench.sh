#!/usr/bin/env bash
# Scaling of libnewline_parallel on big files in the page cache: nlp_count and
# nlp_find_records at 1, 2, 4, 8 and 15 threads beside a parallel read-only
# pass over the same mapping, and `cat FILE > /dev/null` and `jq -c '.[]'`
# (when jq is installed) on the same array for reference.
#
#   bench/parallel_bench.sh [SIZE_MIB (1024)] [DIR (/tmp/newline-parallel-bench)]
#
# Environment: BUILD_DIR (default build), REPEATS (5).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size=${1:-1024}
dir=${2:-/tmp/newline-parallel-bench}
build=${BUILD_DIR:-$root/build}
repeats=${REPEATS:-5}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 --target parallel_bench >/dev/null
bench=$build/parallel_bench
mkdir -p "$dir"
for kind in array pretty jsonl; do
  [[ -s $dir/$kind.json ]] || "$bench" generate "$kind" "$size" "$dir/$kind.json"
done
"$bench" run "$dir/array.json" array "$repeats"
"$bench" run "$dir/pretty.json" array "$repeats"
"$bench" run "$dir/jsonl.json" jsonl "$repeats"
echo "cat > /dev/null:"
for f in array pretty jsonl; do
  s=$(date +%s.%N); cat "$dir/$f.json" >/dev/null; e=$(date +%s.%N)
  awk -v b="$(stat -c %s "$dir/$f.json")" -v t="$(echo "$e - $s" | bc)" -v f="$f" \
    'BEGIN { printf "  %-7s %6.2f GB/s\n", f, b / t / 1e9 }'
done
if command -v jq >/dev/null; then
  s=$(date +%s.%N); jq -c '.[]' "$dir/array.json" | wc -l >/dev/null; e=$(date +%s.%N)
  awk -v b="$(stat -c %s "$dir/array.json")" -v t="$(echo "$e - $s" | bc)" \
    'BEGIN { printf "jq -c .[] (array): %6.3f GB/s\n", b / t / 1e9 }'
fi
