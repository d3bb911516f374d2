# Sourced by test scripts that listen on fixed ports: runs the calling
# script again, once, inside a network namespace of its own with only a
# loopback, so those ports never meet another process's.
#   source scripts/netns.sh; in_private_netns "$0" ARGS...
in_private_netns() {
  local script=$1
  shift
  if [ "${LUMORA_IN_NETNS:-}" != 1 ]; then
    exec unshare --net env LUMORA_IN_NETNS=1 bash "$script" "$@"
  fi
  ip link set lo up
}
