#!/usr/bin/env bash
# test-nginx.sh [BUILD_DIR]: two lumora-server instances behind nginx, end to
# end, in a network namespace of its own (default build: build/release, the
# local profile). nginx ends TLS on 127.0.0.1:8443 (the local profile's
# service address) and passes requests round-robin to two instances on one
# PostgreSQL database, with X-Real-IP; the instances trust it
# (--trusted-proxy). Checks:
#   1. the real lumora client completes a run through nginx, its upload stored;
#   2. three voters (127.0.0.2-4) each upload a run and vote for an access
#      point; their votes land on both instances, each instance sees each
#      voter by its own address, and the access point is confirmed;
#   3. a dashboard login made through one instance is accepted by the other
#      (sessions are kept in the store);
#   4. uploads stream in from four clients while one instance is killed
#      (SIGKILL): every upload nginx acknowledged is in the database, and
#      uploads go on through the other instance.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)

source "$root/scripts/netns.sh"
in_private_netns "$0" "$build"

fail() { echo "test-nginx: $*" >&2; exit 1; }
server=$build/service/lumora-server
client=$build/lumora
[ -x "$server" ] && [ -x "$client" ] || fail "build lumora and lumora-server in $build first"
pki=$(sed -n 's/^LUMORA_PKI_DIR:PATH=//p' "$build/CMakeCache.txt")
work=$(mktemp -d /tmp/lumora-nginx.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  bash "$root/scripts/pg-test-cluster.sh" stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- PostgreSQL, the secret, the instances -------------------------------------------
pg=$(bash "$root/scripts/pg-test-cluster.sh" start "$work/pg" 5432)
od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$work/secret"
printf 'campus-dashboard-test\n' | "$server" --hash-password >"$work/dashboard.hash"

# start NAME ARGS...: starts lumora-server and waits until it listens.
start() {
  local name=$1
  shift
  "$server" --secret-file "$work/secret" "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
  printf -v "${name}_pid" '%s' "$!"
  for _ in $(seq 1 150); do
    grep -q "collection service listening" "$work/$name.log" && return 0
    sleep 0.1
  done
  cat "$work/$name.log" >&2
  fail "lumora-server $name did not start"
}
# Behind the proxy: plain HTTP on loopback, the store shared, nginx trusted.
for i in 1 2; do
  start "inst$i" --listen 127.0.0.1 --port "808$i" --no-ndt7 --database "$pg" \
    --trusted-proxy 127.0.0.1/32 --rate-limit 1000 --rate-burst 1000 \
    --dashboard-password-file "$work/dashboard.hash"
done
# The measurement server of the local profile (127.0.0.1:4443), on its own.
start ndt7 --listen 127.0.0.1 --port 0 --ndt7-port 4443 --ndt7-seconds 2 \
  --database "sqlite:$work/ndt7.db" --tls-cert "$pki/server.pem" --tls-key "$pki/server.key" --quiet

# ---- nginx ----------------------------------------------------------------------------
mkdir -p "$work/nginx/tmp"
# The documented site configuration, on the local profile's address and
# with the test certificate, inside a minimal main configuration.
sed -e "s|^ *listen 443 ssl;|    listen 127.0.0.1:8443 ssl;|; /listen \[::\]:443/d" \
    -e "s|/etc/lumora/tls.pem|$pki/server.pem|; s|/etc/lumora/tls.key|$pki/server.key|" \
  "$root/packaging/nginx/lumora.conf" >"$work/nginx/lumora.conf"
grep -q 'listen 127.0.0.1:8443 ssl' "$work/nginx/lumora.conf" || fail "the site configuration changed shape"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx/nginx.pid;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path $work/nginx/tmp/body;
    proxy_temp_path $work/nginx/tmp/proxy;
    fastcgi_temp_path $work/nginx/tmp/fastcgi;
    uwsgi_temp_path $work/nginx/tmp/uwsgi;
    scgi_temp_path $work/nginx/tmp/scgi;
    include $work/nginx/lumora.conf;
}
EOF
nginx -t -q -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" -p "$work/nginx" || { cat "$work/nginx/error.log" >&2; fail "nginx -t"; }
nginx -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon off;' &
pids+=($!)
https() { curl -sS --max-time 10 --cacert "$pki/ca.pem" "$@"; }
for _ in $(seq 1 100); do
  https -o /dev/null https://127.0.0.1:8443/healthz 2>/dev/null && break
  sleep 0.1
