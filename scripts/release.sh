#!/usr/bin/env bash
# release.sh: builds a campus release into dist/: the Debian packages lumora
# and lumora-server, the Windows installer, and SHA256SUMS. The version is the
# project version in CMakeLists.txt; the addresses are the campus's own.
#
#   bash scripts/release.sh --server-base https://wifi.campus.example.edu \
#        [--locate-url URL] [--echo-host HOST] [--out DIR] \
#        [--version-suffix NAME] [--no-msi] [--jobs N] [--dry-run]
#
# --server-base     the collection service (https origin, no trailing /)
# --locate-url      the bandwidth-test entry point (default: M-Lab's Locate API)
# --echo-host       the host the latency, jitter and loss probes ping (default 8.8.8.8)
# --out             where the artefacts go (default dist/)
# --version-suffix  the campus's own name of this build, after the version:
#                   0.1.0+NAME in the Debian version, lumora-server --version
#                   and every file name (lower-case letters, digits and dots,
#                   starting with a letter or digit); the installer's
#                   ProductVersion stays 0.1.0, as Windows needs numbers
# --no-msi          no Windows build and installer (nor its tools on the
#                   build machine)
# --jobs N          compile jobs at once (default: the processors, nproc)
# --dry-run         print what would be installed, configured and built, and stop
#
# The build directories are build/release-campus and build/release-windows.
# This only builds: a campus build talks to public addresses when run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
server_base="" locate="" echo_host="" out=$root/dist suffix="" msi=1 jobs="" dry=""
usage() { echo "release: $* (see --help)" >&2; exit 2; }
while (($#)); do
  case $1 in
    --server-base) server_base=${2:?}; shift 2 ;;
    --locate-url) locate=${2:?}; shift 2 ;;
    --echo-host) echo_host=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    --version-suffix) suffix=${2:?}; shift 2 ;;
    --no-msi) msi=""; shift ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    --dry-run) dry=1; shift ;;
    -h|--help) sed -n '2,/^set -e/{/^#/p}' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) usage "unknown argument $1" ;;
  esac
done
[ -n "$server_base" ] || usage "--server-base is required"
if [ -n "$suffix" ]; then
  [[ $suffix =~ ^[a-z0-9][a-z0-9.]{0,31}$ ]] ||
    usage "--version-suffix $suffix: lower-case letters, digits and dots, at most 32, starting with a letter or digit"
fi
if [ -n "$jobs" ]; then
  [[ $jobs =~ ^[1-9][0-9]{0,3}$ ]] || usage "--jobs $jobs: a whole number from 1 to 9999"
else
  jobs=$(nproc)
fi
# Only what the chosen targets need: the build's libraries but not the
# tests' tools, no wine, no nginx (no test runs here), and no mingw or
# msitools without the installer.
tools=(deb)
[ -z "$msi" ] || tools+=(msi)

profile=(-DLUMORA_PROFILE=campus "-DLUMORA_SERVER_BASE=$server_base" "-DLUMORA_VERSION_SUFFIX=$suffix")
[ -z "$locate" ] || profile+=("-DLUMORA_LOCATE_URL=$locate")
[ -z "$echo_host" ] || profile+=("-DLUMORA_ECHO_HOST=$echo_host")
version=$(sed -n 's/^project(lumora VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)${suffix:++$suffix}
if [ -n "$dry" ]; then
  echo "release (dry run): version $version, $jobs jobs, into $out"
  echo "  bash scripts/setup.sh --build-only; bash scripts/setup-release.sh ${tools[*]}"
  echo "  Linux build build/release-campus: ${profile[*]}"
  echo "  lumora_${version}_$(dpkg --print-architecture).deb, lumora-server_${version}_$(dpkg --print-architecture).deb"
  [ -z "$msi" ] || echo "  Windows build build/release-windows; lumora-${version}-x64.msi (ProductVersion ${version%%+*})"
  exit 0
fi

bash scripts/setup.sh --build-only
bash scripts/setup-release.sh "${tools[@]}"
source "$root/scripts/ccache-env.sh"

echo "== Linux build (campus profile)"
lin=build/release-campus
# Debian's hardening flags for the packaged binaries.
cmake -S . -B "$lin" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMORA_WERROR=ON \
  "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2 -fstack-protector-strong" \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro,-z,now" \
  -DLUMORA_BUILD_TESTS=OFF "${launcher[@]}" "${profile[@]}" | grep 'Lumora profile'
cmake --build "$lin" -j "$jobs" --target lumora lumora-server lumora_server_man lumora_ca_bundle

if [ -n "$msi" ]; then
  echo "== Windows build (campus profile)"
  win=build/release-windows
  cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DLUMORA_WERROR=ON -DLUMORA_BUILD_SERVICE=OFF \
    -DLUMORA_BUILD_TESTS=OFF "${launcher[@]}" "${profile[@]}" | grep 'Lumora profile'
  cmake --build "$win" -j "$jobs" --target lumora lumora_ca_bundle
fi

echo "== Packages"
mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.msi "$out"/SHA256SUMS
bash scripts/package-deb.sh "$lin" "$out"
[ -z "$msi" ] || bash scripts/package-msi.sh "$win" "$out"
echo "== lintian"
lintian --tag-display-limit 0 --display-info "$out"/*.deb || { echo "release: lintian found errors" >&2; exit 1; }
artefacts=("$out"/*.deb)
[ -z "$msi" ] || artefacts+=("$out"/*.msi)
(cd "$out" && sha256sum -- "${artefacts[@]##*/}" >SHA256SUMS)
echo "== Release in $out"
(cd "$out" && ls -l -- "${artefacts[@]##*/}" SHA256SUMS && cat SHA256SUMS)
