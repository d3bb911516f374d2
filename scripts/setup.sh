#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages (the
# benchmark programs' too: the test command compiles them). With
# --build-only, only what building the programs needs (scripts/release.sh).
# Idempotent: installs only what is missing, so it is cheap to run each time.
set -euo pipefail
PKGS=(
  cmake ninja-build g++ ccache pkg-config git ca-certificates openssl
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libboost-dev
  libsqlite3-dev libpq-dev
)
if [ "${1:-}" != --build-only ]; then
  PKGS+=(
    sqlite3 postgresql
    libgtest-dev libgmock-dev googletest
    iputils-ping iproute2 procps curl util-linux
    python3 python3-prometheus-client
    libnetfilter-queue-dev
  )
fi
source "$(dirname "$0")/apt-install.sh"
apt_install setup "${PKGS[@]}"
