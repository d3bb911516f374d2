#!/usr/bin/env bash
# Installs Debian's clang and its runtime libraries (libFuzzer, ASan, UBSan)
# for the fuzz targets under fuzz/. Idempotent: installs only what is missing.
set -euo pipefail
PKGS=(clang-16 libclang-rt-16-dev)
source "$(dirname "$0")/apt-install.sh"
apt_install setup-fuzz "${PKGS[@]}"
