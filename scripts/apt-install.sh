# Sourced by the setup scripts. apt_install NAME PACKAGE...: installs from
# Debian's archive the packages that are not installed yet, and nothing when
# all are. NAME prefixes the one line it prints. It waits up to ten minutes
# for another apt or dpkg run to let go of its lock (two setup scripts may
# run at once), and updates the package lists first, as a fresh machine
# needs.
apt_install() {
  local name=$1
  shift
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "$name: installing ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
}
