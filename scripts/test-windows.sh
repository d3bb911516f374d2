#!/usr/bin/env bash
# test-windows.sh: builds the Windows program with mingw-w64 and runs its
# tests under wine, against the real service and measurement server on
# loopback; then runs one measurement with lumora.exe against the local
# service on the local profile's fixed ports (8443, 4443). As root the tests
# run in a network namespace of their own, where those ports are always
# free; otherwise the measurement is skipped when they are taken.
#
#   bash scripts/test-windows.sh
#
# Environment:
#   LUMORA_SERVER_BIN   the Linux lumora-server to test against (default:
#                       build/release/service/lumora-server, built if missing)
#   LUMORA_WIN_BUILD    the cross build directory (default build/windows)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

server=${LUMORA_SERVER_BIN:-$root/build/release/service/lumora-server}
win=${LUMORA_WIN_BUILD:-$root/build/windows}

# Tools and builds happen once, before the script runs again inside its
# network namespace (which has no route to the package archive).
if [ "${LUMORA_IN_NETNS:-}" != 1 ]; then
  # ---- tools (idempotent) ----------------------------------------------------
  PKGS=(cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 googletest openssl sqlite3 iproute2)
  source "$root/scripts/apt-install.sh"
  apt_install test-windows "${PKGS[@]}"

  # ---- the Linux service the Windows program talks to -------------------------
  if [ ! -x "$server" ]; then
    # The release build as the test command configures it, so that neither
    # rebuilds the other's objects.
    echo "test-windows: building lumora-server in build/release" >&2
    bash scripts/setup.sh
    bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_WERROR=ON \
      -DLUMORA_BUILD_TESTS=OFF -DLUMORA_BENCH=ON -- lumora-server
    server=$root/build/release/service/lumora-server
  fi

  # ---- cross build, the Windows bench with it ---------------------------------
  source "$root/scripts/ccache-env.sh"
  cmake -S "$root" -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_WERROR=ON -DLUMORA_BUILD_SERVICE=OFF -DLUMORA_BENCH=ON >/dev/null
  cmake --build "$win" -j "$(nproc)"
fi
if [ "$(id -u)" -eq 0 ]; then
  source "$root/scripts/netns.sh"
  export LUMORA_SERVER_BIN=$server
  in_private_netns "$root/scripts/test-windows.sh"
fi
# Debian's wine64 keeps its loader off PATH; the wine wrapper finds it.
WINE=$(command -v wine || echo /usr/lib/wine/wine64)
pki=$win/pki

# ---- a throwaway wine prefix and the servers ----------------------------------
run=$win/test-run
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  WINEPREFIX=$run/wineprefix wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
rm -rf "$run"
mkdir -p "$run"
export WINEPREFIX=$run/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
echo "test-windows: creating the wine prefix" >&2
"$WINE" wineboot -i >/dev/null 2>&1 || true
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$run/secret"

# start_server NAME ARGS...: starts lumora-server, waits for its ports and
# sets NAME_port (and NAME_ndt7_port when it runs one).
start_server() {
  local name=$1
  shift
  "$server" --secret-file "$run/secret" --database "sqlite:$run/$name.db" --quiet "$@" \
    >"$run/$name.log" 2>&1 &
  pids+=($!)
  local i
  for i in $(seq 1 100); do
    if grep -q "collection service listening" "$run/$name.log"; then
      if ! grep -q -- "--no-ndt7" <<<"$*" && ! grep -q "ndt7 measurement server listening" "$run/$name.log"; then
        sleep 0.1
        continue
      fi
      printf -v "${name}_port" '%s' "$(sed -n 's/.*collection service listening on .* port \([0-9]*\).*/\1/p' "$run/$name.log")"
      printf -v "${name}_ndt7_port" '%s' "$(sed -n 's/.*ndt7 measurement server listening on .* port \([0-9]*\).*/\1/p' "$run/$name.log")"
      return 0
    fi
    sleep 0.1
  done
  echo "test-windows: lumora-server ($name) did not start:" >&2
  cat "$run/$name.log" >&2
  return 1
}
start_server good --port 0 --ndt7-port 0 --ndt7-seconds 3 --tls-cert "$pki/server.pem" --tls-key "$pki/server.key"
start_server rogue --port 0 --no-ndt7 --tls-cert "$pki/rogue.pem" --tls-key "$pki/rogue.key"
# Listens on 127.0.0.2 with a certificate for 127.0.0.1, localhost and ::1.
start_server wrong --listen 127.0.0.2 --port 0 --no-ndt7 --tls-cert "$pki/server.pem" --tls-key "$pki/server.key"

