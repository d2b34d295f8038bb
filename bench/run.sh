#!/usr/bin/env bash
# Times the program printing a large JSON reply from a loopback server,
# side by side with curl | jq and with the floor (one process that fetches
# the body with libcurl and writes as many bytes as the program prints),
# measures its peak memory, times its start-up against /bin/true, and
# prints the figures beside the team's targets. Needs what
# scripts/install-deps.sh installs.
#
#   bench/run.sh        builds the release configuration and times it
#   RUNS=N              runs per large-reply command (default 10)
#   SHAPES="..."        the replies, in turn (default: all four):
#                         table    rows of many short values
#                         records  text-heavy records (fewer, longer values)
#                         hard     every escape, integers beyond 2^53, exponents
#                         nested   trees of nested objects with mixed values
#   TIDEWHARF=PATH      times that binary instead of the one built
#
# hyperfine's tables (markdown and JSON), the replies, the outputs compared
# and the summary go to bench/out/.
set -euo pipefail
given=${TIDEWHARF:+$(realpath -e "$TIDEWHARF")}
cd "$(dirname "$0")/.."

runs=${RUNS:-10}
shapes=${SHAPES:-table records hard nested}
for shape in $shapes; do
  case "$shape" in table|records|hard|nested) ;; *) echo "bench: a shape is table, records, hard or nested" >&2; exit 2 ;; esac
done
source bench/common.sh
need_tools hyperfine jq curl awk cmp sed realpath
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing; run scripts/install-deps.sh" >&2; exit 1; }
build_release "$given"
tools=build/release/bench

# How the program's output ($1) compares with jq's ($2). Lines that differ
# are accepted when they differ only in spelling: the program escapes <, >,
# & and U+2028/U+2029 inside strings, leaves DEL as it is (jq writes
# \u007f), writes numbers in the shortest form of
# ECMAScript (1e-7, 0.00005) where jq writes 1e-07, 5e-05, and writes a
# byte that is not UTF-8 as \ufffd.
compare_with_jq() {
  awk -v other="$2" '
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
    gsub(/\\u007f/, "\177", theirs)
    mine = $0
    gsub(/\\u003c/, "<", mine); gsub(/\\u003e/, ">", mine); gsub(/\\u0026/, "\\&", mine)
    gsub(/\\u2028/, "\342\200\250", mine); gsub(/\\u2029/, "\342\200\251", mine)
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
    else printf "same values; %d lines differ in spelling only (%d escapes, %d numbers)\n", escapes + numbers, escapes, numbers
  }' "$1"
}

# "mean stddev median" in seconds of result $2 in hyperfine's file $1
stat_of() { jq -r ".results[$2] | \"\(.mean) \(.stddev // 0) \(.median)\"" "$1"; }

# The largest resident set of three runs of "$@" (KiB), since a single one
# can land below the usual.
peak_rss() {
  local most=0 kb
  for _ in 1 2 3; do
    /usr/bin/time -v -o "$out/rss.txt" "$@" >/dev/null
    kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out/rss.txt")
    if [ "$kb" -gt "$most" ]; then most=$kb; fi
  done
  echo "$most"
}

summary=$out/figures.txt
: >"$summary"
export TIDEWHARF_TOKEN=x
for shape in $shapes; do
  echo "== $shape reply"
  reply=$out/reply-$shape.json
  case "$shape" in
    table) "$tools/tidewharf-bench-reply" "$reply" --table ;;
    records) "$tools/tidewharf-bench-reply" "$reply" ;;
    hard) "$tools/tidewharf-bench-reply" "$reply" --hard ;;
    nested) "$tools/tidewharf-bench-reply" "$reply" --nested ;;
  esac
  start_server "$reply"
  url=$base/workflow/capabilities
  export TIDEWHARF_BASE_URL=$base

  curl -sf "$url" -o "$out/fetched.json"
  cmp -s "$out/fetched.json" "$reply" || { echo "bench: the server does not serve the reply unchanged" >&2; exit 1; }
  "$tw" workflow capabilities >"$out/tidewharf-$shape.out"
  jq --indent 2 -S . "$reply" >"$out/jq-$shape.out"
  printed=$(stat -c %s "$out/tidewharf-$shape.out")

  hyperfine --warmup 2 --runs "$runs" \
    --export-json "$out/large-$shape.json" --export-markdown "$out/large-$shape.md" \
    -n "tidewharf workflow capabilities" "$tw workflow capabilities" \
    -n "curl -s | jq ." "curl -s $url | jq ." \
    -n "floor" "$tools/tidewharf-bench-floor $url $printed" \
    -n "curl -s -o /dev/null" "curl -s $url -o /dev/null"

  {
    echo "$shape size $(stat -c %s "$reply")"
    echo "$shape printed $printed"
    echo "$shape tw $(stat_of "$out/large-$shape.json" 0)"
    echo "$shape jq $(stat_of "$out/large-$shape.json" 1)"
    echo "$shape floor $(stat_of "$out/large-$shape.json" 2)"
    echo "$shape curl $(stat_of "$out/large-$shape.json" 3)"
    echo "$shape rss_tw $(peak_rss "$tw" workflow capabilities)"
    echo "$shape agree $(compare_with_jq "$out/tidewharf-$shape.out" "$out/jq-$shape.out")"
  } >>"$summary"
  stop_server
