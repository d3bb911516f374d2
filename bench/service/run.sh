#!/usr/bin/env bash
# bench/service/run.sh [BUILD_DIR] [SECONDS]
# wrk on loopback at 64 connections against lumora-server (HTTPS, SQLite in
# WAL mode with synchronous=FULL, 2 I/O threads): the BSSID lookup, the
# durable upload at full load and at half that load, and nginx serving a
# static JSON file over HTTPS with 2 workers as this machine's ceiling.
# Prints requests/s, p99 latency, the ratio to nginx and the server's peak
# memory (VmHWM). The full-load upload runs again while a Prometheus scraper
# reads /metrics every 5 s and every 0.5 s, for the cost of being watched.
# Needs wrk and nginx (bench/service/setup.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
secs=${2:-10}
conns=64
command -v wrk >/dev/null && command -v nginx >/dev/null || bash "$root/bench/service/setup.sh"
source "$root/bench/compile.sh"
bench_build "$build" lumora-server >/dev/null
pki=$(sed -n 's/^LUMORA_PKI_DIR:PATH=//p' "$build/CMakeCache.txt")
grep -q 'CMAKE_BUILD_TYPE:STRING=Debug' "$build/CMakeCache.txt" && echo "warning: $build is a Debug build" >&2

work=$(mktemp -d /tmp/lumora-bench.XXXXXX)
server=""; nginx_pid=""
cleanup() {
  [ -n "$server" ] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null || true
  sleep 0.3; rm -rf "$work"
}
trap cleanup EXIT
free_port() {
  local p
  while :; do p=$((49152 + RANDOM % 16000)); ss -Hltn "sport = :$p" | grep -q . || break; done
  echo "$p"
}

openssl rand -hex 32 >"$work/secret"
port=$(free_port)
mport=$(free_port)
building=$(grep -m1 -P '^building\t' "$root/data/buildings.tsv" | cut -f2)
"$build/service/lumora-server" --listen 127.0.0.1 --port "$port" --no-ndt7 --quiet --rate-limit 0 \
  --metrics-listen "127.0.0.1:$mport" \
  --trusted-proxy 127.0.0.1/32 --campus-net 198.51.100.0/24 --daily-uploads 0 --daily-uploads-per-prefix 0 \
  --tls-cert "$pki/server.pem" --tls-key "$pki/server.key" \
  --database "sqlite:$work/lumora.db" --secret-file "$work/secret" 2>"$work/server.log" &
server=$!
for _ in $(seq 100); do curl -fsS --cacert "$pki/ca.pem" "https://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break; sleep 0.1; done
bssid="aa:bb:cc:00:11:22"
# Three clients (named by X-Real-IP, from the trusted local proxy) each
# upload from the access point and then vote for its building: the registry
# confirms it, and the lookups below find it.
for ip in 198.51.100.1 198.51.100.2 198.51.100.3; do
  curl -fsS --cacert "$pki/ca.pem" -H 'Content-Type: application/json' -H "X-Real-IP: $ip" \
    -d "{\"location\": \"$building\", \"download\": 50, \"upload\": 10, \"latency\": 20, \"jitter\": 2, \"packet_loss\": 0, \"score\": 70, \"ssid\": \"CampusNet\", \"bssid\": \"$bssid\"}" \
    "https://127.0.0.1:$port/log-wifi" >/dev/null
  curl -fsS --cacert "$pki/ca.pem" -H 'Content-Type: application/json' -H "X-Real-IP: $ip" \
    -d "{\"bssid\":\"$bssid\",\"building\":\"$building\"}" "https://127.0.0.1:$port/vote-bssid" >/dev/null
done
echo "lookup reply: $(curl -fsS --cacert "$pki/ca.pem" "https://127.0.0.1:$port/resolve-bssid/$bssid")"

