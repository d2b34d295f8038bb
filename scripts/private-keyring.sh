#!/usr/bin/env bash
# Runs a command in a private D-Bus session bus whose Secret Service is
# fresh and throwaway (gnome-keyring, or KeePassXC with a database of its
# own), so that no test touches the user's own keyring or needs a desktop
# session. The bus listens where a desktop's does, at $XDG_RUNTIME_DIR/bus,
# in a run-time directory of its own (HOME/run/UID), and
# DBUS_SESSION_BUS_ADDRESS names it.
#
#   private-keyring.sh [OPTIONS] COMMAND [ARGS...]
#
#   --provider gnome-keyring|keepassxc
#              the Secret Service (default gnome-keyring)
#   --bus dbus-daemon|dbus-broker
#              the message bus (default dbus-daemon); dbus-broker runs as
#              its launcher runs without systemd, in a mount namespace of
#              its own with a journal socket that drops what it is sent
#   --locked   the collection exists and is locked: gnome-keyring dismisses
#              its unlock prompt at once without a display; KeePassXC's
#              database is locked and its unlock dialog waits for a person
#   --empty    (gnome-keyring) no login collection and no default collection
#   --display  (KeePassXC) a virtual X display (Xvfb) for its dialogs, which
#              xdotool can answer as a person would; without it KeePassXC
#              runs offscreen, where nobody can answer them
#   --setting NAME=VALUE
#              (KeePassXC) a setting of its Secret Service integration, for
#              example ConfirmAccessItem=false; repeatable
#
# Options in TW_PRIVATE_KEYRING come before those of the command line: ctest
# runs one test program under several of these sessions that way.
#
# The command also gets TW_KEYRING_PROVIDER and TW_KEYRING_BUS; with
# KeePassXC, TW_KEEPASSXC_PID, TW_KEEPASSXC_PASSWORD (its database's) and,
# with --display, DISPLAY and TW_XVFB_SCREEN (the display's picture). Its standard streams are its own; what the bus
# and the Secret Service say goes to a log that is shown only when they fail
# to start. Everything started here ends with the command.
set -euo pipefail
usage() {
  echo "usage: $0 [--provider gnome-keyring|keepassxc] [--bus dbus-daemon|dbus-broker] [--locked|--empty]" \
    "[--display] [--setting NAME=VALUE]... COMMAND [ARGS...]" >&2
  exit 2
}

provider=gnome-keyring bus=dbus-daemon mode=unlocked display= settings=()
read -ra preset <<<"${TW_PRIVATE_KEYRING:-}"
set -- "${preset[@]}" "$@"
while [ $# -gt 0 ]; do
  case $1 in
    --provider) [ $# -ge 2 ] || usage; provider=$2; shift 2 ;;
    --bus) [ $# -ge 2 ] || usage; bus=$2; shift 2 ;;
    --locked) mode=locked; shift ;;
    --empty) mode=empty; shift ;;
    --display) display=1; shift ;;
    --setting) [ $# -ge 2 ] || usage; settings+=("$2"); shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || usage
case $provider/$bus in
  gnome-keyring/dbus-daemon | gnome-keyring/dbus-broker | keepassxc/dbus-daemon | keepassxc/dbus-broker) ;;
  *) usage ;;
esac

# dbus-broker's launcher insists on the journal's socket: a private /run/systemd
# gives it one without touching the machine's.
if [ "$bus" = dbus-broker ] && [ -z "${TW_PRIVATE_KEYRING_NAMESPACE:-}" ]; then
  namespace=(unshare --mount --propagation private)
  [ "$(id -u)" = 0 ] || namespace=(unshare --user --map-root-user --mount --propagation private)
  opts=(--provider "$provider" --bus "$bus")
  [ "$mode" = unlocked ] || opts+=("--$mode")
  [ -z "$display" ] || opts+=(--display)
  for s in ${settings[@]+"${settings[@]}"}; do opts+=(--setting "$s"); done
  TW_PRIVATE_KEYRING= TW_PRIVATE_KEYRING_NAMESPACE=1 exec "${namespace[@]}" "$0" "${opts[@]}" -- "$@"
fi
unset TW_PRIVATE_KEYRING TW_PRIVATE_KEYRING_NAMESPACE

home=$(mktemp -d "${TMPDIR:-/tmp}/tidewharf-keyring-XXXXXX")
log=$home/session.log
pids=()
# Ends what was started, the latest first: politely, then for sure (a
# KeePassXC with a dialog open does not quit on SIGTERM).
cleanup() {
  local i p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for p in ${pids[@]+"${pids[@]}"}; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.02; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$home"
}
trap 'cleanup 2>/dev/null' EXIT
fail() {
  echo "private-keyring: $*:" >&2
  cat "$log" >&2
  exit 1
}
# waitFor WHAT COMMAND...: until COMMAND succeeds, for at most 30 s (a
# loaded machine starts a Qt program slowly).
waitFor() {
  local what=$1
  shift
  for _ in $(seq 1500); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.02
  done
  fail "$what"
}
call() { dbus-send --session --print-reply "$@"; }
owned() { call --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q "boolean true"; }

# Laid out as the login manager lays out /run/user: one private directory
# per user, named by uid.
runtime=$home/run/$(id -u)
mkdir -p -m 700 "$runtime"
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
export XDG_RUNTIME_DIR=$runtime DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus
export TW_KEYRING_PROVIDER=$provider TW_KEYRING_BUS=$bus
unset GNOME_KEYRING_CONTROL DISPLAY WAYLAND_DISPLAY

