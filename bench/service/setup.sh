#!/usr/bin/env bash
# Installs the service benchmark's tools from Debian: wrk and nginx (an
# nginx from another source counts as present). Idempotent: installs only
# what is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
PKGS=(wrk)
command -v nginx >/dev/null || PKGS+=(nginx-light)
source "$root/scripts/apt-install.sh"
apt_install bench-service "${PKGS[@]}"
