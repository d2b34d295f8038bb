#!/usr/bin/env bash
# The stand-in's scenarios as a user's script meets them, through the real
# program:
#   scenario_test.sh jobs BUILD_DIR     scripted statuses, a failed job, results
#                                       and artifacts
#   scenario_test.sh faults BUILD_DIR   a status instead of the answer, a closed
#                                       connection, a delay cut by the client
#   scenario_test.sh sign-in BUILD_DIR  denied and expired sign-ins, slow_down,
#                                       refused and unrotated refreshes
#   scenario_test.sh tools BUILD_DIR    remote tools that fail
#   scenario_test.sh broken BUILD_DIR   scenario files with a mistake
# Sessions go to a file in the test's directory (TIDEWHARF_SESSION_FILE).
source "$(dirname "$0")/../package/lib.sh"
mode=$1
build=$(cd "$2" && pwd)
source "$(dirname "$0")/lib.sh"

# run ARGS...: the program; sets status, out, err.
run() {
  "$tw" "$@" >"$work/run.out" 2>"$work/run.err"
  status=$?
  out=$(cat "$work/run.out") err=$(cat "$work/run.err")
}

case $mode in
  jobs)
    printf '%%PDF-1.7 \x00\xff binary\n' >"$work/report.pdf"
    cat >"$work/scenario.json" <<'EOF'
{"jobs": [
  {"statuses": ["failed"], "error": {"code": "E_SOURCES", "message": "no sources"}},
  {"statuses": ["queued", "running", "completed"], "artifact": {"name": "report.pdf", "file": "report.pdf"}},
  {"statuses": ["completed"], "result": {"summary": "no artifact here"}},
  {"statuses": ["failed"]}
]}
EOF
    start_standin s --scenario "$work/scenario.json"
    export TIDEWHARF_TOKEN=script-token
    cd "$work" || exit 1

    run workflow run "Compare" --wait
    expect_eq "failed job: exit status" 1 "$status"
    expect_eq "failed job: message" "error: workflow job-1 failed: map[code:E_SOURCES message:no sources]" "$err"

    # The statuses in turn, the last one repeated.
    run workflow run "Compare"
    seen=()
    for _ in 1 2 3 4; do seen+=("$("$tw" workflow status job-2 | jq -r .status)"); done
    expect_eq "statuses of job-2" "queued running completed completed" "${seen[*]}"
    run workflow wait job-2 --output got.pdf
    expect_eq "job-2: exit status" 0 "$status"
    expect_eq "job-2: result's artifact_url" /workflow/jobs/job-2/artifacts/report.pdf "$(jq -r .artifact_url <<<"$out")"
    cmp -s report.pdf got.pdf || fail "the saved artifact differs from the scenario's file"
    curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer t' \
      "$TIDEWHARF_BASE_URL/workflow/jobs/job-2/artifacts/other.pdf" >"$work/code"
    expect_eq "another artifact name of job-2" 404 "$(cat "$work/code")"

    # A result as given: no artifact_url, so no artifact can be saved.
    run workflow run "Compare" --wait --output r.md
    expect_eq "job-3: exit status" 1 "$status"
    expect_eq "job-3: result" '{"summary":"no artifact here"}' "$(jq -c . <<<"$out")"
    expect_eq "job-3: message" "error: completed workflow did not return a safe artifact_url" "$err"
    # No error given: the program shows <nil>.
    run workflow run "Compare" --wait
    expect_eq "job-4: message" "error: workflow job-4 failed: <nil>" "$err"
    # Beyond the scenario's jobs, the canned one.
    run workflow run "Compare"
    expect_eq "job-5: first status" running "$("$tw" workflow status job-5 | jq -r .status)"
    expect_eq "job-5: second status" completed "$("$tw" workflow status job-5 | jq -r .status)"
    finish
    ;;

  faults)
    cat >"$work/scenario.json" <<'EOF'
{"faults": [
  {"path": "/workflow/capabilities", "times": 2, "status": 503},
  {"method": "POST", "path": "/persona-cohorts", "status": 502, "body": "Bad Gateway\n"},
  {"path": "/workflow/recipes", "close": true, "times": 1},
  {"path": "/persona-cohorts/*", "after": 1, "delay_ms": 600000},
  {"path": "/mcp", "status": 429, "body": {"detail": "slow down"}}
]}
EOF
    start_standin s --scenario "$work/scenario.json"
    export TIDEWHARF_TOKEN=script-token
    for n in 1 2; do
      run workflow capabilities
      expect_eq "503 $n: exit status" 1 "$status"
      expect_eq "503 $n: message" 'error: TideWharf returned HTTP 503: "stand-in fault: HTTP 503"' "$err"
    done
    run workflow capabilities
    expect_eq "after two 503s: exit status" 0 "$status"

    echo '{"size": 3}' >"$work/cohort.json"
    run persona cohort-create --json "$work/cohort.json"
    expect_eq "502: message" "error: TideWharf returned HTTP 502: Bad Gateway" "$err"
    run persona cohort-list
    expect_eq "GET of a route whose POST fails: exit status" 0 "$status"
    run simulation explore
    expect_eq "the MCP endpoint's fault" 'error: TideWharf MCP returned HTTP 429: {"detail":"slow down"}' "$err"

    run workflow recipes
    expect_eq "closed connection: message" \
      "error: GET $TIDEWHARF_BASE_URL/workflow/recipes: Empty reply from server" "$err"
    run workflow recipes
    expect_eq "after the closed connection: exit status" 0 "$status"

    # The first cohort read is answered; the second is held, until the
    # program is interrupted: once the journal shows it arrived.
    run persona cohort-get cohort-9
    expect_eq "before the delay" 'error: TideWharf returned HTTP 404: "cohort not found"' "$err"
    "$tw" persona cohort-get cohort-9 >"$work/slow.out" 2>"$work/slow.err" &
    client=$!
    until [[ $(journal '[.requests[] | select(.path == "/persona-cohorts/cohort-9")] | length') == 2 ]]; do
      kill -0 "$client" 2>/dev/null || break
      sleep 0.05
    done
    kill -INT "$client"
    ends_within 30 "$client"
    expect_eq "interrupted during the delay: exit status" 1 "$status"
    expect_eq "interrupted during the delay: message" "error: context canceled" "$(cat "$work/slow.err")"

    # The journal names the fault that answered each request.
    expect_eq "faults in the journal" \
      '[0,0,null,1,null,4,2,null,null,3]' "$(journal '[.requests[] | .fault]')"
    finish
    ;;

  sign-in)
    mkdir -m 700 "$work/home" "$work/no-programs"
    export HOME=$work/home TIDEWHARF_SESSION_FILE=$work/home/session.json
    # No browser to open.
    login() {
      PATH=$work/no-programs "$tw" auth login >"$work/run.out" 2>"$work/run.err"
      status=$?
      out=$(cat "$work/run.out") err=$(cat "$work/run.err")
    }
    scenario() { printf '{"sign_in": %s}\n' "$1" >"$work/$2.json"; }
    # sign_in_with NAME SIGN_IN: a new stand-in with that script.
    sign_in_with() {
      [[ -z ${pid:-} ]] || { kill "$pid"; wait "$pid"; }
      rm -f "$TIDEWHARF_SESSION_FILE"
      scenario "$2" "$1"
      start_standin "$1" --oauth-ca "$work/$1.pem" --scenario "$work/$1.json"
    }

    while IFS='|' read -r name script message; do
      sign_in_with "$name" "$script"
      login
      expect_eq "$name: exit status" 1 "$status"
      expect_eq "$name: message" "$message" "$(tail -n 1 <<<"$err")"
      [[ ! -e $TIDEWHARF_SESSION_FILE ]] || fail "$name: a session was stored"
    done <<'CASES'
