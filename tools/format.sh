#!/usr/bin/env bash
# Formats the project's C++ sources with .clang-format, or checks them.
#
#   tools/format.sh [--check] [FILE...]
#
# Without FILE: every tracked *.h and *.cpp file (and new ones that are not
# ignored). --check changes
# nothing: it lists the files that formatting would change, shows the first
# lines of each difference and exits 1 if there are any.
#
# Environment: CLANG_FORMAT, the program to use (default clang-format; version
# 14 is the one the style is checked with).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
clang_format=${CLANG_FORMAT:-clang-format}
check=0
files=()
for arg in "$@"; do
  case $arg in
    --check) check=1 ;;
    -*) echo "usage: tools/format.sh [--check] [FILE...]" >&2; exit 2 ;;
    *) files+=("$arg") ;;
  esac
done
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "format: $clang_format not found (tools/setup.sh ci installs clang-format)" >&2
  exit 2
fi

if [[ ${#files[@]} -eq 0 ]]; then
  while IFS= read -r -d '' f; do
    files+=("$f")
  done < <(git ls-files -z --cached --others --exclude-standard -- '*.h' '*.cpp')
fi

if [[ $check -eq 0 ]]; then
  [[ ${#files[@]} -eq 0 ]] || "$clang_format" -i --style=file "${files[@]}"
  echo "format: ${#files[@]} files formatted"
  exit 0
fi

bad=0
for f in "${files[@]}"; do
  if ! diff -u --label "$f" --label "$f (formatted)" "$f" <("$clang_format" --style=file "$f") >/tmp/format.$$.diff; then
    echo "format: $f is not formatted:"
    head -n 20 /tmp/format.$$.diff | sed 's/^/  /'
    bad=$((bad + 1))
  fi
done
rm -f /tmp/format.$$.diff
if [[ $bad -gt 0 ]]; then
  echo "format: $bad of ${#files[@]} files need tools/format.sh" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted as .clang-format has them"
