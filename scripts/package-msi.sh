#!/usr/bin/env bash
# package-msi.sh WIN_BUILD_DIR OUT_DIR: makes the Windows installer
# lumora-VERSION[+SUFFIX]-x64.msi from a finished mingw-w64 build (lumora.exe and
# lumora-ca-bundle.pem) with wixl from msitools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win=$(cd "${1:?usage: package-msi.sh WIN_BUILD_DIR OUT_DIR}" && pwd)
out=${2:?usage: package-msi.sh WIN_BUILD_DIR OUT_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cache() { sed -n "s/^$1:[A-Z]*=//p" "$win/CMakeCache.txt"; }
# LUMORA_MSI_VERSION overrides the version (the upgrade test builds a newer one).
version=${LUMORA_MSI_VERSION:-$(cache CMAKE_PROJECT_VERSION)}
for f in lumora.exe lumora-ca-bundle.pem; do
  [ -e "$win/$f" ] || { echo "package-msi: $win/$f is missing; build first" >&2; exit 1; }
done
# A campus build's own name goes in the file name only: ProductVersion
# stays numeric, as Windows Installer requires.
suffix=$(cache LUMORA_VERSION_SUFFIX)
msi=$out/lumora-$version${suffix:++$suffix}-x64.msi
# wixl finds a file's Source beside the .wxs: stage both in one directory.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$win/lumora.exe" "$win/lumora-ca-bundle.pem" "$root/packaging/windows/lumora.wxs" "$stage/"
(cd "$stage" && wixl -a x64 -D Version="$version" -D ServerBase="$(cache LUMORA_SERVER_BASE)" \
  -o "$msi" lumora.wxs)
echo "$msi"
