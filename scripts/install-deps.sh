#!/usr/bin/env bash
# Installs what building, testing, packaging and benchmarking need from
# Debian 12's packages. Quick when everything is already there. Run as root.
# scdoc renders the man page; groff, man-db, dpkg-dev (dpkg-shlibdeps), file,
# lintian and zsh are for making and checking the .deb and the completion;
# dbus, gnome-keyring and secret-tool give the keyring tests a real secret
# store in a private session bus (libsystemd-dev: the sd-bus headers);
# keepassxc is the other Secret Service they run against, headless or on a
# virtual display (xvfb) where xdotool answers its dialogs as a person
# would (fonts-dejavu-core: text for them); dbus-broker is the other bus,
# started by systemd-socket-activate (systemd, not as PID 1).
set -euo pipefail

packages=(
  g++ cmake make pkg-config git ca-certificates openssl
  libcurl4-openssl-dev libssl-dev
  libcpp-httplib-dev libgtest-dev nlohmann-json3-dev
  curl jq hyperfine time clang-format ccache
  libsystemd-dev dbus dbus-bin dbus-daemon gnome-keyring libsecret-tools
  keepassxc xvfb xdotool fonts-dejavu-core dbus-broker systemd
  scdoc groff-base man-db dpkg-dev file lintian zsh
  clang-14 libclang-rt-14-dev
)

# Node.js and npm run the MCP SDK interop test and the benchmark's SDK peer.
# A Node.js already on the machine (with its own npm) is kept.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
