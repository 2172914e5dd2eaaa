#!/usr/bin/env bash
# Builds the benchmarks (Release), runs all three with JSON output, prints the
# ratio table, and writes the chart and the markdown table.
#
#   bench/run.sh [OUTDIR] [benchmark options...]
#
# OUTDIR (default /tmp/bench-results) receives the JSON of every program,
# ratios.txt, bench.md, bench.png and readme-table.md (the README's table). A full run (no benchmark options) also
# copies bench.md and bench.png into docs/. Options after OUTDIR go to every
# program, e.g. --json=FILE (a real JSON array or JSON Lines file as an extra
# case) or --benchmark_filter=REGEX.
#
# Environment: BUILD_DIR (default build-bench), CXX (the compiler, on the first
# configure), REPETITIONS (9), MIN_TIME (0.1 seconds per repetition), JOBS (2),
# UPDATE_DOCS (1 or 0; by default 1 for a full run), PIN_CPU (a core to run on).
# A full run takes about a minute and a half. Other work on the
# machine skews the figures: compare the ratios (the cases run interleaved, so
# load hits all of them alike) and prefer a quiet machine.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=/tmp/bench-results
if [[ $# -gt 0 && $1 != -* ]]; then
  out=$1
  shift
fi
build=${BUILD_DIR:-$root/build-bench}
repetitions=${REPETITIONS:-9}
min_time=${MIN_TIME:-0.1}
update_docs=${UPDATE_DOCS:-}
if [[ -z $update_docs ]]; then
  update_docs=$([[ $# -eq 0 ]] && echo 1 || echo 0)
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DNEWLINE_BUILD_BENCHMARKS=ON \
  -DNEWLINE_BUILD_TESTS=OFF -DNEWLINE_BUILD_TOOLS=OFF -DNEWLINE_BUILD_EXAMPLES=OFF -DNEWLINE_BUILD_FUZZERS=OFF >/dev/null
cmake --build "$build" --target scanners_bench machines_bench locator_bench -j"${JOBS:-2}"

mkdir -p "$out"
load_before=$(uptime)
echo "$load_before" | tee "$out/load.txt"
started=$(date -u '+%Y-%m-%d %H:%M UTC')
# PIN_CPU=N runs every program on core N (taskset), away from the scheduler's moves.
pin=()
[[ -n ${PIN_CPU:-} ]] && pin=(taskset -c "$PIN_CPU")
for bench in scanners machines locator; do
  echo "== ${bench}_bench"
  "${pin[@]}" "$build/bench/${bench}_bench" \
    --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
    --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true \
    --benchmark_out="$out/$bench.json" --benchmark_out_format=json "$@"
done
load_after=$(uptime)
echo "$load_after" | tee -a "$out/load.txt"

results=("$out/scanners.json" "$out/machines.json" "$out/locator.json")
echo
python3 "$root/bench/plot.py" --table "${results[@]}" | tee "$out/ratios.txt"
python3 "$root/bench/plot.py" --readme "${results[@]}" >"$out/readme-table.md"

# The markdown page: the machine, the compiler, the settings and the table.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
flags=$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=//p' "$build/CMakeCache.txt")
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
cpu_id=$(awk -F': ' '/^cpu family/ { f = $2 } /^model[[:space:]]*:/ { m = $2 } f != "" && m != "" { print "family " f ", model " m; exit }' /proc/cpuinfo)
# AMD family 26 is Zen 5, 25 is Zen 3 and Zen 4.
# The vector extensions decide which kernels the peers pick at run time.
vector_extensions=$(awk -F': ' '/^flags/ { print $2; exit }' /proc/cpuinfo | tr ' ' '\n' |
  grep -E '^(sse4_2|avx|avx2|avx512[a-z_0-9]*|pclmulqdq|bmi2)$' | tr '\n' ' ' | sed 's/ $//')
memchr_kernel="EVEX (AVX-512VL/BW, 256-bit)"
[[ " $vector_extensions " == *" avx512bw "* && " $vector_extensions " == *" avx512vl "* ]] ||
  memchr_kernel=$([[ " $vector_extensions " == *" avx2 "* ]] && echo "AVX2" || echo "SSE2")
simdjson_version=$(pkg-config --modversion simdjson 2>/dev/null ||
  dpkg-query -W -f '${Version}' libsimdjson-dev 2>/dev/null || echo "not found")
simdjson_kernel=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["context"].get("simdjson_implementation", "not built"))' "$out/machines.json" 2>/dev/null || echo "unknown")
benchmark_version=$(dpkg-query -W -f '${Version}' libbenchmark-dev 2>/dev/null || echo "unknown")
{
  echo "# Benchmarks"
  echo
  echo "Throughput in GB/s (10^9 bytes per second of input), the median of $repetitions repetitions;"
  echo "a ratio is newline / peer (above 1: newline is faster), or, for another way of driving"
  echo "newline, that way / the plain call. 1MiB inputs stay in the caches between runs; 64MiB"
  echo "inputs come from memory."
  echo
  echo "- Date: $started"
  echo "- Machine: $cpu ($cpu_id), $(nproc) CPUs visible, $(uname -sr); load before: ${load_before##*load average: }, after: ${load_after##*load average: }"
  echo "- Vector extensions of this processor: $vector_extensions (newline itself uses SSE2 only)"
  echo "- Compiler: $("$cxx" --version | head -1), flags \`$flags\` (SSE2, the x86-64 baseline)"
  echo "- Peers: glibc $(ldd --version | head -1 | awk '{print $NF}') memchr (the kernel glibc picks at load time; for these extensions its $memchr_kernel one), simdjson $simdjson_version (the kernel it picks here: $simdjson_kernel; \`simdjson_westmere\` is its SSE4.2 kernel, sixteen-byte vectors like newline), hand-written loops in bench/; Google Benchmark $benchmark_version"
  echo "- Reproduce: \`${PIN_CPU:+PIN_CPU=$PIN_CPU }bench/run.sh\` (REPETITIONS=$repetitions MIN_TIME=$min_time)"
  echo
  python3 "$root/bench/plot.py" --markdown "${results[@]}"
  echo
  cat <<'EOF'
What the cases do (bench/*_bench.cpp; every case first checks that all implementations find the same
number of lines, records or the same position, else it is reported as an error):

- FindNewline: a loop calling it over text (words, some UTF-8, one line in eight ending CR LF), beside a
  glibc memchr loop doing the same job (find LF, then pass the CR/LF run) and a plain byte loop.
- structural-symbol scanner: the internal BufferedFindBracketQuoteBackSlashSkipNewLines, restarted one
  byte past each of the bytes `[ ] { } " \` it finds, over a compact JSON array, beside a byte loop (the
  machines do not restart it per symbol; this measures the scanner alone).
- JSON Lines: one call of BufferedFindNewJsonLine per record (~1.1 KB records with nested objects, arrays,
  escapes), beside simdjson `iterate_many` counting the documents (and the same with its second thread),
  a hand-written splitter tracking strings, escapes and depth byte by byte, and a memchr line loop (right
  only because every record is one line; the floor of what splitting at line breaks costs).
- arrays: FindBeginningOfJsonArrayMultiLine, then one call of BufferedFindJsonObject per element, beside
  simdjson on-demand array iteration taking each element's raw JSON, and the hand-written splitter.
- locator: BufferedFindArrayByJsonPath finding the array under "items" in `{"meta": {...}, "items": [...]}`,
  the size being that of the skipped "meta" member (nested objects, arrays and long strings); the document
  as one buffer, as successive 64 KiB ranges, and as 64 KiB pieces copied into one reused buffer first;
  beside simdjson on-demand `find_field("items")` and its first element, and beside one
  BufferedFindJsonObject call over the same "meta" member (the element machine on the same bytes).
- simdjson runs twice in every case: with the kernel it picks for this processor (`simdjson`) and with its
  SSE4.2 kernel (`simdjson_westmere`), whose sixteen-byte vectors are as wide as newline's.

![Throughput against the peers](bench.png)
EOF
} >"$out/bench.md"

# The chart needs matplotlib; take the first Python that has it.
python=""
for candidate in python3 /usr/bin/python3; do
  if command -v "$candidate" >/dev/null && "$candidate" -c 'import matplotlib' 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [[ -n $python ]]; then
  "$python" "$root/bench/plot.py" "${results[@]}" "$out/bench.png"
else
  echo "matplotlib not found (apt-get install python3-matplotlib): no chart drawn" >&2
fi

if [[ $update_docs == 1 ]]; then
  mkdir -p "$root/docs"
  cp "$out/bench.md" "$root/docs/bench.md"
  [[ -f $out/bench.png ]] && cp "$out/bench.png" "$root/docs/bench.png"
  echo "written: $root/docs/bench.md${python:+, $root/docs/bench.png}"
else
  echo "written: $out/bench.md${python:+, $out/bench.png}"
fi
