# Sourced by the benchmarks' scripts. bench_build BUILD TARGET... builds the
# targets in BUILD with the benchmark programs on. A new BUILD is configured
# as the test command's release build (build/release: RelWithDebInfo,
# warnings as errors, no test suite), so that either reuses the other's
# objects; an existing BUILD keeps its type and sanitizers. Needs $root (the
# repository).
bench_build() {
  local build=$1
  shift
  if [ -f "$build/build.ninja" ]; then
    cmake "$build" -DLUMORA_BENCH=ON >/dev/null
  else
    bash "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_WERROR=ON \
      -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BENCH=ON -- "$@"
  fi
  cmake --build "$build" --target "$@"
  mkdir -p "$root/bench/out"
}
