#!/usr/bin/env bash
# What signing in costs (bench/signed_in_bench.cpp), side by side with a
# static token in one run: one `mcp serve` tool call, and a whole
# `workflow capabilities` run, each against a loopback server, with the
# floors beneath a signed-in call. Everything runs in a private session bus
# with a throwaway gnome-keyring (scripts/private-keyring.sh) holding a
# session that needs no renewal. Needs what scripts/install-deps.sh
# installs.
#
#   bench/signed_in.sh      builds the release configuration and measures
#   ROUNDS=N                rounds of samples (default 10)
#   TIDEWHARF=PATH          measures that binary instead of the one built
#   BASELINE=PATH           measures that binary's signed-in figures too, in
#                           the same rounds (a before-and-after)
#
# The table goes to standard output and bench/out/signed-in.md.
set -euo pipefail
given=${TIDEWHARF:+$(realpath -e "$TIDEWHARF")}
baseline=${BASELINE:+$(realpath -e "$BASELINE")}
cd "$(dirname "$0")/.."
source bench/common.sh
need_tools secret-tool dbus-run-session gnome-keyring-daemon
build_release "$given"

export TW="$tw" OUT=$out ROUNDS=${ROUNDS:-10} BASELINE_TW=$baseline BENCH=$PWD/build/release/bench/tidewharf-bench-signed-in
unset TIDEWHARF_TOKEN QUENTRO_TOKEN http_proxy https_proxy all_proxy HTTPS_PROXY ALL_PROXY
: >"$out/signed-in-stderr.txt"
{
  echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1); $(uname -sr)"
  echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  scripts/private-keyring.sh bash -euo pipefail -c '
    # A session that needs no renewal: every read finds it usable.
    printf %s "{\"access_token\":\"bench-token\",\"token_type\":\"Bearer\",\"expires_at\":\"2999-01-01T00:00:00Z\",\"domain\":\"https://auth.invalid\",\"client_id\":\"bench\",\"audience\":\"https://api.invalid/\"}" |
      secret-tool store --label="Password for '\''oauth-session'\'' on '\''tidewharf-cli'\''" service tidewharf-cli username oauth-session
    "$BENCH" "$TW" "$OUT" "$ROUNDS" ${BASELINE_TW:+"$BASELINE_TW"}
  '
  echo
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$out/signed-in.md"