done
https -f https://127.0.0.1:8443/healthz | grep -q '"status":"ok"' || fail "nginx does not reach the instances"

count() { runuser -u postgres -- psql -qAt -h "$work/pg" -p 5432 -U postgres -d postgres -c "$1"; }
# requests_on NAME PATH: how many requests for PATH instance NAME logged.
requests_on() { grep -c " POST $2 " "$work/$1.log" || true; }

# ---- 1. the real client, through nginx ------------------------------------------------
building=$(awk -F'\t' '$1 == "building" { print $2; exit }' "$root/data/buildings.tsv")
mkdir -p "$work/home"
(cd "$work/home" && printf '%s\n\n' "$building" | timeout 120 "$client" >"$work/client.out" 2>&1) ||
  { cat "$work/client.out" >&2; fail "lumora failed through nginx"; }
grep -qF "[✓] Data successfully synced" "$work/client.out" || { cat "$work/client.out" >&2; fail "the run was not uploaded"; }
[ "$(count "SELECT count(*) FROM measurements")" = 1 ] || fail "the client's upload is not in the database"
echo "test-nginx: the real client uploaded through nginx" >&2

# ---- 2. three voters ------------------------------------------------------------------
bssid="02:11:22:33:44:55"
# expected_key ADDR: the first 12 hex digits of the voter key of an IPv4 address.
expected_key() {
  local o
  IFS=. read -ra o <<<"$1"
  printf "\\x04\\x$(printf %02x "${o[0]}")\\x$(printf %02x "${o[1]}")\\x$(printf %02x "${o[2]}")\\x$(printf %02x "${o[3]}")" |
    openssl dgst -sha256 -mac HMAC -macopt "key:$(cat "$work/secret")" | sed 's/.*= //' | cut -c1-12
}
upload_json() {  # upload_json LOCATION BSSID SSID
  printf '{"location": "%s", "download": 87.25, "upload": 21.5, "latency": 12.0, "jitter": 1.75, "packet_loss": 0.5, "score": 84.3, "ssid": "%s", "bssid": "%s", "score_adjusted": 91.5, "device_os": "Linux", "device_wifi_standard": "802.11ax"}' "$1" "$3" "$2"
}
post() {  # post FROM PATH BODY: prints the status code
  https --interface "$1" -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary "$3" "https://127.0.0.1:8443$2"
}
voter=0
for ip in 127.0.0.2 127.0.0.3 127.0.0.4; do
  voter=$((voter + 1))
  # One more request between voters, so strict alternation puts their votes
  # on both instances (an upload and a vote per voter would keep them on one).
  [ "$voter" != 2 ] || https -o /dev/null https://127.0.0.1:8443/healthz
  code=$(post "$ip" /log-wifi "$(upload_json "$building" "$bssid" "CampusNet")")
  [ "$code" = 200 ] || fail "voter $ip: upload answered $code"
  code=$(post "$ip" /vote-bssid "{\"bssid\": \"$bssid\", \"building\": \"$building\"}")
  [ "$code" = 200 ] || fail "voter $ip: vote answered $code"
