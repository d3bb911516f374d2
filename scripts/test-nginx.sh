#!/usr/bin/env bash
# test-nginx.sh [BUILD_DIR]: lumora-server behind nginx, end to end, with the
# two shipped nginx examples (packaging/nginx/), in a network namespace of
# its own (default build: build/release, the local profile). Each example is
# used as shipped, changed only in addresses and certificate paths: nginx
# ends TLS on 127.0.0.1:8443 (the local profile's service address) and on
# 127.0.0.1:4443 (its Locate address), so the real client runs its speed
# test through nginx as a campus build's students do.
# The package's single instance (lumora.conf):
#   1. the real lumora client completes a run through nginx: Locate, the
#      download and the upload over wss:// through the proxy, its upload
#      stored with both figures;
#   2. the Locate reply names the host the client asked, with wss://;
#   3. X-Forwarded-Proto reaches the service: the dashboard sends HSTS;
#   4. with the identity gateway down, the password login answers, its
#      session reaches the dashboard, and a client's own sign-in header
#      counts for nothing; with the gateway up, its user is signed in and a
#      browser without its session is sent to its sign-in start.
# Two instances on one PostgreSQL database (lumora-two-instances.conf):
#   5. the real client completes a run through nginx, its upload stored;
#   6. three voters (127.0.0.2-4) each upload a run and vote for an access
#      point; their votes land on both instances, each instance sees each
#      voter by its own address, and the access point is confirmed;
#   7. a dashboard login made through one instance is accepted by the other
#      (sessions are kept in the store);
#   8. uploads stream in from four clients while one instance is killed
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
https() { curl -sS --max-time 10 --cacert "$pki/ca.pem" "$@"; }
# stop PID: ends one process this test started.
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# ---- nginx ----------------------------------------------------------------------------
# start_nginx EXAMPLE [SED_EXPRESSION...]: the shipped example on the test's
# addresses and with the test certificate, inside a minimal main
# configuration; waits until it reaches the service. The example listens on
# 443; here on the local profile's two addresses instead. Its ndt7 server
# moves to 127.0.0.1:4444, as nginx takes 4443; the expressions given move
# the service.
start_nginx() {
  local example=$1
  shift
  local dir=$work/nginx-${example%.conf}
  mkdir -p "$dir/tmp"
  sed -e "s|^    listen 443 ssl;|    listen 127.0.0.1:8443 ssl;\n    listen 127.0.0.1:4443 ssl;|; /listen \[::\]:443 ssl;/d" \
    -e "s|/etc/lumora/tls.pem|$pki/server.pem|; s|/etc/lumora/tls.key|$pki/server.key|" \
    -e "s|server 127.0.0.1:4443;|server 127.0.0.1:4444;|" "$@" \
    "$root/packaging/nginx/$example" >"$dir/site.conf"
  grep -q 'listen 127.0.0.1:4443 ssl' "$dir/site.conf" && grep -q 'server 127.0.0.1:4444;' "$dir/site.conf" ||
    fail "$example changed shape"
  cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
pid $dir/nginx.pid;
events { worker_connections 256; }
http {
    access_log $dir/access.log;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    include $dir/site.conf;
}
EOF
  nginx -t -q -e "$dir/error.log" -c "$dir/nginx.conf" -p "$dir" ||
    { cat "$dir/error.log" >&2; fail "nginx -t with $example"; }
  nginx -e "$dir/error.log" -c "$dir/nginx.conf" -p "$dir" -g 'daemon off;' &
  nginx_pid=$!
  pids+=("$nginx_pid")
  nginx_dir=$dir
  for _ in $(seq 1 100); do
    https -o /dev/null https://127.0.0.1:8443/healthz 2>/dev/null && break
    sleep 0.1
  done
  https -f https://127.0.0.1:8443/healthz | grep -q '"status":"ok"' ||
    fail "nginx with $example does not reach the service"
}

# run_client NAME: the real client, one run in the first listed building,
# with the service and Locate at the local profile's addresses: nginx.
building=$(awk -F'\t' '$1 == "building" { print $2; exit }' "$root/data/buildings.tsv")
run_client() {
  mkdir -p "$work/home-$1"
  (cd "$work/home-$1" && printf '%s\n\n' "$building" | timeout 120 "$client" >"$work/client-$1.out" 2>&1) ||
    { cat "$work/client-$1.out" >&2; fail "lumora failed through nginx ($1)"; }
  grep -qF "[✓] Data successfully synced" "$work/client-$1.out" ||
    { cat "$work/client-$1.out" >&2; fail "the run was not uploaded ($1)"; }
  # Both tests went through nginx, upgraded to WebSocket.
  for t in download upload; do
    grep -q "\"GET /ndt/v7/${t}[? ][^\"]*\" 101 " "$nginx_dir/access.log" ||
      { cat "$nginx_dir/access.log" >&2; fail "no $t test through nginx ($1)"; }
  done
}

