#!/usr/bin/env bash
# Installs the dependencies, builds the program and runs its main commands
# against the local stand-in of the service, which it starts on loopback and
# stops again: first with a static token, then signed in through the
# stand-in's authorization server, with the session kept by gnome-keyring in
# a private session bus (scripts/private-keyring.sh).
#
#   scripts/demo.sh                    install, build into build/demo, run
#   scripts/demo.sh --built BUILD_DIR  run with the programs already built
#                                      there (BUILD_DIR/tidewharf and
#                                      BUILD_DIR/standin/tidewharf-standin)
#
# Every step is shown as the command a user would type, then its output;
# the steps that must fail are checked to fail. Exit status 0 when every
# step did what it should.
set -euo pipefail
caller=$PWD
usage() { echo "usage: $0 [--built BUILD_DIR]" >&2; exit 2; }
build=
case "${1:-}" in
  "") [ $# -eq 0 ] || usage ;;
  --built)
    [ $# -eq 2 ] || usage
    build=$(cd "$2" && pwd)
    ;;
  *) usage ;;
esac
cd "$(dirname "$0")/.."
repo=$PWD
if [ -z "$build" ]; then
  scripts/install-deps.sh
  echo "building tidewharf and the stand-in in build/demo ..."
  cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DTIDEWHARF_TESTS=OFF >/dev/null
  cmake --build build/demo -j "$(nproc)" --target tidewharf tidewharf-standin >/dev/null
  build=$repo/build/demo
fi

tw=$build/tidewharf
standin_bin=$build/standin/tidewharf-standin
for program in "$tw" "$standin_bin"; do
  [ -x "$program" ] || { echo "$program is not built" >&2; exit 1; }
done
work=$(mktemp -d)
log=$work/standin.log
: >"$log" # made now: the loop below may look before the stand-in's shell makes it
"$standin_bin" --oauth-ca "$work/standin-ca.pem" >"$log" 2>&1 &
standin=$!
trap 'kill "$standin" 2>/dev/null || true; wait "$standin" 2>/dev/null || true; rm -rf "$work"' EXIT
# It prints its addresses once it takes connections ("listening on" last).
for _ in $(seq 200); do
  grep -q '^listening on ' "$log" && break
  kill -0 "$standin" 2>/dev/null || break
  sleep 0.05
done
url=$(sed -n 's/^listening on //p' "$log")
oauth=$(sed -n 's/^oauth on //p' "$log")
[ -n "$url" ] && [ -n "$oauth" ] || { echo "the stand-in did not start:" >&2; cat "$log" >&2; exit 1; }
printf '== tidewharf against the stand-in of the service (tidewharf-standin, %s)\n' "$url"

export TIDEWHARF_BASE_URL=$url TIDEWHARF_TOKEN=demo-token
unset QUENTRO_TOKEN TIDEWHARF_MCP_URL TIDEWHARF_SUBDOMAIN TIDEWHARF_DOMAIN TIDEWHARF_IDENTITY_TOKEN
unset http_proxy https_proxy all_proxy HTTPS_PROXY ALL_PROXY
cd "$work"

step() {
  printf '\n$ tidewharf'
  printf ' %q' "$@"
  printf '\n'
  "$tw" "$@"
}

step help
step version
step workflow capabilities
step workflow recipes
step workflow plan "Compare three note-taking apps" --url https://example.com/review --input audience.region=EU
step workflow run "Compare three note-taking apps" --panel-size 5 --wait --output report.md
printf '\n$ cat report.md\n'
cat report.md
step persona catalog-status
step persona dimensions "age group"
echo '{"size": 3, "filters": {"region": "EU"}}' >cohort.json
step persona cohort-create --json cohort.json
step persona cohort-list
echo '{"cohort_id": "cohort-1"}' | { printf '\n$ echo ... | tidewharf persona session-create --json -\n'; "$tw" persona session-create --json -; }
step persona session-turn session-1 Which option would you pick
step persona session-complete session-1

printf '\n== simulations, through the stand-in'"'"'s remote MCP endpoint\n'
export TIDEWHARF_MCP_URL=$url/mcp
# Like step, and keeps the printed result for the next step's token.
sim() {
  step simulation "$@" | tee "$work/sim.out"
}
printed() { sed -n '/^{/,$p' "$work/sim.out" | jq -r "$1"; }
sim explore
sim quota
sim neural How would teens react to a four-day school week
guide=$(printed .guide_token)
sim continue "$guide" --answer audience=teens --answer 'regions=["north","south"]'
sim continue "$guide" --answer budget=20
sim preview "$guide"
approval=$(printed .approval_token)
printf '\n$ tidewharf simulation run %s   # refused without --approve\n' "$approval"
if "$tw" simulation run "$approval"; then exit 1; fi
sim run "$approval" --approve
job=$(printed .job_id)
for _ in $(seq 10); do
  [ "$(printed .status)" = completed ] && break
  sim status "$job"
done
sim result "$job"
printf '\n$ echo '"'"'{"jsonrpc":"2.0","id":1,"method":"tools/list"}'"'"' | tidewharf mcp serve | jq -r '"'"'.result.tools[].name'"'"'\n'
echo '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' | "$tw" mcp serve | jq -r '.result.tools[].name'
unset TIDEWHARF_MCP_URL
printf '\n$ tidewharf workflow status no/such   # an identifier with a slash is refused\n'
if "$tw" workflow status no/such; then exit 1; fi

printf '\n== signed in, without a static token: the session lives in a private gnome-keyring\n'
unset TIDEWHARF_TOKEN
export TIDEWHARF_AUTH0_DOMAIN=$oauth TIDEWHARF_AUTH0_CLIENT_ID=standin-client
export TIDEWHARF_AUTH0_AUDIENCE=https://api.tidewharf.example/ SSL_CERT_FILE=$work/standin-ca.pem
export tw
export -f step
"$repo/scripts/private-keyring.sh" bash -euo pipefail -c '
  printf "\n\$ tidewharf auth status   # nobody has signed in yet\n"
  if "$tw" auth status; then exit 1; fi
  step auth login   # the stand-in approves by itself after two polls, three seconds apart
  step auth status
  step workflow capabilities
  step auth logout
  printf "\n\$ tidewharf workflow recipes   # signed out again\n"
  if "$tw" workflow recipes; then exit 1; fi
'
printf '\ndemo finished: every step did what it should.\n'
printf 'To try commands of your own against the stand-in, start %s (--help says how).\n' "${standin_bin#"$caller"/}"
