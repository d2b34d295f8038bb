#!/usr/bin/env bash
# What signing in costs a command: `tidewharf workflow capabilities` with a
# small reply from a loopback server, run with a static token and signed in
# (the session read from gnome-keyring before the request), timed by
# hyperfine. Everything runs in a private session bus with a throwaway
# keyring (scripts/private-keyring.sh). Needs what scripts/install-deps.sh
# installs.
#
#   bench/signed_in.sh      builds the release configuration and times it
#   RUNS=N                  runs per command (default 200)
#   TIDEWHARF=PATH          times that binary instead of the one built
#
# hyperfine's tables and the summary go to bench/out/.
set -euo pipefail
given=${TIDEWHARF:+$(realpath -e "$TIDEWHARF")}
cd "$(dirname "$0")/.."
runs=${RUNS:-200}
source bench/common.sh
need_tools hyperfine jq secret-tool dbus-run-session gnome-keyring-daemon
build_release "$given"

reply=$out/small-reply.json
echo '{"capabilities":["research.web","persona.panel","report.markdown"],"max_steps":12}' >"$reply"
start_server "$reply"

export TW="$tw" TIDEWHARF_BASE_URL=$base RUNS=$runs OUT=$out
unset TIDEWHARF_TOKEN QUENTRO_TOKEN http_proxy https_proxy all_proxy
scripts/private-keyring.sh bash -euo pipefail -c '
  # A session that needs no renewal: every run reads it and nothing more.
  printf %s "{\"access_token\":\"bench-token\",\"token_type\":\"Bearer\",\"expires_at\":\"2999-01-01T00:00:00Z\",\"domain\":\"https://auth.invalid\",\"client_id\":\"bench\",\"audience\":\"https://api.invalid/\"}" |
    secret-tool store --label="Password for '\''oauth-session'\'' on '\''tidewharf-cli'\''" service tidewharf-cli username oauth-session
  cmp -s <(env TIDEWHARF_TOKEN=x "$TW" workflow capabilities) <("$TW" workflow capabilities) ||
    { echo "bench: the two runs do not print the same" >&2; exit 1; }
  hyperfine -N --warmup 10 --runs "$RUNS" \
    --export-json "$OUT/signed-in.json" --export-markdown "$OUT/signed-in.md" \
    -n "static token" "env TIDEWHARF_TOKEN=x $TW workflow capabilities" \
    -n "signed in" "env -u TIDEWHARF_TOKEN $TW workflow capabilities"
'
stop_server

jq -r '.results[] | "\(.command) \(.median) \(.mean) \(.stddev // 0)"' "$out/signed-in.json" |
  awk -v runs="$runs" '
    { name = $1 " " $2; med[NR] = $3; mean[NR] = $4; sd[NR] = $5; label[NR] = name }
    END {
      printf "\nworkflow capabilities, small reply, %d runs each\n", runs
      for (i = 1; i <= 2; i++)
        printf "  %-13s median %6.2f ms   mean %6.2f ± %.2f ms\n", label[i], med[i] * 1000, mean[i] * 1000, sd[i] * 1000
      d = (med[2] - med[1]) * 1000
      printf "  signed in costs %.2f ms more (median); target <= 5 ms: %s\n", d, d <= 5 ? "met" : "MISSED"
    }' | tee "$out/signed-in-summary.txt"
