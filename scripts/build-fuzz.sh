#!/usr/bin/env bash
# build-fuzz.sh [DIR] : configures (once) and builds the libFuzzer targets
# with Debian's clang into DIR (default build/fuzz). LUMORA_FUZZ_SERVERS=ON
# builds the whole-server targets too (a much longer build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/fuzz}
bash "$root/scripts/setup-fuzz.sh"
source "$root/scripts/ccache-env.sh"
if [ ! -f "$dir/build.ninja" ]; then
  # -O1 and line tables only: quick to build, still fast to run and readable
  # in sanitizer reports.
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE= "-DCMAKE_CXX_FLAGS=-O1 -gline-tables-only" -DLUMORA_WERROR=ON \
    -DLUMORA_FUZZ=ON -DLUMORA_BUILD_TESTS=OFF \
    -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 "${launcher[@]}" >/dev/null
fi
cmake "$dir" "-DLUMORA_FUZZ_SERVERS=${LUMORA_FUZZ_SERVERS:-OFF}" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target lumora_fuzz_targets