denied|{"polls": [], "outcome": "access_denied"}|error: The user denied the sign-in.
denied-own-words|{"polls": ["authorization_pending"], "outcome": "access_denied", "description": "Not today."}|error: Not today.
expired|{"polls": [], "outcome": "expired_token"}|error: The device code has expired.
lifetime|{"code_lifetime": 0}|error: device authorization expired; run tidewharf auth login again
CASES

    # slow_down: the program waits five seconds longer before the next poll.
    sign_in_with slow '{"polls": ["slow_down"]}'
    login
    expect_eq "slow_down: exit status" 0 "$status"
    gap=$(journal '[.requests[] | select(.path == "/oauth/token") | .time | sub("\\.[0-9]+Z$"; "Z") | fromdate]
                   | .[1] - .[0]')
    ((gap >= 7)) || fail "slow_down: the polls were $gap seconds apart"

    # Access tokens of 30 seconds are renewed by every command; the first
    # renewal is refused, and the session stays as it was.
    sign_in_with refused '{"polls": [], "token_lifetime": 30, "refresh": {"refuse_after": 0}}'
    login
    stored=$(cat "$TIDEWHARF_SESSION_FILE")
    run workflow recipes
    expect_eq "refused refresh: exit status" 1 "$status"
    expect_eq "refused refresh: message" \
      "error: refresh OAuth session: invalid_grant: The refresh token has been revoked." "$err"
    expect_eq "refused refresh: the stored session" "$stored" "$(cat "$TIDEWHARF_SESSION_FILE")"

    # Without rotation the refresh token stays; with it (the default) each
    # refresh sends the one the last gave.
    for rotate in false true; do
      sign_in_with "rotate-$rotate" '{"polls": [], "token_lifetime": 30, "refresh": {"rotate": '"$rotate"'}}'
      login
      run workflow recipes
      expect_eq "rotate $rotate: exit status" 0 "$status"
      sent=$(journal '[.requests[] | select(.body | test("grant_type=refresh_token"))
                       | .body | capture("refresh_token=(?<t>[^&]*)").t] | unique | length')
      refreshes=$(journal '[.requests[] | select(.body | test("grant_type=refresh_token"))] | length')
      ((refreshes >= 2)) || fail "rotate $rotate: $refreshes refreshes"
      expected=$([[ $rotate == true ]] && echo "$refreshes" || echo 1)
      expect_eq "rotate $rotate: refresh tokens sent" "$expected" "$sent"
    done
    finish
    ;;

  tools)
    cat >"$work/scenario.json" <<'EOF'
{"tools": [
  {"name": "tidewharf_get_neural_response_quota", "times": 1, "error_result": "quota service down"},
  {"name": "tidewharf_simulation_explore", "rpc_error": {"code": -32603, "message": "explore is unavailable"}}
]}
EOF
    start_standin s --scenario "$work/scenario.json"
    export TIDEWHARF_TOKEN=script-token
    run simulation quota
    expect_eq "error result: exit status" 1 "$status"
    expect_eq "error result: message" \
      'error: TideWharf tool could not complete: {"content":[{"text":"quota service down","type":"text"}],"isError":true}' \
      "$err"
    run simulation quota
    expect_eq "once only: exit status" 0 "$status"
    run simulation explore
    expect_eq "JSON-RPC error: message" "error: TideWharf: explore is unavailable" "$err"
    # What an assistant gets through mcp serve's relay.
    out=$(echo '{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"tidewharf_simulation_explore"}}' |
      "$tw" mcp serve)
    expect_eq "JSON-RPC error through the relay" \
      '{"error":{"code":-32603,"message":"explore is unavailable"},"id":7,"jsonrpc":"2.0"}' "$out"
    finish
    ;;

  broken)
    # Refused before anything listens: one line naming the place, status 2,
    # and neither a certificate nor a ready file.
    echo stale >"$work/ready.env"
    while IFS='|' read -r name text message; do
      printf '%s\n' "$text" >"$work/$name.json"
      "$standin" --oauth-ca "$work/ca.pem" --ready-file "$work/ready.env" --scenario "$work/$name.json" \
        >"$work/out" 2>"$work/err"
      expect_eq "$name: exit status" 2 "$?"
      expect_eq "$name: output" "" "$(cat "$work/out")"
      expect_eq "$name: message" "tidewharf-standin: $work/$name.json${message//WORK/$work}" "$(cat "$work/err")"
      [[ ! -e $work/ca.pem && ! -e $work/ready.env ]] || fail "$name: a file was left: $(ls "$work")"
    done <<'CASES'
