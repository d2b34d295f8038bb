#!/usr/bin/env bash
# Runs a command as an assistant host starts a server: without
# DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR, so that the session bus can
# only be found where the login manager puts it, /run/user/UID/bus. Here
# that directory is this session's run-time directory ($XDG_RUNTIME_DIR, as
# scripts/private-keyring.sh makes it), mounted there in a private mount
# namespace over a fresh /run/user: the machine's own /run/user is neither
# seen nor changed, and everything goes with the command.
#
#   at-run-user.sh [--empty] COMMAND [ARGS...]
#
#   --empty   /run/user holds no directory of the user's
#
# Needs root, or unprivileged user namespaces (then the user is root inside).
set -euo pipefail
runtime=${XDG_RUNTIME_DIR:-}
if [ "${1:-}" = --empty ]; then runtime=; shift; fi
[ $# -gt 0 ] || { echo "usage: $0 [--empty] COMMAND [ARGS...]" >&2; exit 2; }

namespace=(unshare --mount --propagation private)
[ "$(id -u)" = 0 ] || namespace=(unshare --user --map-root-user --mount --propagation private)
exec "${namespace[@]}" bash -c '
  set -eu
  runtime=$1
  shift
  if [ -d /run/user ]; then
    mount -t tmpfs -o mode=0755 tidewharf-test /run/user
  else
    mount -t tmpfs -o mode=0755 tidewharf-test /run
    mkdir /run/user
  fi
  if [ -n "$runtime" ]; then
    dir=/run/user/$(id -u)
    mkdir -m 0700 "$dir"
    mount --bind "$runtime" "$dir"
  fi
  unset DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR
  exec "$@"
' at-run-user "$runtime" "$@"
