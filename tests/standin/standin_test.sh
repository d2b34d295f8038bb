#!/usr/bin/env bash
# The stand-in as its users meet it, beyond what the demo shows:
#   standin_test.sh command-line BUILD_DIR  help, flag errors, failed starts
#   standin_test.sh errors BUILD_DIR        the service's error answers
#   standin_test.sh renewal BUILD_DIR       a short-lived signed-in session
#                                           renewed on every command
#   standin_test.sh session-file BUILD_DIR  the same with the session in a
#                                           file, on a machine without D-Bus
# The renewal case signs in, so it runs inside scripts/private-keyring.sh.
source "$(dirname "$0")/../package/lib.sh"
mode=$1
build=$(cd "$2" && pwd)
standin=$build/standin/tidewharf-standin
tw=$build/tidewharf
unset http_proxy https_proxy all_proxy HTTPS_PROXY ALL_PROXY

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"' EXIT

# start NAME ARGS...: the stand-in in the background, its output in
# $work/NAME.out and .err; sets url (and oauth with --oauth-ca) once it
# takes connections, or fails.
start() {
  local name=$1
  shift
  "$standin" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 200); do
    grep -q '^listening on ' "$work/$name.out" && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  url=$(sed -n 's/^listening on //p' "$work/$name.out")
  oauth=$(sed -n 's/^oauth on //p' "$work/$name.out")
  [[ -n $url ]] || { fail "the stand-in did not start: $(cat "$work/$name.err")"; finish; }
}

# run ARGS...: the stand-in in the foreground; sets status, out, err.
run() {
  "$standin" "$@" >"$work/run.out" 2>"$work/run.err"
  status=$?
  out=$(cat "$work/run.out") err=$(cat "$work/run.err")
}

case $mode in
  command-line)
    listing=$("$standin" --bogus 2>&1 | sed 1,2d)
    [[ $listing == *"-oauth-ca string"* && $listing == *"-port int"* ]] || fail "flag listing: [$listing]"
    for flag in --help -h -help; do
      run "$flag"
      expect_eq "$flag: exit status" 0 "$status"
      expect_eq "$flag: standard error" "" "$err"
      [[ $out == "Usage: tidewharf-standin [FLAGS]"* ]] || fail "$flag: help begins [${out%%$'\n'*}]"
      [[ $out == *$'\nFlags:\n'"$listing" ]] || fail "$flag: help does not end with the flag listing: [$out]"
    done

    # Refused before anything listens: the message, the listing, status 2.
    while IFS='|' read -r args message; do
      read -ra words <<<"$args"
      run "${words[@]}"
      expect_eq "$args: exit status" 2 "$status"
      expect_eq "$args: standard output" "" "$out"
      expect_eq "$args: message" "$message" "${err%%$'\n'*}"
      expect_eq "$args: listing" "Usage of tidewharf-standin:"$'\n'"$listing" "$(sed 1d <<<"$err")"
    done <<'CASES'
--bogus|flag provided but not defined: -bogus
--port|flag needs an argument: -port
--port eighty|invalid value "eighty" for flag -port: parse error
--port 65536|invalid value "65536" for flag -port: value out of range
--port -1|invalid value "-1" for flag -port: value out of range
--oauth-ca ca.pem --oauth-pending -1|invalid value "-1" for flag -oauth-pending: value out of range
--oauth-ca ca.pem --oauth-lifetime -5|invalid value "-5" for flag -oauth-lifetime: value out of range
--oauth-lifetime 60|-oauth-port, -oauth-pending and -oauth-lifetime need -oauth-ca
--oauth-port 8443|-oauth-port, -oauth-pending and -oauth-lifetime need -oauth-ca
--port 0 serve|unexpected argument "serve"
CASES

    # Not at a terminal, standard error stays quiet while it serves.
    start first
    expect_eq "standard error while serving" "" "$(cat "$work/first.err")"
    port=${url##*:}
    # A taken port: one line, status 1, and no certificate file left behind.
    run --port "$port" --oauth-ca "$work/ca.pem"
    expect_eq "taken port: exit status" 1 "$status"
    expect_eq "taken port: output" "" "$out"
    expect_eq "taken port: message" "tidewharf-standin: cannot listen on 127.0.0.1:$port" "$err"
    [[ ! -e $work/ca.pem ]] || fail "a stand-in that did not start wrote its certificate"
    run --oauth-port "$port" --oauth-ca "$work/ca.pem"
    expect_eq "taken authorization port: message" "tidewharf-standin: cannot listen on 127.0.0.1:$port" "$err"
    [[ ! -e $work/ca.pem ]] || fail "a stand-in that did not start wrote its certificate"
    run --oauth-ca "$work/missing/ca.pem"
    expect_eq "unwritable certificate: exit status" 1 "$status"
    expect_eq "unwritable certificate: message" \
      "tidewharf-standin: open $work/missing/ca.pem: no such file or directory" "$err"
    finish
    ;;

  errors)
    start service
    # What a script gets from the program (which always sends a token and
    # JSON); a failed tool is reported with its whole result.
    export TIDEWHARF_BASE_URL=$url TIDEWHARF_MCP_URL=$url/mcp TIDEWHARF_TOKEN=script-token
    while IFS='|' read -r args message; do
      read -ra words <<<"$args"
      out=$("$tw" "${words[@]}" 2>&1)
      expect_eq "tidewharf $args: exit status" 1 "$?"
      expect_eq "tidewharf $args" "$message" "$out"
    done <<'CASES'
