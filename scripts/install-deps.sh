#!/usr/bin/env bash
# Installs what building, testing and benchmarking need from Debian 12's
# packages. Quick when everything is already there. Run as root.
set -euo pipefail

packages=(
  g++ cmake make pkg-config git ca-certificates openssl
  libcurl4-openssl-dev libssl-dev
  libcpp-httplib-dev libgtest-dev nlohmann-json3-dev
  curl jq hyperfine time clang-format ccache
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
