#!/usr/bin/env bash
# Every speed figure in one run, side by side with the peers and floors
# each is judged against: the large-reply print (bench/run.sh: the bare
# fetch, the one-process fetch-and-write floor, curl | jq, peak RSS, four
# reply shapes), the cost of signing in (bench/signed_in.sh: an `mcp serve`
# tool call and a whole command, against a static token) and `mcp serve`
# itself (bench/mcp.sh: lock-step and pipelined `ping` against cat and the
# SDK peer). Needs what scripts/install-deps.sh installs.
#
#   bench/all.sh          builds the release configuration and runs the three
#   RUNS=N                runs per large-reply command (default 10)
#   ROUNDS=N              rounds of the signed-in and mcp benches (default 10)
#   TIDEWHARF=PATH        measures that binary instead of the one built
#
# Each bench's own tables stay in bench/out/; the table of every goal goes to
# standard output and bench/out/all.md.
set -euo pipefail
given=${TIDEWHARF:+$(realpath -e "$TIDEWHARF")}
cd "$(dirname "$0")/.."
source bench/common.sh
need_tools awk
build_release "$given"
export TIDEWHARF=$tw RUNS=${RUNS:-10} ROUNDS=${ROUNDS:-10}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rm -f "$out/figures.txt" "$out/signed-in-figures.txt" "$out/mcp-figures.txt"
bench/run.sh
bench/signed_in.sh
bench/mcp.sh
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

{
  echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1); $(uname -sr)"
  echo "load average before: $load_before; after: $load_after"
  echo
  # figures.txt: "SHAPE WHAT MEAN SD MEDIAN" (seconds) or "SHAPE rss_tw KiB";
  # the other two: "NAME VALUE".
  awk '
    FILENAME ~ /\/figures\.txt$/ { med[$1 " " $2] = $5; if ($2 == "rss_tw") rss[$1] = $3
                                   if ($2 == "size" && !seen[$1]++) shapes = shapes " " $1; next }
    { fig[$1] = $2 }
    function verdict(ok) { return ok ? "met" : "MISSED" }
    function ms(s) { return sprintf("%.1f ms", s * 1000) }
    END {
      print "| figure | peer or floor | tidewharf | ratio | goal | result |"
      print "|---|---|---|---|---|---|"
      n = split(shapes, s, " ")
      for (i = 1; i <= n; i++) {
        k = s[i]; tw = med[k " tw"]; floor = med[k " floor"]; curl = med[k " curl"]; jq = med[k " jq"]
        printf "| print a 16 MiB reply (%s) vs the fetch-and-write floor | %s | %s | %.2f× | ≤ 2× | %s |\n",
          k, ms(floor), ms(tw), tw / floor, verdict(tw / floor <= 2)
        printf "| print a 16 MiB reply (%s) vs `curl -s URL -o /dev/null` | %s | %s | %.2f× | | |\n",
          k, ms(curl), ms(tw), tw / curl
        printf "| print a 16 MiB reply (%s) vs `curl -s URL \\| jq .` | %s | %s | %.1f× faster | ≥ 12× | %s |\n",
          k, ms(jq), ms(tw), jq / tw, verdict(jq / tw >= 12)
        printf "| peak RSS of that print (%s) | | %.1f MiB | | ≤ 32 MiB | %s |\n",
          k, rss[k] / 1024, verdict(rss[k] <= 32 * 1024)
      }
      d = fig["call_signed_us"] - fig["call_static_us"]
      printf "| `mcp serve`: one `tools/call` signed in minus static token | %.0f µs static | %.0f µs signed in | %+.0f µs | ≤ +300 µs | %s |\n",
        fig["call_static_us"], fig["call_signed_us"], d, verdict(d <= 300)
      d = fig["command_signed_ms"] - fig["command_static_ms"]
      printf "| `workflow capabilities` signed in minus static token | %.2f ms static | %.2f ms signed in | %+.2f ms | ≤ +5 ms | %s |\n",
        fig["command_static_ms"], fig["command_signed_ms"], d, verdict(d <= 5)
      tw = fig["pipe_tw_per_s"]; sdk = fig["pipe_sdk_per_s"]
      printf "| pipelined `ping`, 10,000 at once | SDK peer %.0f req/s; cat %.0f lines/s | %.0f req/s | %.1f× the peer | ≥ 1 M req/s and ≥ 20× the peer | %s |\n",
        sdk, fig["pipe_cat_per_s"], tw, tw / sdk, verdict(tw >= 1e6 && tw >= 20 * sdk)
      tw = fig["ping_tw_us"]
      printf "| lock-step `ping` round trip | cat %.1f µs; SDK peer %.1f µs | %.1f µs | %.2f× cat; peer %.1f× | ≤ 2× cat | %s |\n",
        fig["ping_cat_us"], fig["ping_sdk_us"], tw, tw / fig["ping_cat_us"], fig["ping_sdk_us"] / tw,
        verdict(tw <= 2 * fig["ping_cat_us"])
    }' "$out/figures.txt" "$out/signed-in-figures.txt" "$out/mcp-figures.txt"
} | tee "$out/all.md"
