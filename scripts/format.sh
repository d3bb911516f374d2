#!/usr/bin/env bash
# Formats the tracked C++ sources with the house .clang-format (clang-format
# from Debian's clang-format package). With --check, changes nothing and
# exits 1 naming the files that are not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is missing: apt-get install clang-format" >&2; exit 2; }
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ "${1:-}" == "--check" ]]; then
  bad=0
  for f in "${files[@]}"; do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then echo "not formatted: $f"; bad=1; fi
  done
  exit "$bad"
fi
clang-format -i "${files[@]}"
