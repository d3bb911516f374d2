#!/usr/bin/env bash
# bench/ndt7/build.sh [BUILD_DIR]
# Builds the benchmark's programs with the project's CMake build (default
# build/release, configured first if missing): BUILD_DIR/bench/ndt7_tool (our
# server and client) and BUILD_DIR/bench/delayline (the router's delay line).
# run.py and loaded.py take them from build/release/bench (--tool-dir for
# another build) and the test CA from build/release/pki (--pki).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
source "$root/bench/compile.sh"
bench_build "$build" bench_ndt7_tool bench_delayline
