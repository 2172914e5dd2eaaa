#!/usr/bin/env bash
# Installs the Debian packages that a part of the project needs, only those
# that are missing (nothing is fetched when all are present), so that it is
# safe to run again and again. The one list of the project's packages.
#
#   tools/setup.sh [PURPOSE...] [--list] [--check]
#
# PURPOSE (default: test; several may be given; a leading -- is accepted):
#   try    build the library and recsplit and run them
#   test   build and run every test (ctest: unit tests, examples, recsplit's
#          end-to-end tests against Python's json and jq, the Python package)
#   ci     everything .ci/run does: test, plus clang with its fuzzer runtime,
#          clang-format, the benchmarks' build and the Debian package
#   bench  run the benchmarks and draw their charts (bench/)
#   all    every package named here
# --list   print the packages of the purposes, one a line, and stop
# --check  print the missing packages and exit 1 if there are any; install
#          nothing
#
# Runs apt-get as root (or through sudo). Node and npm may come from outside
# Debian (their Debian packages conflict with such an installation): a working
# `node` / `npm` on the PATH counts as installed.
set -euo pipefail

# package[:probe] per purpose; the probe, a command, also counts as present.
try_packages=(cmake make g++)
test_packages=(
  "${try_packages[@]}"
  libgtest-dev                 # unit tests
  python3 jq                   # recsplit's end-to-end tests compare with both
  nodejs:node npm:npm          # the JSON test suite and the npm data packages
  pkg-config                   # the installed-package check
  python3-dev pybind11-dev python3-pytest python3-numpy python3-pandas
  python3-dask python3-distributed python3-fsspec   # the Python package and its tests
  python3-aiohttp python3-requests nginx-light:/usr/sbin/nginx  # URLs over HTTP (fsspec) and the local server of their tests
  python3-zstandard            # newline.dask reads zstd-compressed files
  libsimdjson-dev              # the Python package's newline.read_json parses with it
  zlib1g-dev libzstd-dev liblzma-dev libdeflate-dev gzip zstd xz-utils  # compressed input
  tabix                        # bgzip: the BGZF files of recsplit's compressed-input tests
)
ci_packages=(
  "${test_packages[@]}"
  clang libclang-rt-14-dev     # the clang build, sanitizers and libFuzzer
  clang-format                 # the formatting check (tools/format.sh)
  libbenchmark-dev             # the benchmarks are built (not run) with warnings as errors
  dpkg-dev file                # cpack -G DEB (dpkg-shlibdeps)
)
bench_packages=(
  cmake make g++ libbenchmark-dev libsimdjson-dev jq hyperfine python3 python3-matplotlib
  python3-pandas nodejs npm    # bench/csv_bench.sh's peers (DuckDB and Polars: cd bench && npm ci)
)

usage() {
  sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

list_only=0
check_only=0
wanted=()
for arg in "$@"; do
  case ${arg#--} in
    try) wanted+=("${try_packages[@]}") ;;
    test) wanted+=("${test_packages[@]}") ;;
    ci) wanted+=("${ci_packages[@]}") ;;
    bench) wanted+=("${bench_packages[@]}") ;;
    all) wanted+=("${ci_packages[@]}" "${bench_packages[@]}") ;;
    list) list_only=1 ;;
    check) check_only=1 ;;
    *) usage ;;
  esac
done
[[ ${#wanted[@]} -gt 0 ]] || wanted=("${test_packages[@]}")

# One entry per package, in the order first named.
declare -A seen=()
entries=()
for entry in "${wanted[@]}"; do
  [[ -n ${seen[${entry%%:*}]:-} ]] && continue
  seen[${entry%%:*}]=1
  entries+=("$entry")
done

if [[ $list_only -eq 1 ]]; then
  for entry in "${entries[@]}"; do echo "${entry%%:*}"; done
  exit 0
fi

missing=()
for entry in "${entries[@]}"; do
  package=${entry%%:*}
  probe=${entry#"$package"}
  probe=${probe#:}
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then continue; fi
  if [[ -n $probe ]] && command -v "$probe" >/dev/null 2>&1 && "$probe" --version >/dev/null 2>&1; then continue; fi
  missing+=("$package")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "setup: all ${#entries[@]} packages present"
  exit 0
fi
echo "setup: missing: ${missing[*]}"
[[ $check_only -eq 1 ]] && exit 1

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null 2>&1 || { echo "setup: run as root to install them" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
