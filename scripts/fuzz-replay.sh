#!/usr/bin/env bash
# fuzz-replay.sh [DIR] : builds the fuzz targets and runs each once over its
# seed corpus (fuzz/corpus/T) and its saved crash inputs (fuzz/crashes/T), so
# a crash that was fixed stays fixed. No fuzzing; a few seconds in all.
# The whole-server targets are not built here unless LUMORA_FUZZ_SERVERS=ON:
# the test suite replays their inputs (FuzzReplay.*).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/fuzz}
bash "$root/scripts/build-fuzz.sh" "$dir"
source "$root/fuzz/targets.sh"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for t in $LUMORA_FUZZ_TARGETS; do
  bin="$dir/fuzz/fuzz_$t"
  if [ "${LUMORA_FUZZ_SERVERS:-OFF}" != ON ] && [[ " $LUMORA_FUZZ_SERVER_TARGETS " == *" $t "* ]]; then
    echo "fuzz replay: $t replayed by the test suite (FuzzReplay.$t)"
    continue
  fi
  inputs=("$root/fuzz/corpus/$t")
  [ -d "$root/fuzz/crashes/$t" ] && inputs+=("$root/fuzz/crashes/$t")
  if out=$("$bin" -runs=0 "${inputs[@]}" 2>&1); then
    echo "fuzz replay: $t ok ($(find "${inputs[@]}" -type f ! -name '.*' | wc -l) inputs)"
  else
    echo "$out" | tail -40
    echo "fuzz replay: $t FAILED"
    status=1
  fi
done
exit $status
