#!/bin/sh
# Runs one workflow every night and files its report:
#   nightly-report.sh GOAL DIR
# waits for the job, then saves its report as DIR/report-YYYY-MM-DD.md and
# the job's result beside it as result-YYYY-MM-DD.json. A failed job is
# tried again (NIGHTLY_TRIES times in all, NIGHTLY_PAUSE seconds apart); a
# report is only ever saved whole. Exit status 0 once a report is saved.
# tidewharf takes its settings and token from the environment, as always.
set -eu
[ $# -eq 2 ] || { echo "usage: $0 GOAL DIR" >&2; exit 2; }
goal=$1 dir=$2
tries=${NIGHTLY_TRIES:-2}
pause=${NIGHTLY_PAUSE:-60}
day=$(date -u +%Y-%m-%d)
mkdir -p "$dir"
part=$dir/.report.part

try=1
while :; do
  if tidewharf workflow run "$goal" --wait --output "$part" >"$dir/.result.part" 2>"$dir/.errors"; then
    mv "$dir/.result.part" "$dir/result-$day.json"
    mv "$part" "$dir/report-$day.md"
    rm -f "$dir/.errors"
    echo "saved $dir/report-$day.md"
    exit 0
  fi
  # The last line is the error; "artifact saved:" may come before it.
  echo "try $try of $tries failed: $(tail -n 1 "$dir/.errors")" >&2
  [ "$try" -lt "$tries" ] || break
  try=$((try + 1))
  sleep "$pause"
done
rm -f "$part" "$dir/.result.part" "$dir/.errors"
exit 1
