#!/usr/bin/env bash
# Debian packages the ndt7 benchmark needs (beyond scripts/setup.sh):
# iperf3 as the ceiling, iptables (legacy) and libnetfilter-queue for the
# delay line, ethtool to turn offloads off, Node.js and npm for the peer client.
set -euo pipefail
PKGS=(iperf3 iptables libnetfilter-queue-dev ethtool iproute2 nodejs npm python3)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
# A Node.js from another source may already provide node and npm.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -ra missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
bash "$(dirname "$0")/../../scripts/setup-peer.sh"