# ---- the package's single instance ----------------------------------------------------
# As the package starts it (plain HTTP and plain ndt7 on loopback, loopback
# trusted as the proxy), with the password login and proxy sign-in, on the
# addresses the test's nginx passes to.
start single --listen 127.0.0.1 --port 8090 --ndt7-port 4444 --ndt7-seconds 2 \
  --database "sqlite:$work/single.db" --rate-limit 1000 --rate-burst 1000 \
  --dashboard-password-file "$work/dashboard.hash" --dashboard-user-header X-Remote-User \
  --dashboard-group-header X-Remote-Groups --dashboard-groups wifi-admins
start_nginx lumora.conf -e "s|server 127.0.0.1:8443;|server 127.0.0.1:8090;|"
grep -q 'server 127.0.0.1:8090;' "$nginx_dir/site.conf" || fail "lumora.conf changed shape"

# ---- 1. the real client: its speed test and its upload through nginx ------------------
run_client single
figures=$(sqlite3 "$work/single.db" "SELECT download > 0 AND upload > 0 FROM measurements")
[ "$figures" = 1 ] || fail "the run through nginx is not stored with a download and an upload: $figures"
speeds=$(sqlite3 -separator ' Mbit/s down, ' "$work/single.db" "SELECT download, upload FROM measurements")
echo "test-nginx: the real client measured ($speeds Mbit/s up) and uploaded through nginx (single instance)" >&2

# ---- 2. the Locate reply through nginx -------------------------------------------------
for port in 4443 8443; do
  located=$(https -f "https://127.0.0.1:$port/v2/nearest/ndt/ndt7?client_name=lumora")
  grep -qF "\"wss:///ndt/v7/download\":\"wss://127.0.0.1:$port/ndt/v7/download\"" <<<"$located" &&
    grep -qF "\"wss:///ndt/v7/upload\":\"wss://127.0.0.1:$port/ndt/v7/upload\"" <<<"$located" ||
    fail "the Locate reply through nginx on port $port does not name it with wss://: $located"
done
echo "test-nginx: the Locate reply through nginx names it with wss://" >&2

