#!/usr/bin/env bash
# Times the program on a large JSON reply from a loopback server against
# curl | jq, and its start-up against /bin/true, and prints the figures
# beside the team's targets. Needs what scripts/install-deps.sh installs.
#
#   bench/run.sh        builds the release configuration and times it
#   RUNS=N              runs per large-reply command (default 10)
#   SHAPE=table|records the reply: rows of many short values (default), or
#                       text-heavy records (fewer, longer values)
#   TIDEWHARF=PATH      times that binary instead of the one built
#
# hyperfine's tables (markdown and JSON), the reply, the outputs compared
# and the summary go to bench/out/.
set -euo pipefail
given=${TIDEWHARF:+$(realpath -e "$TIDEWHARF")}
cd "$(dirname "$0")/.."

runs=${RUNS:-10}
shape=${SHAPE:-table}
case "$shape" in table|records) ;; *) echo "bench: SHAPE is table or records" >&2; exit 2 ;; esac
out=bench/out
mkdir -p "$out"

for tool in hyperfine jq curl awk cmp sed realpath; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing; run scripts/install-deps.sh" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing; run scripts/install-deps.sh" >&2; exit 1; }

echo "== building"
scripts/build.sh release
tw=${given:-build/release/tidewharf}
[ -x "$tw" ] || { echo "bench: $tw is not an executable" >&2; exit 1; }
tools=build/release/bench

echo "== generating the reply"
reply=$out/reply.json
shape_flag=()
[ "$shape" = table ] && shape_flag=(--table)
"$tools/tidewharf-bench-reply" "$reply" "${shape_flag[@]}"
size=$(stat -c %s "$reply")

server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap stop_server EXIT
trap 'exit 130' INT TERM

