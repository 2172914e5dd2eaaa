#!/usr/bin/env bash
# Installs newline into a scratch prefix and builds tests/consumer/consumer.cpp
# against it twice, through find_package(newline CONFIG) and through
# pkg-config, then runs both and checks what they print. Also checks the
# installed file set (SONAME links, header, package files), that the installed
# recsplit finds its library with no LD_LIBRARY_PATH, that the package refuses
# a request for another major version, and that a project can take newline in
# with add_subdirectory without GoogleTest or Google Benchmark.
#
#   tests/consumer/run.sh [WORKDIR]
#
# WORKDIR (default: a temporary directory, removed afterwards) receives the
# build, the prefix and the consumer builds. CXX picks the compiler,
# NEWLINE_CI_JOBS the parallel build jobs (default: nproc).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
if [[ $# -ge 1 ]]; then
  work=$1
  rm -rf "$work"
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
work=$(cd "$work" && pwd)
cxx=${CXX:-c++}
jobs=${NEWLINE_CI_JOBS:-$(nproc)}
expected="lines=3 objects=3 last=2"
version=$("$root/tools/version.sh")
major=$("$root/tools/version.sh" major)
unset LD_LIBRARY_PATH

fail() { echo "consumer: FAIL: $*" >&2; exit 1; }

echo "== building and installing newline into $work/prefix (no GoogleTest, no Google Benchmark)"
# The default configuration of a fresh checkout, with the test and benchmark
# packages hidden: it must configure and build what it can.
cmake -S "$root" -B "$work/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_INSTALL_PREFIX=/nonexistent >/dev/null
cmake --build "$work/build" -j"$jobs" >/dev/null
# Another prefix than the configured one: every installed file must follow it.
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
prefix=$work/prefix

echo "== checking the installed files"
libdir=$(dirname "$(find "$prefix" -name "libnewline.so.$version" -print -quit)")
[[ -f $libdir/libnewline.so.$version && ! -L $libdir/libnewline.so.$version ]] || fail "no libnewline.so.$version"
[[ $(readlink "$libdir/libnewline.so.$major") == "libnewline.so.$version" ]] || fail "libnewline.so.$major link"
[[ $(readlink "$libdir/libnewline.so") == "libnewline.so.$major" ]] || fail "libnewline.so link"
soname=$(objdump -p "$libdir/libnewline.so.$version" | awk '$1 == "SONAME" { print $2 }')
[[ $soname == "libnewline.so.$major" ]] || fail "SONAME is '$soname'"
cmp -s "$prefix/include/newline.h" "$root/include/newline.h" || fail "installed header differs"
for f in newlineConfig.cmake newlineConfigVersion.cmake newlineTargets.cmake; do
  [[ -f $libdir/cmake/newline/$f ]] || fail "missing $libdir/cmake/newline/$f"
done
[[ -f $libdir/pkgconfig/newline.pc ]] || fail "missing $libdir/pkgconfig/newline.pc"
if grep -rq /nonexistent "$prefix"; then fail "an installed file names the configured prefix"; fi

echo "== installed recsplit finds its library (no LD_LIBRARY_PATH)"
[[ -x $prefix/bin/recsplit ]] || fail "no $prefix/bin/recsplit"
# recsplit needs libnewline_parallel; libnewline too where it calls it.
needed=$(readelf -d "$prefix/bin/recsplit" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
grep -qx "libnewline_parallel.so.$major" <<<"$needed" || fail "installed recsplit does not need libnewline_parallel"
for lib in libnewline libnewline_parallel; do
  grep -qx "$lib.so.$major" <<<"$needed" || continue
  resolved=$(ldd "$prefix/bin/recsplit" | awk -v lib="$lib.so.$major" '$1 == lib { print $3 }')
  [[ -n $resolved && $(realpath "$resolved") == $(realpath "$libdir/$lib.so.$major") ]] \
    || fail "installed recsplit resolves $lib to '$resolved', not the one in $libdir"
done
got=$(printf '[1, {"a": 2}, 3]' | "$prefix/bin/recsplit" -c) || fail "installed recsplit exited with $?"
[[ $got == 2 || $got == 3 ]] || fail "installed recsplit -c printed '$got'"
echo "   recsplit -c: $got"

echo "== consumer through find_package(newline CONFIG)"
cmake -S "$here" -B "$work/consumer-cmake" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-cmake" >/dev/null
got=$("$work/consumer-cmake/consumer") || fail "find_package consumer exited with $? ($got)"
[[ $got == "$expected" ]] || fail "find_package consumer printed '$got', expected '$expected'"
echo "   $got"

echo "== find_package refuses another major version"
if cmake -S "$here" -B "$work/consumer-major" -DCMAKE_PREFIX_PATH="$prefix" \
     -DNEWLINE_CONSUMER_WANTS=$((major + 1)).0 >/dev/null 2>&1; then
  fail "find_package(newline $((major + 1)).0) accepted version $version"
fi

echo "== consumer through pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[[ $(pkg-config --modversion newline) == "$version" ]] || fail "pkg-config version"
mkdir -p "$work/consumer-pc"
# A program linked against a library outside the loader's paths needs a run
# path to it (or LD_LIBRARY_PATH when it runs); the README says so.
# shellcheck disable=SC2046  # the flags are meant to split
"$cxx" -std=c++20 -Wall -Wextra -Werror -o "$work/consumer-pc/consumer" "$here/consumer.cpp" \
  $(pkg-config --cflags --libs newline) -Wl,-rpath,"$(pkg-config --variable=libdir newline)"
got=$("$work/consumer-pc/consumer") || fail "pkg-config consumer exited with $? ($got)"
[[ $got == "$expected" ]] || fail "pkg-config consumer printed '$got', expected '$expected'"
echo "   $got"

echo "== newline as a subproject (add_subdirectory), no GoogleTest, no Google Benchmark"
cmake -S "$here/subproject" -B "$work/consumer-sub" -DCMAKE_CXX_COMPILER="$cxx" -DNEWLINE_ROOT="$root" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null \
  || fail "configuring the subproject failed"
cmake --build "$work/consumer-sub" -j"$jobs" >/dev/null || fail "building the subproject failed"
got=$("$work/consumer-sub/consumer") || fail "subproject consumer exited with $? ($got)"
[[ $got == "$expected" ]] || fail "subproject consumer printed '$got', expected '$expected'"
echo "   $got"

echo "consumer: OK"
