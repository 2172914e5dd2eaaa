#!/usr/bin/env bash
# Prints the project's version, read from project(newline VERSION ...) in the
# top-level CMakeLists.txt, the one place it is written.
#
#   tools/version.sh          0.1.0
#   tools/version.sh major    0
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
version=$(sed -nE 's/^project\(newline VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' "$root/CMakeLists.txt")
if [[ -z $version ]]; then
  echo "version.sh: no project(newline VERSION x.y.z) in $root/CMakeLists.txt" >&2
  exit 1
fi
case ${1:-full} in
  full) echo "$version" ;;
  major) echo "${version%%.*}" ;;
  *) echo "usage: tools/version.sh [full|major]" >&2; exit 2 ;;
esac
