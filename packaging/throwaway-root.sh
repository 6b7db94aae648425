#!/usr/bin/env bash
# Runs a command as root in a throw-away copy of this machine: a new mount and PID namespace whose root is an
# overlay of / with its changes in memory. apt-get, useradd and files written to /etc or /usr inside reach
# nobody outside and are gone when the command ends, so a package can be installed and tried while others
# run browsers on the same machine. Needs root (CAP_SYS_ADMIN).
# Usage: throwaway-root.sh COMMAND [ARGUMENT ...]   (the command runs in the current folder's path)
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGUMENT ...]" >&2; exit 64; }
[ "$(id -u)" -eq 0 ] || { echo "$0 needs root" >&2; exit 1; }

if [ -z "${KAVEX_THROWAWAY_ROOT_LAYERS:-}" ]; then
  layers=$(mktemp -d /tmp/kavex-throwaway-root.XXXXXX)
  status=0
  KAVEX_THROWAWAY_ROOT_LAYERS=$layers KAVEX_THROWAWAY_ROOT_CWD=$PWD \
    unshare --mount --pid --fork --propagation private bash "$(readlink -f "$0")" "$@" || status=$?
  rmdir "$layers"
  exit "$status"
fi

# In the new namespaces: the overlay's layers on a tmpfs of their own (not below /, which is the lower
# layer), then the new root made the namespace's root with pivot_root, not chroot: a chrooted process may
# not make user namespaces, and Chromium's sandbox does.
layers=$KAVEX_THROWAWAY_ROOT_LAYERS
unset KAVEX_THROWAWAY_ROOT_LAYERS
mount -t tmpfs -o mode=0755 throwaway "$layers"
mkdir "$layers/upper" "$layers/work" "$layers/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$layers/root"
new=$layers/root
mount -t proc proc "$new/proc"
mount --rbind /sys "$new/sys"
mount --rbind /dev "$new/dev"
mount -t tmpfs -o mode=1777 tmp "$new/tmp"
mount -t tmpfs -o mode=0755 run "$new/run"
mkdir -p "$new/.old-root"
cd "$new"
pivot_root . .old-root
umount -l /.old-root
rmdir /.old-root
cd "$KAVEX_THROWAWAY_ROOT_CWD" 2>/dev/null || cd /
unset KAVEX_THROWAWAY_ROOT_CWD
exec "$@"
