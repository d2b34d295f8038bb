#!/usr/bin/env bash
# Times the remote MCP bridge: lock-step tools/call round trips through
# `tidewharf mcp serve` against a keep-alive loopback endpoint, beside one
# curl process posting the same body on one connection and the same lines
# through cat (bench/relay_bench.cpp). Needs what scripts/install-deps.sh
# installs.
#
#   bench/relay.sh      builds the release configuration and times it
#   N=COUNT             round trips per run (default 2000)
#   ROUNDS=COUNT        runs of each contender, alternating (default 5)
#   TIDEWHARF=PATH      times that binary instead of the one built
#
# The table goes to standard output and bench/out/relay.md.
set -euo pipefail
given=${TIDEWHARF:+$(realpath -e "$TIDEWHARF")}
cd "$(dirname "$0")/.."
source bench/common.sh
need_tools curl
build_release "$given"

echo "== relaying"
# Proxies would put a third process between the bridge and the endpoint.
env -u http_proxy -u https_proxy -u all_proxy -u HTTPS_PROXY -u ALL_PROXY \
  build/release/bench/tidewharf-bench-relay "$tw" "$(command -v curl)" "$out" "${N:-2000}" "${ROUNDS:-5}"