done
votes_on_1=$(requests_on inst1 /vote-bssid)
votes_on_2=$(requests_on inst2 /vote-bssid)
echo "test-nginx: votes on instance 1: $votes_on_1, on instance 2: $votes_on_2" >&2
[ "$votes_on_1" -ge 1 ] && [ "$votes_on_2" -ge 1 ] || fail "the votes did not land on both instances"
# The log names no client beside a stored vote; the day-long cap table holds
# each voter's key, which must be that of its own address.
for ip in 127.0.0.2 127.0.0.3 127.0.0.4; do
  key=$(expected_key "$ip")
  [ "$(count "SELECT count(*) FROM vote_caps WHERE voter_key LIKE '$key%'")" = 1 ] ||
    fail "no instance saw the vote of $ip by its own address (voter key $key)"
done
[ "$(count "SELECT count(DISTINCT voter) FROM votes")" = 3 ] || fail "the votes do not come from three voters"
resolved=$(https -f -H 'ngrok-skip-browser-warning: true' "https://127.0.0.1:8443/resolve-bssid/$bssid")
grep -qF "\"confirmed\":true" <<<"$resolved" && grep -qF "$building" <<<"$resolved" ||
  fail "three voters did not confirm the access point: $resolved"
echo "test-nginx: three voters on both instances confirmed the access point" >&2

# ---- 3. a dashboard login through one instance, used on the other -------------------
# Straight to each instance, so which one answers is certain.
login=$(curl -sS --max-time 10 -o /dev/null -D - -H 'Content-Type: application/x-www-form-urlencoded' \
  --data-binary 'password=campus-dashboard-test' http://127.0.0.1:8081/dashboard/login)
cookie=$(sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p' <<<"$login" | head -1)
[ -n "$cookie" ] && [ "${cookie#*=}" != "" ] || fail "no session from the dashboard login on instance 1: $login"
for port in 8081 8082; do
  code=$(curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" "http://127.0.0.1:$port/dashboard/")
  [ "$code" = 200 ] || fail "the session made on instance 1 is refused by the instance on port $port ($code)"
done
echo "test-nginx: a dashboard login on one instance is accepted by the other" >&2

# ---- 4. one instance killed while uploads stream in ----------------------------------
# Four clients, each its own address; every reply code is kept with its run's name.
for k in 1 2 3 4; do
  (
    for n in $(seq 1 60); do
      name="kill-$k-$n"
      code=$(post "127.0.1.$k" /log-wifi "$(upload_json "$building" "02:00:00:00:0$k:01" "$name")" 2>/dev/null || true)
      echo "$name ${code:-000}"
    done
  ) >"$work/stream-$k.txt" &
  pids+=($!)
  streams+=($!)
done
# Kill instance 1 once it has answered part of the stream.
for _ in $(seq 1 200); do
  [ "$(requests_on inst1 /log-wifi)" -ge 20 ] && break
  sleep 0.05
done
kill -KILL "$inst1_pid"
for p in "${streams[@]}"; do wait "$p"; done
cat "$work"/stream-*.txt >"$work/acks.txt"
acked=$(awk '$2 == 200 { print $1 }' "$work/acks.txt" | sort)
stored=$(count "SELECT ssid FROM measurements WHERE ssid LIKE 'kill-%'" | sort)
lost=$(comm -23 <(echo "$acked") <(echo "$stored"))
[ -z "$lost" ] || fail "acknowledged uploads missing from the database: $lost"
n_acked=$(grep -c . <<<"$acked" || true)
on1=$(requests_on inst1 /log-wifi)
after=$(awk '$2 == 200' "$work/stream-1.txt" | tail -5 | wc -l)
echo "test-nginx: $n_acked of 240 uploads acknowledged, all stored; instance 1 logged $on1 before it was killed; replies: $(awk '{ print $2 }' "$work/acks.txt" | sort | uniq -c | tr -s ' \n' ' ')" >&2
[ "$after" = 5 ] || fail "uploads did not go on through the other instance"
grep -q "upstream" "$work/nginx/error.log" || fail "nginx never met the killed instance"
echo "test-nginx: all two-instance tests passed"
