#!/usr/bin/env bash
# Debian packages the ndt7 benchmark needs to run, beyond scripts/setup.sh
# (which installs what builds it, the delay line's libnetfilter-queue
# headers among them): iperf3 as the ceiling, iptables (legacy) for the
# delay line's NFQUEUE rule, ethtool to turn offloads off, Node.js and npm
# for the peer client. Idempotent: installs only what is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
PKGS=(iperf3 iptables ethtool iproute2 python3)
# A Node.js from another source (with its own npm) counts as present.
command -v node >/dev/null && command -v npm >/dev/null || PKGS+=(nodejs npm)
source "$root/scripts/apt-install.sh"
apt_install bench-ndt7 "${PKGS[@]}"
bash "$root/scripts/setup-peer.sh"