done

echo "== start-up"
hyperfine -N --warmup 20 \
  --export-json "$out/startup.json" --export-markdown "$out/startup.md" \
  -n "/bin/true" "/bin/true" \
  -n "tidewharf version" "$tw version" \
  -n "tidewharf help" "$tw help"
{
  echo "start true $(stat_of "$out/startup.json" 0)"
  echo "start version $(stat_of "$out/startup.json" 1)"
  echo "start help $(stat_of "$out/startup.json" 2)"
} >>"$summary"

# Ratios are of means, with the error from both standard deviations, and
# of medians. The targets are judged on the medians, which shrug off the
# outliers of a machine that others share.
awk -v runs="$runs" -v shapes="$shapes" '
  $2 == "agree" { agree[$1] = substr($0, length($1) + length($2) + 3); next }
  { key = $1 " " $2; mean[key] = $3; sd[key] = $4; med[key] = $5 }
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
    printf "%-30s %s %-10s %s %-9s %-9s %s\n", what, pad(value, 22), median, pad(r, 16), mr, target, result
  }
  function timed(what, k, base, target, ok) {
    row(what, took(k), sprintf("%.1f ms", med[k] * 1000), base == "" ? "" : ratio(k, base),
        base == "" ? "" : medians(k, base), target, target == "" ? "" : verdict(ok))
  }
  END {
    printf "\n%d runs per large-reply command\n", runs
    n = split(shapes, list, " ")
    for (i = 1; i <= n; i++) {
      s = list[i]
      printf "\n%s reply: %d bytes (%.2f MiB), printed as %d bytes\n", s, mean[s " size"], mean[s " size"] / 1048576,
             mean[s " printed"]
      row("", "mean", "median", "ratio", "medians", "target", "")
      timed("curl -s alone", s " curl")
      timed("floor: fetch, write as much", s " floor")
      timed("curl -s | jq .", s " jq")
      timed("tidewharf", s " tw")
      row("  speed-up over curl | jq", "", "", ratio(s " jq", s " tw"), medians(s " jq", s " tw"), ">= 12x",
          verdict(med[s " jq"] / med[s " tw"] >= 12))
      row("  tidewharf / floor", "", "", ratio(s " tw", s " floor"), medians(s " tw", s " floor"), "<= 2x",
          verdict(med[s " tw"] / med[s " floor"] <= 2))
      row("  tidewharf / curl -s alone", "", "", ratio(s " tw", s " curl"), medians(s " tw", s " curl"), "", "")
      row("  peak RSS", sprintf("%.1f MiB", mean[s " rss_tw"] / 1024), "", "", "", "<= 32 MiB",
          verdict(mean[s " rss_tw"] <= 32 * 1024))
      printf "  output against jq --indent 2 -S .: %s\n", agree[s]
    }
    printf "\n"
    row("", "mean", "median", "ratio", "medians", "target", "")
    timed("start-up: /bin/true", "start true")
    timed("start-up: tidewharf version", "start version", "start true", "<= 3x",
          med["start version"] / med["start true"] <= 3)
    timed("start-up: tidewharf help", "start help", "start true", "<= 3x", med["start help"] / med["start true"] <= 3)
  }' "$summary" | tee "$out/summary.txt"
