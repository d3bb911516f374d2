#!/usr/bin/env bash
# bench/inventory/run.sh [BUILD_DIR]
# Builds the inventory benchmark against BUILD_DIR's libraries (default
# build/release, built first if missing) and prints its figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
source "$root/bench/compile.sh"
bench_build "$build" bench_inventory
"$build/bench/bench_inventory"