# ---- the unit and adapter tests -------------------------------------------------
echo "test-windows: running lumora_tests.exe under wine" >&2
(
  cd "$win"
  LUMORA_TEST_SERVICE_URL="https://127.0.0.1:$good_port" \
  LUMORA_TEST_NDT7_URL="https://127.0.0.1:$good_ndt7_port" \
  LUMORA_TEST_ROGUE_URL="https://127.0.0.1:$rogue_port" \
  LUMORA_TEST_WRONG_NAME_URL="https://127.0.0.2:$wrong_port" \
    "$WINE" tests/lumora_tests.exe --gtest_brief=1
)

# run_measurement EXE OUT: one measurement (the first building, no registry
# answer) with a Windows lumora.exe under wine; checks the report and upload.
run_measurement() {
  local exe=$1 out=$2 rc=0
  (cd "$run/e2e-cwd" && printf '%s\n\n' "$building" | "$WINE" "$exe" >"$out" 2>&1) || rc=$?
  if [ "$rc" -ne 0 ]; then
    # Wine has ended the program by a signal after its run was complete
    # and its closing prompt answered (once in many runs, not reproduced):
    # the run is judged by its output then, and the crash is reported.
    # Any other failure fails.
    if [ "$rc" -lt 128 ] || ! grep -qF "Press Enter to close this window..." "$out"; then
      cat "$out"
      echo "test-windows: $exe failed (exit status $rc)" >&2
      exit 1
    fi
    echo "test-windows: warning: $exe was ended by signal $((rc - 128)) at its exit, after a complete run" >&2
  fi
  for want in "DETAILED NETWORK REPORT" "OVERALL SCORE" "[✓] Data successfully synced"; do
    if ! grep -qF "$want" "$out"; then
      cat "$out"
      echo "test-windows: the run's output lacks: $want" >&2
      exit 1
    fi
  done
}

