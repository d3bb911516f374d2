#!/usr/bin/env bash
# Builds and runs every test:
#   1. the Linux release build (the program, the service and the benchmark
#      programs under bench/, compiled so that none rots, not run) with
#      warnings as errors;
#   2. the Debian packages of that build, unpacked and run as installed, and
#      its service behind nginx with both shipped examples (the package's
#      single instance; two instances on one PostgreSQL database);
#   3. a debug build under AddressSanitizer and UBSan with the whole suite,
#      against SQLite and a throwaway PostgreSQL cluster, with the ndt7 peer
#      and browser tests (the suite is built and run once, here: a second,
#      optimised build of it nearly doubled the time to build);
#   4. every fuzz target (clang, libFuzzer) once over its seed corpus and its
#      saved crash inputs, no fuzzing;
#   5. the Windows program (and its benchmark program), cross-compiled with
#      mingw-w64, its tests and its installer under wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/setup-browser.sh   # chromium, node and npm, playwright-core
bash scripts/setup-peer.sh      # M-Lab's ndt7 JavaScript client, for the peer test
bash scripts/setup-release.sh   # lintian, wixl, nginx, mingw-w64 and wine

# A throwaway PostgreSQL cluster for the store and statistics tests. It lives
# outside the checkout: its server runs as the postgres user, who may not be
# allowed into the checkout (a private home or mktemp directory). The name is
# this checkout's own, so a cluster left by an interrupted run is stopped here.
# Its port is a free one (LUMORA_TEST_PG_PORT fixes one), so test commands in
# two checkouts on one machine run at the same time.
pg_dir="/tmp/lumora-pg-test-$(printf %s "$root" | sha256sum | cut -c1-12)"
bash scripts/pg-test-cluster.sh stop "$pg_dir" >/dev/null 2>&1 || true
LUMORA_TEST_PG_URL=$(bash scripts/pg-test-cluster.sh start "$pg_dir" ${LUMORA_TEST_PG_PORT:+"$LUMORA_TEST_PG_PORT"})
export LUMORA_TEST_PG_URL
trap 'bash scripts/pg-test-cluster.sh stop "$pg_dir" >/dev/null 2>&1 || true' EXIT

# Each stage's heading says how long the run has taken so far.
stage() { echo "== $1 (at $((SECONDS / 60))m$((SECONDS % 60))s)"; }

stage "Linux release build and the benchmark programs, warnings as errors"
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_WERROR=ON \
  -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BENCH=ON

stage "Debian packages (lintian, unpacked and run, dpkg install cycle)"
bash scripts/test-packages.sh build/release

stage "Behind nginx: one instance, and two on one database"
bash scripts/test-nginx.sh build/release

stage "AddressSanitizer + UBSan build and the whole suite"
bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DLUMORA_WERROR=ON -DLUMORA_SANITIZE=ON
CTEST_ARGS=(--output-on-failure --timeout 300)
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest "${CTEST_ARGS[@]}")

stage "Fuzz targets over their corpora and saved crash inputs"
bash scripts/fuzz-replay.sh build/fuzz

stage "Windows build under wine"
LUMORA_SERVER_BIN="$root/build/release/service/lumora-server" bash scripts/test-windows.sh

stage "all tests passed"
