#!/usr/bin/env bash
# Installs what releases and their tests need, from Debian's packages:
#   lintian                      checks the Debian packages
#   wixl, msitools               build and inspect the Windows installer
#   g++-mingw-w64-x86-64-posix   cross-compiles lumora.exe
#   wine, wine64                 install and run the installer in the tests
#   nginx-light                  the reverse proxy of the two-instance test
# Idempotent: installs only what is missing.
set -euo pipefail
PKGS=(lintian wixl msitools g++-mingw-w64-x86-64-posix wine wine64 nginx-light dpkg-dev binutils)
source "$(dirname "$0")/apt-install.sh"
apt_install setup-release "${PKGS[@]}"
