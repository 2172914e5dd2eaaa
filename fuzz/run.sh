#!/usr/bin/env bash
# Runs every libFuzzer target (one per fuzz/fuzz_*.cpp) for a bounded time,
# several side by side, and fails on any finding.
#
#   fuzz/run.sh [SECONDS [BUILD_DIR]]
#
#   SECONDS    time given to each target (-max_total_time), default 60; for
#              long runs by hand give hours (e.g. 14400)
#   BUILD_DIR  a build directory configured with clang++ and
#              -DNEWLINE_BUILD_FUZZERS=ON; default $NEWLINE_FUZZ_BUILD_DIR,
#              else build-fuzz in the checkout. The targets are built in it
#              (configured first when it has no CMakeCache.txt).
#
# Environment:
#   NEWLINE_FUZZ_BUILD_DIR  the build directory when none is given
#   NEWLINE_FUZZ_TARGETS    the targets to run (default: every fuzz/fuzz_*.cpp)
#   NEWLINE_FUZZ_JOBS       how many targets run at once (default: all of
#                           them, at most one per processor)
#   NEWLINE_FUZZ_MAX_LEN    longest input the fuzzers make (default 4096)
#   NEWLINE_FUZZ_CXX        the clang++ to probe and configure with (default
#                           clang++)
#   NEWLINE_FUZZ_BUILD_JOBS parallel jobs of the build (default 4)
#   NEWLINE_CACHE_DIR       where the corpora are kept between runs (default
#                           ${XDG_CACHE_HOME:-~/.cache}/newline)
#   CI                      when "true", a missing clang++ or fuzzer runtime
#                           is a failure (status 2) instead of a skip
#
# Each target reads $NEWLINE_CACHE_DIR/corpus/<target> (made by
# fuzz/prepare-corpus.sh; new inputs found are added to it, so it grows from
# run to run on the same machine) and fuzz/seeds/<target>, and writes what it
# finds to fuzz/artifacts/<target>/ (emptied when the target starts) and its
# log to fuzz/artifacts/<target>.log.
# Reproduce a finding with BUILD_DIR/fuzz/<target> <artifact>.
#
# Exit status: 0 when no target found anything, or when clang++ or its
# libFuzzer runtime is missing outside CI (the run is skipped with a message);
# 1 on any finding (crash, disagreement with the reference models, leak,
# timeout, out of memory); 2 when the targets cannot be built or run.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
seconds=${1:-60}
build=${2:-${NEWLINE_FUZZ_BUILD_DIR:-$root/build-fuzz}}
cache=${NEWLINE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/newline}
if [[ -n ${NEWLINE_FUZZ_TARGETS:-} ]]; then
  read -r -a targets <<<"$NEWLINE_FUZZ_TARGETS"
else
  targets=()
  for source in "$here"/fuzz_*.cpp; do
    [[ -f $source ]] && targets+=("$(basename "$source" .cpp)")
  done
fi
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz: no fuzz/fuzz_*.cpp targets" >&2
  exit 2
fi
procs=$(nproc)
jobs=${NEWLINE_FUZZ_JOBS:-$((${#targets[@]} < procs ? ${#targets[@]} : procs))}
max_len=${NEWLINE_FUZZ_MAX_LEN:-4096}

if ! [[ $seconds =~ ^[0-9]+$ && $jobs =~ ^[1-9][0-9]*$ && $max_len =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: fuzz/run.sh [SECONDS [BUILD_DIR]] (SECONDS, NEWLINE_FUZZ_JOBS and NEWLINE_FUZZ_MAX_LEN are numbers)" >&2
  exit 2
fi

# Skip cleanly without clang's fuzzer runtime, except under CI.
skip() {
  if [[ ${CI:-} == true ]]; then
    echo "fuzz: ERROR: $*; CI=true: failing instead of skipping" >&2
    exit 2
  fi
  echo "fuzz: $*; skipping the fuzzers"
  exit 0
}
cxx=${NEWLINE_FUZZ_CXX:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  skip "$cxx not found"
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/p.cpp"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
  skip "$cxx has no libFuzzer runtime (-fsanitize=fuzzer)"
fi

# Build the targets.
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNEWLINE_BUILD_FUZZERS=ON -DNEWLINE_WARNINGS_AS_ERRORS=ON -DNEWLINE_BUILD_TESTS=OFF \
    -DNEWLINE_BUILD_BENCHMARKS=OFF -DNEWLINE_BUILD_TOOLS=OFF -DNEWLINE_BUILD_EXAMPLES=OFF || exit 2
fi
cmake --build "$build" -j"${NEWLINE_FUZZ_BUILD_JOBS:-4}" --target "${targets[@]}" || exit 2
for t in "${targets[@]}"; do
  if [[ ! -x $build/fuzz/$t ]]; then
    echo "fuzz: $build/fuzz/$t was not built (is $build configured with clang++ and -DNEWLINE_BUILD_FUZZERS=ON?)" >&2
    exit 2
  fi
done

# run TARGET: one bounded run; its status is libFuzzer's.
run() {
  local t=$1
  mkdir -p "$cache/corpus/$t" "$here/artifacts/$t"
  local -a dirs=("$cache/corpus/$t")
  [[ -d $here/seeds/$t ]] && dirs+=("$here/seeds/$t")
  "$build/fuzz/$t" -max_total_time="$seconds" -max_len="$max_len" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$here/artifacts/$t/" "${dirs[@]}" >"$here/artifacts/$t.log" 2>&1
}

# report TARGET STATUS: one line per target; the log's tail on a finding.
report() {
  local t=$1 status=$2 log=$here/artifacts/$1.log
  local execs time
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || true)
  time=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | grep -o 'in [0-9]*' | grep -o '[0-9]*' || true)
  if [[ $status -eq 0 ]]; then
    echo "fuzz: $t: no finding, ${execs:-?} executions in ${time:-$seconds} s"
    return 0
  fi
  echo "fuzz: $t: FINDING (status $status) after ${execs:-?} executions; log $log" >&2
  tail -n 40 "$log" >&2
  local a
  for a in "$here/artifacts/$t"/*; do
    [[ -f $a ]] && echo "fuzz: reproduce with: $build/fuzz/$t $a" >&2
  done
  return 1
}

failed=0
declare -A pids=()
# collect: reports the targets that have finished.
collect() {
  local d
  for d in "${!pids[@]}"; do
    [[ -f $here/artifacts/$d.status ]] || continue
    wait "${pids[$d]}" 2>/dev/null || true
    report "$d" "$(cat "$here/artifacts/$d.status")" || failed=1
    unset "pids[$d]"
  done
}
echo "fuzz: ${#targets[@]} targets (${targets[*]}), $jobs at once, corpora in $cache/corpus"
for t in "${targets[@]}"; do
  while [[ ${#pids[@]} -ge $jobs ]]; do
    sleep 1
    collect
  done
  rm -rf "$here/artifacts/$t" "$here/artifacts/$t.status"
  echo "fuzz: running $t for $seconds s"
  (
    status=0
    run "$t" || status=$?
    echo "$status" >"$here/artifacts/$t.status"
  ) &
  pids[$t]=$!
done
while [[ ${#pids[@]} -gt 0 ]]; do
  sleep 1
  collect
done

if [[ $failed -ne 0 ]]; then
  echo "fuzz: findings in $here/artifacts" >&2
  exit 1
fi
echo "fuzz: no finding"
