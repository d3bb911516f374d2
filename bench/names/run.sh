#!/usr/bin/env bash
# bench/names/run.sh [BUILD_DIR]
# Builds the name-matching and cache benchmark against BUILD_DIR's libraries
# (default build/release, built first if missing) and prints its figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
source "$root/bench/compile.sh"
bench_build "$build" bench_names
"$build/bench/bench_names"
