#!/usr/bin/env bash
# bench/windows/run.sh : builds the Windows adapters' benchmark with the
# cross build (build/windows, made by scripts/test-windows.sh) and runs it
# under wine against a real lumora-server on loopback; prints its figures.
#   LUMORA_SERVER_BIN  Linux lumora-server (default build/release/service/lumora-server)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
win=${LUMORA_WIN_BUILD:-$root/build/windows}
server=${LUMORA_SERVER_BIN:-$root/build/release/service/lumora-server}
[ -f "$win/build.ninja" ] || { echo "run scripts/test-windows.sh first (no $win)" >&2; exit 1; }
cmake "$win" -DLUMORA_BENCH=ON >/dev/null
cmake --build "$win" --target bench_windows lumora_ca_bundle
out=$root/bench/out/windows
mkdir -p "$out"
export WINEPREFIX=$out/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || wine wineboot -i >/dev/null 2>&1 || true
pki=$win/pki
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$out/secret"
rm -f "$out/bench.db" "$out/server.log"
"$server" --port 0 --ndt7-port 0 --ndt7-seconds 5 --quiet --secret-file "$out/secret" \
  --database "sqlite:$out/bench.db" --tls-cert "$pki/server.pem" --tls-key "$pki/server.key" \
  >"$out/server.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; wineserver -k 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  grep -q "ndt7 measurement server listening" "$out/server.log" && break
  sleep 0.1
done
svc=$(sed -n 's/.*collection service listening on .* port \([0-9]*\).*/\1/p' "$out/server.log")
ndt=$(sed -n 's/.*ndt7 measurement server listening on .* port \([0-9]*\).*/\1/p' "$out/server.log")
wine "$win/bench/bench_windows.exe" "$win/lumora-ca-bundle.pem" "$pki/server.pem" \
  "https://127.0.0.1:$svc" "https://127.0.0.1:$ndt"
