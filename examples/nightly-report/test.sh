#!/usr/bin/env bash
# Tests nightly-report.sh without an account and without spending the
# service's work: tidewharf-standin plays the service, with a scenario in
# which the first job fails and the second completes with a report.
# tidewharf and tidewharf-standin are taken from PATH.
#   test.sh        prints each step, then "nightly-report.sh: all checks passed"
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
failures=0
check() {  # WHAT EXPECTED ACTUAL
  if [[ $2 == "$3" ]]; then
    echo "ok: $1"
  else
    echo "FAIL: $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}

echo "== the stand-in, with the scenario $here/scenario.json"
tidewharf-standin --scenario "$here/scenario.json" --ready-file "$work/standin.env" >"$work/standin.log" 2>&1 &
standin=$!
trap 'kill "$standin" 2>/dev/null; wait "$standin"; rm -rf "$work"' EXIT
until [[ -e $work/standin.env ]]; do
  kill -0 "$standin" 2>/dev/null || { cat "$work/standin.log"; exit 1; }
  sleep 0.1
done
cat "$work/standin.env"
set -a
. "$work/standin.env"
set +a
export TIDEWHARF_TOKEN=test-token NIGHTLY_PAUSE=0

goal="Summarise this week's reviews"
echo
echo "\$ nightly-report.sh \"$goal\" reports"
(cd "$work" && "$here/nightly-report.sh" "$goal" reports) >"$work/out" 2>"$work/err"
status=$?
cat "$work/err" "$work/out"
echo

check "exit status" 0 "$status"
check "the failed try" \
  "try 1 of 2 failed: error: workflow job-1 failed: map[code:E_SOURCES message:the sources were unreachable]" \
  "$(cat "$work/err")"
saved=$(sed -n 's/^saved //p' "$work/out")
[[ $saved =~ ^reports/report-([0-9]{4}-[0-9]{2}-[0-9]{2})\.md$ ]] || check "the saved line" "saved reports/report-DAY.md" "$(cat "$work/out")"
day=${BASH_REMATCH[1]:-}
check "files in reports/" "report-$day.md result-$day.json" "$(cd "$work/reports" && ls -A | paste -sd ' ')"
check "the report, byte for byte" "$(cat "$here/report.md")" "$(cat "$work/reports/report-$day.md")"
check "the result's artifact_url" /workflow/jobs/job-2/artifacts/report.md \
  "$(jq -r .artifact_url "$work/reports/result-$day.json")"

# What the script sent, from the stand-in's journal.
journal=$(curl -sf "$TIDEWHARF_BASE_URL/_standin/requests")
check "the requests, in order" "POST /workflow/run
GET /workflow/jobs/job-1
GET /workflow/jobs/job-1
POST /workflow/run
GET /workflow/jobs/job-2
GET /workflow/jobs/job-2
GET /workflow/jobs/job-2/result
GET /workflow/jobs/job-2/artifacts/report.md" "$(jq -r '.requests[] | "\(.method) \(.path)"' <<<"$journal")"
check "the goal of both runs" "$goal
$goal" "$(jq -r '.requests[] | select(.path == "/workflow/run") | .body | fromjson | .goal' <<<"$journal")"
check "the token on every request" "Bearer test-token" \
  "$(jq -r '[.requests[].headers.authorization] | unique | join(",")' <<<"$journal")"

if ((failures > 0)); then
  echo "nightly-report.sh: $failures check(s) failed"
  exit 1
fi
echo "nightly-report.sh: all checks passed"
