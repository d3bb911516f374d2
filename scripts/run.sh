#!/usr/bin/env bash
# The local demo: builds the two programs (lumora and lumora-server, not the
# tests) into build/demo, starts lumora-server
# on loopback (collection service on 8443 with an SQLite database under
# ./var/data, ndt7 measurement server on 4443, the local test certificate),
# waits until it is healthy, runs one measurement with the lumora console
# program, and stops the server when the program ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh build/demo -DCMAKE_BUILD_TYPE=Release -- lumora lumora-server

var="$root/var"
mkdir -p "$var/data" "$var/pki"
chmod 700 "$var"
# The certificate the local build's CA bundle trusts (made when the build was
# configured); the server reads its copy under ./var.
pki=$(sed -n 's/^LUMORA_PKI_DIR:PATH=//p' build/demo/CMakeCache.txt)
bash scripts/make-test-pki.sh "$pki"
cp "$pki/server.pem" "$pki/server.key" "$pki/ca.pem" "$var/pki/"
chmod 600 "$var/pki/server.key"
# The voter-key secret: random, made once, kept out of the database.
[ -s "$var/secret" ] || (umask 077 && openssl rand -hex 32 >"$var/secret")

server_log="$var/server.log"
build/demo/service/lumora-server \
  --listen 127.0.0.1 --port 8443 --ndt7-port 4443 \
  --tls-cert "$var/pki/server.pem" --tls-key "$var/pki/server.key" \
  --database "sqlite:$var/data/lumora.db" --secret-file "$var/secret" \
  2>>"$server_log" &
server=$!
stop_server() {
  if kill -0 "$server" 2>/dev/null; then
    kill -TERM "$server"
    wait "$server" 2>/dev/null || true
  fi
}
trap stop_server EXIT

healthy=""
for _ in $(seq 1 100); do
  if curl -fsS --max-time 1 --cacert "$var/pki/ca.pem" https://127.0.0.1:8443/healthz >/dev/null 2>&1; then
    healthy=1
    break
  fi
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$healthy" ]; then
  echo "run: lumora-server did not start; its log:" >&2
  tail -n 20 "$server_log" >&2
  exit 1
fi
echo "run: lumora-server is up (log: $server_log, database: $var/data/lumora.db)" >&2

# The console program keeps its BSSID cache in its working directory.
cd "$var"
"$root/build/demo/lumora"
