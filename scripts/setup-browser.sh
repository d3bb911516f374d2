#!/usr/bin/env bash
# Installs what the dashboard's browser test needs: Debian's chromium and
# playwright-core (pinned by tests/browser/package-lock.json). Idempotent:
# installs only what is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PKGS=(chromium fonts-dejavu-core)
# A node from another source (with its own npm) counts as present.
command -v node >/dev/null && command -v npm >/dev/null || PKGS+=(nodejs npm)
source "$root/scripts/apt-install.sh"
apt_install setup-browser "${PKGS[@]}"
cd "$root/tests/browser"
if [ ! -d node_modules/playwright-core ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