workflow status job-7|error: TideWharf returned HTTP 404: "job not found"
workflow result job-7|error: TideWharf returned HTTP 404: "job not found"
persona cohort-get cohort-7|error: TideWharf returned HTTP 404: "cohort not found"
persona session-turn session-7 Hello|error: TideWharf returned HTTP 404: "session not found"
simulation preview guide-7|error: TideWharf tool could not complete: {"content":[{"text":"unknown guide token; start again with simulation neural","type":"text"}],"isError":true}
simulation run approval-7 --approve|error: TideWharf tool could not complete: {"content":[{"text":"unknown or spent approval token; preview again","type":"text"}],"isError":true}
simulation result sim-job-7|error: TideWharf tool could not complete: {"content":[{"text":"unknown simulation job","type":"text"}],"isError":true}
CASES

    # What a script that speaks HTTP itself gets.
    while IFS='|' read -r method path token body expected; do
      args=(-s -o "$work/body" -w '%{http_code}' -X "$method" "$url$path")
      [[ -n $token ]] && args+=(-H "Authorization: Bearer $token")
      [[ -n $body ]] && args+=(-H 'Content-Type: application/json' --data-raw "$body")
      code=$(curl "${args[@]}")
      expect_eq "$method $path ($body)" "$expected" "$code $(cat "$work/body")"
    done <<'CASES'
