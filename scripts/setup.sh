#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
# Idempotent: installs only what is missing, so it is cheap to run each time.
set -euo pipefail
PKGS=(
  cmake ninja-build g++ pkg-config git ca-certificates openssl
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libboost-dev
  libsqlite3-dev sqlite3 libpq-dev postgresql
  libgtest-dev libgmock-dev googletest
  iputils-ping iproute2 procps curl util-linux
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