listen=
[ "$bus" = dbus-broker ] || listen="<listen>unix:path=$runtime/bus</listen><auth>EXTERNAL</auth>"
cat >"$home/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  $listen
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

if [ "$bus" = dbus-broker ]; then
  mount -t tmpfs -o mode=0755 tidewharf-test /run/systemd 2>/dev/null ||
    { mkdir -p /run/systemd && mount -t tmpfs -o mode=0755 tidewharf-test /run/systemd; }
  mkdir /run/systemd/journal
  systemd-socket-activate --datagram --inetd -l /run/systemd/journal/socket sh -c 'exec cat >/dev/null' 2>>"$log" &
  pids+=($!)
  waitFor "no journal socket for dbus-broker" test -S /run/systemd/journal/socket
  systemd-socket-activate -l "$runtime/bus" -E "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" \
    dbus-broker-launch --scope user --config-file "$home/bus.conf" >>"$log" 2>&1 &
  pids+=($!)
else
  dbus-daemon --config-file="$home/bus.conf" --nofork --nopidfile >>"$log" 2>&1 &
  pids+=($!)
fi
waitFor "the bus did not start" call --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetId

if [ "$provider" = gnome-keyring ]; then
  if [ "$mode" = empty ]; then
    gnome-keyring-daemon --start --components=secrets >/dev/null 2>>"$log"
  else
    # Fed a password, the daemon creates the login collection and unlocks it.
    printf %s tidewharf-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>>"$log"
  fi
  # The daemon takes its bus name after it has detached.
  waitFor "gnome-keyring did not start" owned org.freedesktop.secrets
  pids+=("$(call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ {print $2}')")
  if [ "$mode" = locked ]; then
    call --dest=org.freedesktop.secrets /org/freedesktop/secrets org.freedesktop.Secret.Service.Lock \
      array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
  fi
else
  [ "$mode" != empty ] || usage
  if [ -n "$display" ]; then
    exec 5>"$home/display"
    Xvfb -displayfd 5 -nolisten tcp -screen 0 1280x1024x24 -fbdir "$home" >>"$log" 2>&1 &
    pids+=($!)
    exec 5>&-
    waitFor "Xvfb did not start" test -s "$home/display"
    export DISPLAY=:$(cat "$home/display")
    # What the display shows, as an XWD image Xvfb keeps up to date.
    export TW_XVFB_SCREEN=$home/Xvfb_screen0
  else
    export QT_QPA_PLATFORM=offscreen
  fi
  # A database whose group is exposed to the Secret Service, as its
  # database settings make it.
  export TW_KEEPASSXC_PASSWORD=tidewharf-test
  cat >"$home/tidewharf.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<KeePassFile>
  <Meta>
    <DatabaseName>tidewharf</DatabaseName>
    <CustomData><Item>
      <Key>FDO_SECRETS_EXPOSED_GROUP</Key>
      <Value>{00000000-0000-0000-0000-000000000001}</Value>
    </Item></CustomData>
  </Meta>
  <Root><Group>
    <UUID>AAAAAAAAAAAAAAAAAAAAAQ==</UUID>
    <Name>tidewharf</Name>
  </Group></Root>
</KeePassFile>
EOF
  printf '%s\n%s\n' "$TW_KEEPASSXC_PASSWORD" "$TW_KEEPASSXC_PASSWORD" |
    keepassxc-cli import -q -p -t 100 "$home/tidewharf.xml" "$home/tidewharf.kdbx" >>"$log" 2>&1 ||
    fail "keepassxc-cli could not make the database"
  # A fresh configuration: KeePassXC writes its settings back, and turns
  # the integration off when it could not take the bus name.
  {
    printf '[General]\nConfigVersion=2\nSingleInstance=false\nOpenPreviousDatabasesOnStartup=false\n'
    printf 'UpdateCheckMessageShown=true\n[GUI]\nCheckForUpdates=false\n[FdoSecrets]\nEnabled=true\n'
    printf 'ShowNotification=false\n'
    for s in ${settings[@]+"${settings[@]}"}; do printf '%s\n' "$s"; done
  } >"$home/keepassxc.ini"
  printf %s "$TW_KEEPASSXC_PASSWORD" >"$home/password"
  keepassxc --config "$home/keepassxc.ini" --localconfig "$home/keepassxc-local.ini" --pw-stdin \
    "$home/tidewharf.kdbx" <"$home/password" >>"$log" 2>&1 &
  pids+=($!)
  export TW_KEEPASSXC_PID=$!
  unlocked() {
    local collection
    collection=$(call --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.ReadAlias string:default | awk '/object path/ {print $3}' | tr -d '"')
    [ -n "$collection" ] && [ "$collection" != / ] &&
      call --dest=org.freedesktop.secrets "$collection" org.freedesktop.DBus.Properties.Get \
        string:org.freedesktop.Secret.Collection string:Locked | grep -q "boolean false"
  }
  waitFor "KeePassXC did not open its database" unlocked
  if [ "$mode" = locked ]; then
    call --dest=org.keepassxc.KeePassXC.MainWindow /keepassxc org.keepassxc.KeePassXC.MainWindow.lockAllDatabases \
      >/dev/null
  fi
fi

set +e
"$@"