GET|/workflow/capabilities|||401 {"detail":"missing bearer token"}
POST|/mcp||{}|401 {"detail":"missing bearer token"}
GET|/nowhere|t||404 {"detail":"not found"}
GET|/workflow/jobs/job-7/artifacts/report.md|t||404 {"detail":"job not found"}
POST|/persona-cohorts|t|{"size":|400 {"detail":"request body is not JSON"}
POST|/mcp|t|{"jsonrpc":|400 {"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"}
POST|/mcp|t|{"jsonrpc":"2.0","id":3,"method":"resources/list"}|200 {"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"}
POST|/mcp|t|{"jsonrpc":"2.0","method":"notifications/initialized"}|202 
CASES
    finish
    ;;

  renewal)
    # Every access token lives 30 seconds, less than the minute before its
    # end at which the program renews it, so every command renews the
    # session; the stand-in spends each refresh token once (used again, it
    # revokes the grant), so each command works only with the rotated one.
    start oauth --oauth-ca "$work/ca.pem" --oauth-pending 0 --oauth-lifetime 30
    unset TIDEWHARF_TOKEN QUENTRO_TOKEN
    export TIDEWHARF_BASE_URL=$url TIDEWHARF_AUTH0_DOMAIN=$oauth TIDEWHARF_AUTH0_CLIENT_ID=test-client
    export TIDEWHARF_AUTH0_AUDIENCE=https://api.example.test/ SSL_CERT_FILE=$work/ca.pem
    mkdir "$work/no-programs"  # no browser to open
    tw() { PATH=$work/no-programs "$build/tidewharf" "$@"; }
    # The session's end, in seconds since the epoch, as auth status shows it.
    expiry() {
      local shown
      shown=$(tw auth status | jq -r 'select(.signed_in) | .expires_at')
      date -d "$shown" +%s.%N
    }
    out=$(tw auth login 2>&1)
    expect_eq "auth login: exit status" 0 "$?"
    [[ $out == *"Signed in to TideWharf."* ]] || fail "auth login: [$out]"
    before=$(expiry) || fail "auth status after signing in"
    for n in 1 2 3; do
      sleep 0.5
      out=$(tw workflow recipes 2>&1)
      expect_eq "signed-in command $n: exit status" 0 "$?"
      [[ $out == *'"recipe-1"'* ]] || fail "signed-in command $n: [$out]"
    done
    after=$(expiry) || fail "auth status after three commands"
    awk -v a="$after" -v b="$before" 'BEGIN { exit !(a - b > 1) }' ||
      fail "the session was not renewed: it ended at $before and still ends at $after"
    finish
    ;;

  session-file)
    # No session bus, no run-time directory: the session lives in a file
    # named as a host's configuration would name it, with a literal "~/".
    # Access tokens live 30 seconds, so every command renews the session,
    # and the stand-in revokes the grant if a spent refresh token returns.
    start oauth --oauth-ca "$work/ca.pem" --oauth-pending 0 --oauth-lifetime 30
    unset TIDEWHARF_TOKEN QUENTRO_TOKEN
    export HOME=$work/home TIDEWHARF_SESSION_FILE='~/.config/tidewharf/session.json'
    export TIDEWHARF_BASE_URL=$url TIDEWHARF_AUTH0_DOMAIN=$oauth TIDEWHARF_AUTH0_CLIENT_ID=test-client
    export TIDEWHARF_AUTH0_AUDIENCE=https://api.example.test/ SSL_CERT_FILE=$work/ca.pem
    mkdir -p "$HOME" "$work/no-programs"  # no browser to open
    file=$HOME/.config/tidewharf/session.json
    support=$(dirname "$0")/../support
    # Without D-Bus variables and with an empty /run/user.
    tw() { "$support/at-run-user.sh" --empty env PATH="$work/no-programs" "$build/tidewharf" "$@"; }
    expiry() {
      local shown
      shown=$(tw auth status | jq -r 'select(.signed_in) | .expires_at')
      date -d "$shown" +%s.%N
    }

    tw auth login >"$work/login.out" 2>"$work/login.err"
    expect_eq "auth login: exit status" 0 "$?"
    expect_eq "auth login: standard error" \
      "warning: the session will be stored unencrypted in $file (TIDEWHARF_SESSION_FILE)"$'\n'"Open the URL above to continue." \
      "$(cat "$work/login.err")"
    expect_eq "auth login: confirmation" "Signed in to TideWharf. Credentials are stored in $file." \
      "$(tail -n 1 "$work/login.out")"
    expect_eq "session file and directory modes" "600 700 700" \
      "$(stat -c %a "$file" "$HOME/.config/tidewharf" "$HOME/.config" | paste -sd ' ')"
    jq -e '.refresh_token and .domain and .client_id == "test-client"' "$file" >/dev/null ||
      fail "the file does not hold the stored text: $(cat "$file")"

    before=$(expiry) || fail "auth status after signing in"
    for n in 1 2; do
      sleep 0.5
      out=$(tw workflow recipes 2>&1)
      expect_eq "signed-in command $n: exit status" 0 "$?"
      [[ $out == *'"recipe-1"'* ]] || fail "signed-in command $n: [$out]"
    done
    sleep 0.5
    out=$(printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tidewharf.workflow.recipes"}}' |
      tw mcp serve 2>&1)
    expect_eq "mcp serve: exit status" 0 "$?"
    [[ $out == *'recipe-1'* && $out != *'"isError":true'* ]] || fail "mcp serve: [$out]"
    after=$(expiry) || fail "auth status after three renewals"
    awk -v a="$after" -v b="$before" 'BEGIN { exit !(a - b > 1) }' ||
      fail "the session was not renewed: it ended at $before and still ends at $after"
    expect_eq "the lock beside the session" "600" "$(stat -c %a "$file.lock")"

    out=$(tw auth logout 2>&1)
    expect_eq "auth logout" "Signed out of TideWharf." "$out"
    [[ ! -e $file ]] || fail "auth logout left the session file"
    out=$(tw workflow recipes 2>&1)
    expect_eq "after signing out" "error: not signed in; run tidewharf auth login" "$out"
    finish
    ;;
esac
echo "unknown mode $mode" >&2
exit 2
