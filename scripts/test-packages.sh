#!/usr/bin/env bash
# test-packages.sh [BUILD_DIR]: the Debian packages as a user meets them.
# Packages a finished local-profile build (default build/release), then:
#   1. lintian: no errors (warnings are printed);
#   2. both packages unpacked with dpkg -x into a throwaway root; the service
#      started from its systemd unit's own command line (the environment file
#      as an administrator edits it for HTTPS, paths moved into the root, an
#      unprivileged user) answers /healthz, and the packaged lumora completes
#      a run against it, the upload stored; every example of the environment
#      file starts the service through --settings-file
#      (scripts/test-env-examples.sh); the docs and the man page are there;
#   3. when run as root on a machine without these packages: dpkg -i, a
#      reinstall (the upgrade path), remove and purge, checking the system
#      user, the secret made once and kept, the data kept on remove and gone
#      on purge; systemd-analyze verify on the installed unit.
# Runs in its own network namespace, so the local profile's fixed ports
# (8443, 4443) never meet another process's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)

source "$root/scripts/netns.sh"
in_private_netns "$0" "$build"

fail() { echo "test-packages: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/lumora-pkgtest.XXXXXX)
chmod 755 "$work"
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

debs=$(bash "$root/scripts/package-deb.sh" "$build" "$work/out")
server_deb=$(grep '/lumora-server_' <<<"$debs")
client_deb=$(grep '/lumora_' <<<"$debs")
ls -l "$server_deb" "$client_deb"

# ---- 1. lintian ------------------------------------------------------------------
echo "test-packages: lintian" >&2
lintian --tag-display-limit 0 --display-info "$client_deb" "$server_deb" || fail "lintian reports errors"

# ---- 2. unpacked, started from the unit's own command line ------------------------
r=$work/root
dpkg -x "$server_deb" "$r"
dpkg -x "$client_deb" "$r"
unit=$r/lib/systemd/system/lumora-server.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ -n "$exec_start" ] || fail "no ExecStart in the unit"
user=$(sed -n 's/^User=//p' "$unit")
[ "$user" = lumora ] || fail "the unit runs as '$user', not the lumora system user"
for d in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes CapabilityBoundingSet= \
         StateDirectory=lumora ConfigurationDirectory=lumora EnvironmentFile=/etc/lumora/lumora-server.env; do
  grep -qx "$d" "$unit" || fail "the unit lacks $d"
done

# The administrator's edit for HTTPS: the commented TLS line replaces the
# loopback-only one.
etc=$work/etc state=$work/state
mkdir -p "$etc" "$state"
sed -e '/^LUMORA_OPTIONS=/d' -e 's/^#LUMORA_OPTIONS=/LUMORA_OPTIONS=/' \
  "$r/etc/lumora/lumora-server.env" >"$etc/lumora-server.env"
grep -q '^LUMORA_OPTIONS=.*--tls-cert' "$etc/lumora-server.env" || fail "the environment file has no HTTPS example"
pki=$(sed -n 's/^LUMORA_PKI_DIR:PATH=//p' "$build/CMakeCache.txt")
cp "$pki/server.pem" "$etc/tls.pem"
cp "$pki/server.key" "$etc/tls.key"
od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$etc/secret"
chown -R nobody:nogroup "$state"
chgrp nogroup "$etc/secret" "$etc/tls.key"
chmod 640 "$etc/secret" "$etc/tls.key"

# The unit's command line as systemd expands it: ${VAR} is one word, $VAR
# splits on white space; then the installed paths move into the test root.
declare -A env
while IFS='=' read -r k v; do
  [[ $k =~ ^[A-Z_]+$ ]] && env[$k]=$v
