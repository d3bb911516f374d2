#!/usr/bin/env bash
# release.sh: builds a campus release into dist/: the Debian packages lumora
# and lumora-server, the Windows installer, and SHA256SUMS. The version is the
# project version in CMakeLists.txt; the addresses are the campus's own.
#
#   bash scripts/release.sh --server-base https://wifi.campus.example.edu \
#        [--locate-url URL] [--echo-host HOST] [--out DIR]
#
# --server-base  the collection service (https origin, no trailing /)
# --locate-url   the bandwidth-test entry point (default: M-Lab's Locate API)
# --echo-host    the host the latency, jitter and loss probes ping (default 8.8.8.8)
# --out          where the artefacts go (default dist/)
#
# The build directories are build/release-campus and build/release-windows.
# This only builds: a campus build talks to public addresses when run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
server_base="" locate="" echo_host="" out=$root/dist
while (($#)); do
  case $1 in
    --server-base) server_base=${2:?}; shift 2 ;;
    --locate-url) locate=${2:?}; shift 2 ;;
    --echo-host) echo_host=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,/^set -e/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "release: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ -n "$server_base" ] || { echo "release: --server-base is required (see --help)" >&2; exit 2; }

bash scripts/setup.sh
bash scripts/setup-release.sh

profile=(-DLUMORA_PROFILE=campus "-DLUMORA_SERVER_BASE=$server_base")
[ -z "$locate" ] || profile+=("-DLUMORA_LOCATE_URL=$locate")
[ -z "$echo_host" ] || profile+=("-DLUMORA_ECHO_HOST=$echo_host")
source "$root/scripts/ccache-env.sh"

echo "== Linux build (campus profile)"
lin=build/release-campus
# Debian's hardening flags for the packaged binaries.
cmake -S . -B "$lin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMORA_WERROR=ON \
  "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 -fstack-protector-strong" \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro,-z,now" \
  -DLUMORA_BUILD_TESTS=OFF "${launcher[@]}" "${profile[@]}" | grep 'Lumora profile'
cmake --build "$lin" -j "$(nproc)" --target lumora lumora-server lumora_server_man lumora_ca_bundle

echo "== Windows build (campus profile)"
win=build/release-windows
cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DLUMORA_WERROR=ON -DLUMORA_BUILD_SERVICE=OFF \
  -DLUMORA_BUILD_TESTS=OFF "${launcher[@]}" "${profile[@]}" | grep 'Lumora profile'
cmake --build "$win" -j "$(nproc)" --target lumora lumora_ca_bundle

echo "== Packages"
mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.msi "$out"/SHA256SUMS
bash scripts/package-deb.sh "$lin" "$out"
bash scripts/package-msi.sh "$win" "$out"
echo "== lintian"
lintian --tag-display-limit 0 --display-info "$out"/*.deb || { echo "release: lintian found errors" >&2; exit 1; }
(cd "$out" && sha256sum -- *.deb *.msi >SHA256SUMS)
echo "== Release in $out"
(cd "$out" && ls -l -- *.deb *.msi SHA256SUMS && cat SHA256SUMS)
