#!/usr/bin/env bash
# Runs a command with a directory mounted read-only over itself, in a
# private mount namespace: writing there fails with "read-only file system"
# even for root, and nothing outside the command sees the change.
#
#   read-only.sh DIR COMMAND [ARGS...]
#
# Needs root, or unprivileged user namespaces (then the user is root inside).
set -euo pipefail
[ $# -gt 1 ] || { echo "usage: $0 DIR COMMAND [ARGS...]" >&2; exit 2; }

namespace=(unshare --mount --propagation private)
[ "$(id -u)" = 0 ] || namespace=(unshare --user --map-root-user --mount --propagation private)
exec "${namespace[@]}" bash -c '
  set -eu
  dir=$1
  shift
  mount --bind "$dir" "$dir"
  mount -o remount,bind,ro "$dir"
  exec "$@"
' read-only "$@"
