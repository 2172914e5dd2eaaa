#!/usr/bin/env bash
# Installs newline into a scratch prefix and builds tests/consumer/consumer.cpp
# against it twice, through find_package(newline CONFIG) and through
# pkg-config, then runs both and checks what they print. Also checks the
# installed file set (SONAME links, header, package files) and that the
# package refuses a request for another major version.
#
#   tests/consumer/run.sh [WORKDIR]
#
# WORKDIR (default: a temporary directory, removed afterwards) receives the
# build, the prefix and the consumer builds. CXX picks the compiler.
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
jobs=$(nproc)
expected="lines=3 objects=3 last=2"

fail() { echo "consumer: FAIL: $*" >&2; exit 1; }

echo "== building and installing newline into $work/prefix"
cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DNEWLINE_BUILD_TESTS=OFF \
  -DNEWLINE_BUILD_BENCHMARKS=OFF -DNEWLINE_BUILD_EXAMPLES=OFF -DNEWLINE_BUILD_FUZZERS=OFF \
  -DCMAKE_INSTALL_PREFIX=/nonexistent >/dev/null
cmake --build "$work/build" -j"$jobs" >/dev/null
# Another prefix than the configured one: every installed file must follow it.
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
prefix=$work/prefix

echo "== checking the installed files"
libdir=$(dirname "$(find "$prefix" -name 'libnewline.so.0.1.0' -print -quit)")
[[ -f $libdir/libnewline.so.0.1.0 && ! -L $libdir/libnewline.so.0.1.0 ]] || fail "no libnewline.so.0.1.0"
[[ $(readlink "$libdir/libnewline.so.0") == libnewline.so.0.1.0 ]] || fail "libnewline.so.0 link"
[[ $(readlink "$libdir/libnewline.so") == libnewline.so.0 ]] || fail "libnewline.so link"
soname=$(objdump -p "$libdir/libnewline.so.0.1.0" | awk '$1 == "SONAME" { print $2 }')
[[ $soname == libnewline.so.0 ]] || fail "SONAME is '$soname'"
cmp -s "$prefix/include/newline.h" "$root/include/newline.h" || fail "installed header differs"
for f in newlineConfig.cmake newlineConfigVersion.cmake newlineTargets.cmake; do
  [[ -f $libdir/cmake/newline/$f ]] || fail "missing $libdir/cmake/newline/$f"
done
[[ -f $libdir/pkgconfig/newline.pc ]] || fail "missing $libdir/pkgconfig/newline.pc"
if grep -rq /nonexistent "$prefix"; then fail "an installed file names the configured prefix"; fi

echo "== consumer through find_package(newline CONFIG)"
cmake -S "$here" -B "$work/consumer-cmake" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-cmake" >/dev/null
got=$("$work/consumer-cmake/consumer") || fail "find_package consumer exited with $? ($got)"
[[ $got == "$expected" ]] || fail "find_package consumer printed '$got', expected '$expected'"
echo "   $got"

echo "== find_package refuses another major version"
if cmake -S "$here" -B "$work/consumer-major" -DCMAKE_PREFIX_PATH="$prefix" \
     -DNEWLINE_CONSUMER_WANTS=1.0 >/dev/null 2>&1; then
  fail "find_package(newline 1.0) accepted version 0.1.0"
fi

echo "== consumer through pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[[ $(pkg-config --modversion newline) == 0.1.0 ]] || fail "pkg-config version"
mkdir -p "$work/consumer-pc"
# shellcheck disable=SC2046  # the flags are meant to split
"$cxx" -std=c++20 -Wall -Wextra -Werror -o "$work/consumer-pc/consumer" "$here/consumer.cpp" \
  $(pkg-config --cflags --libs newline)
got=$(LD_LIBRARY_PATH="$(pkg-config --variable=libdir newline)" "$work/consumer-pc/consumer") \
  || fail "pkg-config consumer exited with $? ($got)"
[[ $got == "$expected" ]] || fail "pkg-config consumer printed '$got', expected '$expected'"
echo "   $got"

echo "consumer: OK"
