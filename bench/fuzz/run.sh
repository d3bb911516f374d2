#!/usr/bin/env bash
# run.sh [SECONDS] : fuzzes every target under fuzz/ for SECONDS each
# (default 300), one after the other, and prints per target: executions,
# executions per second, coverage (features), new corpus entries, crashes.
# The seed corpora in fuzz/corpus stay as they are; what a run adds goes to
# build/fuzz/corpus/T. Crash inputs are saved in fuzz/crashes/T (commit them:
# the test command replays them). LUMORA_FUZZ_ONLY="a b" limits the targets;
# LUMORA_FUZZ_BUILT=1 runs the programs already in build/fuzz as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-300}
dir=$root/build/fuzz
[ -n "${LUMORA_FUZZ_BUILT:-}" ] || LUMORA_FUZZ_SERVERS=ON bash "$root/scripts/build-fuzz.sh" "$dir" >/dev/null
source "$root/fuzz/targets.sh"
targets=${LUMORA_FUZZ_ONLY:-$LUMORA_FUZZ_TARGETS}
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
printf '%-22s %12s %9s %9s %8s %8s\n' target executions exec/s features new crashes
for t in $targets; do
  bin="$dir/fuzz/fuzz_$t"
  corpus="$dir/corpus/$t"
  crashes="$root/fuzz/crashes/$t"
  log="$dir/logs/$t.log"
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  : >"$log"
  before=$(find "$corpus" -type f | wc -l)
  count_crashes() {  # slow-unit files are timings, not failures
  find "$crashes" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l
}
  crashes_before=$(count_crashes)
  execs=0 ft=0
  start=$(date +%s)
  # After a crash the target starts again on the corpus so far, until the
  # time is used up (at most five crashes per target).
  for attempt in 1 2 3 4 5; do
    left=$((secs - ($(date +%s) - start)))
    ((left > 0)) || break
    set +e
    "$bin" "$corpus" "$root/fuzz/corpus/$t" -max_total_time="$left" -timeout=10 -rss_limit_mb=2048 \
      -max_len="${LUMORA_FUZZ_MAX_LEN[$t]:-4096}" -dict="$root/fuzz/dict/${LUMORA_FUZZ_DICT[$t]}.dict" \
      -artifact_prefix="$crashes/" -report_slow_units=1000000 -print_final_stats=1 >>"$log" 2>&1
    rc=$?
    set -e
    n=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
    if [ -z "$n" ]; then  # a crash ends the run before its final statistics
      n=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#' || true)
    fi
    execs=$((execs + ${n:-0}))
    f=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
    ft=${f:-$ft}
    ((rc == 0)) && break
  done
  elapsed=$(( $(date +%s) - start ))
  ((elapsed > 0)) || elapsed=1
  new=$(( $(find "$corpus" -type f | wc -l) - before ))
  found=$(( $(count_crashes) - crashes_before ))
  printf '%-22s %12d %9d %9d %8d %8d\n' "$t" "$execs" $((execs / elapsed)) "$ft" "$new" "$found"
done
