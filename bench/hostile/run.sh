#!/usr/bin/env bash
# bench/hostile/run.sh [BUILD_DIR] [SECONDS] [PER_KIND] [PER_CLIENT_CAP]
# Hostile connections of nine kinds from 127.0.0.2-9 against lumora-server
# (HTTPS, SQLite, default caps; the metrics listener on), an honest client
# and a metrics scraper on 127.0.0.1 beside them.
# Prints a table (see run.py). Needs python3 (standard library only).
# PER_CLIENT_CAP raises the server's per-address connection cap (default 64)
# so that every hostile connection reaches the server, not only the first
# 64 from each address.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
secs=${2:-20}
per_kind=${3:-1000}
cap=${4:-0}
source "$root/bench/compile.sh"
bench_build "$build" lumora-server >/dev/null
pki=$(sed -n 's/^LUMORA_PKI_DIR:PATH=//p' "$build/CMakeCache.txt")
building=$(grep -m1 -P '^building\t' "$root/data/buildings.tsv" | cut -f2)

exec python3 "$root/bench/hostile/run.py" --server "$build/service/lumora-server" --pki "$pki" \
  --building "$building" --seconds "$secs" --per-kind "$per_kind" --per-client-cap "$cap"
