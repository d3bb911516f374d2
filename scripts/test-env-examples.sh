#!/usr/bin/env bash
# test-env-examples.sh SERVER ENV_FILE PKI_DIR: every example of the
# service's environment file starts the service as written, through
# lumora-server --settings-file. The file as shipped is one case; then each
# example alone: a commented LUMORA_DATABASE= or LUMORA_OPTIONS= line in
# place of the one in use, or a commented line of options ("#   --...")
# added to LUMORA_OPTIONS. The installed paths (/etc/lumora, /var/lib/lumora)
# move into a throwaway root holding the secret, the test CA's certificate
# and a dashboard password; each case runs in a network namespace of its own
# (the examples' fixed ports), as an unprivileged user, waits for /healthz
# (and /metrics when the example turns them on), then stops the service with
# SIGTERM and expects a clean exit.
# The PostgreSQL example runs when LUMORA_TEST_PG_SOCKET names the socket
# directory and port of a test cluster (DIR:PORT; DIR reachable by the
# unprivileged user, as /var/run/postgresql is), with its host and port
# moved there and its role and database made afresh; otherwise it is
# skipped, saying so.
set -euo pipefail
fail() { echo "test-env-examples: $*" >&2; exit 1; }

# One case, inside its own network namespace: DIR holds etc/ and state/.
if [ "${1:-}" = --one ]; then
  server=$2 dir=$3 pki=$4
  ip link set lo up
  env_file=$dir/etc/lumora-server.env
  # The unit's user: the files it reads are its group's, as postinst makes them.
  run_as=()
  if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody:nogroup "$dir/state"
    chgrp -R nogroup "$dir/etc"
    chmod 750 "$dir/etc"
    chmod 640 "$dir/etc/"*
    run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs)
  fi
  options=$(sed -n 's/^LUMORA_OPTIONS=//p' "$env_file" | tail -n 1)
  "${run_as[@]}" "$server" --settings-file "$env_file" --secret-file "$dir/etc/secret" \
    >"$dir/server.log" 2>&1 &
  pid=$!
  scheme=http curl_tls=()
  if [[ $options == *--tls-cert* ]]; then scheme=https curl_tls=(--cacert "$pki/ca.pem"); fi
  answered=""
  for _ in $(seq 1 150); do
    if curl -fsS --max-time 1 "${curl_tls[@]}" "$scheme://127.0.0.1:8443/healthz" >"$dir/healthz" 2>/dev/null; then
      answered=1
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$answered" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    cat "$dir/server.log" >&2
    fail "no answer on $scheme://127.0.0.1:8443/healthz"
  fi
  grep -q '"status":"ok"' "$dir/healthz" || fail "/healthz answered $(cat "$dir/healthz")"
  if [[ $options =~ --metrics-listen[[:space:]]+([^[:space:]]+) ]]; then
    curl -fsS --max-time 2 "http://${BASH_REMATCH[1]}/metrics" | grep -q '^lumora_' ||
      fail "no metrics at http://${BASH_REMATCH[1]}/metrics"
  fi
  if [[ $options == *--dashboard-password-file* ]]; then
    grep -q 'dashboard at /dashboard/' "$dir/server.log" || { cat "$dir/server.log" >&2; fail "no dashboard"; }
  fi
  kill -TERM "$pid"
  wait "$pid" || { cat "$dir/server.log" >&2; fail "the service did not stop cleanly"; }
  exit 0
fi

server=$(realpath "${1:?usage: test-env-examples.sh SERVER ENV_FILE PKI_DIR}")
env_file=$(realpath "${2:?usage: test-env-examples.sh SERVER ENV_FILE PKI_DIR}")
pki=$(realpath "${3:?usage: test-env-examples.sh SERVER ENV_FILE PKI_DIR}")
if ! unshare --net true 2>/dev/null; then
  echo "test-env-examples: cannot make a network namespace here (needs root); skipped" >&2
  exit 77
fi
work=$(mktemp -d /tmp/lumora-envtest.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

# Paths of the installed system moved into a case's root.
relocate() { sed -e "s|/etc/lumora/|$1/etc/|g" -e "s|/var/lib/lumora/|$1/state/|g"; }

# The cases: "as shipped", then one per example line.
cases=("as shipped")
while IFS= read -r line; do
  cases+=("$line")
done < <(grep -E '^#(LUMORA_(DATABASE|OPTIONS)=|[[:space:]]+--)' "$env_file")
((${#cases[@]} > 1)) || fail "no examples found in $env_file"

n=0 ran=0
for example in "${cases[@]}"; do
  n=$((n + 1))
  dir=$work/case-$n
  mkdir -p "$dir/etc" "$dir/state"
  od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$dir/etc/secret"
  cp "$pki/server.pem" "$dir/etc/tls.pem"
  cp "$pki/server.key" "$dir/etc/tls.key"
  printf 'a dashboard password\n' | "$server" --hash-password >"$dir/etc/dashboard.password" 2>/dev/null
  case $example in
    "as shipped")
      cp "$env_file" "$dir/etc/lumora-server.env" ;;
    \#LUMORA_DATABASE=*|\#LUMORA_OPTIONS=*)
      key=${example#\#}
      key=${key%%=*}
      awk -v key="$key" -v line="${example#\#}" \
        'index($0, key "=") == 1 { print line; next } { print }' "$env_file" >"$dir/etc/lumora-server.env" ;;
    *)
      words=${example#\#}
      awk -v words="$words" 'index($0, "LUMORA_OPTIONS=") == 1 { print $0 " " words; next } { print }' \
        "$env_file" >"$dir/etc/lumora-server.env" ;;
  esac
  relocate "$dir" <"$dir/etc/lumora-server.env" >"$dir/env" && mv "$dir/env" "$dir/etc/lumora-server.env"
  if grep -q '^LUMORA_DATABASE=postgresql:' "$dir/etc/lumora-server.env"; then
    if [ -z "${LUMORA_TEST_PG_SOCKET:-}" ]; then
      echo "test-env-examples: skipped without LUMORA_TEST_PG_SOCKET: $example" >&2
      continue
    fi
    pg_dir=${LUMORA_TEST_PG_SOCKET%:*} pg_port=${LUMORA_TEST_PG_SOCKET##*:}
    runuser -u postgres -- psql -q -h "$pg_dir" -p "$pg_port" -d postgres \
      -c "DROP DATABASE IF EXISTS lumora" -c "DROP ROLE IF EXISTS lumora" \
      -c "CREATE ROLE lumora LOGIN" -c "CREATE DATABASE lumora OWNER lumora" >/dev/null 2>&1 ||
      psql -q -h "$pg_dir" -p "$pg_port" -U postgres -d postgres \
        -c "DROP DATABASE IF EXISTS lumora" -c "DROP ROLE IF EXISTS lumora" \
        -c "CREATE ROLE lumora LOGIN" -c "CREATE DATABASE lumora OWNER lumora" >/dev/null
    sed -i "s|host=/var/run/postgresql|host=$pg_dir\&port=$pg_port|" "$dir/etc/lumora-server.env"
  fi
  echo "test-env-examples: $example" >&2
  unshare --net bash "$0" --one "$server" "$dir" "$pki" || fail "this example does not start the service as written: $example"
  ran=$((ran + 1))
done
echo "test-env-examples: $ran of ${#cases[@]} cases of $(basename "$env_file") started the service and stopped it cleanly"
