#!/usr/bin/env bash
# Runs a command with a directory on a file system that is full, in a
# private mount namespace: a small tmpfs is mounted over the directory, its
# files are copied there, and the rest is filled up, so that writing more
# fails with "no space left on device" (tmpfs keeps nothing back for root).
# With --free, that many bytes (whole pages) are left free. Nothing outside
# the command sees the change.
#
#   full-disk.sh [--free BYTES] DIR COMMAND [ARGS...]
#
# Needs root, or unprivileged user namespaces (then the user is root inside).
set -euo pipefail
free=0
if [ "${1:-}" = --free ]; then
  free=$2
  shift 2
fi
[ $# -gt 1 ] || { echo "usage: $0 [--free BYTES] DIR COMMAND [ARGS...]" >&2; exit 2; }

namespace=(unshare --mount --propagation private)
[ "$(id -u)" = 0 ] || namespace=(unshare --user --map-root-user --mount --propagation private)
exec "${namespace[@]}" bash -c '
  set -eu
  free=$1
  dir=$2
  shift 2
  saved=$(mktemp -d)
  cp -a "$dir/." "$saved/"
  mount -t tmpfs -o "size=1m,mode=$(stat -c %a "$dir"),uid=$(stat -c %u "$dir"),gid=$(stat -c %g "$dir")" \
    full-disk "$dir"
  cp -a "$saved/." "$dir/"
  rm -rf "$saved"
  dd if=/dev/zero of="$dir/.filler" bs=4096 2>/dev/null || true
  truncate -s "-$free" "$dir/.filler"
  exec "$@"
' full-disk "$free" "$@"
