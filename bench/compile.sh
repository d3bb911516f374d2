# Sourced by the benchmarks built with CMake. bench_build BUILD TARGET...
# configures BUILD with the benchmark programs on (RelWithDebInfo when BUILD
# is new; an existing BUILD keeps its type and sanitizers) and builds the
# targets. Needs $root (the repository).
bench_build() {
  local build=$1
  shift
  if [ -f "$build/build.ninja" ]; then
    cmake "$build" -DLUMORA_BENCH=ON >/dev/null
  else
    bash "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_BENCH=ON -- "$@"
  fi
  cmake --build "$build" --target "$@"
  mkdir -p "$root/bench/out"
}
