#!/usr/bin/env bash
# Throwaway PostgreSQL cluster on loopback for the tests.
#   pg-test-cluster.sh start DIR [PORT]   creates and starts a cluster in DIR
#                                         (on a free port unless PORT is given),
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
    # Without PORT: a port nobody listens on, from the dynamic range. Another
    # process may take it between the look and the server's bind (two test
    # commands starting at once), so a start that finds it taken tries again
    # on another.
    tries=1
    [ -n "$port" ] || tries=5
    free_port() {
      local p
      while :; do
        p=$((49152 + RANDOM % 16000))
        ss -Hltn "sport = :$p" | grep -q . || break
      done
      echo "$p"
    }
    mkdir -p "$dir"
    if [ "$(id -u)" -eq 0 ]; then
      chown postgres: "$dir"
      runuser -u postgres -- test -x "$dir" \
        || { echo "pg-test-cluster: the postgres user cannot reach $dir; choose a directory outside private ones (e.g. under /tmp)" >&2; exit 1; }
    fi
    chmod 700 "$dir"
    as_owner "$bindir/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; exit 1; }
    for ((try = 1; ; try++)); do
      ((tries == 1)) || port=$(free_port)
      as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start \
        -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
        >/dev/null 2>"$dir/pg_ctl.err" && break
      if ((try < tries)) && grep -q 'Address already in use' "$dir/server.log"; then
        : >"$dir/server.log"
        continue
      fi
      cat "$dir/pg_ctl.err" "$dir/server.log" >&2
      exit 1
    done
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
