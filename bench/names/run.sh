#!/usr/bin/env bash
# bench/names/run.sh [BUILD_DIR]
# Builds the name-matching and cache benchmark against BUILD_DIR's libraries
# (default build/release, built first if missing) and prints its figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
[ -f "$build/build.ninja" ] || bash "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target lumora_core lumora_buildings
mkdir -p "$root/bench/out"
opt="-O2"
grep -q 'CMAKE_BUILD_TYPE:STRING=Debug' "$build/CMakeCache.txt" && opt="-O0 -g"
sanitize=""
grep -q 'LUMORA_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" && sanitize="-fsanitize=address,undefined"
g++ -std=c++20 $opt $sanitize -I"$root/src" -I"$build/generated" \
  -o "$root/bench/out/bench_names" "$root/bench/names/bench_names.cpp" \
  "$build/liblumora_core.a" "$build/liblumora_buildings.a" -lcurl -lssl -lcrypto -lpthread
"$root/bench/out/bench_names"