"$tools/tidewharf-bench-serve" "$reply" >"$out/server.log" 2>&1 &
server_pid=$!
base=
for _ in $(seq 100); do
  base=$(sed -n 's/^listening on //p' "$out/server.log")
  [ -n "$base" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "bench: the server exited:" >&2
    cat "$out/server.log" >&2
    exit 1
  fi
  sleep 0.1
done
[ -n "$base" ] || { echo "bench: the server did not start within 10 s" >&2; exit 1; }
url=$base/workflow/capabilities
export TIDEWHARF_TOKEN=x TIDEWHARF_BASE_URL=$base

echo "== checking the outputs"
curl -sf "$url" -o "$out/fetched.json"
cmp -s "$out/fetched.json" "$reply" || { echo "bench: the server does not serve the reply unchanged" >&2; exit 1; }
"$tw" workflow capabilities >"$out/tidewharf.out"
jq --indent 2 -S . "$reply" >"$out/jq.out"
# Lines that differ are accepted when they differ only in spelling: the
# program escapes <, > and & inside strings, and writes numbers in the
# shortest form of ECMAScript (1e-7, 0.00005) where jq writes 1e-07, 5e-05.
agreement=$(awk -v other="$out/jq.out" '
  function split_number(s, parts) {
    if (!match(s, /-?[0-9][0-9.eE+-]*,?$/)) return 0
    parts[1] = substr(s, 1, RSTART - 1)
    parts[2] = substr(s, RSTART)
    parts[3] = sub(/,$/, "", parts[2])
    return 1
  }
  function differ(line) { bad++; if (!first) first = line }
  {
    if ((getline theirs < other) <= 0) { differ(NR); exit }
    if ($0 == theirs) next
    mine = $0
    gsub(/\\u003c/, "<", mine); gsub(/\\u003e/, ">", mine); gsub(/\\u0026/, "\\&", mine)
    if (mine == theirs) { escapes++; next }
    if (split_number(mine, a) && split_number(theirs, b) && a[1] == b[1] && a[3] == b[3] && a[2] + 0 == b[2] + 0) {
      numbers++
      next
    }
    differ(NR)
  }
  END {
    if (!bad && (getline theirs < other) > 0) differ(NR + 1)
    if (bad) printf "DIFFERENT from line %d on (%d lines differ in value)\n", first, bad
    else if (escapes + numbers == 0) print "byte-identical"
    else printf "same values; %d lines differ in spelling only (%d escapes of <, > or &, %d numbers)\n", escapes + numbers, escapes, numbers
  }' "$out/tidewharf.out")

echo "== large reply ($shape): $size bytes, $runs runs each"
hyperfine --warmup 2 --runs "$runs" \
  --export-json "$out/large-reply.json" --export-markdown "$out/large-reply.md" \
  -n "tidewharf workflow capabilities" "$tw workflow capabilities" \
  -n "curl -s | jq ." "curl -s $url | jq ." \
  -n "curl -s -o /dev/null" "curl -s $url -o /dev/null"

echo "== start-up"
hyperfine -N --warmup 20 \
  --export-json "$out/startup.json" --export-markdown "$out/startup.md" \
  -n "/bin/true" "/bin/true" \
  -n "tidewharf version" "$tw version" \
  -n "tidewharf help" "$tw help"

echo "== peak memory"
# The largest of three runs, since a single one can land below the usual.
tw_rss=0
for _ in 1 2 3; do
  /usr/bin/time -v -o "$out/rss-tidewharf.txt" "$tw" workflow capabilities >/dev/null
  kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out/rss-tidewharf.txt")
  if [ "$kb" -gt "$tw_rss" ]; then tw_rss=$kb; fi
done
curl -s "$url" | /usr/bin/time -v -o "$out/rss-jq.txt" jq . >/dev/null
jq_rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out/rss-jq.txt")

stop_server

# "mean stddev median" in seconds of result $2 in hyperfine's file $1
stat_of() { jq -r ".results[$2] | \"\(.mean) \(.stddev // 0) \(.median)\"" "$1"; }

# Ratios are of means, with the error from both standard deviations; the
# ratio of medians is shown too, as it shrugs off a busy machine's outliers.
# The targets are judged on the means.
{
  echo "size $size"
  echo "runs $runs"
  echo "tw $(stat_of "$out/large-reply.json" 0)"
  echo "jq $(stat_of "$out/large-reply.json" 1)"
  echo "curl $(stat_of "$out/large-reply.json" 2)"
  echo "true $(stat_of "$out/startup.json" 0)"
  echo "version $(stat_of "$out/startup.json" 1)"
  echo "help $(stat_of "$out/startup.json" 2)"
  echo "rss_tw $tw_rss"
  echo "rss_jq $jq_rss"
} | awk -v agree="$agreement" '
  { mean[$1] = $2; sd[$1] = $3; med[$1] = $4 }
  function took(k) { return sprintf("%.1f ± %.1f ms", mean[k] * 1000, sd[k] * 1000) }
  function ratio(a, b) {
    return sprintf("%.2f ± %.2f x", mean[a] / mean[b],
                   mean[a] / mean[b] * sqrt((sd[a] / mean[a]) ^ 2 + (sd[b] / mean[b]) ^ 2))
  }
  function medians(a, b) { return sprintf("%.2f x", med[a] / med[b]) }
  function verdict(ok) { return ok ? "met" : "MISSED" }
  # printf pads by bytes in some awks; "±" is two of them and one column.
  function pad(s, width,  t, wide) {
    t = s
    wide = gsub(/±/, "", t)
    return s sprintf("%" (width - length(t) - wide) "s", "")
  }
  function row(what, value, median, r, mr, target, result) {
    printf "%-28s %s %-10s %s %-9s %-7s %s\n", what, pad(value, 22), median, pad(r, 16), mr, target, result
  }
  function timed(what, k, base, target, ok) {
    row(what, took(k), sprintf("%.1f ms", med[k] * 1000), base == "" ? "" : ratio(k, base),
        base == "" ? "" : medians(k, base), target, target == "" ? "" : verdict(ok))
  }
  END {
    size = mean["size"]
    printf "\nreply: %d bytes (%.2f MiB); %d runs per large-reply command\n\n", size, size / 1048576, mean["runs"]
    row("", "mean", "median", "ratio", "medians", "target", "")
    timed("reply: curl -s alone", "curl")
    timed("reply: curl -s | jq .", "jq")
    timed("reply: tidewharf", "tw")
    row("  speed-up over curl | jq", "", "", ratio("jq", "tw"), medians("jq", "tw"), ">= 10x",
        verdict(mean["jq"] / mean["tw"] >= 10))
    rt = mean["rss_tw"] * 1024 / size
    row("peak RSS: tidewharf", sprintf("%.1f MiB", mean["rss_tw"] / 1024), "", sprintf("%.2f x reply", rt), "",
        "<= 4x", verdict(rt <= 4))
    row("peak RSS: jq .", sprintf("%.1f MiB", mean["rss_jq"] / 1024), "",
        sprintf("%.2f x reply", mean["rss_jq"] * 1024 / size), "", "", "")
    timed("start-up: /bin/true", "true")
    timed("start-up: tidewharf version", "version", "true", "<= 3x", mean["version"] / mean["true"] <= 3)
    timed("start-up: tidewharf help", "help", "true", "<= 3x", mean["help"] / mean["true"] <= 3)
    printf "\noutput against jq --indent 2 -S .: %s\n", agree
  }' | tee "$out/summary.txt"
