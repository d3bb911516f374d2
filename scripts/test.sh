#!/usr/bin/env bash
# Builds and runs every test: a normal build with warnings as errors, then
# the same suite under AddressSanitizer and UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_WERROR=ON
(cd build/release && ctest --output-on-failure --timeout 600)

bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DLUMORA_WERROR=ON -DLUMORA_SANITIZE=ON
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure --timeout 600)
echo "all tests passed"
