#!/usr/bin/env bash
# Runs a command in a private D-Bus session bus whose Secret Service is a
# fresh gnome-keyring in a throwaway home, so that no test touches the
# user's own keyring or needs a desktop session. The bus listens where a
# desktop's does, at $XDG_RUNTIME_DIR/bus, in a run-time directory of its
# own (HOME/run/UID), and DBUS_SESSION_BUS_ADDRESS names it.
#
#   private-keyring.sh [--locked|--empty] COMMAND [ARGS...]
#
#   (default)  the login collection exists and is unlocked, as after a
#              desktop login
#   --locked   the login collection exists and is locked; without a display
#              its unlock prompt is dismissed at once
#   --empty    no login collection and no default collection
#
# The command's standard streams are its own; what the bus and the keyring
# daemon say goes to a log that is shown only when they fail to start.
set -euo pipefail
mode=unlocked
case "${1:-}" in
  --locked) mode=locked; shift ;;
  --empty) mode=empty; shift ;;
esac
[ $# -gt 0 ] || { echo "usage: $0 [--locked|--empty] COMMAND [ARGS...]" >&2; exit 2; }

home=$(mktemp -d "${TMPDIR:-/tmp}/tidewharf-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
# Laid out as the login manager lays out /run/user: one private directory
# per user, named by uid.
runtime=$home/run/$(id -u)
mkdir -p -m 700 "$runtime"
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
export XDG_RUNTIME_DIR=$runtime TW_KEYRING_MODE=$mode TW_KEYRING_LOG=$home/session.log
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
cat >"$home/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$XDG_RUNTIME_DIR/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

exec 3>&2
dbus-run-session --config-file="$home/bus.conf" -- bash -c '
  set -eu
  if [ "$TW_KEYRING_MODE" = empty ]; then
    gnome-keyring-daemon --start --components=secrets >/dev/null
  else
    # Fed a password, the daemon creates the login collection and unlocks it.
    printf %s tidewharf-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  fi
  # The daemon takes its bus name after it has detached.
  owned=
  for _ in $(seq 250); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q "boolean true"; then
      owned=1; break
    fi
    sleep 0.02
  done
  if [ -z "$owned" ]; then
    echo "private-keyring: gnome-keyring did not start:" >&3
    cat "$TW_KEYRING_LOG" >&3
    exit 1
  fi
  if [ "$TW_KEYRING_MODE" = locked ]; then
    dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
  fi
  unset TW_KEYRING_MODE TW_KEYRING_LOG
  "$@" 2>&3
' private-keyring "$@" 2>"$home/session.log"
