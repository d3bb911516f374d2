#!/usr/bin/env bash
# bench/diagnosis/run.sh [BUILD_DIR] [run.py options...]
# A campus with known faults uploaded through lumora-server on loopback
# (plain HTTP behind a trusted proxy, SQLite, a fresh database for each seed
# and number of runs per access point), the service's verdicts read back
# from the dashboard and scored. Prints the figures and the goals (see
# README.md). Needs python3 (standard library only).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/release
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build=$1
  shift
fi
source "$root/bench/compile.sh"
bench_build "$build" lumora-server >/dev/null
exec python3 "$root/bench/diagnosis/run.py" --server "$build/service/lumora-server" \
  --buildings "$root/data/buildings.tsv" "$@"