# msi_cycle: the installer as device management uses it. msiexec /i /qn
# installs per machine under Program Files with a Start-menu shortcut; the
# installed lumora.exe completes a measurement; a newer installer replaces it
# (one product left); msiexec /x removes every file, the shortcut and the key.
msi_cycle() {
  local msi msi2 pf lnk uninstall
  msi=$(bash "$root/scripts/package-msi.sh" "$win" "$run/msi")
  msi2=$(LUMORA_MSI_VERSION=99.0.0 bash "$root/scripts/package-msi.sh" "$win" "$run/msi")
  # msiinfo writes CRLF lines.
  msiinfo export "$msi" Property | tr -d '\r' | grep -qx $'ALLUSERS\t1' || { echo "test-windows: the MSI is not per-machine" >&2; exit 1; }
  [ "$(msiinfo export "$msi" Property | tr -d '\r' | grep UpgradeCode)" = "$(msiinfo export "$msi2" Property | tr -d '\r' | grep UpgradeCode)" ] ||
    { echo "test-windows: the UpgradeCode changed between versions" >&2; exit 1; }
  pf="$WINEPREFIX/drive_c/Program Files/Lumora"
  uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
  echo "test-windows: msiexec /i $(basename "$msi") /qn" >&2
  "$WINE" msiexec /i "Z:${msi//\//\\}" /qn || { echo "test-windows: msiexec /i failed" >&2; exit 1; }
  for f in "$pf/lumora.exe" "$pf/lumora-ca-bundle.pem"; do
    [ -f "$f" ] || { echo "test-windows: the installer did not create $f" >&2; exit 1; }
  done
  # Windows puts a per-machine shortcut in the all-users Start menu; wine's
  # msi puts it in the installing user's. Either is the installer's shortcut.
  lnk=$(find "$WINEPREFIX/drive_c" -path '*/Start Menu/Programs/Lumora/Lumora Wi-Fi check.lnk' | head -1)
  [ -n "$lnk" ] || { echo "test-windows: the installer made no Start-menu shortcut" >&2; exit 1; }
  "$WINE" reg query 'HKLM\Software\Lumora' /v installed >/dev/null 2>&1 || { echo "test-windows: no HKLM\Software\Lumora key" >&2; exit 1; }
  echo "test-windows: one measurement with the installed lumora.exe" >&2
  run_measurement 'C:\Program Files\Lumora\lumora.exe' "$run/e2e-installed.out"
  echo "test-windows: msiexec /i $(basename "$msi2") /qn (upgrade)" >&2
  "$WINE" msiexec /i "Z:${msi2//\//\\}" /qn || { echo "test-windows: the upgrade failed" >&2; exit 1; }
  local products
  products=$("$WINE" reg query "$uninstall" /s 2>/dev/null | grep -c 'DisplayName.*Lumora' || true)
  [ "$products" = 1 ] || { echo "test-windows: $products Lumora products installed after the upgrade, not 1" >&2; exit 1; }
  "$WINE" reg query "$uninstall" /s 2>/dev/null | grep -q 'DisplayVersion.*99\.0\.0' ||
    { echo "test-windows: the upgrade did not install the newer version" >&2; exit 1; }
  run_measurement 'C:\Program Files\Lumora\lumora.exe' "$run/e2e-upgraded.out"
  echo "test-windows: msiexec /x $(basename "$msi2") /qn" >&2
  "$WINE" msiexec /x "Z:${msi2//\//\\}" /qn || { echo "test-windows: msiexec /x failed" >&2; exit 1; }
  for f in "$pf/lumora.exe" "$pf/lumora-ca-bundle.pem" "$lnk"; do
    [ ! -e "$f" ] || { echo "test-windows: $f is left after msiexec /x" >&2; exit 1; }
  done
  if "$WINE" reg query 'HKLM\Software\Lumora' >/dev/null 2>&1; then
    echo "test-windows: HKLM\Software\Lumora is left after msiexec /x" >&2
    exit 1
  fi
  [ "$("$WINE" reg query "$uninstall" /s 2>/dev/null | grep -c 'DisplayName.*Lumora' || true)" = 0 ] ||
    { echo "test-windows: Lumora is still listed as installed" >&2; exit 1; }
  echo "test-windows: installer: install, run, upgrade, run, remove: ok" >&2
}

# ---- one measurement with lumora.exe against the local service -----------------
# The local profile fixes the service at 127.0.0.1:8443 and the measurement
# server at 127.0.0.1:4443.
if ss -ltn 2>/dev/null | grep -qE '127\.0\.0\.1:(8443|4443)\b|\*:(8443|4443)\b|0\.0\.0\.0:(8443|4443)\b'; then
  if [ "${CI:-}" = "true" ]; then
    echo "test-windows: ports 8443/4443 are taken; the end-to-end run cannot start" >&2
    exit 1
  fi
  echo "test-windows: ports 8443/4443 are taken here; end-to-end run skipped" >&2
else
  start_server e2e --port 8443 --ndt7-port 4443 --ndt7-seconds 3 \
    --tls-cert "$pki/server.pem" --tls-key "$pki/server.key"
  building=$(awk -F'\t' '$1 == "building" { print $2; exit }' data/buildings.tsv)
  mkdir -p "$run/e2e-cwd"
  echo "test-windows: one measurement with lumora.exe (building: $building)" >&2
  run_measurement "$win/lumora.exe" "$run/e2e.out"
  cat "$run/e2e.out"

  # ---- the installer: install, one run of the installed program, upgrade, remove
  if command -v wixl >/dev/null; then
    msi_cycle
    want_rows=3
  else
    echo "test-windows: wixl missing (bash scripts/setup-release.sh); installer test skipped" >&2
    want_rows=1
  fi

  # The service stops gracefully (its writes committed), then the stored rows
  # are counted: the uploads really went through WinHTTP into the database.
  e2e_pid=${pids[-1]}
  kill "$e2e_pid"
  wait "$e2e_pid" 2>/dev/null || true
  stored=$(sqlite3 "$run/e2e.db" "SELECT count(*) FROM measurements")
  if [ "$stored" != "$want_rows" ]; then
    echo "test-windows: the service holds $stored measurements after the runs, not $want_rows" >&2
    exit 1
  fi
fi
echo "test-windows: all Windows tests passed"
