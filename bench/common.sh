# What the bench scripts share. Each one works out TIDEWHARF, moves to the
# repository's root and then sources this file.

out=$PWD/bench/out
mkdir -p "$out"

# Exits unless every tool named is on PATH.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing; run scripts/install-deps.sh" >&2; exit 1; }
  done
}

# Builds the release configuration and sets tw to the binary to measure:
# $1 (the TIDEWHARF given, already absolute) or the one just built.
build_release() {
  echo "== building"
  scripts/build.sh release
  tw=${1:-$PWD/build/release/tidewharf}
  [ -x "$tw" ] || { echo "bench: $tw is not an executable" >&2; exit 1; }
}

# The loopback server (bench/serve_json.cpp) of one file: start_server FILE
# serves it and sets base to its URL; stop_server ends it, as does the
# script's end.
server_pid=
start_server() {
  local log=$out/server.log
  "$PWD/build/release/bench/tidewharf-bench-serve" "$1" >"$log" 2>&1 &
  server_pid=$!
  base=
  for _ in $(seq 100); do
    base=$(sed -n 's/^listening on //p' "$log")
    [ -n "$base" ] && return 0
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "bench: the server exited:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "bench: the server did not start within 10 s" >&2
  exit 1
}
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap stop_server EXIT
trap 'exit 130' INT TERM
