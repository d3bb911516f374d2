#!/usr/bin/env bash
# Installs the service benchmark's tools from Debian: wrk and nginx.
set -euo pipefail
missing=()
for p in wrk nginx-light; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
command -v nginx >/dev/null && missing=("${missing[@]/nginx-light}")
missing=(${missing[@]+"${missing[@]}"})
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
