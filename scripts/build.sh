#!/usr/bin/env bash
# build.sh DIR [cmake options...] [-- target...]
# Configures DIR with the given options (every time, so options given now
# take effect even when an earlier call configured DIR otherwise), then
# builds the given targets, or everything when none are named.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: build.sh DIR [cmake options...] [-- target...]}
shift
options=()
while (($#)) && [ "$1" != "--" ]; do
  options+=("$1")
  shift
done
[ "${1:-}" != "--" ] || shift
targets=()
for t in "$@"; do targets+=(--target "$t"); done
# Through ccache when it is installed (setup.sh installs it).
source "$root/scripts/ccache-env.sh"
cmake -S "$root" -B "$dir" -G Ninja "${launcher[@]}" "${options[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
