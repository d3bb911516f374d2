# Sourced by the benchmarks that compile a program against a build's static
# libraries. bench_build BUILD TARGET... configures BUILD when it is missing
# (RelWithDebInfo), builds the targets, makes bench/out and sets CXXFLAGS_BENCH
# to match BUILD: optimised, or -O0 -g for a Debug build, with ASan and UBSan
# when BUILD has them. Needs $root (the repository).
bench_build() {
  local build=$1
  shift
  [ -f "$build/build.ninja" ] || bash "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" --target "$@"
  mkdir -p "$root/bench/out"
  CXXFLAGS_BENCH=(-std=c++20 -O2)
  if grep -q 'CMAKE_BUILD_TYPE:STRING=Debug' "$build/CMakeCache.txt"; then
    CXXFLAGS_BENCH=(-std=c++20 -O0 -g)
  fi
  if grep -q 'LUMORA_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
    CXXFLAGS_BENCH+=(-fsanitize=address,undefined)
  fi
}
