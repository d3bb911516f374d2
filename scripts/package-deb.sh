#!/usr/bin/env bash
# package-deb.sh BUILD_DIR OUT_DIR: makes the Debian packages `lumora` (the
# console program, its CA bundle, a man page) and `lumora-server` (the
# service with its systemd unit, environment file and maintainer scripts)
# from a finished Linux build, with dpkg-deb. The version is the build's
# CMake project version, with +LUMORA_VERSION_SUFFIX when the build has one;
# the addresses are the build's profile.
#
# dpkg-deb rather than CPack: the maintainer scripts, the conffile list, the
# file modes and the Debian changelog and copyright are written here as
# Debian expects them (lintian-clean), and dpkg-shlibdeps computes the
# library dependencies from the binaries themselves.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: package-deb.sh BUILD_DIR OUT_DIR}" && pwd)
out=${2:?usage: package-deb.sh BUILD_DIR OUT_DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
pkg=$root/packaging/debian

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache CMAKE_PROJECT_VERSION)
[ -n "$version" ] || { echo "package-deb: no project version in $build/CMakeCache.txt" >&2; exit 1; }
# A campus build's own name: 0.1.0+campus1 (release.sh --version-suffix).
suffix=$(cache LUMORA_VERSION_SUFFIX)
[ -z "$suffix" ] || version=$version+$suffix
arch=$(dpkg --print-architecture)
for f in lumora service/lumora-server service/lumora-server.8 lumora-ca-bundle.pem; do
  [ -e "$build/$f" ] || { echo "package-deb: $build/$f is missing; build first" >&2; exit 1; }
done
# Reproducible dates: the last commit's, else now.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH
maintainer="Lumora developers <lumora@campus.example.edu>"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
umask 022

# man_page SRC DEST: fills in the version and the build's addresses, gzip -9n.
man_page() {
  sed -e "s|@VERSION@|$version|g" -e "s|@SERVER_BASE@|$(cache LUMORA_SERVER_BASE)|g" \
      -e "s|@LOCATE_URL@|$(cache LUMORA_LOCATE_URL)|g" -e "s|@ECHO_HOST@|$(cache LUMORA_ECHO_HOST)|g" \
      "$1" | gzip -9n >"$2"
}

# doc_files NAME DIR: copyright and a Debian changelog.
doc_files() {
  local d=$2/usr/share/doc/$1
  install -d "$d"
  install -m 644 "$pkg/copyright" "$d/copyright"
  printf '%s (%s) stable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
    "$1" "$version" "$version" "$maintainer" "$(date -u -R -d "@$SOURCE_DATE_EPOCH")" |
    gzip -9n >"$d/changelog.gz"
}

# strip_binary SRC DEST
strip_binary() {
  install -m 755 "$1" "$2"
  strip --remove-section=.comment --remove-section=.note --strip-unneeded "$2"
}

