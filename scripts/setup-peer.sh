#!/usr/bin/env bash
# Installs the test-only ndt7 peer (M-Lab's JavaScript client, pinned by
# tests/peer/package-lock.json) into tests/peer/node_modules. Idempotent:
# does nothing when the installed tree already matches the lock file.
# Without node and npm it says so and succeeds; the peer test then skips.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
peer="$root/tests/peer"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "setup-peer: node/npm not installed; the ndt7 peer test will be skipped" >&2
  exit 0
fi
stamp="$peer/node_modules/.lumora-lock-stamp"
if [ -f "$stamp" ] && cmp -s "$stamp" "$peer/package-lock.json"; then
  exit 0
fi
(cd "$peer" && npm ci --no-audit --no-fund --loglevel=error)
cp "$peer/package-lock.json" "$stamp"
