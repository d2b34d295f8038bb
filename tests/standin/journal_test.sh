#!/usr/bin/env bash
# The stand-in as a test harness drives it:
#   journal_test.sh journal BUILD_DIR    what arrived, exactly as the program
#                                        sent it; clearing it
#   journal_test.sh lifecycle BUILD_DIR  the ready file, and the end on SIGTERM,
#                                        SIGINT and SIGHUP with the files it made
source "$(dirname "$0")/../package/lib.sh"
mode=$1
build=$(cd "$2" && pwd)
source "$(dirname "$0")/lib.sh"

case $mode in
  journal)
    start_standin s
    export TIDEWHARF_TOKEN=script-token
    port=${TIDEWHARF_BASE_URL##*:}
    "$tw" workflow plan "Compare three apps" --input audience.region=EU >/dev/null || fail "workflow plan"
    "$tw" persona dimensions "age group" >/dev/null || fail "persona dimensions"
    # Each request whole, as the program sent it; only the time varies.
    expected=$(
      cat <<EOF
{"body":"{\"goal\":\"Compare three apps\",\"inputs\":{\"audience\":{\"region\":\"EU\"}},\"max_steps\":6,\"reuse_recipe\":true}","headers":{"accept":"application/json","authorization":"Bearer script-token","content-length":"101","content-type":"application/json","host":"127.0.0.1:$port"},"method":"POST","path":"/workflow/plan","query":"","seq":1,"server":"service"}
{"body":"","headers":{"accept":"application/json","authorization":"Bearer script-token","host":"127.0.0.1:$port"},"method":"GET","path":"/persona-cohorts/dimensions","query":"query=age+group","seq":2,"server":"service"}
EOF
    )
    expect_eq "the journal" "$expected" "$(journal '.requests[] | del(.time)')"
    times=$(journal '[.requests[].time | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z$")] | all')
    expect_eq "times in RFC 3339 with milliseconds" true "$times"

    # What a script speaking HTTP itself sent, beyond what the program sends:
    # a repeated header, a raw path and query, a body that is not UTF-8, no
    # token (answered 401, and kept all the same).
    printf 'bin\xff\x00ary' >"$work/body"
    curl -s -o /dev/null -H 'X-Trace: a' -H 'X-Trace: b' --data-binary @"$work/body" \
      "$TIDEWHARF_BASE_URL/persona-cohorts/a%2Fb?x=1&y=%41" || fail "curl"
    expect_eq "a request with no token" \
      '{"body_base64":"Ymlu/wBhcnk=","method":"POST","path":"/persona-cohorts/a%2Fb","query":"x=1&y=%41","trace":"a, b"}' \
      "$(journal '.requests[2] | {body_base64, method, path, query, trace: .headers["x-trace"]}')"
    expect_eq "reading the journal is not journaled" 3 "$(journal '.requests | length')"

    code=$(curl -s -o "$work/out" -w '%{http_code}' -X DELETE "$TIDEWHARF_BASE_URL/_standin/requests")
    expect_eq "clearing: status and body" "204 " "$code $(cat "$work/out")"
    expect_eq "cleared" '{"requests":[]}' "$(journal)"
    "$tw" workflow recipes >/dev/null || fail "workflow recipes"
    expect_eq "numbering goes on" '[4]' "$(journal '[.requests[].seq]')"
    while IFS='|' read -r method path expected; do
      code=$(curl -s -o "$work/out" -w '%{http_code}' -X "$method" -d '' "$TIDEWHARF_BASE_URL$path")
      expect_eq "$method $path" "$expected" "$code $(cat "$work/out")"
    done <<'CASES'
POST|/_standin/requests|405 {"detail":"the journal takes GET and DELETE"}
PUT|/_standin/scenario|404 {"detail":"not found"}
CASES
    finish
    ;;

  lifecycle)
    # The ready file: what a client needs, and nothing once the stand-in ends.
    start_standin a --oauth-ca "$work/ca.pem"
    url=$(sed -n 's/^listening on //p' "$work/a.out")
    oauth=$(sed -n 's/^oauth on //p' "$work/a.out")
    expected="TIDEWHARF_BASE_URL=$url
TIDEWHARF_MCP_URL=$url/mcp
TIDEWHARF_AUTH0_DOMAIN=$oauth
TIDEWHARF_AUTH0_CLIENT_ID=standin-client
TIDEWHARF_AUTH0_AUDIENCE=https://api.standin.invalid/
SSL_CERT_FILE=$work/ca.pem"
    expect_eq "the ready file" "$expected" "$(cat "$work/a.env")"
    expect_eq "ready file and certificate: modes" "644 600" "$(stat -c %a "$work/a.env" "$work/ca.pem" | paste -sd ' ')"
    # Sourced as the README says, it points the program at the stand-in.
    out=$(TIDEWHARF_TOKEN=t "$tw" simulation quota) || fail "simulation quota against the ready file's addresses"
    [[ $out == *daily_free_runs* ]] || fail "simulation quota: [$out]"
    kill -TERM "$pid"
    ends_within 30 "$pid"
    expect_eq "SIGTERM: exit status" 0 "$status"
    [[ ! -e $work/a.env && ! -e $work/ca.pem ]] || fail "SIGTERM left files: $(ls "$work")"
    expect_eq "SIGTERM: standard error" "" "$(cat "$work/a.err")"

    # With -keep-files both stay.
    start_standin b --oauth-ca "$work/ca.pem" --keep-files
    kill -INT "$pid"
    ends_within 30 "$pid"
    expect_eq "SIGINT: exit status" 0 "$status"
    [[ -s $work/b.env && -s $work/ca.pem ]] || fail "-keep-files: the files went: $(ls "$work")"
    rm -f "$work/ca.pem"
    # Its terminal closed.
    start_standin h --oauth-ca "$work/ca.pem"
    kill -HUP "$pid"
    ends_within 30 "$pid"
    expect_eq "SIGHUP: exit status" 0 "$status"
    [[ ! -e $work/h.env && ! -e $work/ca.pem ]] || fail "SIGHUP left files: $(ls "$work")"

    # A delayed reply in hand does not hold up the end: the client's
    # connection closes.
    echo '{"faults": [{"path": "/workflow/recipes", "delay_ms": 3600000}]}' >"$work/slow.json"
    start_standin c --scenario "$work/slow.json"
    TIDEWHARF_TOKEN=t "$tw" workflow recipes >"$work/slow.out" 2>"$work/slow.err" &
    client=$!
    until [[ $(journal '.requests | length') == 1 ]]; do sleep 0.05; done
    kill -TERM "$pid"
    ends_within 30 "$pid"
    expect_eq "SIGTERM with a delayed reply: exit status" 0 "$status"
    ends_within 30 "$client"
    expect_eq "the delayed client: exit status" 1 "$status"
    [[ ! -e $work/c.env ]] || fail "the ready file was left"

    # A ready file that cannot be written: the stand-in does not start, and
    # takes its certificate with it.
    "$standin" --oauth-ca "$work/ca.pem" --ready-file "$work/missing/ready.env" >"$work/out" 2>"$work/err"
    expect_eq "unwritable ready file: exit status" 1 "$?"
    expect_eq "unwritable ready file: message" \
      "tidewharf-standin: create $work/missing/ready.env: no such file or directory" "$(cat "$work/err")"
    [[ ! -e $work/ca.pem ]] || fail "the certificate was left"
    finish
    ;;
esac
echo "unknown mode $mode" >&2
exit 2
