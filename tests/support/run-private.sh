#!/bin/sh
# Runs one test program (ctest's runs and its test listing alike) with names of its own:
#  - a private mount namespace with a fresh tmpfs on /dev/shm, so the agent's fixed shared-memory
#    names are this program's alone, and XDG_RUNTIME_DIR and XDG_CONFIG_HOME inside it, so named
#    mutexes, message windows and the settings store are too;
#  - a /tmp of its own there: a new folder of the real /tmp mounted on /tmp, removed with
#    everything in it when the program ends. The agent makes /tmp/vant_col_temp at every start
#    (the second of its dump folders, whatever TMPDIR says), and that folder is the program's
#    too;
#  - with --net, also a network namespace of its own with only the loopback, for programs that
#    use fixed ports.
# Tests of one build folder, and of several build folders, then run side by side.
# Where namespaces cannot be made (no root, a container that forbids them) the program runs as
# it is; the tests then rely on the machine-wide lock and CTest's RESOURCE_LOCK instead
# (tests/CMakeLists.txt chooses those when the same probe fails at configure time).
#
#   run-private.sh [--net] <program> [args...]
net=""
if [ "${1:-}" = "--net" ]; then
  net="--net"
  shift
fi

if [ "${1:-}" = "--inside-namespace" ]; then
  private_tmp=$2
  shift 2
  mount -t tmpfs -o mode=1777,nosuid,nodev,size=128m trv-private /dev/shm || exit 125
  mount --bind "$private_tmp" /tmp || exit 125
  mkdir -m 0700 /dev/shm/.runtime /dev/shm/.config || exit 125
  XDG_RUNTIME_DIR=/dev/shm/.runtime
  XDG_CONFIG_HOME=/dev/shm/.config
  export XDG_RUNTIME_DIR XDG_CONFIG_HOME
  if [ -n "$net" ]; then
    ip link set lo up || exit 125
  fi
  exec "$@"
fi

if [ -n "$net" ] && ! command -v ip >/dev/null 2>&1; then
  net=""
fi
# shellcheck disable=SC2086
if unshare --mount $net --propagation private true 2>/dev/null; then
  private_tmp=$(mktemp -d /tmp/trv-private.XXXXXX) || exit 125
  chmod 1777 "$private_tmp"
  # Not exec: the folder goes once the program has ended.
  # shellcheck disable=SC2086
  unshare --mount $net --propagation private /bin/sh "$0" $net --inside-namespace "$private_tmp" "$@"
  status=$?
  rm -rf "$private_tmp"
  exit $status
fi
exec "$@"
