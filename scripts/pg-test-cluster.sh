#!/usr/bin/env bash
# Throwaway PostgreSQL cluster on loopback for the tests.
#   pg-test-cluster.sh start DIR [PORT]   creates and starts a cluster in DIR,
#                                         prints its URL (for LUMORA_TEST_PG_URL)
#   pg-test-cluster.sh stop DIR           stops it and removes DIR
# The cluster listens on 127.0.0.1 only, trusts local connections and runs
# without fsync: it holds nothing but test data. As root it runs as the
# postgres user (PostgreSQL refuses to run as root), so DIR must be reachable
# by that user.
set -euo pipefail
cmd=${1:?usage: pg-test-cluster.sh start|stop DIR [PORT]}
dir=${2:?usage: pg-test-cluster.sh start|stop DIR [PORT]}
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$bindir/initdb" ] || { echo "pg-test-cluster: PostgreSQL server binaries not found (apt-get install postgresql)" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$cmd" in
  start)
    port=${3:-}
    if [ -z "$port" ]; then
      # A port nobody listens on, from the dynamic range.
      while :; do
        port=$((49152 + RANDOM % 16000))
        ss -Hltn "sport = :$port" | grep -q . || break
      done
    fi
    mkdir -p "$dir"
    if [ "$(id -u)" -eq 0 ]; then
      chown postgres: "$dir"
      runuser -u postgres -- test -x "$dir" \
        || { echo "pg-test-cluster: the postgres user cannot reach $dir; choose a directory outside private ones (e.g. under /tmp)" >&2; exit 1; }
    fi
    chmod 700 "$dir"
    as_owner "$bindir/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; exit 1; }
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
      >/dev/null || { cat "$dir/server.log" >&2; exit 1; }
    echo "postgresql://postgres@127.0.0.1:$port/postgres"
    ;;
  stop)
    if [ -d "$dir/data" ]; then
      as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: pg-test-cluster.sh start|stop DIR [PORT]" >&2
    exit 2
    ;;
esac