cat >"$work/report.lua" <<'LUA'
done = function(summary, latency, requests)
  io.write(string.format("RESULT rps=%.0f p99_ms=%.2f p50_ms=%.2f non2xx=%d errors=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(99) / 1000,
    latency:percentile(50) / 1000, summary.errors.status,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
LUA
body="{\"location\": \"$building\", \"download\": 87.25, \"upload\": 21.5, \"latency\": 12.0, \"jitter\": 1.75, \"packet_loss\": 0.0, \"score\": 84.3, \"ssid\": \"CampusNet\", \"bssid\": \"$bssid\", \"score_adjusted\": 91.5, \"device_os\": \"Linux\", \"device_wifi_standard\": \"802.11ax\"}"
upload_lua() {  # $1: delay in ms between a connection's requests (0: none)
  cat "$work/report.lua"
  cat <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA
  [ "$1" != 0 ] && echo "delay = function() return $1 end"
  true
}
run_wrk() {  # $1: label, rest: wrk arguments
  local label=$1; shift
  local out
  out=$(wrk -t2 -c$conns -d${secs}s "$@" | grep '^RESULT')
  echo "$label ${out#RESULT }"
}
val() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

lookup=$(run_wrk lookup -s "$work/report.lua" -H 'ngrok-skip-browser-warning: true' "https://127.0.0.1:$port/resolve-bssid/$bssid")
echo "$lookup"
before=$(sqlite3 "$work/lumora.db" 'SELECT COUNT(*) FROM measurements')
upload_lua 0 >"$work/upload.lua"
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$server/stat"; }
cpu0=$(cpu_ticks)
full=$(run_wrk upload-full -s "$work/upload.lua" "https://127.0.0.1:$port/log-wifi")
echo "$full"
after=$(sqlite3 "$work/lumora.db" 'SELECT COUNT(*) FROM measurements')
cpu1=$(cpu_ticks)
echo "stored rows during the full-load run: $((after - before)) ($(( (after - before) / secs ))/s durable)"
# The server's CPU time (user and system) per stored upload: steadier than
# requests/s on a machine shared with other work.
cpu_per_upload=$(awk -v t=$((cpu1 - cpu0)) -v hz="$(getconf CLK_TCK)" -v n=$((after - before)) \
  'BEGIN { printf "%.0f", (n > 0 ? t / hz * 1e6 / n : 0) }')
full_rps=$(val rps "$full")
# Half load: each of the 64 connections waits between requests.
delay=$(awk -v c=$conns -v r="$full_rps" 'BEGIN { d = int(c * 1000 / (r / 2) + 0.5); print (d < 1 ? 1 : d) }')
upload_lua "$delay" >"$work/upload-half.lua"
half=$(run_wrk "upload-half(delay=${delay}ms)" -s "$work/upload-half.lua" "https://127.0.0.1:$port/log-wifi")
echo "$half"
# The same full load while a scraper reads /metrics every $1 seconds; prints
# the wrk line and, after it, the scrapes' median time and the scrape's size.
scraped() {
  : >"$work/scrapes"
  (while :; do
     curl -fsS -o "$work/scrape.txt" -w '%{time_total}\n' "http://127.0.0.1:$mport/metrics" >>"$work/scrapes" || true
     sleep "$1"
   done) &
  local scraper=$!
  run_wrk "upload-full(scraped every ${1}s)" -s "$work/upload.lua" "https://127.0.0.1:$port/log-wifi"
  kill "$scraper" 2>/dev/null; wait "$scraper" 2>/dev/null || true
  echo "scrapes=$(wc -l <"$work/scrapes") scrape_ms=$(sort -n "$work/scrapes" | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] * 1000 }') bytes=$(wc -c <"$work/scrape.txt")"
}
scraped5=$(scraped 5)
echo "$scraped5"
scraped05=$(scraped 0.5)
echo "$scraped05"
peak_kb=$(sed -n 's/^VmHWM:\s*\([0-9]*\) kB/\1/p' "/proc/$server/status")
integrity=$(sqlite3 "$work/lumora.db" 'PRAGMA integrity_check')

# nginx: the same TLS certificate, a static JSON file, 2 workers.
mkdir -p "$work/www/resolve-bssid" "$work/nginx"
echo -n "{\"confirmed\":true,\"building\":\"$building\"}" >"$work/www/resolve-bssid/$bssid"
nport=$(free_port)
cat >"$work/nginx/nginx.conf" <<NGX
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
    default_type application/json;
    keepalive_requests 1000000;
  }
}
NGX
chmod 755 "$work" "$work/www" "$work/www/resolve-bssid"
chmod 644 "$work/www/resolve-bssid/$bssid"
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
sleep 0.3
nginx_pid=$(cat "$work/nginx/nginx.pid")
ngx=$(run_wrk nginx-static -s "$work/report.lua" "https://127.0.0.1:$nport/resolve-bssid/$bssid")
echo "$ngx"

ratio=$(awk -v a="$(val rps "$lookup")" -v b="$(val rps "$ngx")" 'BEGIN { printf "%.2f", a / b }')
echo
echo "== lumora-server, $conns connections, ${secs}s per run, $(nproc) cores =="
printf '%-28s %10s req/s   p99 %7s ms\n' "lookup" "$(val rps "$lookup")" "$(val p99_ms "$lookup")"
printf '%-28s %10s req/s   p99 %7s ms\n' "nginx static JSON (ceiling)" "$(val rps "$ngx")" "$(val p99_ms "$ngx")"
printf '%-28s %10s\n' "lookup / nginx" "$ratio"
printf '%-28s %10s req/s   p99 %7s ms   (non-2xx %s)\n' "upload, full load" "$full_rps" "$(val p99_ms "$full")" "$(val non2xx "$full")"
printf '%-28s %10s us\n' "server CPU per upload" "$cpu_per_upload"
for sc in "5 $scraped5" "0.5 $scraped05"; do
  every=${sc%% *}
  line=$(head -1 <<<"$sc") stats=$(tail -1 <<<"$sc")
  printf '%-28s %10s req/s   p99 %7s ms   (%s scrapes, median %s ms, %s bytes)\n' \
    "upload, full, scraped ${every}s" "$(val rps "$line")" "$(val p99_ms "$line")" \
    "$(val scrapes "$stats")" "$(val scrape_ms "$stats")" "$(val bytes "$stats")"
done
printf '%-28s %10s req/s   p99 %7s ms   (non-2xx %s)\n' "upload, half load" "$(val rps "$half")" "$(val p99_ms "$half")" "$(val non2xx "$half")"
printf '%-28s %10s MB\n' "server peak memory (VmHWM)" "$(awk -v k="$peak_kb" 'BEGIN { printf "%.1f", k / 1024 }')"
printf '%-28s %10s\n' "PRAGMA integrity_check" "$integrity"