syntax|{"jobs": [{"statuses": ["queued",]}]}|:1:34: invalid character ']' looking for beginning of value
status|{"jobs": [{"statuses": ["queued", "running", 3]}]}|: /jobs/0/statuses/2: expected a non-empty string, found a number
artifact|{"jobs": [{"statuses": ["completed"], "artifact": {"name": "r.pdf", "file": "nowhere.pdf"}}]}|: /jobs/0/artifact/file: cannot read the file: open WORK/nowhere.pdf: no such file or directory
typo|{"faults": [{"path": "/mcp", "stauts": 503}]}|: /faults/0/stauts: unknown member; expected one of method, path, after, times, delay_ms, close, status, body, content_type
CASES
    "$standin" --scenario "$work/missing.json" >"$work/out" 2>"$work/err"
    expect_eq "missing file: exit status" 2 "$?"
    expect_eq "missing file: message" \
      "tidewharf-standin: open $work/missing.json: no such file or directory" "$(cat "$work/err")"
    # A sign-in script without the authorization server.
    echo '{"sign_in": {"polls": []}}' >"$work/sign-in.json"
    "$standin" --scenario "$work/sign-in.json" >"$work/out" 2>"$work/err"
    expect_eq "sign_in without -oauth-ca: exit status" 2 "$?"
    expect_eq "sign_in without -oauth-ca: message" \
      "tidewharf-standin: $work/sign-in.json: /sign_in: needs the authorization server; start with -oauth-ca" \
      "$(cat "$work/err")"
    finish
    ;;
esac
echo "unknown mode $mode" >&2
exit 2