done <"$etc/lumora-server.env"
relocate() {
  local w=$1
  w=${w//\/usr\/bin\//$r/usr/bin/}
  w=${w//\/etc\/lumora\//$etc/}
  w=${w//\/var\/lib\/lumora\//$state/}
  printf '%s' "$w"
}
argv=()
read -ra words <<<"$exec_start"
for w in "${words[@]}"; do
  if [[ $w =~ ^\$\{([A-Z_]+)\}$ ]]; then
    argv+=("$(relocate "${env[${BASH_REMATCH[1]}]}")")
  elif [[ $w =~ ^\$([A-Z_]+)$ ]]; then
    read -ra split <<<"${env[${BASH_REMATCH[1]}]}"
    for x in "${split[@]}"; do argv+=("$(relocate "$x")"); done
  else
    argv+=("$(relocate "$w")")
  fi
done
echo "test-packages: starting ${argv[*]}" >&2
setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs \
  "${argv[@]}" --ndt7-seconds 2 >"$work/server.log" 2>&1 &
server_pid=$!
healthy=""
for _ in $(seq 1 100); do
  if curl -fsS --max-time 1 --cacert "$pki/ca.pem" https://127.0.0.1:8443/healthz >"$work/healthz" 2>/dev/null; then
    healthy=1
    break
  fi
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$healthy" ] || { cat "$work/server.log" >&2; fail "the packaged service did not answer /healthz"; }
grep -q '"status":"ok"' "$work/healthz" || fail "/healthz answered $(cat "$work/healthz")"

building=$(awk -F'\t' '$1 == "building" { print $2; exit }' "$root/data/buildings.tsv")
mkdir -p "$work/home"
(cd "$work/home" && printf '%s\n\n' "$building" | timeout 120 "$r/usr/bin/lumora" >"$work/client.out" 2>&1) || {
  cat "$work/client.out" >&2
  fail "the packaged lumora failed"
}
grep -qF "[✓] Data successfully synced" "$work/client.out" || { cat "$work/client.out" >&2; fail "the run was not uploaded"; }
kill -TERM "$server_pid"
wait "$server_pid" || { cat "$work/server.log" >&2; fail "the service did not stop cleanly"; }
server_pid=""
stored=$(sqlite3 "$state/lumora.db" "SELECT count(*) FROM measurements")
[ "$stored" = 1 ] || fail "the database holds $stored measurements after the run, not 1"
echo "test-packages: unpacked packages: service healthy, one run uploaded and stored" >&2

# Every example of the packaged environment file starts the packaged
# service through --settings-file, each in a namespace of its own.
bash "$root/scripts/test-env-examples.sh" "$r/usr/bin/lumora-server" "$r/etc/lumora/lumora-server.env" "$pki" ||
  fail "an example of the environment file does not start the service"
# The docs the environment file points at, and a man page with every option.
for d in deploy.md dashboard.md; do
  [ -s "$r/usr/share/doc/lumora-server/$d" ] || fail "the package lacks /usr/share/doc/lumora-server/$d"
done
page=$(zcat "$r/usr/share/man/man8/lumora-server.8.gz" | groff -man -Tascii -rHY=0 -rLL=400n -P-cbou 2>/dev/null)
for o in $("$r/usr/bin/lumora-server" --help | sed -n 's/^  \(--[a-z0-9-]*\).*/\1/p'); do
  grep -qF -- "$o" <<<"$page" || fail "lumora-server(8) lacks $o"
done

# ---- 3. maintainer scripts with the real dpkg --------------------------------------
if [ "$(id -u)" -ne 0 ]; then
  echo "test-packages: not root; dpkg -i cycle skipped" >&2
  exit 0
fi
# The machine has one package database: a second test command (another
# checkout) waits here until this one has purged what it installed.
exec 9>/run/lock/lumora-test-packages.lock
flock 9
# dpkg does not wait for an apt run holding its lock (a setup script); this
# waits up to ten minutes.
dpkg_waiting() {
  local out
  for _ in $(seq 1 600); do
    if out=$(command dpkg "$@" 2>&1); then
      [ -z "$out" ] || printf '%s\n' "$out"
      return 0
    fi
    grep -q 'locked by another process' <<<"$out" || { printf '%s\n' "$out"; return 1; }
    sleep 1
  done
  printf '%s\n' "$out"
  return 1
}
if dpkg-query -W -f='${Status}' lumora-server 2>/dev/null | grep -q installed ||
   dpkg-query -W -f='${Status}' lumora 2>/dev/null | grep -q installed ||
   [ -e /etc/lumora ] || [ -e /var/lib/lumora ]; then
  echo "test-packages: lumora is installed on this machine; dpkg -i cycle skipped" >&2
  exit 0
fi
had_user=""
getent passwd lumora >/dev/null && had_user=1
purge_all() {
  dpkg_waiting --purge lumora-server lumora >/dev/null 2>&1 || true
  if [ -z "$had_user" ] && getent passwd lumora >/dev/null; then
    userdel lumora 2>/dev/null || true
    groupdel lumora 2>/dev/null || true
  fi
}
trap 'purge_all; cleanup' EXIT
dpkg_waiting -i "$client_deb" "$server_deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
getent passwd lumora | grep -q ':/var/lib/lumora:/usr/sbin/nologin$' || fail "no lumora system user: $(getent passwd lumora)"
[ "$(stat -c '%U:%G %a' /etc/lumora/secret)" = "root:lumora 640" ] || fail "secret: $(stat -c '%U:%G %a' /etc/lumora/secret)"
[ "$(stat -c '%U:%G %a' /var/lib/lumora)" = "lumora:lumora 700" ] || fail "state dir: $(stat -c '%U:%G %a' /var/lib/lumora)"
[ "$(wc -c </etc/lumora/secret)" = 64 ] || fail "the secret is not 32 random bytes in hex"
secret=$(cat /etc/lumora/secret)
[ "$(readlink -f /usr/bin/lumora)" = /usr/lib/lumora/lumora ] || fail "/usr/bin/lumora does not lead to /usr/lib/lumora/lumora"
[ -s /usr/lib/lumora/lumora-ca-bundle.pem ] || fail "no CA bundle beside the installed program"
man -l /usr/share/man/man1/lumora.1.gz 2>/dev/null | grep -q "campus Wi" || fail "the man page does not render"

echo "test-packages: systemd-analyze verify" >&2
if systemd-analyze verify /lib/systemd/system/lumora-server.service >"$work/verify.log" 2>&1; then
  cat "$work/verify.log" >&2
else
  cat "$work/verify.log" >&2
  # Without systemd as PID 1 some checks cannot run; the unit's own lines must not be faulted.
  if grep -q 'lumora-server.service:' "$work/verify.log"; then fail "systemd-analyze verify faults the unit"; fi
fi

systemd-analyze security --offline=yes lumora-server.service 2>/dev/null | grep 'Overall exposure' >&2 || true

# The dashboard's password file as the docs write it: root's, readable by
# the service's group; purge deletes it with the secret.
printf 'a long dashboard password\n' | /usr/bin/lumora-server --hash-password |
  install -m 0640 -o root -g lumora /dev/stdin /etc/lumora/dashboard.password
[ "$(stat -c '%U:%G %a' /etc/lumora/dashboard.password)" = "root:lumora 640" ] ||
  fail "password file: $(stat -c '%U:%G %a' /etc/lumora/dashboard.password)"
runuser -u lumora -- grep -q '^pbkdf2-sha256\$' /etc/lumora/dashboard.password ||
  fail "the lumora user cannot read the password file as the docs write it"

touch /var/lib/lumora/lumora.db
dpkg_waiting -i "$server_deb" >>"$work/dpkg.log" 2>&1 || fail "reinstall failed"
[ "$(cat /etc/lumora/secret)" = "$secret" ] || fail "the upgrade replaced the secret"
dpkg_waiting -r lumora-server >>"$work/dpkg.log" 2>&1 || fail "dpkg -r failed"
[ ! -e /usr/bin/lumora-server ] || fail "remove left the program"
[ "$(cat /etc/lumora/secret)" = "$secret" ] || fail "remove lost the secret"
[ -e /var/lib/lumora/lumora.db ] || fail "remove lost the database"
[ -e /etc/lumora/dashboard.password ] || fail "remove lost the dashboard's password file"
dpkg_waiting -i "$server_deb" >>"$work/dpkg.log" 2>&1 || fail "install after remove failed"
[ "$(cat /etc/lumora/secret)" = "$secret" ] || fail "installing again replaced the kept secret"
dpkg_waiting --purge lumora-server >>"$work/dpkg.log" 2>&1 || fail "dpkg --purge failed"
[ ! -e /etc/lumora ] || fail "purge left /etc/lumora: $(ls -A /etc/lumora)"
[ ! -e /var/lib/lumora ] || fail "purge left /var/lib/lumora"
dpkg_waiting --purge lumora >>"$work/dpkg.log" 2>&1 || fail "dpkg --purge lumora failed"
echo "test-packages: dpkg install, reinstall, remove (data kept), purge (data gone): ok" >&2
echo "test-packages: all package tests passed"