# finish NAME DIR DEPENDS RECOMMENDS SUMMARY LONG: the shared-library
# dependencies of the binaries under DIR, then the control file and md5sums;
# builds the package and prints its path.
finish() {
  local name=$1 dir=$2 extra_depends=$3 recommends=$4 summary=$5 long=$6
  local shl=$work/shl-$name
  mkdir -p "$shl/debian"
  printf 'Source: lumora\n\nPackage: %s\nArchitecture: any\n' "$name" >"$shl/debian/control"
  local bins=()
  while IFS= read -r -d '' b; do bins+=("$b"); done < <(find "$dir/usr/bin" "$dir/usr/lib" -type f -perm -u+x -print0 2>/dev/null)
  local depends
  depends=$(cd "$shl" && dpkg-shlibdeps -O "${bins[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
  [ -n "$depends" ] || { echo "package-deb: dpkg-shlibdeps found no libraries for $name" >&2; exit 1; }
  [ -z "$extra_depends" ] || depends="$depends, $extra_depends"
  local size
  size=$(du -sk --apparent-size "$dir" | cut -f1)
  install -d -m 755 "$dir/DEBIAN"
  {
    printf 'Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: %s\n' "$name" "$version" "$arch" "$maintainer"
    printf 'Installed-Size: %s\nDepends: %s\n' "$size" "$depends"
    [ -z "$recommends" ] || printf 'Recommends: %s\n' "$recommends"
    printf 'Section: net\nPriority: optional\n'
    printf 'Description: %s\n%s\n' "$summary" "$long"
  } >"$dir/DEBIAN/control"
  (cd "$dir" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 md5sum >DEBIAN/md5sums)
  chmod 644 "$dir/DEBIAN/control" "$dir/DEBIAN/md5sums"
  find "$dir" -newermt "@$SOURCE_DATE_EPOCH" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$dir" "$out/${name}_${version}_${arch}.deb" >/dev/null
  echo "$out/${name}_${version}_${arch}.deb"
}

# ---- lumora ------------------------------------------------------------------
# The program looks for its CA bundle beside its own executable, so the binary
# lives in /usr/lib/lumora with the bundle, and /usr/bin/lumora links to it.
c=$work/lumora
install -d "$c/usr/bin" "$c/usr/lib/lumora" "$c/usr/share/lumora" "$c/usr/share/man/man1"
strip_binary "$build/lumora" "$c/usr/lib/lumora/lumora"
ln -s ../lib/lumora/lumora "$c/usr/bin/lumora"
install -m 644 "$build/lumora-ca-bundle.pem" "$c/usr/share/lumora/lumora-ca-bundle.pem"
ln -s ../../share/lumora/lumora-ca-bundle.pem "$c/usr/lib/lumora/lumora-ca-bundle.pem"
man_page "$pkg/lumora.1" "$c/usr/share/man/man1/lumora.1.gz"
doc_files lumora "$c"
finish lumora "$c" "iputils-ping" "iw | network-manager" \
  "campus Wi-Fi quality meter" \
" Lumora measures the Wi-Fi link of this computer: signal and link rate,
 bandwidth (ndt7), latency, jitter and packet loss. It scores the link,
 prints a report and uploads it to the campus collection service, which
 builds a map of Wi-Fi quality per building."

# ---- lumora-server -----------------------------------------------------------
s=$work/lumora-server
install -d "$s/usr/bin" "$s/lib/systemd/system" "$s/etc/lumora" "$s/usr/share/man/man8"
strip_binary "$build/service/lumora-server" "$s/usr/bin/lumora-server"
install -m 644 "$pkg/lumora-server.service" "$s/lib/systemd/system/lumora-server.service"
install -m 644 "$pkg/lumora-server.env" "$s/etc/lumora/lumora-server.env"
# Written at build time from the program's --help (scripts/man-page.sh).
man_page "$build/service/lumora-server.8" "$s/usr/share/man/man8/lumora-server.8.gz"
doc_files lumora-server "$s"
for d in deploy.md dashboard.md; do install -m 644 "$root/docs/$d" "$s/usr/share/doc/lumora-server/$d"; done
install -d "$s/usr/share/doc/lumora-server/examples"
install -m 644 "$root/packaging/nginx/lumora.conf" "$s/usr/share/doc/lumora-server/examples/nginx-lumora.conf"
install -m 644 "$root/packaging/nginx/lumora-two-instances.conf" \
  "$s/usr/share/doc/lumora-server/examples/nginx-lumora-two-instances.conf"
install -d -m 755 "$s/DEBIAN"
for m in postinst prerm postrm; do install -m 755 "$pkg/lumora-server.$m" "$s/DEBIAN/$m"; done
echo /etc/lumora/lumora-server.env >"$s/DEBIAN/conffiles"
chmod 644 "$s/DEBIAN/conffiles"
finish lumora-server "$s" "adduser" "" \
  "Lumora collection service and ndt7 measurement server" \
" The service the lumora console program uploads its Wi-Fi reports to: it
 stores them (SQLite or PostgreSQL), keeps the crowd-sourced registry of
 which access point is in which building, serves the dashboard, and runs an
 ndt7 measurement server. Runs under systemd as its own system user."
