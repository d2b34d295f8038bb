#!/usr/bin/env bash
# Measures `tidewharf mcp serve` side by side with `cat`, with one curl
# process fetching on one connection, and with the same 17 tools served by
# the official MCP TypeScript SDK (bench/mcp-peer), in one run; prints the
# Markdown table that bench/README.md keeps. Needs what
# scripts/install-deps.sh installs (Node.js and npm included).
#
#   bench/mcp.sh          builds the release configuration, installs the
#                         peer's packages with npm ci, and measures
#   ROUNDS=N              rounds of samples (default 10)
#   TIDEWHARF=PATH        measures that binary instead of the one built
#
# The table goes to bench/out/mcp-summary.md, the contenders' standard
# error to bench/out/mcp-stderr.txt.
set -euo pipefail
given=${TIDEWHARF:+$(realpath -e "$TIDEWHARF")}
cd "$(dirname "$0")/.."

source bench/common.sh
need_tools node npm curl cat
build_release "$given"

echo "== the SDK peer's packages"
(cd bench/mcp-peer && npm ci --no-audit --no-fund --loglevel=error)

: >"$out/mcp-stderr.txt"
{
  echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1); $(uname -sr); node $(node --version); $(curl --version | head -1 | cut -d' ' -f1-2)"
  echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  build/release/bench/tidewharf-bench-mcp "$tw" "$(command -v node)" bench/mcp-peer/server.mjs "$(command -v curl)" \
    "$out" "${ROUNDS:-10}"
  echo
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$out/mcp-summary.md"
if [ -s "$out/mcp-stderr.txt" ]; then
  echo "bench: the contenders wrote to standard error (see $out/mcp-stderr.txt)" >&2
fi
