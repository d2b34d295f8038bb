# Shared by the stand-in's shell tests: starting the built stand-in as a
# test of a user's script would, through its ready file. Expects $build
# (the build directory) and the helpers of tests/package/lib.sh.
standin=$build/standin/tidewharf-standin
tw=$build/tidewharf
unset http_proxy https_proxy all_proxy HTTPS_PROXY ALL_PROXY
unset TIDEWHARF_TOKEN QUENTRO_TOKEN TIDEWHARF_BASE_URL TIDEWHARF_MCP_URL TIDEWHARF_SESSION_FILE
unset TIDEWHARF_AUTH0_DOMAIN TIDEWHARF_AUTH0_CLIENT_ID TIDEWHARF_AUTH0_AUDIENCE SSL_CERT_FILE

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"' EXIT

# start_standin NAME ARGS...: the stand-in in the background with
# --ready-file $work/NAME.env, its output in $work/NAME.out and .err; once
# the file is there, its variables are exported and pid is set. Fails the
# test when the stand-in ends first.
start_standin() {
  local name=$1
  shift
  # An old file would be taken for the new one before the stand-in removes it.
  rm -f "$work/$name.env"
  "$standin" --ready-file "$work/$name.env" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  pids+=("$pid")
  while [[ ! -e $work/$name.env ]]; do
    kill -0 "$pid" 2>/dev/null || { fail "the stand-in did not start: $(cat "$work/$name.err")"; finish; }
    sleep 0.05
  done
  set -a
  # shellcheck disable=SC1090
  . "$work/$name.env"
  set +a
}

# journal [JQ_FILTER]: the stand-in's journal, through the filter.
journal() { curl -sf "$TIDEWHARF_BASE_URL/_standin/requests" | jq -c "${1:-.}"; }

# ends_within SECONDS PID: waits for PID (a child of this shell) to end,
# for at most SECONDS; sets status to its exit status, or fails.
ends_within() {
  local limit=$(($1 * 20)) n=0
  while kill -0 "$2" 2>/dev/null; do
    ((n++ < limit)) || { fail "process $2 did not end within $1 seconds"; return 1; }
    sleep 0.05
  done
  wait "$2"
  status=$?
}