# ---- 3. X-Forwarded-Proto reaches the service -----------------------------------------
through=$(https -o /dev/null -D - https://127.0.0.1:8443/dashboard/login)
grep -qi '^strict-transport-security: max-age=' <<<"$through" || fail "no HSTS on the dashboard through nginx: $through"
direct=$(curl -sS --max-time 10 -o /dev/null -D - http://127.0.0.1:8090/dashboard/login)
if grep -qi '^strict-transport-security' <<<"$direct"; then fail "HSTS over plain HTTP without the proxy: $direct"; fi
echo "test-nginx: X-Forwarded-Proto reaches the service (HSTS on the dashboard)" >&2

# ---- 4. the dashboard's two ways in ---------------------------------------------------
# status_of ARGS...: the reply's status and where it redirects.
status_of() { https -o /dev/null -w '%{http_code} %{redirect_url}' "$@"; }
# The identity gateway (127.0.0.1:4180) is down: nothing listens there.
[ "$(status_of https://127.0.0.1:8443/dashboard/login)" = "200 " ] || fail "no login form with the gateway down"
[ "$(status_of https://127.0.0.1:8443/dashboard/static/login.js)" = "200 " ] ||
  fail "no login script with the gateway down"
# As a browser sends it from the login form: its Origin names the port.
login=$(https -o /dev/null -D - -H 'Content-Type: application/x-www-form-urlencoded' \
  -H 'Origin: https://127.0.0.1:8443' -H 'Sec-Fetch-Site: same-origin' \
  --data-binary 'password=campus-dashboard-test' https://127.0.0.1:8443/dashboard/login)
grep -q '^HTTP/1.1 303' <<<"$login" || fail "the password login through nginx with the gateway down: $login"
cookie=$(sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p' <<<"$login" | head -1)
[ -n "$cookie" ] && [ -n "${cookie#*=}" ] || fail "no session from the password login through nginx: $login"
[ "$(status_of -H "Cookie: $cookie" https://127.0.0.1:8443/dashboard/)" = "200 " ] ||
  fail "the password session does not reach the dashboard with the gateway down"
me=$(https -H "Cookie: $cookie" https://127.0.0.1:8443/dashboard/api/me)
[ "$me" = '{"user":null}' ] || fail "the password session is someone's: $me"
[ "$(status_of https://127.0.0.1:8443/dashboard/)" = "303 https://127.0.0.1:8443/dashboard/login" ] ||
  fail "without a session, with the gateway down, the dashboard does not send to the login form"
# A client's own sign-in header counts for nothing, on any path.
code=$(https -o /dev/null -w '%{http_code}' -H 'X-Remote-User: mallory' -H 'X-Remote-Groups: wifi-admins' \
  https://127.0.0.1:8443/dashboard/api/me)
[ "$code" = 401 ] || fail "a client's own X-Remote-User reached the dashboard's API ($code)"
code=$(https -o /dev/null -w '%{http_code} %{redirect_url}' -H 'X-Remote-User: mallory' \
  -H 'X-Remote-Groups: wifi-admins' https://127.0.0.1:8443/dashboard/login)
[ "$code" = "200 " ] || fail "a client's own X-Remote-User signed it in on the login form ($code)"
if grep -q "user mallory" "$work/single.log"; then fail "the service saw a client's own user header"; fi
echo "test-nginx: with the gateway down the password login and its session answer" >&2

# The gateway up: a stand-in that knows one browser by its cookie (gw=alice)
# and answers as an OpenID Connect gateway's check does.
cat >"$work/gateway.py" <<'EOF'
import http.server


class Gateway(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/oauth2/auth" and "gw=alice" in (self.headers.get("Cookie") or ""):
            self.send_response(202)
            self.send_header("X-Auth-Request-User", "alice")
            self.send_header("X-Auth-Request-Groups", "staff,wifi-admins")
        elif self.path.startswith("/oauth2/start?"):
            self.send_response(200)
        else:
            self.send_response(401)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", 4180), Gateway).serve_forever()
EOF
python3 "$work/gateway.py" &
gateway_pid=$!
pids+=("$gateway_pid")
for _ in $(seq 1 50); do
  curl -s -o /dev/null http://127.0.0.1:4180/ && break
  sleep 0.1
done
me=$(https -H 'Cookie: gw=alice' -H 'X-Remote-User: mallory' https://127.0.0.1:8443/dashboard/api/me)
[ "$me" = '{"user":"alice"}' ] || fail "the gateway's user is not signed in through nginx: $me"
grep -q "dashboard sign-in through the proxy: user alice" "$work/single.log" || fail "the sign-in of alice is not logged"
[ "$(status_of https://127.0.0.1:8443/dashboard/)" = "302 https://127.0.0.1:8443/oauth2/start?rd=/dashboard/" ] ||
  fail "a browser without the gateway's session is not sent to its sign-in start"
[ "$(status_of 'https://127.0.0.1:8443/oauth2/start?rd=/dashboard/')" = "200 " ] ||
  fail "the gateway's sign-in start does not reach the gateway"
# The password login is not the gateway's to refuse: its form and files
# answer a browser the gateway does not know.
for path in /dashboard/login /dashboard/static/login.js /dashboard/static/dashboard.css; do
  [ "$(status_of "https://127.0.0.1:8443$path")" = "200 " ] || fail "$path is behind the gateway's sign-in"
done
echo "test-nginx: with the gateway up its user is signed in, others are sent to its sign-in" >&2
stop "$gateway_pid"
stop "$nginx_pid"
stop "$single_pid"

# ---- two instances on one PostgreSQL database ------------------------------------------
# Behind the proxy: plain HTTP on loopback, the store shared, nginx trusted.
# The first runs the ndt7 measurement server, the second none.
start inst1 --listen 127.0.0.1 --port 8081 --ndt7-port 4444 --ndt7-seconds 2 --database "$pg" \
  --trusted-proxy 127.0.0.1/32 --rate-limit 1000 --rate-burst 1000 \
  --dashboard-password-file "$work/dashboard.hash"
start inst2 --listen 127.0.0.1 --port 8082 --no-ndt7 --database "$pg" \
  --trusted-proxy 127.0.0.1/32 --rate-limit 1000 --rate-burst 1000 \
  --dashboard-password-file "$work/dashboard.hash"
start_nginx lumora-two-instances.conf

count() { runuser -u postgres -- psql -qAt -h "$work/pg" -p 5432 -U postgres -d postgres -c "$1"; }
# requests_on NAME PATH: how many requests for PATH instance NAME logged.
requests_on() { grep -c " POST $2 " "$work/$1.log" || true; }

# ---- 5. the real client, through nginx ------------------------------------------------
run_client two
[ "$(count "SELECT count(*) FROM measurements WHERE download > 0 AND upload > 0")" = 1 ] ||
  fail "the client's upload is not in the database"
echo "test-nginx: the real client measured and uploaded through nginx (two instances)" >&2

# ---- 6. three voters ------------------------------------------------------------------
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

# ---- 7. a dashboard login through one instance, used on the other -------------------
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

# ---- 8. one instance killed while uploads stream in ----------------------------------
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
grep -q "upstream" "$nginx_dir/error.log" || fail "nginx never met the killed instance"
echo "test-nginx: all tests through nginx passed"
