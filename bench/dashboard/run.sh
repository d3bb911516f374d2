#!/usr/bin/env bash
# bench/dashboard/run.sh [BUILD_DIR] [RUNS] [REPEATS]
# Builds the benchmark against BUILD_DIR's libraries (default build/release,
# built first if missing), fills bench/out/dashboard-RUNS.db once (kept for
# later runs; or the PostgreSQL database named below) and prints the timing
# of each dashboard statistic.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
runs=${2:-1000000}
repeats=${3:-3}
source "$root/bench/compile.sh"
bench_build "$build" bench_dashboard
# LUMORA_BENCH_PG_URL (a PostgreSQL database to fill, e.g. one made by
# scripts/pg-test-cluster.sh) measures that store in place of SQLite.
"$build/bench/bench_dashboard" "${LUMORA_BENCH_PG_URL:-$root/bench/out/dashboard-$runs.db}" "$runs" "$repeats"
