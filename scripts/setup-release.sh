#!/usr/bin/env bash
# setup-release.sh [TARGET...]: installs what releases and their tests need,
# from Debian's packages, for the targets named (all of them without any):
#   deb            dpkg-dev, binutils   build the Debian packages
#                  lintian              checks them
#   msi            g++-mingw-w64-x86-64-posix  cross-compiles lumora.exe
#                  wixl, msitools       build and inspect the Windows installer
#   windows-tests  wine, wine64         install and run the installer in the tests
#   nginx          nginx-light          the reverse proxy of the two-instance test
# Idempotent: installs only what is missing.
set -euo pipefail
targets=("$@")
((${#targets[@]})) || targets=(deb msi windows-tests nginx)
PKGS=()
for t in "${targets[@]}"; do
  case $t in
    deb) PKGS+=(lintian dpkg-dev binutils) ;;
    msi) PKGS+=(wixl msitools g++-mingw-w64-x86-64-posix) ;;
    windows-tests) PKGS+=(wine wine64) ;;
    nginx) PKGS+=(nginx-light) ;;
    *) echo "setup-release: unknown target $t (deb, msi, windows-tests, nginx)" >&2; exit 2 ;;
  esac
done
source "$(dirname "$0")/apt-install.sh"
apt_install setup-release "${PKGS[@]}"
